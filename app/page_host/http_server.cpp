#include "app/page_host/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>

#include "app/page_host/request_assembler.h"
#include "core/util/json.h"

namespace qv::app {
namespace {

using Clock = std::chrono::steady_clock;

// Bytes taken from a socket per read; at most kReadsPerEvent reads per
// readiness, so that one fast sender cannot starve the other connections.
constexpr size_t kReadChunk = 64 * 1024;
constexpr int kReadsPerEvent = 4;
// The event data of the listening socket and of the wake-up eventfd; every
// connection's id is larger.
constexpr uint64_t kListenId = 0;
constexpr uint64_t kWakeId = 1;

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 413:
      return "Payload Too Large";
    case 415:
      return "Unsupported Media Type";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Unknown";
  }
}

std::string serialize(const HttpAnswer& answer, bool head_only) {
  std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " ";
  out += reason_phrase(answer.status);
  out += "\r\n";
  if (!answer.content_type.empty()) out += "Content-Type: " + answer.content_type + "\r\n";
  out += "Content-Length: " + std::to_string(answer.body.size()) + "\r\nConnection: close\r\n\r\n";
  if (!head_only) {
    out.reserve(out.size() + answer.body.size());
    out += answer.body;
  }
  return out;
}

enum class Decoded { Ok, TooLarge, Invalid };

// Undoes a gzip or zlib-wrapped deflate body in place, giving up as soon as
// the decoded bytes pass `max`: a small body that inflates hugely costs no
// more than `max`. `body` is at most the body limit, far below 4 GiB.
Decoded inflate_body(std::string& body, size_t max) {
  z_stream stream{};
  if (inflateInit2(&stream, 15 + 32) != Z_OK) return Decoded::Invalid;  // +32: gzip or zlib
  // Room for the most it may decode, taken once: growing by doubling would
  // copy, and hold the old and the new bytes at once. Pages never written
  // are never resident.
  std::string out;
  out.reserve(max);
  std::array<char, 64 * 1024> buffer{};
  stream.next_in = reinterpret_cast<Bytef*>(body.data());
  stream.avail_in = static_cast<uInt>(body.size());
  Decoded result = Decoded::Invalid;
  for (;;) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
    stream.avail_out = static_cast<uInt>(buffer.size());
    const int status = inflate(&stream, Z_NO_FLUSH);
    const size_t produced = buffer.size() - stream.avail_out;
    if (produced > max - out.size()) {
      result = Decoded::TooLarge;
      break;
    }
    out.append(buffer.data(), produced);
    // Bytes after the end of the stream would be read by nobody: refused.
    if (status == Z_STREAM_END) result = stream.avail_in == 0 ? Decoded::Ok : Decoded::Invalid;
    if (status != Z_OK) break;  // the end, damage, or a stream cut short (Z_BUF_ERROR)
  }
  inflateEnd(&stream);
  if (result == Decoded::Ok) body.swap(out);
  return result;
}

// Turns in the order of arrival: ticket n is served once every ticket below
// it is done. Tickets may be done out of order (a file request, a refusal).
class Turns {
 public:
  [[nodiscard]] bool take(uint64_t ticket) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return closed_ || serving_ == ticket; });
    return !closed_;
  }
  void done(uint64_t ticket) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (ticket != serving_) {
        done_ahead_.insert(ticket);
        return;
      }
      ++serving_;
      while (!done_ahead_.empty() && *done_ahead_.begin() == serving_) {
        done_ahead_.erase(done_ahead_.begin());
        ++serving_;
      }
    }
    changed_.notify_all();
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = false;
    serving_ = 0;
    done_ahead_.clear();
  }
  void close() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool closed_ = false;            // guarded by mutex_
  uint64_t serving_ = 0;           // guarded by mutex_
  std::set<uint64_t> done_ahead_;  // guarded by mutex_
};

class Turn final : public RequestTurn {
 public:
  Turn(Turns& turns, uint64_t ticket) : turns_(turns), ticket_(ticket) {}
  ~Turn() override { release(); }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  bool take() override { return turns_.take(ticket_); }
  void release() override {
    if (released_) return;
    released_ = true;
    turns_.done(ticket_);
  }

 private:
  Turns& turns_;
  uint64_t ticket_;
  bool released_ = false;
};

enum class Phase {
  Read,    // the request arrives
  Busy,    // a worker has the request
  Write,   // the answer leaves
  Linger,  // the answer has left; what still comes is dropped
};

struct Connection {
  Connection(const ServerLimits& limits, const RequestAssembler::Screen& screen)
      : assembler(limits, screen) {}

  int fd = -1;
  uint64_t id = 0;
  Phase phase = Phase::Read;
  Clock::time_point accepted;
  Clock::time_point progress;  // the last byte in or out
  Clock::time_point phase_began;
  uint64_t received = 0;  // bytes read in all
  bool watched = false;   // registered with epoll
  uint32_t events = 0;

  RequestAssembler assembler;
  // Bytes of bodies_held_max this request holds; while `waiting`, the
  // assembler's room_wanted() bytes more wait for room (and the connection
  // is not read meanwhile).
  uint64_t charge = 0;
  bool waiting = false;

  std::string out;
  size_t out_at = 0;  // bytes of the answer written
};

struct Job {
  uint64_t connection = 0;
  HttpRequest request;
  bool decode = false;
  uint64_t charge = 0;
};

struct Done {
  uint64_t connection = 0;
  std::string bytes;
  uint64_t charge = 0;
};

}  // namespace

HttpAnswer HttpAnswer::json_text(int status, std::string_view text) {
  HttpAnswer answer;
  answer.status = status;
  answer.content_type = "application/json";
  append_json_string(answer.body, text);
  return answer;
}

struct HttpServer::Impl {
  ServerLimits limits;
  ServerHandlers handlers;
  int listen_fd = -1;
  int epoll_fd = -1;
  int wake_fd = -1;
  std::atomic<bool> running{false};
  std::atomic<bool> stopping{false};

  // The event loop's own (only its thread touches them).
  std::unordered_map<uint64_t, std::unique_ptr<Connection>> connections;
  uint64_t next_id = kWakeId + 1;
  uint64_t next_arrival = 0;
  Clock::time_point next_check = Clock::time_point::max();
  bool accepting = true;
  uint64_t bodies_held = 0;           // the sum of every charge, the workers' jobs included
  std::deque<uint64_t> waiting_room;  // connections that wait for room, first come first
  bool letting_in = false;            // let_in_waiting() runs

  // Between the loop and the workers.
  std::mutex mutex;
  std::condition_variable jobs_changed;
  std::deque<Job> jobs;           // guarded by mutex
  std::vector<Done> done;         // guarded by mutex
  bool workers_stopping = false;  // guarded by mutex
  std::vector<std::thread> workers;
  Turns turns;

  // The wake-up eventfd lives as long as the server: stop() may write to it
  // from another thread at any time.
  Impl(ServerLimits limits_in, ServerHandlers handlers_in)
      : limits(limits_in),
        handlers(std::move(handlers_in)),
        wake_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

  ~Impl() {
    if (listen_fd >= 0) ::close(listen_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void wake() const {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_fd, &one, sizeof one);
  }

  // Adds `fd` to the epoll set (EPOLL_CTL_ADD) or changes its `events`
  // (EPOLL_CTL_MOD), reported with `id`.
  bool control(int operation, int fd, uint64_t id, uint32_t events) const {
    epoll_event event{};
    event.events = events;
    event.data.u64 = id;
    return ::epoll_ctl(epoll_fd, operation, fd, &event) == 0;
  }

  // --- bookkeeping -----------------------------------------------------------

  void watch(Connection& c, uint32_t events) {
    if (!c.watched) {
      c.watched = control(EPOLL_CTL_ADD, c.fd, c.id, events);
    } else if (c.events != events) {
      control(EPOLL_CTL_MOD, c.fd, c.id, events);
    }
    c.events = events;
  }

  void unwatch(Connection& c) {
    if (!c.watched) return;
    ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, c.fd, nullptr);
    c.watched = false;
  }

  void close_connection(uint64_t id) {
    const auto it = connections.find(id);
    if (it == connections.end()) return;
    unwatch(*it->second);
    ::close(it->second->fd);
    const uint64_t charge = it->second->charge;
    connections.erase(it);
    if (!accepting) set_accepting(true);
    uncharge(charge);
  }

  // --- room for bodies ---------------------------------------------------------

  bool fits(uint64_t more) const {
    return bodies_held == 0 ||
           (bodies_held <= limits.bodies_held_max && more <= limits.bodies_held_max - bodies_held);
  }

  void add_charge(Connection& c, uint64_t more) {
    c.charge += more;
    bodies_held += more;
  }

  // Counts `more` bytes of body for `c`; when they do not fit (or others
  // wait before it), `c` waits unread instead and false is the answer.
  bool reserve(Connection& c, uint64_t more) {
    const bool small = c.charge + more <= limits.small_body_max;
    if (small || (waiting_room.empty() && fits(more))) {
      add_charge(c, more);
      return true;
    }
    c.waiting = true;
    waiting_room.push_back(c.id);
    watch(c, 0);  // only a hang-up or an error is reported now
    return false;
  }

  void uncharge(uint64_t amount) {
    bodies_held -= amount;
    if (amount > 0) let_in_waiting();
  }

  void release_charge(Connection& c) {
    const uint64_t charge = c.charge;
    c.charge = 0;
    c.waiting = false;
    uncharge(charge);
  }

  // Lets the waiting connections in, first come first, while they fit.
  void let_in_waiting() {
    if (letting_in) return;  // the loop below goes on with what changed
    letting_in = true;
    while (!waiting_room.empty()) {
      const auto it = connections.find(waiting_room.front());
      if (it == connections.end() || !it->second->waiting) {
        waiting_room.pop_front();
        continue;
      }
      Connection& c = *it->second;
      if (!fits(c.assembler.room_wanted())) break;
      waiting_room.pop_front();
      c.waiting = false;
      add_charge(c, c.assembler.room_wanted());
      c.progress = Clock::now();  // its pauses count from now
      watch(c, EPOLLIN | EPOLLRDHUP);
      arm(c);
      c.assembler.grant_room();
      // What was read before it had to wait, and "100 Continue" if due.
      drive(c);
    }
    letting_in = false;
  }

  bool send_continue(Connection& c) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    // A socket that has sent nothing yet always takes these few bytes.
    if (::send(c.fd, kContinue.data(), kContinue.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(kContinue.size())) {
      close_connection(c.id);
      return false;
    }
    return true;
  }

  HttpAnswer no_room() const {
    return HttpAnswer::json_text(
        503, "service unavailable: the host holds as many request bodies as it can; try again");
  }

  // When a connection in `c`'s phase must be closed, or nothing (Busy).
  std::optional<Clock::time_point> deadline_of(const Connection& c) const {
    // Waiting for room is no pause of the client's.
    if (c.waiting) return c.accepted + limits.request_deadline;
    switch (c.phase) {
      case Phase::Read:
        return std::min(c.accepted + limits.request_deadline, c.progress + limits.pause);
      case Phase::Write:
        return std::min(c.phase_began + limits.answer_deadline, c.progress + limits.pause);
      case Phase::Linger:
        return c.phase_began + limits.linger;
      case Phase::Busy:
        return std::nullopt;
    }
    return std::nullopt;
  }

  void arm(const Connection& c) {
    if (const auto deadline = deadline_of(c)) next_check = std::min(next_check, *deadline);
  }

  void close_expired(Clock::time_point now) {
    if (now < next_check) return;
    next_check = Clock::time_point::max();
    std::vector<uint64_t> expired;
    for (const auto& [id, c] : connections) {
      const auto deadline = deadline_of(*c);
      if (!deadline) continue;
      if (*deadline <= now) {
        expired.push_back(id);
      } else {
        next_check = std::min(next_check, *deadline);
      }
    }
    for (const uint64_t id : expired) {
      const auto it = connections.find(id);
      if (it == connections.end()) continue;
      // One that waited for room in vain hears why.
      if (it->second->waiting) {
        refuse(*it->second, no_room());
      } else {
        close_connection(id);
      }
    }
  }

  // Which connection makes room for a new one: the lowest (rank, rate).
  // Rank 0: answered; 1: silent (rate: minus its age, the oldest first);
  // 2: its request arrives (rate: bytes per second); 3: its answer leaves.
  std::optional<uint64_t> choose_victim(Clock::time_point now) const {
    std::optional<uint64_t> victim;
    std::pair<int, double> lowest{4, 0};
    for (const auto& [id, c] : connections) {
      const double age = std::max(1e-3, std::chrono::duration<double>(now - c->accepted).count());
      std::pair<int, double> rank;
      switch (c->phase) {
        case Phase::Linger:
          rank = {0, 0};
          break;
        case Phase::Read:
          rank = c->received == 0 ? std::pair<int, double>{1, -age}
                                  : std::pair<int, double>{2, double(c->received) / age};
          break;
        case Phase::Write: {
          const double writing =
              std::max(1e-3, std::chrono::duration<double>(now - c->phase_began).count());
          rank = {3, double(c->out_at) / writing};
          break;
        }
        case Phase::Busy:
          continue;
      }
      if (!victim || rank < lowest) {
        victim = id;
        lowest = rank;
      }
    }
    return victim;
  }

  void set_accepting(bool on) {
    accepting = on;
    control(EPOLL_CTL_MOD, listen_fd, kListenId, on ? uint32_t{EPOLLIN} : 0);
  }

  void accept_all() {
    for (;;) {
      const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      const Clock::time_point now = Clock::now();
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Out of descriptors below the connection bound: make room as at
          // the bound, or stop accepting until a connection closes.
          if (const auto victim = choose_victim(now)) {
            close_connection(*victim);
            continue;
          }
          set_accepting(false);
        }
        return;
      }
      if (connections.size() >= limits.max_connections) {
        const auto victim = choose_victim(now);
        if (!victim) {
          ::close(fd);
          continue;
        }
        close_connection(*victim);
      }
      auto c = std::make_unique<Connection>(limits, handlers.screen);
      c->fd = fd;
      c->id = next_id++;
      c->accepted = c->progress = c->phase_began = now;
      Connection& added = *c;
      connections.emplace(added.id, std::move(c));
      watch(added, EPOLLIN | EPOLLRDHUP);
      arm(added);
    }
  }

  // --- reading ---------------------------------------------------------------

  void on_readable(Connection& c) {
    std::array<char, kReadChunk> buffer{};
    for (int round = 0; round < kReadsPerEvent; ++round) {
      const ssize_t got = ::recv(c.fd, buffer.data(), buffer.size(), 0);
      if (got < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        close_connection(c.id);
        return;
      }
      if (got == 0) {
        // The client has stopped sending: a request cut short, or the end
        // of the linger.
        close_connection(c.id);
        return;
      }
      c.received += static_cast<uint64_t>(got);
      c.progress = Clock::now();
      if (c.phase == Phase::Linger) continue;
      c.assembler.feed(std::string_view(buffer.data(), static_cast<size_t>(got)));
      if (!drive(c)) return;
    }
  }

  // Takes the request on with what has been read, as far as the room for
  // bodies allows; false once the connection no longer reads a request
  // (closed, with a worker, answering or waiting for room).
  bool drive(Connection& c) {
    for (;;) {
      switch (c.assembler.advance()) {
        case RequestAssembler::Step::NeedMore:
          return true;
        case RequestAssembler::Step::NeedRoom:
          if (!reserve(c, c.assembler.room_wanted())) return false;  // read once let in
          c.assembler.grant_room();
          break;
        case RequestAssembler::Step::SendContinue:
          if (!send_continue(c)) return false;
          break;
        case RequestAssembler::Step::Complete:
          complete(c);
          return false;
        case RequestAssembler::Step::Refused:
          refuse(c, c.assembler.refusal());
          return false;
      }
    }
  }

  void refuse(Connection& c, const HttpAnswer& answer) {
    c.assembler.drop();  // before its room is given back
    release_charge(c);
    answer_with(c, serialize(answer, c.assembler.head_only()));
  }

  // The request has arrived whole: to the workers, in the order of arrival.
  void complete(Connection& c) {
    c.phase = Phase::Busy;
    unwatch(c);
    Job job{c.id, c.assembler.take_request(), c.assembler.decode(), c.charge};
    job.request.arrival = next_arrival++;
    c.charge = 0;  // the job's now, released when its answer comes back
    {
      std::lock_guard<std::mutex> lock(mutex);
      jobs.push_back(std::move(job));
    }
    jobs_changed.notify_one();
  }

  // --- writing ---------------------------------------------------------------

  void answer_with(Connection& c, std::string bytes) {
    c.out = std::move(bytes);
    c.out_at = 0;
    c.phase = Phase::Write;
    c.phase_began = c.progress = Clock::now();
    watch(c, EPOLLOUT);
    arm(c);
    on_writable(c);
  }

  void on_writable(Connection& c) {
    while (c.out_at < c.out.size()) {
      const ssize_t sent =
          ::send(c.fd, c.out.data() + c.out_at, c.out.size() - c.out_at, MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        close_connection(c.id);
        return;
      }
      c.out_at += static_cast<size_t>(sent);
      c.progress = Clock::now();
    }
    // Whole. Closing a socket that still holds unread bytes would reset the
    // connection and could destroy the answer before the client read it:
    // end the sending side, and drop what comes until the client closes.
    c.out.clear();
    c.out.shrink_to_fit();
    ::shutdown(c.fd, SHUT_WR);
    c.phase = Phase::Linger;
    c.phase_began = Clock::now();
    watch(c, EPOLLIN | EPOLLRDHUP);
    arm(c);
  }

  void take_answers() {
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t got = ::read(wake_fd, &count, sizeof count);
    std::vector<Done> answers;
    {
      std::lock_guard<std::mutex> lock(mutex);
      answers.swap(done);
    }
    for (Done& answer : answers) {
      const auto it = connections.find(answer.connection);
      if (it != connections.end()) answer_with(*it->second, std::move(answer.bytes));
      uncharge(answer.charge);
    }
  }

  // --- workers ---------------------------------------------------------------

  void work() {
    for (;;) {
      Job job;
      {
        std::unique_lock<std::mutex> lock(mutex);
        jobs_changed.wait(lock, [this] { return workers_stopping || !jobs.empty(); });
        if (workers_stopping) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      const bool head_only = job.request.method == "HEAD";
      std::string bytes;
      try {
        bytes = serialize(run_job(job), head_only);
      } catch (const std::exception&) {
        // Out of memory, most likely (a large body or export beside other
        // work): this request fails, the host goes on.
        bytes =
            serialize(HttpAnswer::json_text(500, "the host could not run the request"), head_only);
      }
      job.request = {};  // its body and tree are gone before its room is given back
      {
        std::lock_guard<std::mutex> lock(mutex);
        done.push_back({job.connection, std::move(bytes), job.charge});
      }
      wake();
    }
  }

  // A handler that throws gives its turn up on the way out.
  HttpAnswer run_job(Job& job) {
    Turn turn(turns, job.request.arrival);
    if (job.decode) {
      const Decoded decoded = inflate_body(job.request.body, limits.body_max);
      if (decoded == Decoded::TooLarge) return RequestAssembler::too_large(limits);
      if (decoded == Decoded::Invalid) {
        return HttpAnswer::json_text(400,
                                     "bad request: the body is not valid gzip or deflate data");
      }
    }
    return handlers.handle(job.request, turn);
  }

  void start_workers() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      workers_stopping = false;
      jobs.clear();
      done.clear();
    }
    turns.open();
    for (size_t i = 0; i < std::max<size_t>(limits.workers, 1); ++i) {
      workers.emplace_back([this] { work(); });
    }
  }

  void stop_workers() {
    turns.close();
    {
      std::lock_guard<std::mutex> lock(mutex);
      workers_stopping = true;
      jobs.clear();
    }
    jobs_changed.notify_all();
    for (std::thread& worker : workers) worker.join();
    workers.clear();
    std::lock_guard<std::mutex> lock(mutex);
    done.clear();
  }

  // --- the loop --------------------------------------------------------------

  bool serve() {
    epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    bool ok = epoll_fd >= 0 && wake_fd >= 0 &&
              control(EPOLL_CTL_ADD, listen_fd, kListenId, EPOLLIN) &&
              control(EPOLL_CTL_ADD, wake_fd, kWakeId, EPOLLIN);
    if (ok) {
      // Turns begin again at 0 for every run: a ticket that went on counting
      // from the last one would wait for turns no request will ever take.
      next_arrival = 0;
      start_workers();
      stopping = false;
      running = true;
      ok = loop();
      running = false;
      // Every client that waits hears the end at once; a handler that runs
      // is waited for, one not begun is dropped.
      for (auto& [id, c] : connections) ::close(c->fd);
      connections.clear();
      waiting_room.clear();
      ::close(listen_fd);
      listen_fd = -1;
      stop_workers();
      bodies_held = 0;  // the jobs dropped held the rest
    }
    if (epoll_fd >= 0) ::close(epoll_fd);
    epoll_fd = -1;
    return ok;
  }

  bool loop() {
    std::array<epoll_event, 256> events{};
    while (!stopping) {
      const Clock::time_point now = Clock::now();
      int timeout = -1;
      if (next_check != Clock::time_point::max()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(next_check - now).count();
        timeout = static_cast<int>(std::clamp<long long>(left, 0, 60 * 60 * 1000));
      }
      const int ready =
          ::epoll_wait(epoll_fd, events.data(), static_cast<int>(events.size()), timeout);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      for (int i = 0; i < ready && !stopping; ++i) {
        const uint64_t id = events[i].data.u64;
        if (id == kListenId) {
          accept_all();
          continue;
        }
        if (id == kWakeId) {
          take_answers();
          continue;
        }
        const auto it = connections.find(id);
        if (it == connections.end()) continue;  // closed by an earlier event of this round
        Connection& c = *it->second;
        if (c.waiting) {
          if ((events[i].events & (EPOLLERR | EPOLLHUP)) != 0) close_connection(id);
        } else if (c.phase == Phase::Write) {
          if ((events[i].events & (EPOLLERR | EPOLLHUP)) != 0) {
            close_connection(id);
          } else {
            on_writable(c);
          }
        } else if (c.phase != Phase::Busy) {
          on_readable(c);
        }
      }
      close_expired(Clock::now());
    }
    return true;
  }
};

HttpServer::HttpServer(ServerLimits limits, ServerHandlers handlers)
    : impl_(std::make_unique<Impl>(limits, std::move(handlers))) {}

HttpServer::~HttpServer() = default;

std::optional<int> HttpServer::bind(int port) {
  if (impl_->listen_fd >= 0 || port < 0 || port > 65535) return std::nullopt;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  // Address reuse only: SO_REUSEPORT would let a second host bind the same
  // port and take a share of the connections meant for this one.
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // A deep accept queue: beyond it, a new connection's first packet is
  // dropped and its client waits a whole second to try again.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  impl_->listen_fd = fd;
  return ntohs(address.sin_port);
}

bool HttpServer::run() {
  if (impl_->listen_fd < 0) return false;
  return impl_->serve();
}

void HttpServer::stop() {
  if (!impl_->running) return;
  impl_->stopping = true;
  impl_->turns.close();
  impl_->wake();
}

bool HttpServer::is_running() const { return impl_->running; }

const ServerLimits& HttpServer::limits() const { return impl_->limits; }

}  // namespace qv::app
