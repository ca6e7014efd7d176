// The loopback page host: the page and its commands over HTTP on 127.0.0.1.
//
// It lets the page run in an ordinary browser, and tests drive the commands
// over a real socket. What it serves:
//   POST /invoke/<command>   body: a JSON object of arguments
//       200  the command's answer as compact JSON
//       400  the command's error text as a JSON string (also for a body that
//            is not a JSON object)
//       404  "Command <name> not found" as a JSON string
//   GET /, GET /<file>       the page's files from the ui directory ("/" is
//                            "index.html"); HTML gets the page object script
//                            injected right after <head>.
//
// Refused with 403 before anything runs: a request whose Host header is not
// exactly this host's own "127.0.0.1:PORT" (a page of another site reached
// through a name that resolves to loopback), and a POST whose Content-Type is
// not application/json (a cross-site form or a "simple" request, which needs
// no preflight). No CORS headers are ever sent, so other origins cannot read
// an answer. No file outside the ui directory is served: "..", absolute
// paths and symbolic links that lead out are refused.
//
// All commands go through dispatch_command with the one AppState of the
// process, on a single worker thread: the engine has one caller at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/data_dir.h"
#include "app/state.h"

namespace qv::app {

// Whether a Content-Type header value is application/json, parameters such
// as "; charset=utf-8" allowed; the media type is compared without case.
[[nodiscard]] bool is_json_content_type(std::string_view header);

// The file under `ui_dir` that a decoded request path ("/", "/app.js", ...)
// names, canonical and inside the canonical ui directory; nothing when there
// is no such regular file or when the path would leave the directory.
[[nodiscard]] std::optional<std::string> resolve_ui_file(const std::string& ui_dir,
                                                         std::string_view request_path);

// The Content-Type to serve a file with, from its extension.
[[nodiscard]] std::string_view content_type_for(std::string_view path);

// `html` with `script` (a whole <script> element) inserted right after the
// <head> tag, or at the very start when there is none.
[[nodiscard]] std::string inject_into_head(std::string_view html, std::string_view script);

// The <script> element of the page object over the loopback transport.
[[nodiscard]] std::string loopback_page_object_element();

class PageHost {
 public:
  // `state` and `app` must outlive the host.
  PageHost(AppState& state, AppHandle& app, std::string ui_dir);
  ~PageHost();
  PageHost(const PageHost&) = delete;
  PageHost& operator=(const PageHost&) = delete;

  // Binds 127.0.0.1 at `port` (0: a free port chosen by the system). The
  // port bound, or nothing on failure.
  [[nodiscard]] std::optional<int> bind(int port);
  // Serves on the bound socket until stop(); false when it could not serve.
  bool run();
  // Makes run() return. Safe from any thread, but not from a signal handler;
  // a stop() that comes before run() has started serving has no effect.
  void stop();
  [[nodiscard]] bool is_running() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::app
