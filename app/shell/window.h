// The program's start-up and its one window, on GTK 3 and WebKitGTK 4.1.
//
// run() is the whole life of the process after main: it sets the four
// environment variables the web view needs, creates the one AppState, builds
// the application context (settings, embedded page assets, window icon,
// page-object script) on a short-lived thread with an 8 MiB stack, opens the
// window `main` on "index.html" and runs the event loop. Closing the window
// ends the process; nothing of the program's own runs at exit (an open
// database is not closed: its changes are already committed, and the process
// end releases its files and locks). A close request first asks the page,
// through its window.qvConfirmClose, whether unsaved edits may go; a page
// without that function, or one that does not answer, does not stop it.
//
// The page's alert and confirm are the program's own dialogs over the
// window, drawn dark or light as the page's theme is; each saved download
// is reported to the page as a "qv-download" event whose detail holds the
// absolute `path` written, or the `error` that kept it from being saved.
//
// Start-up failures are fatal: one line on standard error, exit status 101.
//
// Only the main thread touches GTK and WebKit. Commands run on it too, one at
// a time, as the web view delivers them; each is answered exactly once.
#pragma once

#include <string>

namespace qv::shell {

// What a test build of the window adds; the program itself passes nothing.
struct ShellOptions {
  // A script run in every app page before the page object and the page's
  // own scripts.
  std::string extra_page_script;
  // Whether the page's console messages are written to standard error.
  bool console_to_stderr = false;
  // Off only in the tests that show what the bridge does when a page of
  // another origin has been loaded after all.
  bool guard_navigation = true;
};

[[noreturn]] void run();
[[noreturn]] void run_with(const ShellOptions& options);

}  // namespace qv::shell
