/*
 * Checks VictimChoice against a fixed now, kStart, with a 500 ms grace: each connection is built
 * by its age before kStart and fed in the order listed, and the chosen id or the next judgement
 * time is compared.
 */
#include "app/page_host/connection_eviction.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace qv::app {
namespace {

using Stage = EvictionCandidate::Stage;
using std::chrono::milliseconds;

const std::chrono::steady_clock::time_point kStart{std::chrono::seconds(1000)};
constexpr milliseconds kGrace{500};

// A connection accepted `age` before now.
EvictionCandidate connection(uint64_t id, Stage stage, milliseconds age, uint64_t received = 0,
                             uint64_t sent = 0, milliseconds answer_age = milliseconds(0)) {
  EvictionCandidate c;
  c.id = id;
  c.stage = stage;
  c.accepted = kStart - age;
  // With the default answer_age of 0, answer_ready is kStart itself; only Answering candidates are
  // ranked by it.
  c.answer_ready = kStart - answer_age;
  c.received = received;
  c.sent = sent;
  return c;
}

std::optional<uint64_t> victim_of(const std::vector<EvictionCandidate>& candidates) {
  VictimChoice choice(kStart, kGrace);
  for (const EvictionCandidate& c : candidates) choice.consider(c);
  return choice.victim();
}

TEST(VictimChoice, ClosesInItsOrder) {
  const EvictionCandidate answered = connection(1, Stage::Answered, milliseconds(10));
  const EvictionCandidate silent_old = connection(2, Stage::Reading, milliseconds(1900));
  const EvictionCandidate silent = connection(3, Stage::Reading, milliseconds(600));
  // 9 bytes over 9 s is 1 byte/s, rank {2, 1}; `sending` below makes 5000 bytes in 0.1 s, 50000
  // bytes/s.
  const EvictionCandidate trickling = connection(4, Stage::Reading, milliseconds(9000), 9);
  const EvictionCandidate sending = connection(5, Stage::Reading, milliseconds(100), 5000);
  // 10 bytes over the 5 s since the answer was ready is 2 bytes/s, against 20000 for `taking`;
  // both rank in class 3.
  const EvictionCandidate taking_slowly =
      connection(6, Stage::Answering, milliseconds(9000), 100, 10, milliseconds(5000));
  const EvictionCandidate taking =
      connection(7, Stage::Answering, milliseconds(9000), 100, 100000, milliseconds(5000));
  struct Case {
    std::vector<EvictionCandidate> candidates;
    std::optional<uint64_t> victim;
  };
  // Each case drops the victim of the case before it, so the expected ids walk through the
  // classes; `sending`, in class 2, goes before both answering ones.
  const Case cases[] = {
      {{taking, sending, trickling, silent, silent_old, answered}, 1},
      {{taking, sending, trickling, silent, silent_old}, 2},  // the oldest silent one
      {{taking, sending, trickling, silent}, 3},
      {{taking, sending, trickling}, 4},  // the slowest sender: 1 byte/s
      {{taking, taking_slowly, sending}, 5},
      {{taking, taking_slowly}, 6},
      {{taking}, 7},
  };
  // The streamed size tells which case failed.
  for (const Case& c : cases) EXPECT_EQ(victim_of(c.candidates), c.victim) << c.candidates.size();
}

// A fresh connection that has sent nothing yet is not judged: its request
// may be in its socket, unread. Nor is one whose request a worker has.
TEST(VictimChoice, NeverClosesAFreshOrHandledConnection) {
  const EvictionCandidate fresh = connection(1, Stage::Reading, milliseconds(0));
  const EvictionCandidate waited = connection(2, Stage::Reading, milliseconds(499));
  const EvictionCandidate handled = connection(3, Stage::Handled, milliseconds(9000), 10);
  const EvictionCandidate trickling = connection(4, Stage::Reading, milliseconds(9000), 9);
  // Ages 0 and 499 ms are within the grace, and a Handled one is never ranked, so nothing is
  // chosen.
  EXPECT_EQ(victim_of({fresh, waited, handled}), std::nullopt);
  // Slower and older ones go first, however slow.
  EXPECT_EQ(victim_of({fresh, waited, handled, trickling}), 4u);

  VictimChoice choice(kStart, kGrace);
  choice.consider(fresh);
  choice.consider(waited);
  choice.consider(handled);
  // `waited`, accepted 499 ms before kStart, is judged at kStart + 1 ms, before `fresh` at kStart
  // + 500 ms; the earlier is kept.
  EXPECT_EQ(choice.judged_at(), kStart + milliseconds(1));  // `waited`, at the end of its grace
  // At exactly 500 ms, now_ < judged is false, so the connection is ranked at once.
  EXPECT_EQ(victim_of({connection(2, Stage::Reading, milliseconds(500))}), 2u);
}

TEST(VictimChoice, OneThatHasSentSomethingIsJudgedAtOnce) {
  const EvictionCandidate fresh = connection(1, Stage::Reading, milliseconds(0));
  const EvictionCandidate begun = connection(2, Stage::Reading, milliseconds(5), 20);
  // Having read 20 bytes, `begun` skips the grace: 20 bytes over 5 ms ranks {2, 4000}.
  EXPECT_EQ(victim_of({fresh, begun}), 2u);
}

}  // namespace
}  // namespace qv::app
