#pragma once
// The node's announce lock: at most one announce (or one re-issue of the stored announcement)
// rebuilds, stores or re-issues the local announcement at a time. It guards no data of its own.
//
// It is a blocking lock, taken with timed waits from inside a task: `acquire` tries at once, then
// waits in slices of at most 50 ms (a release wakes a waiter at once) until the node's clock has
// passed a budget of 30 s, checked after each failed slice, so a caller may wait one slice beyond
// it. A waiting caller occupies its thread for at most the budget and a slice.
//
// Thread-safe. The guard releases the lock when dropped; it must not outlive the lock.

#include "src/adapter/adapter_error.hpp"
#include "wire/src/clock.hpp"
#include "wire/src/mutex.hpp"
#include "wire/src/thread_annotations.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace qel::behavior {

inline constexpr Nanos kAnnounceLockBudget = std::chrono::seconds(30);
inline constexpr Nanos kAnnounceLockSlice = std::chrono::milliseconds(50);

class AnnounceLock {
 public:
  class Guard {
   public:
    explicit Guard(AnnounceLock& lock) : lock_(&lock) {}
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() {
      if (lock_) lock_->release();
    }

   private:
    AnnounceLock* lock_;
  };

  // The lock within the budget, measured on `clock`; nothing when the budget ran out.
  std::optional<Guard> acquire(const Clock& clock);
  // The lock if it is free now.
  std::optional<Guard> try_acquire();
  bool held() const;
  // Callers waiting in `acquire` (their budgets running).
  int waiting() const;

 private:
  void release();

  mutable wire::Mutex mu_;
  std::condition_variable_any released_;
  bool held_ QEL_GUARDED_BY(mu_) = false;
  int waiting_ QEL_GUARDED_BY(mu_) = 0;
};

// The failure of an announce that could not get the lock within the budget.
adapter::AdapterError announce_lock_unavailable();

}  // namespace qel::behavior
