#include "app/state.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace qv::app {
namespace {

TEST(PoisonMutex, GivesTheValueAndKeepsChanges) {
  PoisonMutex<int> mutex(1);
  {
    auto guard = mutex.lock();
    ASSERT_TRUE(guard);
    EXPECT_EQ(**guard, 1);
    **guard = 2;
  }
  auto guard = mutex.lock();
  ASSERT_TRUE(guard);
  EXPECT_EQ(**guard, 2);
}

TEST(PoisonMutex, ExceptionThroughALockedScopePoisonsForGood) {
  PoisonMutex<int> mutex(0);
  EXPECT_THROW(
      {
        auto guard = mutex.lock();
        ASSERT_TRUE(guard);
        **guard = 7;
        throw std::runtime_error("failed inside");
      },
      std::runtime_error);
  EXPECT_TRUE(mutex.is_poisoned());
  EXPECT_FALSE(mutex.lock());
  // Reported again and again; never cleared, and released each time (a
  // second lock from the same thread would hang otherwise).
  EXPECT_FALSE(mutex.lock());
  EXPECT_TRUE(mutex.is_poisoned());
}

TEST(PoisonMutex, ExceptionCaughtInsideTheScopeDoesNotPoison) {
  PoisonMutex<int> mutex(0);
  {
    auto guard = mutex.lock();
    ASSERT_TRUE(guard);
    try {
      throw std::runtime_error("handled");
    } catch (const std::runtime_error&) {
    }
  }
  EXPECT_FALSE(mutex.is_poisoned());
  EXPECT_TRUE(mutex.lock());
}

TEST(PoisonMutex, GuardTakenDuringUnwindingReleasesCleanly) {
  // A guard taken inside a destructor that runs during unwinding counts the
  // exceptions in flight at its own lock, so a clean release stays clean.
  PoisonMutex<int> mutex(0);
  struct LocksOnUnwind {
    PoisonMutex<int>& mutex;
    ~LocksOnUnwind() {
      auto guard = mutex.lock();
      if (guard) **guard = 5;
    }
  };
  EXPECT_THROW(
      {
        LocksOnUnwind locker{mutex};
        throw std::runtime_error("outer");
      },
      std::runtime_error);
  EXPECT_FALSE(mutex.is_poisoned());
  auto guard = mutex.lock();
  ASSERT_TRUE(guard);
  EXPECT_EQ(**guard, 5);
}

TEST(PoisonMutex, MovedGuardReleasesOnce) {
  PoisonMutex<int> mutex(0);
  {
    auto guard = mutex.lock();
    ASSERT_TRUE(guard);
    auto moved = std::move(*guard);
    *moved = 3;
  }
  auto guard = mutex.lock();
  ASSERT_TRUE(guard);
  EXPECT_EQ(**guard, 3);
}

TEST(PoisonMutex, SerialisesHolders) {
  PoisonMutex<int> mutex(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        auto guard = mutex.lock();
        ++**guard;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(**mutex.lock(), 40000);
}

TEST(AppState, StartsEmpty) {
  AppState state;
  EXPECT_EQ(**state.db.lock(), nullptr);
  EXPECT_FALSE(**state.db_path.lock());
}

}  // namespace
}  // namespace qv::app
