#pragma once
// Helpers for tests of code that runs on the asynchronous runtime.

#include "src/runtime/notify.hpp"
#include "src/runtime/runtime.hpp"
#include "src/runtime/task.hpp"
#include "wire/src/clock.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

namespace qel::test {

// Polls `done` every millisecond of real time until it holds or `limit` passed; returns whether it
// held. For waiting on other threads, never for letting time pass: advance a manual clock instead.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Waits (in real time, bounded) until every task of `rt` is parked in a wait and no blocking job
// runs (`Runtime::idle`): whatever the tasks do without being woken again has been done. The way
// to check that something did not happen: move the manual clock to the moment it would have, then
// settle. Returns whether the runtime settled.
bool settle(runtime::Runtime& rt, std::chrono::milliseconds limit = std::chrono::seconds(10));

// The join of `h` as an awaitable of its own, for `block_on`.
template <typename T>
asio::awaitable<Result<runtime::WaitValue<T>, runtime::JoinError>> join_of(const runtime::JoinHandle<T>& h) {
  co_return co_await h.join();
}

// A waker that counts its wakes, for polling waits by hand (`wait.op()->poll(waker)`).
struct CountingWaker final : runtime::Waker {
  void wake() noexcept override { count.fetch_add(1); }
  int wakes() const { return count.load(); }
  std::atomic<int> count{0};
};

// A runtime on a manual clock. Timers fire only when the test advances `clock`.
struct ManualRuntime {
  explicit ManualRuntime(size_t workers = 2);

  // Waits until at least `n` timers are registered (tasks reached their sleeps), so that an advance
  // that follows is seen by them.
  bool wait_timers(size_t n);

  ManualClock clock;
  runtime::Runtime rt;
};

// A task parked on a notifier that nobody wakes: only an abort ends it. `started` is set once it
// waits (the constructor waits for that), `ended` as it unwinds.
struct ParkedTask {
  explicit ParkedTask(runtime::Runtime& rt);
  // Waits (in real time, bounded) for the task to end; whether it did.
  bool has_ended() const;

  std::shared_ptr<runtime::Notify> notify = std::make_shared<runtime::Notify>();
  std::shared_ptr<std::atomic<bool>> started = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
  runtime::JoinHandle<void> task;
};

}  // namespace qel::test
