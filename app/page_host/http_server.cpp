#include "app/page_host/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <optional>
#include <unordered_map>
#include <utility>

#include "app/page_host/body_allowance.h"
#include "app/page_host/connection_eviction.h"
#include "app/page_host/request_assembler.h"
#include "app/page_host/request_workers.h"
#include "core/util/json.h"
#include "core/util/wipe.h"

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
  Clock::time_point request_from;  // the request deadline counts from here
  Clock::time_point progress;      // the last byte in or out
  Clock::time_point phase_began;
  uint64_t received = 0;  // bytes read in all
  bool watched = false;   // registered with epoll
  uint32_t events = 0;

  RequestAssembler assembler;
  // Bytes of bodies_held_max this request holds; while `waiting`, the
  // assembler's room_wanted() bytes more wait for room (and the connection
  // is not read meanwhile). `waited`: it has waited once.
  uint64_t charge = 0;
  bool waiting = false;
  bool waited = false;
  // While Busy: its place in the order of arrival, when handled in order.
  std::optional<uint64_t> ticket;

  std::string out;
  size_t out_at = 0;  // bytes of the answer written

  // An answer may be a stored password or key: wiped however the
  // connection ends.
  ~Connection() { wipe_and_release(out); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
};

// The loop's epoll set: the listening socket, the wake-up eventfd and every
// connection, each reported with its id.
class Epoll {
 public:
  Epoll() = default;
  ~Epoll() { close(); }
  Epoll(const Epoll&) = delete;
  Epoll& operator=(const Epoll&) = delete;

  bool open() {
    fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    return fd_ >= 0;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Adds `fd` (EPOLL_CTL_ADD) or changes its `events` (EPOLL_CTL_MOD),
  // reported with `id`.
  bool control(int operation, int fd, uint64_t id, uint32_t events) const {
    epoll_event event{};
    event.events = events;
    event.data.u64 = id;
    return ::epoll_ctl(fd_, operation, fd, &event) == 0;
  }
  void remove(int fd) const { ::epoll_ctl(fd_, EPOLL_CTL_DEL, fd, nullptr); }
  void watch(Connection& c, uint32_t events) const {
    if (!c.watched) {
      c.watched = control(EPOLL_CTL_ADD, c.fd, c.id, events);
    } else if (c.events != events) {
      control(EPOLL_CTL_MOD, c.fd, c.id, events);
    }
    c.events = events;
  }
  void unwatch(Connection& c) const {
    if (!c.watched) return;
    remove(c.fd);
    c.watched = false;
  }
  template <size_t N>
  int wait(std::array<epoll_event, N>& events, int timeout) const {
    return ::epoll_wait(fd_, events.data(), static_cast<int>(N), timeout);
  }

 private:
  int fd_ = -1;
};

HttpAnswer no_room() {
  return HttpAnswer::json_text(
      503, "service unavailable: the host holds as many request bodies as it can; try again");
}

HttpAnswer late_after_room() {
  return HttpAnswer::json_text(
      503,
      "service unavailable: the request waited for room for its body and did not arrive whole "
      "in time; try again");
}

HttpAnswer too_many_commands(const ServerLimits& limits) {
  return HttpAnswer::json_text(503, "service unavailable: the host has " +
                                        std::to_string(limits.commands_waiting_max) +
                                        " commands waiting for their turn; try again");
}

// When a connection in `c`'s phase must be closed, or nothing (Busy).
std::optional<Clock::time_point> deadline_of(const Connection& c, const ServerLimits& limits) {
  // Waiting for room is no pause of the client's.
  if (c.waiting) return c.request_from + limits.request_deadline;
  switch (c.phase) {
    case Phase::Read:
      return std::min(c.request_from + limits.request_deadline, c.progress + limits.pause);
    case Phase::Write:
      return std::min(c.phase_began + limits.answer_deadline, c.progress + limits.pause);
    case Phase::Linger:
      return c.phase_began + limits.linger;
    case Phase::Busy:
      return std::nullopt;
  }
  return std::nullopt;
}

EvictionCandidate candidate_of(const Connection& c) {
  EvictionCandidate candidate;
  candidate.id = c.id;
  candidate.accepted = c.accepted;
  candidate.answer_ready = c.phase_began;
  candidate.received = c.received;
  candidate.sent = c.out_at;
  switch (c.phase) {
    case Phase::Read:
      candidate.stage = EvictionCandidate::Stage::Reading;
      break;
    case Phase::Busy:
      candidate.stage = EvictionCandidate::Stage::Handled;
      break;
    case Phase::Write:
      candidate.stage = EvictionCandidate::Stage::Answering;
      break;
    case Phase::Linger:
      candidate.stage = EvictionCandidate::Stage::Answered;
      break;
  }
  return candidate;
}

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
  Epoll epoll;
  int wake_fd = -1;
  std::atomic<bool> running{false};
  std::atomic<bool> stopping{false};
  Workers workers;

  // The event loop's own (only its thread touches them).
  std::unordered_map<uint64_t, std::unique_ptr<Connection>> connections;
  uint64_t next_id = kWakeId + 1;
  uint64_t next_ticket = 0;
  Clock::time_point next_check = Clock::time_point::max();
  bool accepting = true;
  // While not accepting for want of a connection that may be closed: when
  // the first fresh one is judged.
  Clock::time_point accept_again = Clock::time_point::max();
  BodyAllowance allowance;
  bool letting_in = false;      // let_in_waiting() runs
  size_t commands_waiting = 0;  // requests handled in order, queued or with a worker
  bool draining = false;        // stopped: only the handlers that run are waited for

  // The wake-up eventfd lives as long as the server: stop() may write to it
  // from another thread at any time.
  Impl(ServerLimits limits_in, ServerHandlers handlers_in)
      : limits(limits_in),
        handlers(std::move(handlers_in)),
        wake_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
        workers(limits, handlers, [this] { wake(); }),
        allowance(limits.bodies_held_max, limits.small_body_max) {}

  ~Impl() {
    if (listen_fd >= 0) ::close(listen_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void wake() const {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_fd, &one, sizeof one);
  }

  void close_connection(uint64_t id) {
    const auto it = connections.find(id);
    if (it == connections.end()) return;
    Connection& c = *it->second;
    epoll.unwatch(c);
    ::close(c.fd);
    if (c.waiting) allowance.leave(id);
    const uint64_t charge = c.charge;
    connections.erase(it);
    if (!accepting && !draining) set_accepting(true);
    uncharge(charge);
  }

  // --- room for bodies ---------------------------------------------------------

  // Counts `more` bytes of body for `c`; when they do not fit (or others
  // wait before it), `c` waits unread instead and false is the answer.
  bool reserve(Connection& c, uint64_t more) {
    if (allowance.reserve(c.id, c.charge, more)) {
      c.charge += more;
      return true;
    }
    c.waiting = true;
    c.waited = true;
    epoll.watch(c, 0);  // only a hang-up or an error is reported now
    return false;
  }

  void uncharge(uint64_t amount) {
    allowance.release(amount);
    if (amount > 0) let_in_waiting();
  }

  void release_charge(Connection& c) {
    const uint64_t charge = c.charge;
    c.charge = 0;
    if (c.waiting) allowance.leave(c.id);
    c.waiting = false;
    uncharge(charge);
  }

  // Lets the waiting connections in, first come first, while they fit.
  void let_in_waiting() {
    if (letting_in) return;  // the loop below goes on with what changed
    letting_in = true;
    while (const auto let = allowance.let_in()) {
      const auto it = connections.find(let->id);
      if (it == connections.end()) {  // cannot be: a connection leaves the line as it closes
        allowance.release(let->room);
        continue;
      }
      Connection& c = *it->second;
      c.waiting = false;
      c.charge += let->room;
      // Its pauses and its deadline count from now: the wait was the host's.
      c.request_from = c.progress = Clock::now();
      epoll.watch(c, EPOLLIN | EPOLLRDHUP);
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

  // --- deadlines -------------------------------------------------------------

  void arm(const Connection& c) {
    if (const auto deadline = deadline_of(c, limits)) next_check = std::min(next_check, *deadline);
  }

  void close_expired(Clock::time_point now) {
    if (now < next_check) return;
    next_check = Clock::time_point::max();
    std::vector<uint64_t> expired;
    for (const auto& [id, c] : connections) {
      const auto deadline = deadline_of(*c, limits);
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
      Connection& c = *it->second;
      // One closed before it may have let this one in, with a new deadline.
      const auto deadline = deadline_of(c, limits);
      if (!deadline || *deadline > now) {
        arm(c);
        continue;
      }
      // One that waited for room, in vain or too long, hears why.
      if (c.waiting) {
        refuse(c, no_room());
      } else if (c.phase == Phase::Read && c.waited) {
        refuse(c, late_after_room());
      } else {
        close_connection(id);
      }
    }
  }

  // --- the connection bound ----------------------------------------------------

  // Closes a connection to make room for a new one; when none may be closed,
  // stops accepting until one may (or one closes), and answers false.
  bool make_room(Clock::time_point now) {
    VictimChoice choice(now, limits.fresh_grace);
    for (const auto& [id, c] : connections) choice.consider(candidate_of(*c));
    if (const auto victim = choice.victim()) {
      close_connection(*victim);
      return true;
    }
    set_accepting(false);
    accept_again = choice.judged_at().value_or(Clock::time_point::max());
    return false;
  }

  void set_accepting(bool on) {
    accepting = on;
    if (on) accept_again = Clock::time_point::max();
    epoll.control(EPOLL_CTL_MOD, listen_fd, kListenId, on ? uint32_t{EPOLLIN} : 0);
  }

  // Whether a connection waits in the accept queue.
  bool connection_pending() const {
    pollfd listening{listen_fd, POLLIN, 0};
    return ::poll(&listening, 1, 0) > 0;
  }

  void accept_all() {
    for (;;) {
      // Room first: a connection left in the accept queue waits there, its
      // request intact, rather than being accepted and closed.
      if (connections.size() >= limits.max_connections &&
          (!connection_pending() || !make_room(Clock::now()))) {
        return;
      }
      const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      const Clock::time_point now = Clock::now();
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Out of descriptors below the connection bound: make room as at
          // the bound, or stop accepting until a connection closes.
          if (make_room(now)) continue;
        }
        return;
      }
      auto c = std::make_unique<Connection>(limits, handlers.screen);
      c->fd = fd;
      c->id = next_id++;
      c->accepted = c->request_from = c->progress = c->phase_began = now;
      Connection& added = *c;
      connections.emplace(added.id, std::move(c));
      epoll.watch(added, EPOLLIN | EPOLLRDHUP);
      arm(added);
      // Its request is often here already: read before anything is judged.
      on_readable(added);
    }
  }

  // --- reading ---------------------------------------------------------------

  void on_readable(Connection& c) {
    std::array<char, kReadChunk> buffer;  // NOLINT(cppcoreguidelines-pro-type-member-init)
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
    answer_with(c, serialize_answer(answer, c.assembler.head_only()));
  }

  // The request has arrived whole: to the workers, those handled in order
  // with their place in the order of arrival.
  void complete(Connection& c) {
    Job job{c.id, c.assembler.take_request(), c.assembler.decode(), 0, std::nullopt};
    const bool in_order = handlers.in_order
                              ? handlers.in_order(job.request)
                              : job.request.method != "GET" && job.request.method != "HEAD";
    if (in_order && commands_waiting >= limits.commands_waiting_max) drop_abandoned_commands();
    if (in_order && commands_waiting >= limits.commands_waiting_max) {
      job.request = {};  // before its room is given back
      refuse(c, too_many_commands(limits));
      return;
    }
    if (in_order) {
      job.ticket = next_ticket++;
      ++commands_waiting;
    }
    c.phase = Phase::Busy;
    c.ticket = job.ticket;
    job.charge = c.charge;
    c.charge = 0;  // the job's now, released when its answer comes back
    // Only a hang-up is reported now: it drops a request not begun.
    epoll.watch(c, EPOLLRDHUP);
    workers.submit(std::move(job));
  }

  // At the bound on commands: a client that has hung up may not have been
  // heard of yet (its hang-up is in this round of events, or the next), and
  // must not cost another its place. Asked of each, in one poll.
  void drop_abandoned_commands() {
    std::vector<pollfd> asked;
    std::vector<uint64_t> ids;
    for (const auto& [id, c] : connections) {
      if (c->phase != Phase::Busy || !c->ticket) continue;
      asked.push_back({c->fd, POLLRDHUP, 0});
      ids.push_back(id);
    }
    if (asked.empty() || ::poll(asked.data(), asked.size(), 0) <= 0) return;
    for (size_t i = 0; i < asked.size(); ++i) {
      if ((asked[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) continue;
      const auto it = connections.find(ids[i]);
      if (it != connections.end()) abandon(*it->second);
    }
  }

  // The client of a request with the workers has hung up: nothing waits for
  // the answer, and a request not begun is not begun at all.
  void abandon(Connection& c) {
    if (auto job = workers.withdraw(c.id, c.ticket)) {
      if (job->ticket) --commands_waiting;
      job->request = {};
      uncharge(job->charge);
    }
    close_connection(c.id);
  }

  // --- writing ---------------------------------------------------------------

  void answer_with(Connection& c, std::string bytes) {
    c.out = std::move(bytes);
    c.out_at = 0;
    c.phase = Phase::Write;
    c.phase_began = c.progress = Clock::now();
    epoll.watch(c, EPOLLOUT);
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
    wipe_and_release(c.out);
    ::shutdown(c.fd, SHUT_WR);
    c.phase = Phase::Linger;
    c.phase_began = Clock::now();
    epoll.watch(c, EPOLLIN | EPOLLRDHUP);
    arm(c);
  }

  void take_answers() {
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t got = ::read(wake_fd, &count, sizeof count);
    for (Done& answer : workers.take_done()) {
      if (answer.in_order) --commands_waiting;
      const auto it = connections.find(answer.connection);
      if (it != connections.end()) {
        answer_with(*it->second, std::move(answer.bytes));
      } else {
        wipe_and_release(answer.bytes);  // its client has gone
      }
      uncharge(answer.charge);
    }
  }

  // --- the loop --------------------------------------------------------------

  bool serve() {
    bool ok = epoll.open() && wake_fd >= 0 &&
              epoll.control(EPOLL_CTL_ADD, listen_fd, kListenId, EPOLLIN) &&
              epoll.control(EPOLL_CTL_ADD, wake_fd, kWakeId, EPOLLIN);
    if (ok) {
      // Turns begin again at 0 for every run: a ticket that went on counting
      // from the last one would wait for turns no request will ever take.
      next_ticket = 0;
      commands_waiting = 0;
      draining = false;
      accepting = true;
      accept_again = Clock::time_point::max();
      workers.start();
      stopping = false;
      running = true;
      ok = loop();
      drain();
      running = false;
      for (auto& [id, c] : connections) ::close(c->fd);
      connections.clear();
      ::close(listen_fd);
      listen_fd = -1;
      workers.stop();
      allowance.clear();  // the jobs dropped held the rest
    }
    epoll.close();
    return ok;
  }

  // Handles what epoll reports of one connection.
  void on_event(Connection& c, uint32_t events) {
    const bool hung_up = (events & (EPOLLERR | EPOLLHUP)) != 0;
    if (c.waiting) {
      if (hung_up) close_connection(c.id);
    } else if (c.phase == Phase::Busy) {
      if (hung_up || (events & EPOLLRDHUP) != 0) abandon(c);
    } else if (c.phase == Phase::Write) {
      if (hung_up) {
        close_connection(c.id);
      } else {
        on_writable(c);
      }
    } else {
      on_readable(c);
    }
  }

  bool loop() {
    std::array<epoll_event, 256> events{};
    while (!stopping) {
      if (!wait_and_handle(events)) return false;
      const Clock::time_point now = Clock::now();
      if (!accepting && now >= accept_again) set_accepting(true);
      close_expired(now);
    }
    return true;
  }

  // One epoll_wait, until the next deadline, and what it reports; false on
  // a failure of epoll itself.
  bool wait_and_handle(std::array<epoll_event, 256>& events) {
    const Clock::time_point now = Clock::now();
    const Clock::time_point next = std::min(next_check, accept_again);
    int timeout = -1;
    if (next != Clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
      timeout = static_cast<int>(std::clamp<long long>(left, 0, 60 * 60 * 1000));
    }
    const int ready = epoll.wait(events, timeout);
    if (ready < 0) return errno == EINTR;
    for (int i = 0; i < ready && (draining || !stopping); ++i) {
      const uint64_t id = events[i].data.u64;
      if (id == kListenId) {
        if (!draining) accept_all();
        continue;
      }
      if (id == kWakeId) {
        take_answers();
        continue;
      }
      const auto it = connections.find(id);
      if (it == connections.end()) continue;  // closed by an earlier event of this round
      on_event(*it->second, events[i].events);
    }
    return true;
  }

  // After stop(): the listening socket and every connection that waits on
  // its client close at once; the requests no worker has begun are answered
  // 503; the handlers that run are waited for and their answers written.
  // The caller bounds how long it may take (a handler that runs on).
  void drain() {
    draining = true;
    epoll.remove(listen_fd);
    workers.close_turns();
    std::vector<uint64_t> closing;
    for (const auto& [id, c] : connections) {
      if (c->phase != Phase::Busy) closing.push_back(id);
    }
    for (const uint64_t id : closing) close_connection(id);
    for (Job& job : workers.drop_queued()) {
      if (job.ticket) --commands_waiting;
      job.request = {};
      uncharge(job.charge);
      const auto it = connections.find(job.connection);
      if (it != connections.end())
        answer_with(*it->second, serialize_answer(stopping_answer(), false));
    }
    std::array<epoll_event, 256> events{};
    for (;;) {
      // Answered ones need no linger now: the client has sent its request.
      std::vector<uint64_t> written;
      bool pending = false;
      for (const auto& [id, c] : connections) {
        if (c->phase == Phase::Linger) {
          written.push_back(id);
        } else {
          pending = true;
        }
      }
      for (const uint64_t id : written) close_connection(id);
      if (!pending && workers.idle()) return;
      if (!wait_and_handle(events)) return;
      close_expired(Clock::now());
    }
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
  impl_->workers.close_turns();
  impl_->wake();
}

bool HttpServer::is_running() const { return impl_->running; }

const ServerLimits& HttpServer::limits() const { return impl_->limits; }

}  // namespace qv::app
