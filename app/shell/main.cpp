// quel-varin: the desktop program. It reads no command-line argument.
#include "app/shell/window.h"

int main() { qv::shell::run(); }
