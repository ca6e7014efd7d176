// The loopback page host: the page and its commands over HTTP on 127.0.0.1.
//
// It lets the page run in an ordinary browser, and tests drive the commands
// over a real socket. What it serves:
//   POST /invoke/<command>   body: a JSON object of arguments, run through
//                            call_command (app/command_call.h) as the window
//                            runs it, with the same texts
//       200  the command's answer as compact JSON
//       400  the command's error text as a JSON string (also for a body that
//            is not a JSON object, and for one whose shape no command's
//            arguments have: nested deeper than kArgumentDepthMax levels or
//            holding more than kArgumentElementsMax elements, refused before
//            it is parsed)
//       404  "Command <name> not found" as a JSON string
//       503  "the host is stopping", when it stops before the command's turn
//   GET /, GET /<file>       the page's files from the ui directory ("/" is
//                            "index.html"); HTML gets the page object script
//                            injected right after <head>.
//
// Refused with 403 before the body is read: a request whose Host header is
// not exactly this host's own "127.0.0.1:PORT" (one Host header; its value,
// after the colon and the blanks that follow it, byte for byte: a trailing
// blank fails, and a NUL in any value is refused 400 before), so a page of
// another site reached through a name that resolves to loopback gets
// nothing; and a request other than GET or HEAD whose Content-Type is not
// application/json (a cross-site form or a "simple" request, which needs no
// preflight). No CORS headers are ever sent, so other origins cannot read an
// answer. No file outside the ui directory is served: "..", absolute paths
// and symbolic links that lead out are refused. Any other method or path
// than these: 404, the body unread.
//
// Requests are read and answers written by the bounded server of
// http_server.h, with the bounds of PageHostLimits; its workers run only
// requests that have arrived whole.
//
// Memory: a request holds its body as it came, then, for a compressed one,
// its decoded bytes (at most the body limit), then its argument tree, whose
// strings hold at most the body's bytes and whose values are at most
// kArgumentElementsMax; the body is wiped and released once it is parsed, the
// tree once the answer is written (either may hold a secret). So a request
// takes less than three times its decoded size and a fixed 1 MiB or so. The
// bodies held at once are bounded in all by PageHostLimits::bodies_held_max.
//
// All commands run with the one AppState of the process, one at a time, in
// the order in which their requests arrived whole: the engine has one caller
// at a time. Files are served beside them, never behind them.

#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/command_call.h"
#include "app/data_dir.h"
#include "app/page_host/http_server.h"
#include "app/state.h"

namespace qv::app {

// Whether a Content-Type header value is application/json, parameters such
// as "; charset=utf-8" allowed; the media type is compared without case.
[[nodiscard]] bool is_json_content_type(std::string_view header);

// The <script> element of the page object over the loopback transport.
[[nodiscard]] std::string loopback_page_object_element();

// The answer to POST /invoke/<name> with `body` (wiped and emptied here):
// the command run through call_command in the request's turn, its outcome as
// the HTTP status above.
[[nodiscard]] HttpAnswer answer_invoke(CommandContext& context, std::string_view name,
                                       std::string& body, RequestTurn& turn);

// The host's verdict on a request's head, before its body is read (see
// above): nothing when it may go on, else the answer that refuses it.
// `own_host` is the host's own "127.0.0.1:PORT".
[[nodiscard]] std::optional<HttpAnswer> screen_request(const HttpRequest& request,
                                                       std::string_view own_host);

// The bounds of one host (see http_server.h). The defaults are those of
// qv-page-host.
using PageHostLimits = ServerLimits;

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
  // left to finish and its answer is written, and a command that has not
  // begun is not run (503). Safe from any thread, but not from a signal
  // handler; a stop() that comes before run() has started serving has no
  // effect.
  void stop();
  [[nodiscard]] bool is_running() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::app
