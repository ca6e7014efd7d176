// The threads that run the requests that have arrived whole, for the
// server's event loop (http_server.h). Two lanes: requests handled in order
// (a ticket each, in the order they arrived whole), of which at most
// workers - 1 threads hold some at once, since they may all wait for their
// turn; and the others, which any thread takes first, so that they never
// wait behind a turn. Each answer comes back serialized through take_done(),
// and `wake` is called once it is there. A request whose client has gone is
// withdrawn: never handed to a thread when it is still queued; given up
// (its turn's take() answers false) when a thread has it.
//
// start() and stop() are the event loop's, as is everything else but what
// the threads run; `limits` and `handlers` must outlive the workers.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/page_host/http_server.h"

namespace qv::app {

// An answer as it goes on the wire: status line, headers ("Connection:
// close" always) and, unless `head_only`, the body.
[[nodiscard]] std::string serialize_answer(const HttpAnswer& answer, bool head_only);

// The answer to a request not begun when the server stops.
[[nodiscard]] HttpAnswer stopping_answer();

// Turns in the order of arrival: ticket n is served once every ticket below
// it is done. Tickets may be done out of order (a refusal, a request whose
// client hung up), and a ticket given up waits no more.
class Turns {
 public:
  // Waits for `ticket`'s turn; false when closed or `ticket` is given up.
  [[nodiscard]] bool take(uint64_t ticket);
  void done(uint64_t ticket);
  // Its client has hung up: a take() of `ticket` answers false. A ticket
  // done already is left alone (nothing would ever forget it).
  void abandon(uint64_t ticket);
  [[nodiscard]] bool is_abandoned(uint64_t ticket);
  // Tickets begin again at 0.
  void open();
  // Every take() answers false from now on.
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool closed_ = false;            // guarded by mutex_
  uint64_t serving_ = 0;           // guarded by mutex_
  std::set<uint64_t> done_ahead_;  // guarded by mutex_
  std::set<uint64_t> abandoned_;   // guarded by mutex_; not done yet
};

struct Job {
  uint64_t connection = 0;
  HttpRequest request;
  bool decode = false;             // the body is gzip or deflate, to be inflated first
  uint64_t charge = 0;             // its bytes of the room for bodies, given back with its answer
  std::optional<uint64_t> ticket;  // handled in order
};

struct Done {
  uint64_t connection = 0;
  std::string bytes;
  uint64_t charge = 0;
  bool in_order = false;
};

class Workers {
 public:
  Workers(const ServerLimits& limits, const ServerHandlers& handlers, std::function<void()> wake);

  void start();
  // Ends the threads once the jobs they hold are done; queued jobs must have
  // been taken out (drop_queued) before.
  void stop();
  void submit(Job job);
  [[nodiscard]] std::vector<Done> take_done();
  // The job of `connection` while no thread has begun it: out of its lane,
  // its turn done. Nothing when a thread has it (or it is done); then a
  // take() of its turn answers false.
  [[nodiscard]] std::optional<Job> withdraw(uint64_t connection, std::optional<uint64_t> ticket);
  // Every queued job, none begun; their turns are given up.
  [[nodiscard]] std::vector<Job> drop_queued();
  // No job queued or held, no answer left to take.
  [[nodiscard]] bool idle();
  // Every take() of a turn answers false; safe from any thread.
  void close_turns() { turns_.close(); }

 private:
  [[nodiscard]] size_t in_order_max() const;
  void work();
  HttpAnswer run_job(Job& job);

  const ServerLimits& limits_;
  const ServerHandlers& handlers_;
  std::function<void()> wake_;
  Turns turns_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> side_by_side_;  // guarded by mutex_
  std::deque<Job> in_order_;      // guarded by mutex_
  std::vector<Done> done_;        // guarded by mutex_
  size_t busy_ = 0;               // guarded by mutex_: jobs held by threads
  size_t busy_in_order_ = 0;      // guarded by mutex_: of them, in order
  bool stopping_ = false;         // guarded by mutex_
  std::vector<std::thread> threads_;
};

}  // namespace qv::app
