// The page host's HTTP/1.1 server: one event loop (epoll) assembles every
// request under its bounds (with a RequestAssembler, request_assembler.h)
// and writes every answer; a fixed set of workers (request_workers.h) runs
// only requests that have arrived whole. A slow or silent client thus holds
// one connection of the connection bound, never a worker.
//
// What it takes from the wire, in this order (each refusal is a JSON string
// with application/json, and ends the connection once it is written):
//   - a head (request line and headers) within head_max bytes, else 400; a
//     request line "METHOD /target HTTP/1.x"; header lines "name: value"
//     with a token for a name and nothing between it and the colon (a space
//     or tab there, a folded line, a bare CR or a NUL in a value: 400); every
//     line ending in CRLF (a bare LF: 400 as soon as it is read); at most
//     header_fields_max header lines (431 as soon as one more is read);
//   - the screen's verdict on the head, before any byte of the body;
//   - framing beyond doubt: every Content-Length a decimal number and all of
//     them equal, no Content-Length beside a Transfer-Encoding, and no
//     Transfer-Encoding but "chunked" (400); a Content-Encoding of gzip or
//     deflate or none (415); chunk lines ending in CRLF (400);
//   - a body within body_max bytes (413 before it is read when announced,
//     else as soon as the chunks pass it); a compressed body is decoded by
//     the worker, and passing body_max while it is decoded is the same 413;
//   - room for the body among the bodies held at once (see below);
//   - for a request handled in order, a place among the commands_waiting_max
//     that wait for their turn or run (503 past them).
// A client that sent "Expect: 100-continue" gets "100 Continue" once the
// head has passed, or the refusal instead.
//
// Every connection carries one request; answers say "Connection: close".
// Once an answer is written, the host closes its sending side and reads and
// drops what the client still sends for at most `linger`, so that a client
// still sending sees the answer rather than a reset connection.
//
// Bounds (ServerLimits): a connection that sends nothing, or pauses longer
// than `pause` while its request arrives or its answer is taken, is closed;
// so is one whose request has not arrived whole `request_deadline` after it
// was accepted, or whose answer has not been taken whole `answer_deadline`
// after it was ready. At most `max_connections` are open: one more closes
// another to make room, in the order of connection_eviction.h (answered
// ones first, then those silent since their fresh_grace ended, the slowest
// senders, the slowest takers of their answers); a connection whose request
// is with a worker, or one still fresh, is never closed for another, and
// when nobody else may be closed, new connections wait unaccepted.
//
// Bodies held at once: a request's body counts against bodies_held_max from
// the moment its size is known (announced, or chunk by chunk) until a worker
// is done with it; a compressed one counts body_max more for its decoded
// bytes. A body that would pass the allowance is not read: its connection
// is left unread (its client waits, as for a slow network) until bodies held
// before it are done, in the order they asked (body_allowance.h), and
// "Expect: 100-continue" is answered only then. Waiting is not a pause of
// the client's: only the request deadline applies, and at it the request is
// answered 503. Once let in, its request deadline counts again from then,
// and a request that waited is answered 503 rather than closed when it
// misses a deadline. A body of at most small_body_max (in all) never waits,
// so that the page's own small commands are not held up behind large
// imports; the connection bound keeps those to max_connections *
// small_body_max. A body larger than the whole allowance is let in when no
// other body is held.
//
// Order: a request that `in_order` names (by default, any but GET and HEAD) is
// handled in its turn: its handler calls RequestTurn::take(), which waits
// until every such request that arrived whole before it has been handled or
// has given its turn up. At most workers - 1 workers (and at least one)
// hold such requests at once, so one is always left for the others, which
// are handled side by side and never wait behind a turn. A request whose
// client hangs up before its turn is dropped unstarted: still queued, it is
// never handed to a worker; with a worker, its take() answers false.
//
// Stopping: the listening socket and every connection that waits on its
// client close at once, and a request no worker has begun is answered 503;
// a handler that runs is waited for, and its answer is written.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::app {

struct ServerLimits {
  // Threads that run requests that have arrived whole.
  size_t workers = 8;
  // Open connections at most; see above for which one makes room.
  size_t max_connections = 1024;
  // The longest pause allowed while a request arrives or an answer is taken;
  // also how long a new connection may stay silent before it is closed.
  std::chrono::milliseconds pause{2000};
  // A request must have arrived whole (head and body) this long after its
  // connection was accepted.
  std::chrono::milliseconds request_deadline{10000};
  // An answer must have been taken whole this long after it was ready.
  std::chrono::milliseconds answer_deadline{10000};
  // A connection that has sent nothing is not closed for another one for
  // this long after it was accepted: its request may be on its way.
  std::chrono::milliseconds fresh_grace{500};
  // The request line and the headers together, in bytes.
  size_t head_max = 64 * 1024;
  // Header lines of a request, at most; more than the page's requests ever
  // carry, and few enough that a head's fields cost next to nothing.
  size_t header_fields_max = 100;
  // The body of a request, in bytes after any content decoding.
  size_t body_max = 64 * 1024 * 1024;
  // The bodies of all requests held at once, in bytes (see above): four
  // bodies of the largest size, while the page itself sends a few small
  // ones at a time.
  size_t bodies_held_max = 256 * 1024 * 1024;
  // A body this small (in bytes, decoded size counted) never waits for room.
  size_t small_body_max = 64 * 1024;
  // Requests handled in order that have arrived whole and wait for their
  // turn or run, at most: beyond them the wait of the next one would grow
  // without bound.
  size_t commands_waiting_max = 32;
  // After an answer, how long the rest of what the client sends is read and
  // dropped.
  std::chrono::milliseconds linger{1000};
};

struct HttpHeader {
  std::string name;   // as sent
  std::string value;  // after the colon and the blanks that follow it; blanks at its end kept
};

struct HttpRequest {
  std::string method;
  std::string path;  // the target before any '?', percent-decoded
  std::vector<HttpHeader> headers;
  std::string body;  // decoded (chunks joined, Content-Encoding undone)

  // The values of every `name` header (compared without case), without the
  // blanks at either end.
  [[nodiscard]] std::vector<std::string_view> values(std::string_view name) const;
};

struct HttpAnswer {
  int status = 200;
  std::string content_type;  // none when empty
  std::string body;

  // `status` with `text` as a JSON string.
  [[nodiscard]] static HttpAnswer json_text(int status, std::string_view text);
};

// A request's place in the order of arrival, for its handler.
class RequestTurn {
 public:
  virtual ~RequestTurn() = default;
  // Waits until every request that arrived before this one is done; false
  // when the server stops first, or the client has hung up. At once for a
  // request not handled in order.
  [[nodiscard]] virtual bool take() = 0;
  // Done: the next request may take its turn. Also done when the handler
  // returns.
  virtual void release() = 0;
};

struct ServerHandlers {
  // On the event loop, once the head has arrived and before the body is
  // read: an answer refuses the request. Must not block.
  std::function<std::optional<HttpAnswer>(const HttpRequest&)> screen;
  // On a worker, with the whole request.
  std::function<HttpAnswer(HttpRequest&, RequestTurn&)> handle;
  // On the event loop, once the request has arrived whole: whether it is
  // handled in its turn (see above). Empty: every request but GET and HEAD,
  // which only read. Must not block.
  std::function<bool(const HttpRequest&)> in_order = {};
};

class HttpServer {
 public:
  HttpServer(ServerLimits limits, ServerHandlers handlers);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds 127.0.0.1 at `port` (0: a free port chosen by the system),
  // without SO_REUSEPORT, so no second server can share it. The port bound,
  // or nothing on failure.
  [[nodiscard]] std::optional<int> bind(int port);
  // Serves until stop(); false when it could not serve. On its way out it
  // closes the listening socket and every connection that waits on its
  // client, answers 503 to the requests no worker has begun, and waits for
  // the handlers that run, writing their answers.
  bool run();
  // Makes run() return; a RequestTurn::take() that waits answers false.
  // Safe from any thread, not from a signal handler; a stop() that comes
  // before run() has started serving has no effect.
  void stop();
  [[nodiscard]] bool is_running() const;
  [[nodiscard]] const ServerLimits& limits() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::app
