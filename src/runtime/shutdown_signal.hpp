#pragma once
// The node's shutdown flag and wake-all notifier, as every background loop holds them.
//
// A loop creates its notifier wait first, then reads the flag, then awaits the wait next to its
// own work, so a shutdown between the two is never missed:
//
//   auto stop = shutdown.notified();
//   if (shutdown.is_set()) co_return;
//   auto r = co_await runtime::select(std::move(stop), work());
//
// Copies share the same flag and notifier. `trigger` sets the flag, then wakes every waiter; it
// is idempotent. Thread-safe.

#include "src/runtime/notify.hpp"

#include <atomic>
#include <memory>

namespace qel::runtime {

class ShutdownSignal {
 public:
  ShutdownSignal() : flag_(std::make_shared<std::atomic<bool>>(false)), notify_(std::make_shared<Notify>()) {}

  bool is_set() const { return flag_->load(std::memory_order_acquire); }
  Wait<void> notified() const { return notify_->notified(); }
  void trigger() const {
    flag_->store(true, std::memory_order_release);
    notify_->notify_waiters();
  }

  const std::shared_ptr<std::atomic<bool>>& flag() const { return flag_; }
  const std::shared_ptr<Notify>& notifier() const { return notify_; }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
  std::shared_ptr<Notify> notify_;
};

}  // namespace qel::runtime
