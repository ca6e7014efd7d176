#include "app/page_host/page_host.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/bridge_script.h"
#include "app/testing/child_process.h"
#include "app/testing/command_call_cases.h"
#include "app/testing/command_fixture.h"
#include "core/io/file.h"
#include "core/storage/meta.h"
#include "core/testing/database_fixture.h"
#include "core/testing/heap.h"
#include "core/testing/temp_dir.h"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
using qv::testing::write_file;

TEST(IsJsonContentType, AcceptsTheMediaTypeWithParameters) {
  const std::pair<const char*, bool> cases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"Application/JSON;charset=UTF-8", true},
      {" application/json ", true},
      {"application/json ; q=1", true},
      {"", false},
      {"text/plain", false},
      {"text/plain; application/json", false},
      {"application/jsonx", false},
      {"application/json-seq", false},
      {"application/x-www-form-urlencoded", false},
      {"multipart/form-data; boundary=x", false},
  };
  for (const auto& [header, expected] : cases) {
    EXPECT_EQ(is_json_content_type(header), expected) << header;
  }
}

// A request's turn without a server: it counts what the handler does with it.
struct CountingTurn : RequestTurn {
  bool given = true;  // what take() answers: false as when the host stops
  int taken = 0;
  int released = 0;
  bool take() override {
    ++taken;
    return given;
  }
  void release() override { ++released; }
};

class AnswerInvoke : public testing::CommandFixture {};

TEST_F(AnswerInvoke, AnswersTheTableOfCallsWithTheirStatus) {
  for (const testing::CommandCallCase& c : testing::command_call_cases()) {
    std::string body = c.arguments;
    CountingTurn turn;
    const HttpAnswer answer = answer_invoke(context, c.name, body, turn);
    const int expected = c.status == CallStatus::Ok               ? 200
                         : c.status == CallStatus::UnknownCommand ? 404
                                                                  : 400;
    EXPECT_EQ(answer.status, expected) << c.name << " " << c.arguments.substr(0, 40);
    EXPECT_EQ(answer.body, c.json) << c.name << " " << c.arguments.substr(0, 40);
    EXPECT_EQ(answer.content_type, "application/json");
    EXPECT_TRUE(body.empty()) << "the body may hold a secret: it is wiped";
    // Refused arguments wait for no turn; a call that runs gives its turn
    // back before its answer is written.
    const int turns = c.status == CallStatus::BadArguments ? 0 : 1;
    EXPECT_EQ(turn.taken, turns) << c.name << " " << c.arguments.substr(0, 40);
    EXPECT_EQ(turn.released, turns) << c.name << " " << c.arguments.substr(0, 40);
  }
}

TEST_F(AnswerInvoke, RunsNothingWhenTheHostStopsBeforeTheTurn) {
  std::string body = R"({"name":"notes","passphrase":"pw"})";
  CountingTurn stopping;
  stopping.given = false;
  const HttpAnswer answer = answer_invoke(context, "open_db", body, stopping);
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.body, R"("the host is stopping")");
  EXPECT_TRUE(body.empty());
  EXPECT_FALSE(std::filesystem::exists(data_file(dir, "notes.qv")));
}

TEST(BridgeScript, DefinesThePageObjectOverItsTransport) {
  const std::string element = loopback_page_object_element();
  EXPECT_EQ(element.rfind("<script>", 0), 0u);
  EXPECT_EQ(element.find("</script>"), element.size() - 9);  // no early end of the element
  EXPECT_NE(element.find("window, '__QV__'"), std::string::npos);
  EXPECT_NE(element.find("core: Object.freeze({ invoke: invoke })"), std::string::npos);
  EXPECT_NE(element.find("'/invoke/' + encodeURIComponent(command)"), std::string::npos);
  EXPECT_NE(element.find("'Content-Type': 'application/json'"), std::string::npos);
  const std::string custom = page_object_script("function (command, body) { return null; }");
  EXPECT_NE(custom.find("var transport = function (command, body) { return null; };"),
            std::string::npos);
}

TEST(PageHost, BindsLoopbackPortsExclusively) {
  AppState state;
  FixedAppHandle app = FixedAppHandle::failing("unused");
  PageHost first(state, app, "/nonexistent");
  const std::optional<int> port = first.bind(0);
  ASSERT_TRUE(port);
  PageHost second(state, app, "/nonexistent");
  EXPECT_EQ(second.bind(*port), std::nullopt);
}

// A raw TCP connection to 127.0.0.1, for requests no well-behaved client
// would send. Closed when destroyed.
class RawConnection {
 public:
  explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  [[nodiscard]] bool connected() const { return fd_ >= 0; }
  [[nodiscard]] int fd() const { return fd_; }

  // Sends all of `bytes`; false when the host no longer takes them.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(sent));
    }
    return true;
  }

  // Whether the host sent something or closed the connection within `timeout`.
  bool heard_within(std::chrono::milliseconds timeout) {
    pollfd poll_fd{fd_, POLLIN, 0};
    return ::poll(&poll_fd, 1, static_cast<int>(timeout.count())) > 0;
  }

  // Whether the host has closed its side (or reset the connection) without
  // sending anything more; waits at most `timeout`.
  bool closed_within(std::chrono::milliseconds timeout) {
    pollfd poll_fd{fd_, POLLIN, 0};
    if (::poll(&poll_fd, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char c = 0;
    return ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
  }

  // Everything the host sends until it closes the connection, waiting at
  // most `timeout` in all; `closed` tells whether it did close.
  struct Received {
    std::string bytes;
    bool closed = false;
  };
  Received receive_all(std::chrono::milliseconds timeout) {
    Received received;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return received;
      pollfd poll_fd{fd_, POLLIN, 0};
      if (::poll(&poll_fd, 1, static_cast<int>(left.count())) <= 0) return received;
      char buffer[4096];
      const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        received.closed = true;
        return received;
      }
      received.bytes.append(buffer, static_cast<size_t>(got));
    }
  }

 private:
  int fd_;
};

// The status code of an HTTP answer, or 0 when there is none.
int status_of(const std::string& answer) {
  if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12) return 0;
  return std::atoi(answer.substr(9, 3).c_str());
}

// The body of an HTTP answer (what follows the blank line).
std::string body_of(const std::string& answer) {
  const size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

// `text` compressed as gzip, `copies` times over, fed in slices so that a
// bomb of gigabytes needs no gigabytes here.
std::string gzip_of(std::string_view text, size_t copies = 1) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    return {};
  std::string out;
  char buffer[64 * 1024];
  for (size_t i = 0; i < copies; ++i) {
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    const int flush = i + 1 == copies ? Z_FINISH : Z_NO_FLUSH;
    int status = Z_OK;
    do {
      stream.next_out = reinterpret_cast<Bytef*>(buffer);
      stream.avail_out = sizeof buffer;
      status = deflate(&stream, flush);
      out.append(buffer, sizeof buffer - stream.avail_out);
    } while (stream.avail_out == 0 || (flush == Z_FINISH && status != Z_STREAM_END));
  }
  deflateEnd(&stream);
  return out;
}

// A POST of `body` to the command `command`, with `host` for its Host header.
std::string invoke_request(std::string_view host, const std::string& command,
                           std::string_view body) {
  std::string text =
      "POST /invoke/" + command + " HTTP/1.1\r\nHost: " + std::string(host) +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n";
  text.append(body);
  return text;
}

// A PageHost of this process on a free port, serving on its own thread until
// the end of the test.
class ServingHost {
 public:
  ServingHost(const std::string& data_dir, const std::string& ui_dir, PageHostLimits limits)
      : ServingHost(std::make_unique<FixedAppHandle>(FixedAppHandle::directory(data_dir)), ui_dir,
                    limits) {}
  ServingHost(std::unique_ptr<AppHandle> app, const std::string& ui_dir, PageHostLimits limits)
      : app_(std::move(app)), host_(state_, *app_, ui_dir, limits) {
    port_ = host_.bind(0).value_or(0);
    thread_ = std::thread([this] {
      host_.run();
      done_ = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!host_.is_running() && !done_ && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~ServingHost() {
    while (!done_) {
      host_.stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    thread_.join();
  }
  ServingHost(const ServingHost&) = delete;
  ServingHost& operator=(const ServingHost&) = delete;

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string own_host() const { return "127.0.0.1:" + std::to_string(port_); }

  // A whole request, with this host's Host header first.
  [[nodiscard]] std::string request(const std::string& head_lines,
                                    std::string_view body = {}) const {
    std::string text = head_lines.substr(0, head_lines.find("\r\n") + 2) + "Host: " + own_host() +
                       "\r\n" + head_lines.substr(head_lines.find("\r\n") + 2) + "\r\n";
    text.append(body);
    return text;
  }
  // A POST of `body` to the command `command`.
  [[nodiscard]] std::string invoke(const std::string& command, std::string_view body) const {
    return invoke_request(own_host(), command, body);
  }

 private:
  AppState state_;
  std::unique_ptr<AppHandle> app_;
  PageHost host_;
  int port_ = 0;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

constexpr std::string_view kNoDatabase = R"("no database is open")";
constexpr uint64_t kMiB = 1024 * 1024;

// Sends `request` on a fresh connection and answers what came back.
std::string exchange(int port, std::string_view request) {
  RawConnection connection(port);
  if (!connection.connected() || !connection.send(request)) return {};
  return connection.receive_all(std::chrono::seconds(10)).bytes;
}

// An answer as a client sees it.
struct Reply {
  int status = 0;
  std::string head;  // the status line and headers
  std::string body;

  [[nodiscard]] std::optional<std::string> header(std::string_view name) const {
    for (size_t at = head.find("\r\n"); at != std::string::npos && at + 2 < head.size();) {
      const size_t end = head.find("\r\n", at + 2);
      const std::string line = head.substr(at + 2, end - at - 2);
      const size_t colon = line.find(':');
      if (colon == name.size() &&
          std::equal(name.begin(), name.end(), line.begin(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        return line.substr(std::min(line.size(), colon + 2));
      }
      at = end;
    }
    return std::nullopt;
  }
};

// What a browser would send, one request per connection, and its answer;
// nothing when no whole answer came within 30 s.
class Client {
 public:
  explicit Client(int port) : port_(port), own_host_("127.0.0.1:" + std::to_string(port)) {}

  std::optional<Reply> post(const std::string& path, std::string_view body,
                            const std::string& type = "application/json",
                            const std::string& host = {}) const {
    return send(
        "POST", path, host,
        "Content-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n",
        body);
  }
  std::optional<Reply> get(const std::string& path, const std::string& host = {}) const {
    return send("GET", path, host, "", "");
  }

 private:
  std::optional<Reply> send(const std::string& method, const std::string& path,
                            const std::string& host, const std::string& headers,
                            std::string_view body) const {
    RawConnection connection(port_);
    std::string request = method + " " + path +
                          " HTTP/1.1\r\nHost: " + (host.empty() ? own_host_ : host) + "\r\n" +
                          headers + "\r\n";
    request.append(body);
    if (!connection.connected() || !connection.send(request)) return std::nullopt;
    const RawConnection::Received received = connection.receive_all(std::chrono::seconds(30));
    const size_t end = received.bytes.find("\r\n\r\n");
    if (!received.closed || end == std::string::npos) return std::nullopt;
    Reply reply;
    reply.status = status_of(received.bytes);
    reply.head = received.bytes.substr(0, end + 2);
    reply.body = received.bytes.substr(end + 4);
    return reply;
  }

  int port_;
  std::string own_host_;
};

// A temporary folder, for the data directory, with an empty ui directory in it.
class WithUiDir : public ::testing::Test {
 protected:
  qv::testing::TempDir temp;
  std::string ui = temp.file("ui");

  void SetUp() override { fs::create_directories(ui); }
};

class PageHostBounds : public WithUiDir {
 protected:
  void SetUp() override {
    WithUiDir::SetUp();
    write_file(ui + "/index.html", as_bytes("<html><head></head></html>"));
  }
};

TEST_F(PageHostBounds, SilentConnectionsHoldUpNoCommand) {
  PageHostLimits limits;
  limits.workers = 2;
  limits.pause = std::chrono::seconds(30);  // the silent ones stay for the whole test
  ServingHost host(temp.path(), ui, limits);
  std::vector<std::unique_ptr<RawConnection>> silent;
  for (int i = 0; i < 10; ++i) {
    silent.push_back(std::make_unique<RawConnection>(host.port()));
    ASSERT_TRUE(silent.back()->connected());
  }
  const std::string answer = exchange(host.port(), host.invoke("page_count", "{}"));
  EXPECT_EQ(status_of(answer), 400) << answer;
  EXPECT_EQ(body_of(answer), kNoDatabase);
  // The command was answered while all ten are still open: it did not wait
  // for any of them to be dropped.
  for (const auto& connection : silent)
    EXPECT_FALSE(connection->closed_within(std::chrono::milliseconds(0)));
}

TEST_F(PageHostBounds, SilentConnectionIsClosedAfterThePauseLimit) {
  PageHostLimits limits;
  limits.pause = std::chrono::milliseconds(200);
  ServingHost host(temp.path(), ui, limits);
  RawConnection silent(host.port());
  ASSERT_TRUE(silent.connected());
  const RawConnection::Received received = silent.receive_all(std::chrono::seconds(10));
  EXPECT_TRUE(received.closed);
  EXPECT_EQ(received.bytes, "");
}

TEST_F(PageHostBounds, TrickledRequestIsCutOffAtItsDeadline) {
  PageHostLimits limits;
  limits.workers = 2;
  limits.pause = std::chrono::milliseconds(1000);
  limits.request_deadline = std::chrono::milliseconds(3000);
  ServingHost host(temp.path(), ui, limits);
  RawConnection slow(host.port());
  ASSERT_TRUE(slow.connected());
  ASSERT_TRUE(slow.send("GET / HTTP/1.1\r\nHost: " + host.own_host() + "\r\nX-Trickle: "));
  // One byte every 100 ms, well inside the pause limit, for up to 20 s.
  std::atomic<int> sent{0};
  std::atomic<bool> cut_off{false};
  std::atomic<bool> trickle_over{false};
  std::thread trickle([&] {
    while (sent < 200 && !cut_off) {
      // An answer (the refusal) or a close both end the trickle.
      cut_off = !slow.send("a") || slow.heard_within(std::chrono::milliseconds(100));
      ++sent;
    }
    trickle_over = true;
  });
  while (sent < 3 && !trickle_over) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Meanwhile another client is served, while the trickle goes on.
  const std::string answer = exchange(host.port(), host.invoke("page_count", "{}"));
  EXPECT_FALSE(trickle_over);
  EXPECT_EQ(body_of(answer), kNoDatabase) << answer;
  trickle.join();
  EXPECT_TRUE(cut_off) << "still open after " << sent << " bytes";
  const std::string rest = slow.receive_all(std::chrono::seconds(5)).bytes;
  EXPECT_NE(status_of(rest), 200) << rest;
}

TEST_F(PageHostBounds, RefusesABodyOverTheLimitBeforeReadingIt) {
  PageHostLimits limits;
  limits.body_max = 1024 * 1024;
  ServingHost host(temp.path(), ui, limits);
  const std::string too_large =
      R"("payload too large: the request body may hold at most 1048576 bytes")";
  const std::string post = "POST /invoke/page_count HTTP/1.1\r\nContent-Type: application/json\r\n";

  // Announced: the answer comes although not one byte of the body was sent.
  for (const char* extra : {"", "Expect: 100-continue\r\n"}) {
    const std::string answer =
        exchange(host.port(), host.request(post + extra + "Content-Length: 1073741824\r\n"));
    EXPECT_EQ(status_of(answer), 413) << answer;
    EXPECT_EQ(body_of(answer), too_large);
  }

  // Sent in full, announced or in chunks: answered 413 all the same, and the
  // client, still sending, gets to read it.
  const std::string chunk(64 * 1024, 'x');
  std::string chunked_body;
  for (int i = 0; i < 64; ++i) chunked_body += "10000\r\n" + chunk + "\r\n";
  chunked_body += "0\r\n\r\n";
  const std::pair<std::string, std::string> sent_bodies[] = {
      {"Content-Length: 4194304\r\n", std::string(4 * 1024 * 1024, ' ')},
      {"Transfer-Encoding: chunked\r\n", chunked_body},
  };
  for (const auto& [framing, body] : sent_bodies) {
    RawConnection connection(host.port());
    ASSERT_TRUE(connection.connected());
    std::thread sender([&, body = body, framing = framing] {
      connection.send(host.request(post + framing, body));
    });
    const RawConnection::Received received = connection.receive_all(std::chrono::seconds(10));
    sender.join();
    EXPECT_EQ(status_of(received.bytes), 413) << framing << received.bytes.substr(0, 200);
    EXPECT_EQ(body_of(received.bytes), too_large) << framing;
  }

  // Compressed, the body counts at its decoded size.
  {
    const std::string compressed = gzip_of(std::string(4 * 1024 * 1024, '0'));
    ASSERT_LT(compressed.size(), limits.body_max);
    const std::string answer =
        exchange(host.port(), host.request(post + "Content-Encoding: gzip\r\nContent-Length: " +
                                               std::to_string(compressed.size()) + "\r\n",
                                           compressed));
    EXPECT_EQ(status_of(answer), 413) << answer.substr(0, 200);
    EXPECT_EQ(body_of(answer), too_large);
  }

  // A body of exactly the limit reaches the command.
  std::string at_limit = R"({"pad":")";
  at_limit.append(limits.body_max - at_limit.size() - 2, 'x');
  at_limit += "\"}";
  ASSERT_EQ(at_limit.size(), limits.body_max);
  const std::string answer = exchange(host.port(), host.invoke("page_count", at_limit));
  EXPECT_EQ(body_of(answer), kNoDatabase) << answer.substr(0, 200);
}

TEST_F(PageHostBounds, ComparesTheHostHeaderByteForByte) {
  ServingHost host(temp.path(), ui, PageHostLimits{});
  const std::string own = host.own_host();
  // The page's status and the command's (400: no database is open).
  struct Case {
    std::string value;
    int page;
    int command;
  };
  const Case cases[] = {
      {own, 200, 400},
      // A NUL in any value is refused before the Host is compared.
      {own + std::string("\0", 1), 400, 400},
      {own + std::string("\0evil.example", 13), 400, 400},
      {std::string("\0", 1) + own, 400, 400},
      {own + "evil.example", 403, 403},
      {own + " ", 403, 403},  // what follows the value counts
      {own + "\t", 403, 403},
      {"  " + own, 200, 400},  // the blanks after the colon do not
      {"\t" + own, 200, 400},
  };
  for (const Case& c : cases) {
    const std::string page =
        exchange(host.port(), "GET / HTTP/1.1\r\nHost: " + c.value + "\r\n\r\n");
    EXPECT_EQ(status_of(page), c.page) << page;
    const std::string command = exchange(host.port(), invoke_request(c.value, "page_count", "{}"));
    EXPECT_EQ(status_of(command), c.command) << command;
  }
}

TEST_F(PageHostBounds, RefusesAmbiguousFraming) {
  ServingHost host(temp.path(), ui, PageHostLimits{});
  const std::string own = "Host: " + host.own_host() + "\r\n";
  const std::string post =
      "POST /invoke/page_count HTTP/1.1\r\n" + own + "Content-Type: application/json\r\n";
  const std::string head_max = std::to_string(PageHostLimits{}.head_max);
  const std::string too_large_head =
      "\"bad request: the request head is larger than " + head_max + " bytes\"";
  const std::string bad_header = R"("bad request: a header line is malformed")";
  const std::string bad_line = R"("bad request: the request line is malformed")";
  const std::string bad_chunk = R"("bad request: a chunk is malformed")";
  // Past the head's bytes in fewer lines than the bound on header fields.
  std::string many_lines;
  while (many_lines.size() <= PageHostLimits{}.head_max)
    many_lines += "X-Many: " + std::string(1000, 'a') + "\r\n";
  std::string many_fields;
  for (size_t i = 0; i < PageHostLimits{}.header_fields_max; ++i) many_fields += "X:\r\n";
  const std::string too_many_fields =
      R"("request header fields too large: a request may hold at most 100 header fields")";
  struct Case {
    std::string request;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {post + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}", 400,
       R"("bad request: conflicting Content-Length headers")"},
      {post + "Content-Length: 2\r\nContent-Length: 0\r\n\r\n{}", 400,
       R"("bad request: conflicting Content-Length headers")"},
      {post + "Content-Length: 2x\r\n\r\n{}", 400,
       R"("bad request: the Content-Length is not a number")"},
      {post + "Content-Length: -2\r\n\r\n{}", 400,
       R"("bad request: the Content-Length is not a number")"},
      {post + "Content-Length: +2\r\n\r\n{}", 400,
       R"("bad request: the Content-Length is not a number")"},
      {post + "Content-Length: 2, 2\r\n\r\n{}", 400,
       R"("bad request: the Content-Length is not a number")"},
      {post + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n{}", 400,
       R"("bad request: both Content-Length and Transfer-Encoding")"},
      {post + "Transfer-Encoding: gzip, chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 400,
       R"("bad request: the Transfer-Encoding must be chunked")"},
      {post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400,
       R"("bad request: the Transfer-Encoding must be chunked")"},
      {post + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n", 400, bad_chunk},
      {post + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}XX0\r\n\r\n", 400, bad_chunk},
      {post + "Content-Encoding: br\r\nContent-Length: 2\r\n\r\n{}", 415,
       R"("unsupported media type: the Content-Encoding must be gzip or deflate")"},
      {post + "Content-Encoding: gzip\r\nContent-Length: 2\r\n\r\n{}", 400,
       R"("bad request: the body is not valid gzip or deflate data")"},
      // Whitespace before a colon, a folded line, a bare CR or LF, no colon.
      {"GET / HTTP/1.1\r\nHost : evil.example\r\n" + own + "\r\n", 400, bad_header},
      {"GET / HTTP/1.1\r\n" + own + "Host\t: evil.example\r\n\r\n", 400, bad_header},
      {"GET / HTTP/1.1\r\n" + own + "X-A: a\r\n folded\r\n\r\n", 400, bad_header},
      {"GET / HTTP/1.1\r\n" + own + "X-A: a\rb\r\n\r\n", 400, bad_header},
      {"GET / HTTP/1.1\r\n" + own + "X-A: a\nHost: evil.example\r\n\r\n", 400, bad_header},
      {"GET / HTTP/1.1\r\n" + own + "no colon\r\n\r\n", 400, bad_header},
      {"GET / HTTP/1.1\r\n" + own + ": empty name\r\n\r\n", 400, bad_header},
      {"GET http://evil.example/ HTTP/1.1\r\n" + own + "\r\n", 400, bad_line},
      {"GET / HTTP/2.0\r\n" + own + "\r\n", 400, bad_line},
      {"GET  / HTTP/1.1\r\n" + own + "\r\n", 400, bad_line},
      {"GET /\r\n" + own + "\r\n", 400, bad_line},
      // A head past its limit, in the request line, in one endless header
      // line or in many lines, ends the request without taking it all in.
      {"GET /" + std::string(PageHostLimits{}.head_max, 'a') + " HTTP/1.1\r\n" + own + "\r\n", 400,
       too_large_head},
      {"GET / HTTP/1.1\r\n" + own + "X-Long: " + std::string(PageHostLimits{}.head_max, 'a') +
           "\r\n\r\n",
       400, too_large_head},
      {"GET / HTTP/1.1\r\n" + own + many_lines + "\r\n", 400, too_large_head},
      // Header fields past their bound, answered as the one too many is read
      // (nothing after it comes); at the bound, served.
      {"GET / HTTP/1.1\r\n" + own + many_fields + "X:\r\n", 431, too_many_fields},
      {"GET / HTTP/1.1\r\n" + own + many_fields.substr(4) + "\r\n", 200,
       "<html><head>" + loopback_page_object_element() + "</head></html>"},
      // Lines that end in a bare LF, answered at once: in the head, and at
      // the end of a chunked body.
      {"GET / HTTP/1.1\n" + own + "\n", 400, bad_line},
      {"GET / HTTP/1.1\r\n" + own + "X-A: a\n\n", 400, bad_header},
      {post + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\n", 400, bad_chunk},
      {post + "Transfer-Encoding: chunked\r\n\r\n2\n{}\r\n0\r\n\r\n", 400, bad_chunk},
      {"GET / HTTP/1.1\r\n" + own + "X-A: a" + std::string("\0", 1) + "b\r\n\r\n", 400, bad_header},
      // Served: repeated with the same value there is no doubt; chunks.
      {post + "Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}", 400, std::string(kNoDatabase)},
      {post + "Content-Length: 2\r\n\r\n{}", 400, std::string(kNoDatabase)},
      {post + "Transfer-Encoding: Chunked\r\n\r\n1;x=y\r\n{\r\n1\r\n}\r\n0\r\nX-T: t\r\n\r\n", 400,
       std::string(kNoDatabase)},
      {post + "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(gzip_of("{}").size()) +
           "\r\n\r\n" + gzip_of("{}"),
       400, std::string(kNoDatabase)},
      // A body for a path that takes none is not read.
      {"POST /elsewhere HTTP/1.1\r\n" + own +
           "Content-Type: application/json\r\nContent-Length: 1073741824\r\n\r\n",
       404, ""},
  };
  for (const Case& c : cases) {
    const std::string answer = exchange(host.port(), c.request);
    const std::string shown = c.request.substr(0, 120);
    EXPECT_EQ(status_of(answer), c.status) << shown << "\n" << answer.substr(0, 200);
    EXPECT_EQ(body_of(answer), c.body) << shown;
  }
}

// A host stopped and started again takes its commands in turn as before:
// the order of arrival begins again with the run.
TEST_F(PageHostBounds, TakesCommandsInTurnAgainAfterARestart) {
  AppState state;
  FixedAppHandle app = FixedAppHandle::directory(temp.path());
  PageHost host(state, app, ui);
  for (int run = 0; run < 2; ++run) {
    const std::optional<int> port = host.bind(0);
    ASSERT_TRUE(port) << run;
    std::atomic<bool> done{false};
    std::thread serving([&] {
      host.run();
      done = true;
    });
    while (!host.is_running() && !done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::string answer = exchange(
        port.value_or(0), invoke_request("127.0.0.1:" + std::to_string(*port), "page_count", "{}"));
    while (!done) {
      host.stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    serving.join();
    EXPECT_EQ(body_of(answer), kNoDatabase) << run << answer;
  }
}

// Connections beyond the bound: the ones that send nothing make room first,
// the longest silent of them first, so a client that sends its request is
// answered.
TEST_F(PageHostBounds, MakesRoomAtTheConnectionBoundFromTheSilentFirst) {
  PageHostLimits limits;
  limits.max_connections = 8;
  limits.pause = std::chrono::seconds(30);
  limits.fresh_grace = std::chrono::milliseconds(200);
  ServingHost host(temp.path(), ui, limits);
  std::vector<std::unique_ptr<RawConnection>> sending;
  std::vector<std::unique_ptr<RawConnection>> silent;
  for (int i = 0; i < 4; ++i) {
    sending.push_back(std::make_unique<RawConnection>(host.port()));
    ASSERT_TRUE(sending.back()->send("GET / HTTP/1.1\r\nX-Part: "));
  }
  for (int i = 0; i < 4; ++i) {
    silent.push_back(std::make_unique<RawConnection>(host.port()));
    ASSERT_TRUE(silent.back()->connected());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // an order of age
  }
  // Silent past their grace: judged now.
  std::this_thread::sleep_for(limits.fresh_grace);
  for (int round = 0; round < 3; ++round) {
    const std::string answer = exchange(host.port(), host.invoke("page_count", "{}"));
    EXPECT_EQ(body_of(answer), kNoDatabase) << round << answer;
  }
  // Three answers made room three times (the answered one, lingering, went
  // first after the first): the oldest silent ones, never a sending one.
  EXPECT_TRUE(silent[0]->closed_within(std::chrono::seconds(2)));
  EXPECT_FALSE(silent[3]->closed_within(std::chrono::milliseconds(0)));
  for (size_t i = 0; i < sending.size(); ++i)
    EXPECT_FALSE(sending[i]->closed_within(std::chrono::milliseconds(0))) << i;
}

// A data directory lookup that waits at a gate: a command that asks for it
// (load_password, open_db) holds its worker, and its body, until the test
// opens the gate. The gate is opened at the latest when the test lets go of
// it, before the host that runs the command stops.
class GatedAppHandle final : public AppHandle {
 public:
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool open = false;

    void let_through() {
      std::lock_guard lock(mutex);
      open = true;
      changed.notify_all();
    }
    bool entered_within(std::chrono::milliseconds timeout) {
      std::unique_lock lock(mutex);
      return changed.wait_for(lock, timeout, [this] { return entered; });
    }
  };

  GatedAppHandle(std::string dir, std::shared_ptr<Gate> gate)
      : dir_(std::move(dir)), gate_(std::move(gate)) {}
  [[nodiscard]] Outcome<std::string> data_dir() override {
    std::unique_lock lock(gate_->mutex);
    gate_->entered = true;
    gate_->changed.notify_all();
    gate_->changed.wait(lock, [this] { return gate_->open; });
    return dir_;
  }

 private:
  std::string dir_;
  std::shared_ptr<Gate> gate_;
};

// Opens the gate when the test is done with it, whatever happened before.
struct GateOpener {
  std::shared_ptr<GatedAppHandle::Gate> gate;
  ~GateOpener() { gate->let_through(); }
};

// A body that would pass the room for bodies held at once is not read until
// room frees, its "100 Continue" is held back, and one that waits past the
// request deadline hears 503; the page's files are served meanwhile.
TEST_F(PageHostBounds, LargeBodiesWaitForRoomAmongTheBodiesHeld) {
  PageHostLimits limits;
  limits.bodies_held_max = 1024 * 1024;
  limits.pause = std::chrono::seconds(30);
  limits.request_deadline = std::chrono::milliseconds(1500);
  // A command that holds its (small) body until the gate opens.
  auto gate = std::make_shared<GatedAppHandle::Gate>();
  ServingHost host(std::make_unique<GatedAppHandle>(temp.path(), gate), ui, limits);
  GateOpener opener{gate};  // opened before the host stops
  RawConnection holder(host.port());
  ASSERT_TRUE(holder.send(host.invoke("load_password", "{}")));
  ASSERT_TRUE(gate->entered_within(std::chrono::seconds(10)));

  const auto announce = [&](size_t size) {
    return host.request(
        "POST /invoke/page_count HTTP/1.1\r\nContent-Type: application/json\r\n"
        "Expect: 100-continue\r\nContent-Length: " +
        std::to_string(size) + "\r\n");
  };
  RawConnection refused(host.port());
  ASSERT_TRUE(refused.send(announce(limits.bodies_held_max)));
  EXPECT_FALSE(refused.heard_within(std::chrono::milliseconds(300)));  // no 100 Continue yet
  const std::string page = exchange(host.port(), host.request("GET / HTTP/1.1\r\n"));
  EXPECT_EQ(status_of(page), 200) << page;
  const std::string answer = refused.receive_all(std::chrono::seconds(10)).bytes;
  EXPECT_EQ(status_of(answer), 503) << answer;
  EXPECT_EQ(body_of(answer),
            R"("service unavailable: the host holds as many request bodies as it can; try again")");

  // Let in once the command is done with its body: the whole room does not
  // fit beside the command's own few bytes.
  std::string body = R"({"pad":")";
  body.append(limits.bodies_held_max - body.size() - 2, 'x');
  body += "\"}";
  RawConnection waiting(host.port());
  ASSERT_TRUE(waiting.send(announce(body.size())));
  EXPECT_FALSE(waiting.heard_within(std::chrono::milliseconds(300)));
  gate->let_through();
  EXPECT_EQ(status_of(holder.receive_all(std::chrono::seconds(10)).bytes),
            200);  // no password saved
  ASSERT_TRUE(waiting.heard_within(std::chrono::seconds(5)));
  char continued[25] = {};
  ASSERT_EQ(::recv(waiting.fd(), continued, sizeof continued, 0), 25);
  EXPECT_EQ(std::string_view(continued, 25), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(waiting.send(body));
  const std::string served = waiting.receive_all(std::chrono::seconds(10)).bytes;
  EXPECT_EQ(body_of(served), kNoDatabase) << served.substr(0, 200);
}

// Commands wait for their turn in a bounded line, and one whose client has
// gone before its turn is never run; the page's files are served meanwhile,
// though the one worker that commands may hold waits at the gate.
TEST_F(PageHostBounds, BoundsTheCommandsThatWaitAndDropsTheAbandoned) {
  PageHostLimits limits;
  limits.workers = 2;
  limits.commands_waiting_max = 2;
  limits.pause = std::chrono::seconds(30);
  auto gate = std::make_shared<GatedAppHandle::Gate>();
  ServingHost host(std::make_unique<GatedAppHandle>(temp.path(), gate), ui, limits);
  GateOpener opener{gate};
  RawConnection holder(host.port());
  ASSERT_TRUE(holder.send(host.invoke("load_password", "{}")));
  ASSERT_TRUE(gate->entered_within(std::chrono::seconds(10)));

  {
    RawConnection gone(host.port());
    ASSERT_TRUE(gone.send(host.invoke("open_db", R"({"name":"gone","passphrase":"pw"})")));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // read whole, then left
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Taken: the one that left holds no place in the line.
  RawConnection kept(host.port());
  ASSERT_TRUE(kept.send(host.invoke("open_db", R"({"name":"kept","passphrase":"pw"})")));
  EXPECT_FALSE(kept.heard_within(std::chrono::milliseconds(200)));
  // The line is full: answered at once.
  const std::string refused = exchange(host.port(), host.invoke("page_count", "{}"));
  EXPECT_EQ(status_of(refused), 503) << refused;
  EXPECT_EQ(body_of(refused),
            R"("service unavailable: the host has 2 commands waiting for their turn; try again")");
  const std::string page = exchange(host.port(), host.request("GET / HTTP/1.1\r\n"));
  EXPECT_EQ(status_of(page), 200) << page;

  gate->let_through();
  EXPECT_EQ(status_of(holder.receive_all(std::chrono::seconds(10)).bytes), 200);
  const std::string opened = kept.receive_all(std::chrono::seconds(10)).bytes;
  EXPECT_EQ(status_of(opened), 200) << opened;
  EXPECT_TRUE(fs::exists(temp.file("kept.qv")));
  EXPECT_FALSE(fs::exists(temp.file("gone.qv")));
}

// Secrets looked for in the blocks the host's own threads release; the
// test's client keeps its copies, as a browser would.
thread_local bool on_client_thread = false;
std::array<std::string_view, 2> secret_needles;
std::array<std::atomic<bool>, 2> secret_found;

void search_host_block(const void* memory, size_t size) {
  if (on_client_thread) return;
  for (size_t i = 0; i < secret_needles.size(); ++i) {
    if (::memmem(memory, size, secret_needles[i].data(), secret_needles[i].size()) != nullptr) {
      secret_found[i] = true;
    }
  }
}

// A password saved and read back, and a passphrase: neither the request that
// carried it nor the answer that gave it back is left in memory the host
// gives back.
TEST_F(PageHostBounds, ReleasesNoBlockHoldingASecretOfACommand) {
  constexpr std::string_view kPassword = "device password e81f 2c07";
  constexpr std::string_view kPassphrase = "database passphrase 93d4 aa1b";
  secret_needles = {kPassword, kPassphrase};
  on_client_thread = true;
  // Set before the host's threads start, cleared after they end.
  qv::testing::heap::on_release = search_host_block;
  {
    ServingHost host(temp.path(), ui, {});
    const std::pair<std::string, std::string> calls[] = {
        {"save_password", R"({"password":")" + std::string(kPassword) + R"("})"},
        {"load_password", "{}"},
        {"open_db", R"({"name":"vault","passphrase":")" + std::string(kPassphrase) + R"("})"},
        {"close_db", "{}"},
    };
    for (const auto& [command, body] : calls) {
      const std::string answer = exchange(host.port(), host.invoke(command, body));
      EXPECT_EQ(status_of(answer), 200) << command << ": " << answer;
    }
    // Compressed, and long enough for the decoder to keep a window of what
    // it decoded (the 32 KiB before each 64 KiB it hands over): the secret.
    const std::string packed =
        gzip_of(R"({"before":")" + std::string(40'000, 'p') + R"(","passphrase":")" +
                std::string(kPassphrase) + R"(","after":")" + std::string(40'000, 'p') + R"("})");
    const std::string answer = exchange(
        host.port(), host.request("POST /invoke/export_encrypted HTTP/1.1\r\n"
                                  "Content-Type: application/json\r\nContent-Encoding: gzip\r\n"
                                  "Content-Length: " +
                                      std::to_string(packed.size()) + "\r\n",
                                  packed));
    EXPECT_EQ(body_of(answer), kNoDatabase) << answer;
  }
  qv::testing::heap::on_release = nullptr;
  on_client_thread = false;
  EXPECT_FALSE(secret_found[0].exchange(false)) << "the password in a released block";
  EXPECT_FALSE(secret_found[1].exchange(false)) << "the passphrase in a released block";
}

// The real qv-page-host, started on a free port with its data directory and
// ui directory in a temporary folder, and stopped with SIGTERM.
class PageHostProcess {
 public:
  PageHostProcess(const std::string& data_home, const std::string& ui_dir,
                  const std::vector<std::string>& options = {}) {
    const char* build = std::getenv("QV_TEST_BINARY_DIR");
    binary_ = std::string(build != nullptr ? build : ".") + "/app/page_host/qv-page-host";
    std::vector<std::string> argv = {binary_, "--port", "0", "--ui", ui_dir};
    argv.insert(argv.end(), options.begin(), options.end());
    child_.start_reading(argv, testing::environment_with({{"XDG_DATA_HOME", data_home}}));
  }

  // Not SIGTERM: a command still running would hold the test up a second.
  ~PageHostProcess() { child_.kill(); }

  [[nodiscard]] const std::string& binary() const { return binary_; }
  [[nodiscard]] bool started() const { return child_.pid() > 0; }
  [[nodiscard]] pid_t pid() const { return child_.pid(); }

  // The first line of standard output, waiting at most `timeout`.
  std::string read_line(std::chrono::milliseconds timeout) { return child_.read_line(timeout); }

  // Sends SIGTERM; the exit status, or -1 when it did not end in time.
  int terminate(std::chrono::milliseconds timeout) {
    return child_.terminate(timeout).value_or(-1);
  }

 private:
  std::string binary_;
  testing::Child child_;
};

using PageHostBinary = WithUiDir;

TEST_F(PageHostBinary, ServesCommandsAndThePageOnLoopbackOnly) {
  write_file(ui + "/index.html",
             as_bytes("<!doctype html><html><head><title>t</title></head><body></body></html>"));
  write_file(ui + "/style.css", as_bytes("body{}"));
  write_file(temp.file("outside.txt"), as_bytes("secret"));

  PageHostProcess host(temp.path(), ui);
  ASSERT_TRUE(fs::exists(host.binary())) << host.binary();
  ASSERT_TRUE(host.started());
  const std::string line = host.read_line(std::chrono::seconds(20));
  const std::string prefix = "listening on http://127.0.0.1:";
  ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
  ASSERT_EQ(line.substr(line.size() - 2), "/\n") << line;
  const int port = std::stoi(line.substr(prefix.size()));
  ASSERT_GT(port, 0);

  Client client(port);
  const auto invoke = [&](const std::string& command, const std::string& body) {
    return client.post("/invoke/" + command, body);
  };

  auto opened = invoke("open_db", R"({"name":"web","passphrase":"pw"})");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->status, 200);
  const std::string db_path = temp.path() + "/local.quelvarin/web.qv";
  EXPECT_EQ(opened->body, R"({"path":")" + db_path + R"(","schema_version":1,"pages":1})");
  EXPECT_EQ(opened->header("Content-Type"), "application/json");
  EXPECT_EQ(opened->header("Access-Control-Allow-Origin"), std::nullopt);

  auto put = client.post("/invoke/put", R"({"collection":"notes","payload":"hello web"})",
                         "application/json; charset=utf-8");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 200);
  EXPECT_EQ(put->body, "1");
  auto listed = invoke("list", R"({"collection":"notes"})");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->status, 200);
  EXPECT_EQ(listed->body.rfind(R"([{"id":1,"collection":"notes","created_at":)", 0), 0u)
      << listed->body;
  EXPECT_NE(listed->body.find(R"("deleted":false,"payload":"hello web"}])"), std::string::npos)
      << listed->body;

  // A failing command: 400 with its error text as a JSON string.
  auto missing = invoke("get", R"({"id":42})");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 400);
  EXPECT_EQ(missing->body, R"("record not found: id 42")");
  auto bad_args = invoke("get", R"({"id":-1})");
  ASSERT_TRUE(bad_args);
  EXPECT_EQ(bad_args->status, 400);
  EXPECT_EQ(bad_args->body,
            R"("invalid args `id` for command `get`: invalid value: integer `-1`, expected u64")");
  // Not a command: 404.
  auto unknown = invoke("PUT", "{}");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(unknown->body, R"("Command PUT not found")");
  auto blank = invoke("put%20", "{}");
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->status, 404);
  EXPECT_EQ(blank->body, R"("Command put  not found")");
  // Bodies that are no argument object.
  for (const char* body : {"[]", "null", "\"x\"", "{", ""}) {
    auto refused = invoke("close_db", body);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400) << body;
    EXPECT_EQ(refused->body.front(), '"') << body;
  }

  // Refused before anything runs: a foreign Host, a non-JSON content type.
  for (const char* foreign : {"evil.example:80", "localhost", "127.0.0.1", "localhost:1"}) {
    auto refused = client.post("/invoke/close_db", "{}", "application/json", foreign);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403) << foreign;
    auto page = client.get("/", foreign);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 403) << foreign;
  }
  for (const char* type :
       {"text/plain", "application/x-www-form-urlencoded", "multipart/form-data; boundary=b"}) {
    auto refused = client.post("/invoke/close_db", "{}", type);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403) << type;
  }
  // The database is still open: none of those reached close_db.
  auto pages = invoke("page_count", "{}");
  ASSERT_TRUE(pages);
  EXPECT_EQ(pages->status, 200);
  EXPECT_EQ(pages->body, "3");

  // The page, with the page object injected.
  auto index = client.get("/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  EXPECT_EQ(index->header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(index->body, "<!doctype html><html><head>" + loopback_page_object_element() +
                             "<title>t</title></head><body></body></html>");
  auto style = client.get("/style.css");
  ASSERT_TRUE(style);
  EXPECT_EQ(style->status, 200);
  EXPECT_EQ(style->header("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(style->body, "body{}");
  for (const char* path : {"/../outside.txt", "/%2e%2e/outside.txt", "/nothing.js"}) {
    auto escaped = client.get(path);
    ASSERT_TRUE(escaped);
    EXPECT_EQ(escaped->status, 404) << path;
    EXPECT_EQ(escaped->body.find("secret"), std::string::npos) << path;
  }

  EXPECT_EQ(invoke("close_db", "{}")->body, "null");
  EXPECT_EQ(host.terminate(std::chrono::seconds(10)), 0);
}

// The port of a started host, from its first line; 0 when it did not start.
int listening_port(PageHostProcess& host) {
  const std::string line = host.read_line(std::chrono::seconds(20));
  const std::string prefix = "listening on http://127.0.0.1:";
  if (!host.started() || line.rfind(prefix, 0) != 0) return 0;
  return std::stoi(line.substr(prefix.size()));
}

// A figure of process `pid`'s memory from /proc ("VmHWM:", "VmRSS:"), in bytes.
uint64_t memory_figure(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(field.size())) * 1024;
  }
  return 0;
}

// The peak resident memory of process `pid` so far, and its resident memory now.
uint64_t peak_resident_bytes(pid_t pid) { return memory_figure(pid, "VmHWM:"); }
uint64_t resident_bytes(pid_t pid) { return memory_figure(pid, "VmRSS:"); }

// This test process opens more than a thousand sockets.
void raise_open_file_limit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

using Seconds = std::chrono::duration<double>;

// `count` commands of a well-behaved client, one connection each: open a
// database, then puts, lists and page counts. Every one must be answered
// 200 within `bound`; gives the longest wait.
Seconds run_normal_client(int port, const std::string& name, int count, Seconds bound) {
  Client client(port);
  Seconds longest{0};
  for (int i = 0; i < count; ++i) {
    std::string command = "page_count";
    std::string body = "{}";
    if (i == 0) {
      command = "open_db";
      body = R"({"name":")" + name + R"(","passphrase":"pw"})";
    } else if (i % 3 == 1) {
      command = "put";
      body = R"({"collection":"notes","payload":"note )" + std::to_string(i) + R"("})";
    } else if (i % 3 == 2) {
      command = "list";
      body = R"({"collection":"notes"})";
    }
    const auto start = std::chrono::steady_clock::now();
    const std::optional<Reply> reply = client.post("/invoke/" + command, body);
    const Seconds waited = std::chrono::steady_clock::now() - start;
    longest = std::max(longest, waited);
    EXPECT_TRUE(reply && reply->status == 200)
        << command << " " << i << ": " << (reply ? reply->body : "no answer");
    EXPECT_LT(waited.count(), bound.count()) << command << " " << i;
  }
  return longest;
}

// Sixteen clients trickle their requests (a byte every 0.5 s, well inside
// the pause limit) and sixteen never read the large file they asked for:
// under a thread per connection they held every worker until their 10 s
// deadline. A normal client's commands go on being answered meanwhile.
TEST_F(PageHostBinary, SlowClientsHoldUpNoCommand) {
  write_file(ui + "/index.html", as_bytes("<html><head></head></html>"));
  write_file(ui + "/large.bin", as_bytes(std::string(8 * 1024 * 1024, 'x')));
  PageHostProcess host(temp.path(), ui);
  const int port = listening_port(host);
  ASSERT_GT(port, 0);
  const std::string own = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";

  std::vector<std::unique_ptr<RawConnection>> trickling;
  std::vector<std::unique_ptr<RawConnection>> not_reading;
  for (int i = 0; i < 16; ++i) {
    trickling.push_back(std::make_unique<RawConnection>(port));
    // Half trickle their head, half their body.
    ASSERT_TRUE(trickling.back()->send(
        i % 2 == 0
            ? "GET / HTTP/1.1\r\n" + own + "X-Slow: "
            : "POST /invoke/page_count HTTP/1.1\r\n" + own +
                  "Content-Type: application/json\r\nContent-Length: 1000\r\n\r\n{\"p\":\""));
    not_reading.push_back(std::make_unique<RawConnection>(port));
    ASSERT_TRUE(not_reading.back()->send("GET /large.bin HTTP/1.1\r\n" + own + "\r\n"));
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    for (int round = 0; round < 40 && !done; ++round) {
      for (const auto& connection : trickling) connection->send("a");
      for (int wait = 0; wait < 50 && !done; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  // Past the pause limit, so that the host has had to keep every one of
  // them open on its merits.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  const Seconds longest = run_normal_client(port, "slow", 50, Seconds(3));
  done = true;
  trickle.join();
  std::printf(
      "longest wait of 50 commands beside 16 trickling and 16 non-reading clients: %.3f s\n",
      longest.count());
  // The slow ones were all still open: nothing was bought by closing them.
  for (const auto& connection : trickling)
    EXPECT_FALSE(connection->closed_within(std::chrono::milliseconds(0)));
  EXPECT_EQ(host.terminate(std::chrono::seconds(10)), 0);
}

// A thousand connections that send nothing, renewed as the host closes
// them, beside a client whose requests must all be answered; then more than
// the bound, so that the host must close silent ones to make room.
TEST_F(PageHostBinary, SilentConnectionsCrowdOutNoClient) {
  raise_open_file_limit();
  write_file(ui + "/index.html", as_bytes("<html><head></head></html>"));
  PageHostProcess host(temp.path(), ui);
  const int port = listening_port(host);
  ASSERT_GT(port, 0);

  std::vector<std::unique_ptr<RawConnection>> silent;
  const auto open_silent = [&](size_t count) {
    while (silent.size() < count) {
      silent.push_back(std::make_unique<RawConnection>(port));
      ASSERT_TRUE(silent.back()->connected()) << silent.size();
    }
  };
  open_silent(1000);
  std::atomic<bool> done{false};
  std::atomic<int> renewed{0};
  std::mutex silent_mutex;
  std::thread renew([&] {
    for (int round = 0; round < 600 && !done; ++round) {
      {
        std::lock_guard<std::mutex> lock(silent_mutex);
        for (auto& connection : silent) {
          if (connection->closed_within(std::chrono::milliseconds(0))) {
            connection = std::make_unique<RawConnection>(port);
            ++renewed;
          }
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  // Across the host's 2 s pause limit, while the silent ones are renewed.
  Seconds longest{0};
  const auto start = std::chrono::steady_clock::now();
  for (int batch = 0;
       std::chrono::steady_clock::now() - start < std::chrono::seconds(3) && batch < 100; ++batch) {
    longest = std::max(longest,
                       run_normal_client(port, "silent" + std::to_string(batch), 10, Seconds(3)));
  }
  done = true;
  renew.join();
  std::printf("longest wait beside 1000 silent connections (%d renewed): %.3f s\n", renewed.load(),
              longest.count());

  // Beyond the bound of 1,024: the oldest silent ones make room.
  open_silent(1100);
  const Seconds beyond = run_normal_client(port, "beyond", 10, Seconds(3));
  std::printf("longest wait beside 1100 silent connections: %.3f s\n", beyond.count());
  EXPECT_EQ(host.terminate(std::chrono::seconds(10)), 0);
}

// A body's memory is a small multiple of its size: a 64 MiB array of zeros
// (once parsed into gigabytes), and a gzip bomb that would decode without
// end, cost the host about their own size.
TEST_F(PageHostBinary, LargeAndCompressedBodiesCostAboutTheirSize) {
  PageHostProcess host(temp.path(), ui);
  const int port = listening_port(host);
  ASSERT_GT(port, 0);
  Client client(port);
  const uint64_t at_start = peak_resident_bytes(host.pid());
  // Under AddressSanitizer freed blocks stay in its quarantine.
  constexpr uint64_t kBound = (kAddressSanitizer ? 1024 : 256) * kMiB;

  const size_t body_max = PageHostLimits{}.body_max;
  std::string zeros = "[";
  while (zeros.size() + 4 <= body_max) zeros += "0,";
  zeros += "0]";
  const std::string many =
      R"("the arguments hold more than 4096 elements, more than those of any command")";
  const std::optional<Reply> plain = client.post("/invoke/list", zeros);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 400);
  EXPECT_EQ(plain->body, many);
  const uint64_t after_plain = peak_resident_bytes(host.pid());

  // The same array compressed, and a bomb of 1 GiB of zeros.
  const std::string packed = gzip_of(zeros);
  const std::string bomb = gzip_of(std::string(kMiB, '0'), 1024);
  const auto post_gzip = [&](const std::string& body) {
    return client.post("/invoke/list", body, "application/json\r\nContent-Encoding: gzip");
  };
  const std::optional<Reply> unpacked = post_gzip(packed);
  ASSERT_TRUE(unpacked);
  EXPECT_EQ(unpacked->status, 400);
  EXPECT_EQ(unpacked->body, many);
  const std::optional<Reply> exploded = post_gzip(bomb);
  ASSERT_TRUE(exploded);
  EXPECT_EQ(exploded->status, 413);
  const uint64_t after_gzip = peak_resident_bytes(host.pid());

  std::printf(
      "peak resident: %.1f MiB at start, %.1f MiB after a 64 MiB array, "
      "%.1f MiB after its %zu-byte gzip and a %zu-byte gzip bomb of 1 GiB\n",
      double(at_start) / kMiB, double(after_plain) / kMiB, double(after_gzip) / kMiB, packed.size(),
      bomb.size());
  EXPECT_LT(after_plain, kBound);
  EXPECT_LT(after_gzip, kBound);
  EXPECT_EQ(host.terminate(std::chrono::seconds(10)), 0);
}

// Many large bodies at once: the host holds no more of them than its room
// for bodies (lowered here to 40 MiB), the rest wait unread, and every one
// is answered, as are a normal client's commands meanwhile.
TEST_F(PageHostBinary, ManyLargeBodiesAtOnceTakeNoMoreThanTheirRoom) {
  PageHostProcess host(temp.path(), ui, {"--bodies-held-max", std::to_string(40 * kMiB)});
  const int port = listening_port(host);
  ASSERT_GT(port, 0);
  const uint64_t at_start = peak_resident_bytes(host.pid());

  std::string body = R"({"pad":")";
  body.append(16 * kMiB, 'x');
  body += "\"}";
  constexpr int kSenders = 8;
  std::vector<std::optional<Reply>> replies(kSenders);
  std::vector<std::thread> senders;
  for (int i = 0; i < kSenders; ++i) {
    senders.emplace_back([&, i] { replies[i] = Client(port).post("/invoke/page_count", body); });
  }
  const Seconds longest = run_normal_client(port, "beside", 20, Seconds(3));
  for (std::thread& sender : senders) sender.join();
  for (const std::optional<Reply>& reply : replies) {
    ASSERT_TRUE(reply);
    // Before or after the normal client opened its database.
    EXPECT_TRUE(reply->body == kNoDatabase || reply->status == 200) << reply->body;
  }
  const uint64_t peak = peak_resident_bytes(host.pid());
  std::printf(
      "peak resident: %.1f MiB at start, %.1f MiB after %d bodies of 16 MiB at once "
      "(room for 40 MiB); a normal client's longest wait meanwhile: %.3f s\n",
      double(at_start) / kMiB, double(peak) / kMiB, kSenders, longest.count());
  // Two bodies held, each with the string parsed from it: about 96 MiB
  // beyond the start; all eight let in at once took 140 MiB and more.
  EXPECT_LT(peak, at_start + (kAddressSanitizer ? 1024 : 128) * kMiB);
  EXPECT_EQ(host.terminate(std::chrono::seconds(10)), 0);
}

TEST_F(PageHostBinary, StopsPromptlyWhileACommandRuns) {
  // A command that runs for seconds: open_db of a database whose meta page
  // asks for the costliest key derivation an open accepts (48 passes over
  // 64 MiB, about 4 s).
  const std::string data_dir = temp.path() + "/local.quelvarin";
  fs::create_directories(data_dir);
  DbMeta slow = qv::testing::cheap_meta();
  slow.m_cost = 64 * 1024;
  slow.t_cost = 48;
  ASSERT_TRUE(qv::testing::write_database(FileSystem::posix(), data_dir + "/slow.qv", slow).ok());

  PageHostProcess host(temp.path(), ui);
  const int port = listening_port(host);
  ASSERT_NE(port, 0);
  const uint64_t at_start = resident_bytes(host.pid());

  RawConnection client(port);
  ASSERT_TRUE(client.connected());
  const std::string body = R"({"name":"slow","passphrase":"x"})";
  ASSERT_TRUE(client.send(invoke_request("127.0.0.1:" + std::to_string(port), "open_db", body)));
  // The derivation has begun once its 64 MiB are resident.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (resident_bytes(host.pid()) < at_start + 48 * kMiB &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_GE(resident_bytes(host.pid()), at_start + 48 * kMiB) << "the derivation never began";

  EXPECT_EQ(host.terminate(std::chrono::seconds(10)), 0);
  // The command was abandoned: the connection ends without an answer.
  const RawConnection::Received received = client.receive_all(std::chrono::seconds(5));
  EXPECT_TRUE(received.closed);
  EXPECT_EQ(received.bytes, "");
}

// `count` connections that each send `opening` once open and then a byte
// every `every` (nothing more when it is zero), renewed as the host closes
// them, on a thread of their own for at most a minute or until stop().
class Crowd {
 public:
  Crowd(int port, size_t count, std::string opening, std::chrono::milliseconds every)
      : port_(port), opening_(std::move(opening)), every_(every) {
    for (size_t i = 0; i < count; ++i) connections_.push_back(open());
    thread_ = std::thread([this] { keep_up(); });
  }
  ~Crowd() { stop(); }
  Crowd(const Crowd&) = delete;
  Crowd& operator=(const Crowd&) = delete;

  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    connections_.clear();
  }
  [[nodiscard]] int renewed() const { return renewed_; }

 private:
  std::unique_ptr<RawConnection> open() const {
    auto connection = std::make_unique<RawConnection>(port_);
    if (!opening_.empty()) connection->send(opening_);
    return connection;
  }

  // Renews a connection as soon as the host has closed it: each renewal
  // is one more connection past the bound, at once.
  void keep_up() {
    const auto start = std::chrono::steady_clock::now();
    auto next_byte = start + every_;
    std::vector<pollfd> polled(connections_.size());
    while (!done_ && std::chrono::steady_clock::now() - start < std::chrono::minutes(1)) {
      const bool byte_due = every_.count() > 0 && std::chrono::steady_clock::now() >= next_byte;
      if (byte_due) next_byte += every_;
      for (size_t i = 0; i < connections_.size(); ++i)
        polled[i] = {connections_[i]->fd(), POLLIN, 0};
      ::poll(polled.data(), polled.size(), 2);
      for (size_t i = 0; i < connections_.size(); ++i) {
        auto& connection = connections_[i];
        if (!connection->connected() || (polled[i].revents != 0 && closed(*connection)) ||
            (byte_due && !connection->send("a"))) {
          connection = open();
          ++renewed_;
        }
      }
    }
  }

  static bool closed(RawConnection& connection) {
    char c = 0;
    return ::recv(connection.fd(), &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
  }

  int port_;
  std::string opening_;
  std::chrono::milliseconds every_;
  std::vector<std::unique_ptr<RawConnection>> connections_;
  std::atomic<bool> done_{false};
  std::atomic<int> renewed_{0};
  std::thread thread_;
};

// Past the connection bound, 1,030 connections trickle their requests (a
// byte every 1.9 s) and are renewed as they are closed: a normal client's
// fresh connection, its request unread in its socket, used to be the one
// closed as "silent" (169 of 201 requests failed). The slowest tricklers
// make room now.
TEST_F(PageHostBinary, TricklersPastTheBoundCrowdOutNoClient) {
  raise_open_file_limit();
  PageHostProcess host(temp.path(), ui);
  const int port = listening_port(host);
  ASSERT_GT(port, 0);
  const std::string own = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  Crowd tricklers(port, 1030,
                  "GET / HTTP/1.1\r\n" + own + "X-Slow: ", std::chrono::milliseconds(1900));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // past one pause of theirs
  const auto start = std::chrono::steady_clock::now();
  const Seconds longest = run_normal_client(port, "tricklers", 200, Seconds(3));
  const Seconds took = std::chrono::steady_clock::now() - start;
  tricklers.stop();
  std::printf(
      "200 commands beside 1030 trickling connections (%d renewed): %.2f s in all, "
      "the longest %.3f s\n",
      tricklers.renewed(), took.count(), longest.count());
  EXPECT_EQ(host.terminate(std::chrono::seconds(10)), 0);
}

// Beside 1,100 connections that send nothing, renewed as they are closed, a
// client that waits 100 ms between connecting and sending was closed 30
// times of 30: every connection older than it had been renewed meanwhile.
TEST_F(PageHostBinary, SilentConnectionsPastTheBoundLeaveALateSenderAlone) {
  raise_open_file_limit();
  PageHostProcess host(temp.path(), ui);
  const int port = listening_port(host);
  ASSERT_GT(port, 0);
  Crowd silent(port, 1100, "", std::chrono::milliseconds(0));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  int answered = 0;
  Seconds longest{0};
  const std::string request =
      invoke_request("127.0.0.1:" + std::to_string(port), "page_count", "{}");
  for (int i = 0; i < 30; ++i) {
    const auto start = std::chrono::steady_clock::now();
    RawConnection late(port);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string answer =
        late.send(request) ? late.receive_all(std::chrono::seconds(10)).bytes : std::string();
    longest = std::max<Seconds>(longest, std::chrono::steady_clock::now() - start);
    if (body_of(answer) == kNoDatabase) ++answered;
  }
  silent.stop();
  std::printf(
      "a client sending 100 ms after connecting, beside 1100 silent connections "
      "(%d renewed): answered %d times of 30, the longest %.3f s\n",
      silent.renewed(), answered, longest.count());
  EXPECT_EQ(answered, 30);
  EXPECT_EQ(host.terminate(std::chrono::seconds(10)), 0);
}

// Writes a database whose every open costs `passes` passes of key
// derivation over 64 MiB (about 85 ms each), as the data directory's
// `name`.
void write_slow_database(const std::string& data_home, const std::string& name, uint32_t passes) {
  const std::string data_dir = data_home + "/local.quelvarin";
  fs::create_directories(data_dir);
  DbMeta slow = qv::testing::cheap_meta();
  slow.m_cost = 64 * 1024;
  slow.t_cost = passes;
  ASSERT_TRUE(
      qv::testing::write_database(FileSystem::posix(), data_dir + "/" + name + ".qv", slow).ok());
}

// Slow commands (an open_db of about 0.2 s each) sent and abandoned at once
// used to run anyway, in turn: 100 of them held a normal client's next
// command 17.6 s, and a file request waited 10.6 s behind the workers that
// all waited for their turn. Now the abandoned are dropped unstarted, the
// commands that wait are bounded, and files never wait for a turn.
TEST_F(PageHostBinary, AbandonedCommandsAreDroppedAndWaitingOnesBounded) {
  raise_open_file_limit();
  write_slow_database(temp.path(), "slow", 2);
  write_file(ui + "/index.html", as_bytes("<html><head></head></html>"));
  PageHostProcess host(temp.path(), ui);
  const int port = listening_port(host);
  ASSERT_GT(port, 0);
  const std::string own = "127.0.0.1:" + std::to_string(port);
  const std::string slow = invoke_request(own, "open_db", R"({"name":"slow","passphrase":"x"})");
  Client client(port);
  const auto timed = [](const auto& action) {
    const auto start = std::chrono::steady_clock::now();
    const auto result = action();
    return std::make_pair(result, Seconds(std::chrono::steady_clock::now() - start));
  };
  const auto [alone, one_slow] = timed([&] { return qv::app::exchange(port, slow); });
  EXPECT_NE(status_of(alone), 0);
  const auto send_slow = [&](int count) {
    std::vector<std::unique_ptr<RawConnection>> sent;
    for (int i = 0; i < count; ++i) {
      sent.push_back(std::make_unique<RawConnection>(port));
      EXPECT_TRUE(sent.back()->send(slow));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // all read whole
    return sent;
  };
  const auto page_count = [&] { return client.post("/invoke/page_count", "{}"); };

  // Abandoned: 100 sent, then closed.
  send_slow(100).clear();
  const auto [after_abandoned, waited] = timed(page_count);
  ASSERT_TRUE(after_abandoned);
  EXPECT_EQ(after_abandoned->status, 200);  // the database the first one opened
  EXPECT_LT(waited.count(), 5.0);

  // Held open: past the bound of 32 they are answered 503 at once, and the
  // page is served while the rest wait.
  std::vector<std::unique_ptr<RawConnection>> held = send_slow(40);
  const auto [page, page_waited] = timed([&] { return client.get("/index.html"); });
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  int refused = 0;
  for (const auto& connection : held) {
    // Those in line are not heard from for a while; the refused are at once.
    if (!connection->heard_within(std::chrono::milliseconds(50))) continue;
    const std::string answer = connection->receive_all(std::chrono::seconds(1)).bytes;
    if (status_of(answer) == 503) ++refused;
  }
  EXPECT_GE(refused, 8 - 1);  // one may have been done before the last came
  held.clear();
  const auto [after_held, waited_after_held] = timed(page_count);
  ASSERT_TRUE(after_held);
  EXPECT_EQ(after_held->status, 200);
  std::printf(
      "one slow command alone: %.3f s; the next command after 100 slow ones abandoned "
      "waited %.3f s; beside 40 held open, %d answered 503 at once and /index.html "
      "waited %.3f s; the next command after they were closed %.3f s\n",
      one_slow.count(), waited.count(), refused, page_waited.count(), waited_after_held.count());
  EXPECT_EQ(host.terminate(std::chrono::seconds(10)), 0);
}

// A head of 64 KiB holding 16,000 empty header fields cost the event loop
// 10 ms each, and 1,024 of them held it for 20 s and took 807 MB. Now the
// field past the bound is refused as it is read.
TEST_F(PageHostBinary, HeadsOfManyEmptyFieldsCostLittle) {
  raise_open_file_limit();
  PageHostProcess host(temp.path(), ui);
  const int port = listening_port(host);
  ASSERT_GT(port, 0);
  const uint64_t at_start = peak_resident_bytes(host.pid());
  std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  while (head.size() + 6 < PageHostLimits{}.head_max) head += "X:\r\n";
  head += "\r\n";
  constexpr int kThreads = 8;
  constexpr int kEach = 128;
  std::atomic<int> refused{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        if (status_of(qv::app::exchange(port, head)) == 431) ++refused;
      }
    });
  }
  const Seconds longest = run_normal_client(port, "fields", 50, Seconds(3));
  for (std::thread& sender : senders) sender.join();
  const Seconds took = std::chrono::steady_clock::now() - start;
  const uint64_t peak = peak_resident_bytes(host.pid());
  std::printf(
      "%d heads of 16,000 empty fields: %d answered 431 in %.2f s; peak resident %.1f MiB "
      "(%.1f MiB at start); a normal client's longest wait meanwhile %.3f s\n",
      kThreads * kEach, refused.load(), took.count(), double(peak) / kMiB, double(at_start) / kMiB,
      longest.count());
  EXPECT_EQ(refused, kThreads * kEach);
  EXPECT_LT(peak, at_start + (kAddressSanitizer ? 1024 : 128) * kMiB);
  EXPECT_EQ(host.terminate(std::chrono::seconds(10)), 0);
}

// With the room for bodies lowered to 4 MiB, one 30 MB body holds it to
// its deadline, sent a byte a second; three more of 30 MB connect 0.01,
// 0.05 and 0.1 s after it and wait. The first let in, at the holder's
// deadline, used to be reset at its own a moment later; now each that
// waited gets its command's answer.
TEST_F(PageHostBinary, BodiesThatWaitedForRoomAreAnswered) {
  PageHostProcess host(temp.path(), ui, {"--bodies-held-max", std::to_string(4 * kMiB)});
  const int port = listening_port(host);
  ASSERT_GT(port, 0);
  const std::string own = "127.0.0.1:" + std::to_string(port);
  std::string body = R"({"pad":")";
  body.append(30 * 1000 * 1000, 'x');
  body += "\"}";
  const std::string request = invoke_request(own, "page_count", body);

  RawConnection holder(port);
  ASSERT_TRUE(
      holder.send(std::string_view(request).substr(0, request.size() - body.size() + 1000)));
  std::atomic<bool> holding{true};
  std::thread trickle([&] {
    for (int i = 0; i < 15 && holding && holder.send("x"); ++i) {
      if (holder.closed_within(std::chrono::milliseconds(1000))) break;
    }
  });
  const auto start = std::chrono::steady_clock::now();
  struct Waiter {
    std::string answer;
    Seconds at{0};
  };
  std::vector<Waiter> waiters(3);
  std::vector<std::thread> threads;
  const int offsets_ms[] = {10, 50, 100};
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] {
      std::this_thread::sleep_until(start + std::chrono::milliseconds(offsets_ms[i]));
      RawConnection connection(port);
      std::thread sender([&] { connection.send(request); });
      waiters[i].answer = connection.receive_all(std::chrono::seconds(30)).bytes;
      waiters[i].at = std::chrono::steady_clock::now() - start;
      sender.join();
    });
  }
  for (std::thread& thread : threads) thread.join();
  holding = false;
  trickle.join();
  for (int i = 0; i < 3; ++i) {
    const Waiter& waiter = waiters[i];
    std::printf("a 30 MB body %d ms after the one holding the room: %d %s at %.2f s\n",
                offsets_ms[i], status_of(waiter.answer), body_of(waiter.answer).c_str(),
                waiter.at.count());
    EXPECT_TRUE(body_of(waiter.answer) == kNoDatabase || status_of(waiter.answer) == 503)
        << waiter.answer.substr(0, 200);
  }
  EXPECT_EQ(host.terminate(std::chrono::seconds(10)), 0);
}

// A stop that comes while a command runs, which then ends within the
// second it is given: its answer is written before the host exits (it used
// to be dropped, as for a command abandoned mid-way).
TEST_F(PageHostBinary, WritesTheAnswerOfACommandThatEndsWithinTheStopGrace) {
  write_slow_database(temp.path(), "slow", 3);
  PageHostProcess host(temp.path(), ui);
  const int port = listening_port(host);
  ASSERT_NE(port, 0);
  const uint64_t at_start = resident_bytes(host.pid());
  RawConnection client(port);
  ASSERT_TRUE(client.send(invoke_request("127.0.0.1:" + std::to_string(port), "open_db",
                                         R"({"name":"slow","passphrase":"x"})")));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (resident_bytes(host.pid()) < at_start + 48 * kMiB &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_GE(resident_bytes(host.pid()), at_start + 48 * kMiB) << "the derivation never began";
  EXPECT_EQ(host.terminate(std::chrono::seconds(10)), 0);
  const RawConnection::Received received = client.receive_all(std::chrono::seconds(5));
  EXPECT_TRUE(received.closed);
  EXPECT_EQ(status_of(received.bytes), 200) << received.bytes;
  EXPECT_EQ(body_of(received.bytes).rfind(R"({"path":)", 0), 0u) << received.bytes;
}

}  // namespace
}  // namespace qv::app
