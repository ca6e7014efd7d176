// quel-varin-fixture: the program's window over the test page of
// app/shell/testdata/ui, for the window tests only. It tells the page where
// the test's own HTTP server listens (QV_TEST_SERVER, an http URL without a
// trailing slash) through one extra script. QV_TEST_OPEN_NAVIGATION=1 turns
// the navigation guard off, to show that the bridge refuses a page of another
// origin that has been loaded after all.
#include <cstdlib>
#include <string>

#include "app/shell/window.h"
#include "core/util/json.h"

int main() {
  qv::shell::ShellOptions options;
  const char* server = std::getenv("QV_TEST_SERVER");
  std::string literal;
  qv::append_json_string(literal, server != nullptr ? server : "");
  options.extra_page_script = "window.__QV_TEST_SERVER__ = " + literal + ";";
  // QV_TEST_MODE=dialogs, links or download: the page offers its dialogs, a
  // web link or one download to the test instead of running its checks.
  const char* mode = std::getenv("QV_TEST_MODE");
  std::string mode_literal;
  qv::append_json_string(mode_literal, mode != nullptr ? mode : "");
  options.extra_page_script += " window.__QV_TEST_MODE__ = " + mode_literal + ";";
  options.console_to_stderr = true;
  const char* open = std::getenv("QV_TEST_OPEN_NAVIGATION");
  options.guard_navigation = !(open != nullptr && std::string(open) == "1");
  qv::shell::run_with(options);
}
