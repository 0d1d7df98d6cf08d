#pragma once
// A notifier with two ways to wake tasks.
//
// - `notify_waiters` (wake-all) wakes every `notified()` wait created before the call, whether or
//   not it is being awaited yet, and stores nothing: a wake-all before anyone waits reaches nobody.
//   Create the wait before checking the condition it guards, then await it:
//
//     auto shutdown = node.shutdown_notify.notified();
//     if (node.shutdown_flag.load()) co_return;
//     co_await std::move(shutdown);
//
// - `notify_one` wakes the longest-waiting task, or, when none waits, stores one permit that the
//   next `notified()` wait takes at once. Permits do not add up: at most one is stored.
//
// A wait cancelled after `notify_one` chose it hands the notification on (to the next waiter, or
// back as the stored permit), so no notify_one is lost. Thread-safe: one mutex guards the waiters.

#include "src/runtime/wait.hpp"

#include <cstdint>
#include <memory>

namespace qel::runtime {

class Notify {
 public:
  Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one();
  void notify_waiters();
  Wait<void> notified();

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace qel::runtime
