/*
 * Implements the announce lock as a held flag and a waiter count under one mutex, with a condition
 * variable that `release` signals. `try_acquire` and `acquire` set the flag and return a `Guard`,
 * and dropping that guard calls `release`, which clears the flag and wakes one waiter.
 * `announce_lock_unavailable` builds the error a caller reports when `acquire` returns nothing.
 */
#include "src/adapter/qel/behavior/announce_lock.hpp"

#include "wire/src/mutex.hpp"

#include <fmt/format.h>

namespace qel::behavior {

std::optional<AnnounceLock::Guard> AnnounceLock::try_acquire() {
  wire::MutexLock lock(mu_);
  if (held_) return std::nullopt;
  held_ = true;
  return Guard(*this);
}

std::optional<AnnounceLock::Guard> AnnounceLock::acquire(const Clock& clock) {
  wire::MutexLock lock(mu_);
  const MonoTime deadline = clock.now() + kAnnounceLockBudget;
  ++waiting_;
  for (;;) {
    if (!held_) {
      held_ = true;
      --waiting_;
      return Guard(*this);
    }
    // The predicate wait returns true once the flag is clear, and the loop then takes the lock at
    // its top. A timed-out slice falls through to the deadline check, so the last slice may end up
    // to 50 ms past the budget.
    if (released_.wait_for(lock, kAnnounceLockSlice, [this]() QEL_REQUIRES(mu_) { return !held_; })) continue;
    if (clock.now() >= deadline) {
      --waiting_;
      return std::nullopt;
    }
  }
}

int AnnounceLock::waiting() const {
  wire::MutexLock lock(mu_);
  return waiting_;
}

bool AnnounceLock::held() const {
  wire::MutexLock lock(mu_);
  return held_;
}

void AnnounceLock::release() {
  {
    wire::MutexLock lock(mu_);
    held_ = false;
  }
  // Notifying after the mutex is dropped means the woken waiter can take `mu_` at once instead of
  // blocking on it.
  released_.notify_one();
}

adapter::AdapterError announce_lock_unavailable() {
  // With the 30 s budget the message reads "within 30s".
  const auto budget = std::chrono::duration_cast<std::chrono::seconds>(kAnnounceLockBudget).count();
  return adapter::AdapterError::connection(
      fmt::format("announce: the announce lock was not obtainable within {}s; refusing rather than blocking an "
                  "exported call indefinitely",
                  budget));
}

}  // namespace qel::behavior
