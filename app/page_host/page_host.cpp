#include "app/page_host/page_host.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "app/bridge_script.h"
#include "app/dispatcher.h"
#include "core/json.h"

namespace qv::app {
namespace {

constexpr std::string_view kJson = "application/json";
constexpr std::string_view kLoopbackHost = "127.0.0.1";

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trim_blanks(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

std::string json_string(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

void answer_json(httplib::Response& response, int status, std::string body) {
  response.status = status;
  response.set_content(std::move(body), std::string(kJson));
}

bool is_html(std::string_view path) {
  const std::string_view type = content_type_for(path);
  return type.substr(0, 9) == "text/html";
}

std::optional<std::string> read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return content;
}

}  // namespace

bool is_json_content_type(std::string_view header) {
  const size_t parameters = header.find(';');
  return equals_ignoring_case(trim_blanks(header.substr(0, parameters)), kJson);
}

std::optional<std::string> resolve_ui_file(const std::string& ui_dir,
                                           std::string_view request_path) {
  namespace fs = std::filesystem;
  if (request_path.empty() || request_path.front() != '/') return std::nullopt;
  std::string_view relative = request_path.substr(1);
  if (relative.empty()) relative = "index.html";
  // What names a file here: relative segments, none of them "..". An empty
  // first segment ("//etc/passwd") would make the path absolute.
  if (relative.front() == '/' || relative.find('\0') != std::string_view::npos) return std::nullopt;
  for (size_t start = 0; start <= relative.size();) {
    const size_t end = std::min(relative.find('/', start), relative.size());
    if (relative.substr(start, end - start) == "..") return std::nullopt;
    start = end + 1;
  }

  std::error_code error;
  const fs::path root = fs::canonical(ui_dir, error);
  if (error) return std::nullopt;
  // canonical() follows every symbolic link, so a link that leads out of the
  // ui directory shows up here as a path outside it.
  const fs::path file = fs::canonical(root / fs::path(relative), error);
  if (error) return std::nullopt;
  const std::string root_text = root.string();
  const std::string file_text = file.string();
  const std::string prefix = root_text.back() == '/' ? root_text : root_text + "/";
  if (file_text.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  if (!fs::is_regular_file(file, error) || error) return std::nullopt;
  return file_text;
}

std::string_view content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kTypes = {{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
  }};
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  const std::string_view extension = path.substr(dot);
  for (const auto& [known, type] : kTypes) {
    if (equals_ignoring_case(extension, known)) return type;
  }
  return "application/octet-stream";
}

std::string inject_into_head(std::string_view html, std::string_view script) {
  // The first "<head" tag, in any case, that is not "<header" or the like.
  for (size_t at = 0; at + 5 <= html.size(); ++at) {
    if (html[at] != '<' || !equals_ignoring_case(html.substr(at + 1, 4), "head")) continue;
    if (at + 5 < html.size()) {
      const char next = html[at + 5];
      if (next != '>' && next != '/' && !std::isspace(static_cast<unsigned char>(next))) continue;
    }
    const size_t close = html.find('>', at + 5);
    if (close == std::string_view::npos) break;
    std::string out;
    out.reserve(html.size() + script.size());
    out.append(html.substr(0, close + 1));
    out.append(script);
    out.append(html.substr(close + 1));
    return out;
  }
  std::string out(script);
  out.append(html);
  return out;
}

std::string loopback_page_object_element() {
  return "<script>" + page_object_script(loopback_transport()) + "</script>";
}

namespace {

using Clock = std::chrono::steady_clock;

// One accepted connection that has not been served yet.
struct Connection {
  int sock = -1;
  Clock::time_point accepted;
};

void close_connection(const Connection& connection) { ::close(connection.sock); }

// `left` as a poll() timeout: milliseconds, rounded up, at least 0.
int poll_millis(Clock::duration left) {
  if (left <= Clock::duration::zero()) return 0;
  const auto millis = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(millis, 60 * 60 * 1000));
}

// An eventfd that stays readable once signalled, until it is reset.
class Signal {
 public:
  Signal() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~Signal() {
    if (fd_ >= 0) ::close(fd_);
  }
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  [[nodiscard]] int fd() const { return fd_; }
  void raise() const {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(fd_, &one, sizeof one);
  }
  void reset() const {
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t got = ::read(fd_, &count, sizeof count);
  }

 private:
  int fd_;
};

// The connection's bytes as the HTTP library reads and writes them, with the
// bounds of PageHostLimits: every wait ends at the pause limit, at the
// request's or the answer's deadline, or when the host stops, whichever comes
// first; and no more bytes are taken than the head (until head_complete())
// and the body may hold. The socket is non-blocking, so a send never waits
// past a deadline for a client that does not read.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(const Connection& connection, const PageHostLimits& limits, int stop_fd)
      : sock_(connection.sock),
        limits_(limits),
        stop_fd_(stop_fd),
        read_deadline_(connection.accepted + limits.request_deadline),
        read_budget_(limits.head_max) {}

  // The head has been read: the body may now come. A chunked body takes
  // more bytes on the wire than it gives (its framing), hence the room; the
  // body limit itself is kept on the decoded bytes, by the command handler.
  void head_complete() { read_budget_ = limits_.head_max + 2 * limits_.body_max + 64 * 1024; }

  [[nodiscard]] bool has_unread_input() const {
    return buffered_ < buffer_size_ || wait_for(POLLIN, Clock::now());
  }

  // Reads and drops what the client still sends, until it has sent all, the
  // linger time is over or the host stops.
  void drain() {
    const Clock::time_point end = Clock::now() + limits_.linger;
    std::array<char, 16 * 1024> scratch{};
    while (wait_for(POLLIN, end)) {
      const ssize_t got = ::recv(sock_, scratch.data(), scratch.size(), 0);
      if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) break;
    }
  }

  bool is_readable() const override {
    return buffered_ < buffer_size_ || wait_for(POLLIN, read_deadline_);
  }

  bool is_writable() const override { return wait_for(POLLOUT, write_deadline()); }

  ssize_t read(char* ptr, size_t size) override {
    // What was written before this read ("100 Continue") was an interim
    // answer: the final one gets a deadline of its own.
    write_deadline_.reset();
    if (buffered_ < buffer_size_) {
      const size_t n = std::min(size, buffer_size_ - buffered_);
      std::memcpy(ptr, buffer_.data() + buffered_, n);
      buffered_ += n;
      return static_cast<ssize_t>(n);
    }
    if (bytes_read_ >= read_budget_) return -1;
    const size_t allowed = read_budget_ - bytes_read_;
    // Small reads (a header line is read byte by byte) go through the buffer.
    const bool direct = size >= buffer_.size();
    char* into = direct ? ptr : buffer_.data();
    const size_t want = std::min(direct ? size : buffer_.size(), allowed);
    for (;;) {
      if (!wait_for(POLLIN, read_deadline_)) return -1;
      const ssize_t got = ::recv(sock_, into, want, 0);
      if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (got <= 0) return got;
      bytes_read_ += static_cast<size_t>(got);
      if (direct) return got;
      buffered_ = 0;
      buffer_size_ = static_cast<size_t>(got);
      return read(ptr, size);
    }
  }

  ssize_t write(const char* ptr, size_t size) override {
    for (;;) {
      if (!wait_for(POLLOUT, write_deadline())) return -1;
      const ssize_t sent = ::send(sock_, ptr, size, MSG_NOSIGNAL);
      if (sent < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      return sent;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(sock_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      describe(address, ip, port);
    }
  }

  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      describe(address, ip, port);
    }
  }

  socket_t socket() const override { return sock_; }

 private:
  static void describe(const sockaddr_storage& address, std::string& ip, int& port) {
    std::array<char, INET6_ADDRSTRLEN> text{};
    if (address.ss_family == AF_INET) {
      const auto& in = reinterpret_cast<const sockaddr_in&>(address);
      ::inet_ntop(AF_INET, &in.sin_addr, text.data(), text.size());
      port = ntohs(in.sin_port);
    } else if (address.ss_family == AF_INET6) {
      const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
      ::inet_ntop(AF_INET6, &in6.sin6_addr, text.data(), text.size());
      port = ntohs(in6.sin6_port);
    }
    ip = text.data();
  }

  // The answer's deadline starts with its first byte.
  Clock::time_point write_deadline() const {
    if (!write_deadline_) write_deadline_ = Clock::now() + limits_.answer_deadline;
    return *write_deadline_;
  }

  // Whether the socket is ready for `events` before the next pause ends and
  // before `deadline`; false as soon as the host stops.
  bool wait_for(short events, Clock::time_point deadline) const {
    for (;;) {
      const Clock::time_point now = Clock::now();
      const Clock::time_point until = std::min(deadline, now + limits_.pause);
      std::array<pollfd, 2> fds = {{{sock_, events, 0}, {stop_fd_, POLLIN, 0}}};
      const int ready = ::poll(fds.data(), fds.size(), poll_millis(until - now));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0 || fds[1].revents != 0) return false;
      return fds[0].revents != 0;
    }
  }

  int sock_;
  const PageHostLimits& limits_;
  int stop_fd_;
  Clock::time_point read_deadline_;
  mutable std::optional<Clock::time_point> write_deadline_;
  size_t read_budget_;
  size_t bytes_read_ = 0;
  std::array<char, 4096> buffer_{};
  size_t buffered_ = 0;  // the next unread byte of buffer_
  size_t buffer_size_ = 0;
};

// The HTTP library's server, with each connection served through a
// ConnectionStream: the library hands over every accepted socket (on its
// accepting thread, through an InlineQueue) and `take` decides its fate.
class BoundedServer final : public httplib::Server {
 public:
  std::function<void(Connection)> take;

  // Lets the kernel queue more connections than the library's five before
  // this host accepts them: beyond the queue, a new connection's first packet
  // is dropped and its client waits a whole second to try again.
  void widen_backlog() {
    const socket_t sock = svr_sock_;
    if (sock != INVALID_SOCKET) ::listen(sock, SOMAXCONN);
  }

  // Reads one request from `stream`, routes it and writes its answer.
  bool serve(httplib::Stream& stream, const std::function<void(httplib::Request&)>& head_read) {
    bool connection_closed = false;
    return process_request(stream, /*close_connection=*/true, connection_closed, head_read);
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    take(Connection{sock, Clock::now()});
    return true;
  }
};

// Runs each task at once, on the thread that enqueues it: the library's
// accepting thread, whose only task is to hand a socket over.
class InlineQueue final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

// Holds the connections that have not sent anything yet, without a worker,
// until their first bytes arrive (they then go to `ready`) or they have been
// silent for the pause limit (they are closed). One thread polls them all.
class Lobby {
 public:
  // Beyond this many silent connections, a new one is closed at once.
  static constexpr size_t kMaxWaiting = 256;

  Lobby(std::chrono::milliseconds pause, int stop_fd, std::function<void(Connection)> ready)
      : pause_(pause), stop_fd_(stop_fd), ready_(std::move(ready)) {}
  ~Lobby() { stop(); }
  Lobby(const Lobby&) = delete;
  Lobby& operator=(const Lobby&) = delete;

  void start() {
    stop();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = false;
    }
    wake_.reset();
    thread_ = std::thread([this] { loop(); });
  }

  // Ends the thread and closes every connection still waiting.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.raise();
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Connection& connection : arriving_) close_connection(connection);
    arriving_.clear();
  }

  void admit(Connection connection) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!stopping_ && waiting_count_ + arriving_.size() < kMaxWaiting) {
        arriving_.push_back(connection);
        connection.sock = -1;
      }
    }
    if (connection.sock >= 0) {
      close_connection(connection);
      return;
    }
    wake_.raise();
  }

 private:
  void loop() {
    std::vector<Connection> waiting;
    std::vector<pollfd> fds;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) break;
        waiting.insert(waiting.end(), arriving_.begin(), arriving_.end());
        arriving_.clear();
        waiting_count_ = waiting.size();
      }
      const Clock::time_point now = Clock::now();
      Clock::time_point next_expiry = now + pause_;
      fds.assign({{wake_.fd(), POLLIN, 0}, {stop_fd_, POLLIN, 0}});
      for (const Connection& connection : waiting) {
        fds.push_back({connection.sock, POLLIN, 0});
        next_expiry = std::min(next_expiry, connection.accepted + pause_);
      }
      const int ready = ::poll(fds.data(), fds.size(), poll_millis(next_expiry - now));
      if (ready < 0 && errno != EINTR) break;
      if (fds[0].revents != 0) wake_.reset();
      if (fds[1].revents != 0) break;
      const Clock::time_point after = Clock::now();
      std::vector<Connection> still_waiting;
      for (size_t i = 0; i < waiting.size(); ++i) {
        if (ready > 0 && fds[i + 2].revents != 0) {
          ready_(waiting[i]);  // readable, or hung up: a worker finds out which
        } else if (after >= waiting[i].accepted + pause_) {
          close_connection(waiting[i]);
        } else {
          still_waiting.push_back(waiting[i]);
        }
      }
      waiting.swap(still_waiting);
    }
    for (const Connection& connection : waiting) close_connection(connection);
    std::lock_guard<std::mutex> lock(mutex_);
    waiting_count_ = 0;
  }

  std::chrono::milliseconds pause_;
  int stop_fd_;
  std::function<void(Connection)> ready_;
  Signal wake_;
  std::mutex mutex_;
  bool stopping_ = true;              // guarded by mutex_
  std::vector<Connection> arriving_;  // guarded by mutex_
  size_t waiting_count_ = 0;          // guarded by mutex_
  std::thread thread_;
};

// A fixed set of threads that serve the connections handed to them, in order.
class Workers {
 public:
  explicit Workers(std::function<void(const Connection&)> serve) : serve_(std::move(serve)) {}
  ~Workers() { stop(); }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  void start(size_t count) {
    stop();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = false;
    }
    for (size_t i = 0; i < std::max<size_t>(count, 1); ++i)
      threads_.emplace_back([this] { loop(); });
  }

  // Waits for every worker to finish what it serves; connections not yet
  // served are closed.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Connection& connection : queue_) close_connection(connection);
    queue_.clear();
  }

  void add(Connection connection) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!stopping_) {
        queue_.push_back(connection);
        connection.sock = -1;
      }
    }
    if (connection.sock >= 0) {
      close_connection(connection);
      return;
    }
    changed_.notify_one();
  }

 private:
  void loop() {
    for (;;) {
      Connection connection;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        connection = queue_.front();
        queue_.pop_front();
      }
      serve_(connection);
    }
  }

  std::function<void(const Connection&)> serve_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = true;          // guarded by mutex_
  std::deque<Connection> queue_;  // guarded by mutex_
  std::vector<std::thread> threads_;
};

// Turns for the commands: one at a time, in the order of take(). After
// close(), nobody gets a turn any more.
class CommandTurns {
 public:
  // Waits for the caller's turn; false when the turns were closed first.
  [[nodiscard]] bool take() {
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t ticket = next_ticket_++;
    changed_.wait(lock, [&] { return closed_ || serving_ == ticket; });
    return !closed_;
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++serving_;
    }
    changed_.notify_all();
  }
  void close() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = false;
    next_ticket_ = serving_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool closed_ = false;       // guarded by mutex_
  uint64_t next_ticket_ = 0;  // guarded by mutex_
  uint64_t serving_ = 0;      // guarded by mutex_
};

bool expects_body(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE" ||
         method == "PRI";
}

// A Content-Length value as a number: decimal digits only.
std::optional<uint64_t> parse_length(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return value;
}

// Whether `request` has exactly one `name` header and its value is `expected`
// byte for byte (a NUL inside the value included).
bool has_exact_header(const httplib::Request& request, const std::string& name,
                      std::string_view expected) {
  const auto [first, last] = request.headers.equal_range(name);
  return first != last && std::next(first) == last && first->second == expected;
}

}  // namespace

struct PageHost::Impl {
  AppState& state;
  AppHandle& app;
  std::string ui_dir;
  PageHostLimits limits;
  std::string page_object_element = loopback_page_object_element();
  std::string expected_host;
  BoundedServer server;
  Signal stopped;
  CommandTurns turns;
  Workers workers{[this](const Connection& connection) { serve(connection); }};
  Lobby lobby{limits.pause, stopped.fd(),
              [this](Connection connection) { workers.add(connection); }};

  Impl(AppState& state_in, AppHandle& app_in, std::string ui_dir_in, PageHostLimits limits_in)
      : state(state_in), app(app_in), ui_dir(std::move(ui_dir_in)), limits(limits_in) {
    // Each accepted socket goes to the lobby at once; the workers take it
    // from there, one request per connection, with the bounds of `limits`
    // (the library's own timeouts and keep-alive are not used).
    server.new_task_queue = [] { return new InlineQueue; };
    server.take = [this](Connection connection) { lobby.admit(connection); };
    server.set_payload_max_length(limits.body_max);
    // Address reuse only. The library's default also sets SO_REUSEPORT,
    // which would let a second host bind the same port and take a share of
    // the connections meant for this one.
    server.set_socket_options([](socket_t sock) {
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server.set_pre_routing_handler(
        [this](const httplib::Request& request, httplib::Response& response) {
          return admit(request, response);
        });
    // A client that waits for "100 Continue" before it sends the body hears
    // the refusal instead, when there is one.
    server.set_expect_100_continue_handler([this](const httplib::Request& request,
                                                  httplib::Response& response) {
      return admit(request, response) == httplib::Server::HandlerResponse::Handled ? response.status
                                                                                   : 100;
    });
    server.Post(
        R"(/invoke/([\s\S]*))",
        [this](const httplib::Request& request, httplib::Response& response,
               const httplib::ContentReader& content) { invoke(request, response, content); });
    server.Get(R"(/[\s\S]*)", [this](const httplib::Request& request, httplib::Response& response) {
      serve_file(request, response);
    });
  }

  void start_serving() {
    stopped.reset();
    turns.open();
    workers.start(limits.workers);
    lobby.start();
  }

  void end_serving() {
    stopped.raise();
    turns.close();
    lobby.stop();
    workers.stop();
  }

  void stop() {
    if (!server.is_running()) return;
    stopped.raise();
    turns.close();
    server.stop();
  }

  void serve(const Connection& connection) {
    const int flags = ::fcntl(connection.sock, F_GETFL);
    if (flags >= 0) ::fcntl(connection.sock, F_SETFL, flags | O_NONBLOCK);
    ConnectionStream stream(connection, limits, stopped.fd());
    server.serve(stream, [&stream](httplib::Request&) { stream.head_complete(); });
    // Closing a socket that still holds unread bytes resets the connection,
    // which can destroy the answer before the client has read it.
    ::shutdown(connection.sock, SHUT_WR);
    if (stream.has_unread_input()) stream.drain();
    close_connection(connection);
  }

  httplib::Server::HandlerResponse admit(const httplib::Request& request,
                                         httplib::Response& response) {
    using Verdict = httplib::Server::HandlerResponse;
    if (!has_exact_header(request, "Host", expected_host)) {
      answer_json(response, 403,
                  json_string("forbidden: the Host header must be " + expected_host));
      return Verdict::Handled;
    }
    const bool reads_only = request.method == "GET" || request.method == "HEAD";
    if (!reads_only && (request.get_header_value_count("Content-Type") != 1 ||
                        !is_json_content_type(request.headers.find("Content-Type")->second))) {
      answer_json(response, 403,
                  json_string("forbidden: the Content-Type must be application/json"));
      return Verdict::Handled;
    }
    // Where the body ends must be beyond doubt: two readers of this request
    // (a proxy, this host) must not disagree about it.
    std::optional<uint64_t> length;
    const auto [first, last] = request.headers.equal_range("Content-Length");
    for (auto it = first; it != last; ++it) {
      const std::optional<uint64_t> value = parse_length(it->second);
      if (!value) {
        answer_json(response, 400, json_string("bad request: the Content-Length is not a number"));
        return Verdict::Handled;
      }
      if (length && *length != *value) {
        answer_json(response, 400, json_string("bad request: conflicting Content-Length headers"));
        return Verdict::Handled;
      }
      length = value;
    }
    if (length && request.has_header("Transfer-Encoding")) {
      answer_json(response, 400,
                  json_string("bad request: both Content-Length and Transfer-Encoding"));
      return Verdict::Handled;
    }
    if (expects_body(request.method) &&
        !(request.method == "POST" && request.path.rfind("/invoke/", 0) == 0)) {
      response.status = 404;  // what the routing would answer, without reading the body
      return Verdict::Handled;
    }
    if (length && *length > limits.body_max) {
      answer_body_too_large(response);
      return Verdict::Handled;
    }
    return Verdict::Unhandled;
  }

  void answer_body_too_large(httplib::Response& response) const {
    answer_json(response, 413,
                json_string("payload too large: the request body may hold at most " +
                            std::to_string(limits.body_max) + " bytes"));
  }

  void invoke(const httplib::Request& request, httplib::Response& response,
              const httplib::ContentReader& content) {
    std::string body;
    bool too_large = false;
    const bool complete = content([&](const char* data, size_t size) {
      if (size > limits.body_max - body.size()) {
        too_large = true;
        return false;
      }
      body.append(data, size);
      return true;
    });
    if (too_large) {
      answer_body_too_large(response);
      return;
    }
    if (!complete) {
      // Cut short, or badly framed: the library has set the status.
      if (response.status < 400) response.status = 400;
      return;
    }

    const std::string name = request.matches[1];
    auto parsed = parse_json(body);
    if (parsed.index() == 1) {
      answer_json(response, 400,
                  json_string("the request body is not valid JSON: " + std::get<1>(parsed).text()));
      return;
    }
    const JsonValue& args = std::get<0>(parsed);
    if (args.type() != JsonValue::Type::Object) {
      answer_json(response, 400,
                  json_string("the request body must be a JSON object of arguments"));
      return;
    }
    if (!turns.take()) {
      answer_json(response, 503, json_string("the host is stopping"));
      return;
    }
    CommandContext context{state, app};
    std::optional<CommandAnswer> answer = dispatch_command(name, args, context);
    turns.release();
    if (!answer) {
      answer_json(response, 404, json_string(command_not_found_text(name)));
      return;
    }
    // The command has released the database by now: writing a long answer
    // holds nothing up.
    answer_json(response, answer->ok() ? 200 : 400, answer->to_json());
  }

  void serve_file(const httplib::Request& request, httplib::Response& response) {
    const std::optional<std::string> file = resolve_ui_file(ui_dir, request.path);
    std::optional<std::string> content;
    if (file) content = read_whole_file(*file);
    if (!content) {
      response.status = 404;
      response.set_content("not found", "text/plain; charset=utf-8");
      return;
    }
    if (is_html(*file)) content = inject_into_head(*content, page_object_element);
    response.status = 200;
    response.set_content(std::move(*content), std::string(content_type_for(*file)));
  }
};

PageHost::PageHost(AppState& state, AppHandle& app, std::string ui_dir, PageHostLimits limits)
    : impl_(std::make_unique<Impl>(state, app, std::move(ui_dir), limits)) {}

PageHost::~PageHost() = default;

std::optional<int> PageHost::bind(int port) {
  const std::string host(kLoopbackHost);
  int bound = -1;
  if (port == 0) {
    bound = impl_->server.bind_to_any_port(host);
  } else if (impl_->server.bind_to_port(host, port)) {
    bound = port;
  }
  if (bound <= 0) return std::nullopt;
  impl_->server.widen_backlog();
  impl_->expected_host = host + ":" + std::to_string(bound);
  return bound;
}

bool PageHost::run() {
  impl_->start_serving();
  const bool served = impl_->server.listen_after_bind();
  impl_->end_serving();
  return served;
}

void PageHost::stop() { impl_->stop(); }

bool PageHost::is_running() const { return impl_->server.is_running(); }

}  // namespace qv::app
