// AppState: the application's one managed state, and the mutex that guards it.
//
// Exactly one AppState exists per process. It holds the one open database and
// the path of its page file, each behind its own PoisonMutex so that the two
// can be locked apart. When both are needed they are taken in the order `db`,
// then `db_path`; only close_db holds both at once.
//
// PoisonMutex<T> is a mutex over a T with a poisoned mark. A guard destroyed
// while an exception unwinds through it (more exceptions in flight than when it
// locked) marks the mutex poisoned for the rest of the process: the value may
// have been left half-changed, so nobody may trust it again. A poisoned mutex
// is never cleared; every later lock() reports it and releases the mutex again.
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/db/database.h"

namespace qv::app {

// The command layer's answer to a lock of a poisoned mutex.
inline constexpr std::string_view kPoisonedLockText = "poisoned lock: another task failed inside";

template <typename T>
class PoisonMutex {
 public:
  // Exclusive access to the value for as long as the guard lives.
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_at_lock_(other.exceptions_at_lock_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    ~Guard() {
      // The mark is set before the mutex is released, so the next holder is
      // sure to see it.
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_at_lock_) {
        owner_->poisoned_ = true;
      }
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class PoisonMutex;
    Guard(PoisonMutex& owner, std::unique_lock<std::mutex> lock)
        : owner_(&owner), lock_(std::move(lock)), exceptions_at_lock_(std::uncaught_exceptions()) {}

    PoisonMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_lock_;
  };

  PoisonMutex() = default;
  explicit PoisonMutex(T value) : value_(std::move(value)) {}
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  // The guard, or nothing when the mutex is poisoned (it is then released at
  // once). Blocks while another holder has it.
  [[nodiscard]] std::optional<Guard> lock() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (poisoned_) return std::nullopt;
    return Guard(*this, std::move(lock));
  }

  [[nodiscard]] bool is_poisoned() {
    std::lock_guard<std::mutex> lock(mutex_);
    return poisoned_;
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
  T value_;
};

struct AppState {
  // The one open database of the process; empty at start, filled by open_db,
  // emptied by close_db and at the start of every open_db.
  PoisonMutex<std::unique_ptr<Database>> db;
  // The path of the open database's page file; set by open_db after it has
  // stored the database, cleared by close_db. Nothing reads it.
  PoisonMutex<std::optional<std::string>> db_path;
};

}  // namespace qv::app
