#include "app/page_host/request_workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace qv::app {
namespace {

// Whether a take() of `ticket` returns within `timeout`, and what it answered.
std::optional<bool> take_within(Turns& turns, uint64_t ticket, std::chrono::milliseconds timeout) {
  std::atomic<int> result{-1};
  std::thread taker([&] { result = turns.take(ticket) ? 1 : 0; });
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (result < 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (result < 0) {
    turns.close();  // lets the taker go
    taker.join();
    return std::nullopt;
  }
  taker.join();
  return result == 1;
}

TEST(Turns, ServesTicketsInOrderWhateverOrderTheyAreDone) {
  Turns turns;
  turns.open();
  EXPECT_EQ(take_within(turns, 0, std::chrono::milliseconds(100)), true);
  turns.done(2);  // ahead of 1
  turns.done(0);
  EXPECT_EQ(take_within(turns, 1, std::chrono::milliseconds(100)), true);
  turns.done(1);
  // 2 is done already: 3 is served.
  EXPECT_EQ(take_within(turns, 3, std::chrono::milliseconds(100)), true);
}

TEST(Turns, AGivenUpTicketWaitsNoMore) {
  Turns turns;
  turns.open();
  std::atomic<int> result{-1};
  std::thread waiting([&] { result = turns.take(1) ? 1 : 0; });  // 0 is not done
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(result, -1);
  turns.abandon(1);
  waiting.join();
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(turns.is_abandoned(1));
  turns.done(0);
  turns.done(1);  // given up, then done: forgotten, and the next is served
  EXPECT_FALSE(turns.is_abandoned(1));
  EXPECT_EQ(take_within(turns, 2, std::chrono::milliseconds(100)), true);
  // A ticket done before is not given up afterwards.
  turns.abandon(0);
  EXPECT_FALSE(turns.is_abandoned(0));
}

TEST(Turns, ClosedTurnsAnswerFalseAndBeginAgainWhenOpened) {
  Turns turns;
  turns.open();
  turns.close();
  EXPECT_EQ(take_within(turns, 5, std::chrono::milliseconds(100)), false);
  turns.open();
  EXPECT_EQ(take_within(turns, 0, std::chrono::milliseconds(100)), true);
}

}  // namespace
}  // namespace qv::app
