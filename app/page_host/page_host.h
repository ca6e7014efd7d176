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
// exactly this host's own "127.0.0.1:PORT", byte for byte (a page of another
// site reached through a name that resolves to loopback), and a POST whose
// Content-Type is not application/json (a cross-site form or a "simple"
// request, which needs no preflight). No CORS headers are ever sent, so other
// origins cannot read an answer. No file outside the ui directory is served:
// "..", absolute paths and symbolic links that lead out are refused.
//
// Refused before the body is read: a request whose framing is ambiguous (a
// Content-Length that is no decimal number, two that differ, or one beside a
// Transfer-Encoding) with 400; a body announced larger than the body limit
// with 413 (one sent without a length gets the same 413 as soon as it passes
// the limit); a body for any other path than POST /invoke/<command> with 404.
//
// Resources are bounded (PageHostLimits): a connection takes a worker only
// once its request has begun to arrive, a request must arrive whole within a
// deadline and without long pauses, an answer must be taken within a deadline,
// and the head and the body of a request are capped. Every connection carries
// one request.
//
// All commands go through dispatch_command with the one AppState of the
// process, one at a time, in the order in which their requests arrived whole:
// the engine has one caller at a time. The workers read requests and write
// answers side by side.

#pragma once

#include <chrono>
#include <cstddef>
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

// The bounds of one host. The defaults are those of qv-page-host.
struct PageHostLimits {
  // Threads that read requests, run commands and write answers.
  size_t workers = 8;
  // The longest pause allowed while a request arrives or an answer is taken;
  // also how long a new connection may stay silent before it is closed.
  std::chrono::milliseconds pause{2000};
  // A request must have arrived whole (head and body) this long after its
  // connection was accepted.
  std::chrono::milliseconds request_deadline{10000};
  // An answer must have been taken whole this long after its first byte.
  std::chrono::milliseconds answer_deadline{10000};
  // The request line and the headers together, in bytes.
  size_t head_max = 64 * 1024;
  // The body of a request, in bytes after any content decoding.
  size_t body_max = 64 * 1024 * 1024;
  // After an answer given before the body was read, how long the rest of the
  // body is read and dropped, so that the client sees the answer rather than
  // a reset connection.
  std::chrono::milliseconds linger{1000};
};

class PageHost {
 public:
  // `state` and `app` must outlive the host.
  PageHost(AppState& state, AppHandle& app, std::string ui_dir, PageHostLimits limits = {});
  ~PageHost();
  PageHost(const PageHost&) = delete;
  PageHost& operator=(const PageHost&) = delete;

  // Binds 127.0.0.1 at `port` (0: a free port chosen by the system). The
  // port bound, or nothing on failure.
  [[nodiscard]] std::optional<int> bind(int port);
  // Serves on the bound socket until stop(); false when it could not serve.
  // It returns once every worker has ended, which waits for a command that
  // is running.
  bool run();
  // Makes run() return: no connection is accepted any more, and every
  // connection that waits on its client ends at once; a running command is
  // left to finish, and a command that has not begun is not run. Safe from
  // any thread, but not from a signal handler; a stop() that comes before
  // run() has started serving has no effect.
  void stop();
  [[nodiscard]] bool is_running() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::app
