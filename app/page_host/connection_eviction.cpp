/*
 * Ranks each connection passed to consider() by a pair, its class and then a rate, and keeps the
 * id of the lowest seen so far; a silent connection still within its grace is not ranked and only
 * pulls judged_at() earlier.
 */
#include "app/page_host/connection_eviction.h"

#include <algorithm>

namespace qv::app {
namespace {

// Seconds from `from` to `to`, at least a millisecond, as a rate's divisor.
double seconds_between(std::chrono::steady_clock::time_point from,
                       std::chrono::steady_clock::time_point to) {
  // The millisecond floor keeps a connection accepted at `now` from dividing by zero.
  return std::max(1e-3, std::chrono::duration<double>(to - from).count());
}

}  // namespace

VictimChoice::VictimChoice(TimePoint now, std::chrono::milliseconds fresh_grace)
    : now_(now), fresh_grace_(fresh_grace) {}

void VictimChoice::consider(const EvictionCandidate& c) {
  using Stage = EvictionCandidate::Stage;
  std::pair<int, double> rank;
  switch (c.stage) {
    case Stage::Answered:
      rank = {0, 0};
      break;
    case Stage::Reading:
      if (c.received == 0) {
        const TimePoint judged = c.accepted + fresh_grace_;
        if (now_ < judged) {
          judged_at_ = judged_at_ ? std::min(*judged_at_, judged) : judged;
          return;
        }
        // The age is negated so the oldest ranks lowest: 1.9 s gives -1.9, below -0.6 for 0.6 s.
        rank = {1, -seconds_between(c.accepted, now_)};
      } else {
        rank = {2, double(c.received) / seconds_between(c.accepted, now_)};
      }
      break;
    case Stage::Answering:
      rank = {3, double(c.sent) / seconds_between(c.answer_ready, now_)};
      break;
    case Stage::Handled:
      return;
  }
  // lowest_ starts at {4, 0}, above every class, so the first ranked candidate is always taken; on
  // a tie the earlier one stays.
  if (!victim_ || rank < lowest_) {
    victim_ = c.id;
    lowest_ = rank;
  }
}

}  // namespace qv::app
