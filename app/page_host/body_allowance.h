// The room for request bodies held at once (ServerLimits::bodies_held_max):
// which body may be read now, and which waits, first come first, until
// bodies held before it are done. It holds no socket, clock or thread: the
// server's event loop asks it for room as the request reader wants some,
// gives room back as requests are done, and lets in what it answers.
//
// Rules:
//   1. A request whose body holds at most small_max bytes in all never
//      waits: the page's own small commands are not held up behind imports.
//   2. Any other room is granted only when it fits beside the bytes held and
//      nobody waits before it; else the request waits in line.
//   3. Room larger than the whole allowance fits when nothing is held.
//   4. A request in line is let in only at the front of the line: a smaller
//      one behind it never overtakes it.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>

namespace qv::app {

class BodyAllowance {
 public:
  BodyAllowance(uint64_t held_max, uint64_t small_max);

  // Room for `more` bytes of request `id`, which holds `holds` already: true
  // when they are counted now; false when `id` waits in line instead (with
  // `more` bytes to be counted once it is let in).
  [[nodiscard]] bool reserve(uint64_t id, uint64_t holds, uint64_t more);
  // `amount` bytes held are given back. Who fits now is for let_in().
  void release(uint64_t amount);
  // The request at the front of the line when it fits now: its room is
  // counted and it leaves the line. Nothing when nobody waits or the front
  // does not fit yet.
  struct Let {
    uint64_t id = 0;
    uint64_t room = 0;
  };
  [[nodiscard]] std::optional<Let> let_in();
  // `id` leaves the line without its room (its connection has ended).
  void leave(uint64_t id);
  // Nothing held, nobody waits.
  void clear();

  [[nodiscard]] uint64_t held() const { return held_; }
  [[nodiscard]] bool is_waiting(uint64_t id) const;
  [[nodiscard]] size_t waiting() const { return line_.size(); }

 private:
  [[nodiscard]] bool fits(uint64_t more) const;

  uint64_t held_max_;
  uint64_t small_max_;
  uint64_t held_ = 0;
  std::deque<Let> line_;  // first come first, with the room each wants
};

}  // namespace qv::app
