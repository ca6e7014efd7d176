/*
 * Serves HTTP on a loopback port the kernel picks, from one thread that the constructor starts and
 * the destructor joins. The thread handles one connection at a time. It reads up to the end of the
 * request headers, stores the request line under the mutex, answers with the fixed page and closes
 * the connection. requests() copies the stored lines under the same mutex, so tests may read them
 * while the thread runs.
 */
#include "app/shell/testing/recording_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qv::shell::testing {

RecordingServer::RecordingServer() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname reads back below.
  address.sin_port = 0;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 16) != 0) {
    // On failure no thread starts and port_ stays 0.
    return;
  }
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

RecordingServer::~RecordingServer() {
  // The serving loop checks this flag after each 100 ms poll or after the connection it is
  // handling, so the join waits at most about that long.
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) ::close(listener_);
}

std::vector<std::string> RecordingServer::requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns a copy, so the caller holds no lock and does not see lines added later.
  return requests_;
}

void RecordingServer::serve() {
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    // A timeout or an error loops back to check stopping_.
    if (::poll(&p, 1, 100) <= 0) continue;
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    std::string request;
    char buffer[2048];
    pollfd c{connection, POLLIN, 0};
    // Stops at the blank line that ends the headers, or after 1 s without data; any body is not
    // waited for.
    while (request.find("\r\n\r\n") == std::string::npos && ::poll(&c, 1, 1000) > 0) {
      const ssize_t got = ::read(connection, buffer, sizeof buffer);
      if (got <= 0) break;
      request.append(buffer, static_cast<size_t>(got));
    }
    if (request.empty()) {
      // A web view opens connections ahead of a likely click and may
      // close them unused: no request was made.
      ::close(connection);
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Keeps only the request line, e.g. "GET /report?loaded HTTP/1.1".
      requests_.push_back(request.substr(0, request.find("\r\n")));
    }
    // The outside page: it tries the bridge both ways and reports what
    // happened to /report?<what>.
    const std::string body =
        "<!doctype html><script>"
        "function report(what) { fetch('/report?' + encodeURIComponent(what)); }"
        "report('loaded');"
        "var h = window.webkit && window.webkit.messageHandlers && "
        "window.webkit.messageHandlers.qv;"
        "if (!h) report('no handler'); else h.postMessage({ command: 'open_db',"
        " body: JSON.stringify({ name: 'leaked', passphrase: 'x' }) })"
        ".then(function (v) { report('handler answered ' + v); }, function (e) { report('handler "
        "refused ' + e.message); });"
        "if (!window.__QV__) report('no page object'); else window.__QV__.core.invoke('open_db',"
        " { name: 'leaked', passphrase: 'x' })"
        ".then(function (v) { report('page object answered'); }, function (e) { report('page "
        "object refused ' + e); });"
        "</script>";
    // The exact length plus Connection: close lets the client take the whole body and expect the
    // socket to close.
    const std::string response = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                                 body;
    [[maybe_unused]] const ssize_t sent = ::write(connection, response.data(), response.size());
    ::close(connection);
  }
}

}  // namespace qv::shell::testing
