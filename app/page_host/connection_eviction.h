// Which open connection is closed to make room for a new one at the
// connection bound (ServerLimits::max_connections). It holds no socket and
// reads no clock: the server describes each connection as it stands and
// passes the time in.
//
// The order, first closed first:
//   0. a connection whose answer is written (it only lingers);
//   1. one that has sent nothing for fresh_grace since it was accepted, the
//      one accepted longest ago first;
//   2. one whose request arrives, the slowest first (bytes per second since
//      it was accepted);
//   3. one whose answer leaves, the slowest first (bytes per second since
//      the answer was ready).
// Never: one whose request is with a worker, and one that has sent nothing
// yet but was accepted less than fresh_grace ago. A fresh connection has
// not been judged: its request may be in its socket, unread, and a client
// may take a moment between connecting and sending. When nobody can be
// closed, the new connection is not accepted until judged_at().
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

namespace qv::app {

struct EvictionCandidate {
  enum class Stage {
    Reading,    // the request arrives (or waits for room for its body)
    Handled,    // a worker has the request
    Answering,  // the answer leaves
    Answered,   // the answer has left; what still comes is dropped
  };
  uint64_t id = 0;
  Stage stage = Stage::Reading;
  std::chrono::steady_clock::time_point accepted;
  std::chrono::steady_clock::time_point answer_ready;  // while Answering
  uint64_t received = 0;                               // bytes of the request read
  uint64_t sent = 0;                                   // bytes of the answer written
};

class VictimChoice {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  VictimChoice(TimePoint now, std::chrono::milliseconds fresh_grace);

  void consider(const EvictionCandidate& candidate);
  // The connection to close, of all considered; nothing when none may be.
  [[nodiscard]] std::optional<uint64_t> victim() const { return victim_; }
  // When the first fresh connection considered is judged, so that one may
  // be closed; nothing when none is fresh.
  [[nodiscard]] std::optional<TimePoint> judged_at() const { return judged_at_; }

 private:
  TimePoint now_;
  std::chrono::milliseconds fresh_grace_;
  std::optional<uint64_t> victim_;
  std::pair<int, double> lowest_{4, 0};
  std::optional<TimePoint> judged_at_;
};

}  // namespace qv::app
