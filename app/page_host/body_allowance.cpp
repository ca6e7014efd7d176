/*
 * Does the counting behind the rules in body_allowance.h: held_ sums the room granted, and line_
 * keeps waiting requests in arrival order.
 */
#include "app/page_host/body_allowance.h"

#include <algorithm>

namespace qv::app {

BodyAllowance::BodyAllowance(uint64_t held_max, uint64_t small_max)
    : held_max_(held_max), small_max_(small_max) {}

bool BodyAllowance::fits(uint64_t more) const {
  // held_ <= held_max_ is tested first so held_max_ - held_ cannot wrap; small grants can push
  // held_ past the cap, and then nothing else fits until enough is released.
  return held_ == 0 || (held_ <= held_max_ && more <= held_max_ - held_);
}

bool BodyAllowance::reserve(uint64_t id, uint64_t holds, uint64_t more) {
  // The sum is tested as a difference so it cannot overflow: with small_max 64, holds 60 and more
  // 10, 10 > 4, so the request is not small.
  const bool small = holds <= small_max_ && more <= small_max_ - holds;
  if (small || (line_.empty() && fits(more))) {
    held_ += more;
    return true;
  }
  line_.push_back({id, more});
  return false;
}

// Clamped, so giving back more than is held leaves zero instead of wrapping.
void BodyAllowance::release(uint64_t amount) { held_ -= std::min(amount, held_); }

std::optional<BodyAllowance::Let> BodyAllowance::let_in() {
  // Only the front is tried, so a request behind it waits even when it would fit.
  if (line_.empty() || !fits(line_.front().room)) return std::nullopt;
  const Let let = line_.front();
  line_.pop_front();
  held_ += let.room;
  return let;
}

void BodyAllowance::leave(uint64_t id) {
  const auto it =
      std::find_if(line_.begin(), line_.end(), [id](const Let& let) { return let.id == id; });
  if (it != line_.end()) line_.erase(it);
}

void BodyAllowance::clear() {
  held_ = 0;
  line_.clear();
}

bool BodyAllowance::is_waiting(uint64_t id) const {
  return std::any_of(line_.begin(), line_.end(), [id](const Let& let) { return let.id == id; });
}

}  // namespace qv::app
