// quel-varin-fixture: the program's window over the test page of
// app/shell/testdata/ui, for the window tests only. It tells the page where
// the test's own HTTP server listens (QV_TEST_SERVER, an http URL without a
// trailing slash) through one extra script.
#include <cstdlib>
#include <string>

#include "app/shell/window.h"
#include "core/json.h"

int main() {
  qv::shell::ShellOptions options;
  const char* server = std::getenv("QV_TEST_SERVER");
  std::string literal;
  qv::append_json_string(literal, server != nullptr ? server : "");
  options.extra_page_script = "window.__QV_TEST_SERVER__ = " + literal + ";";
  options.console_to_stdout = true;
  qv::shell::run_with(options);
}
