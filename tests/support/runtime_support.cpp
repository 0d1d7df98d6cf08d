/*
 * Real-time polling waits for runtime tests, and a task that stays parked until it is aborted.
 */
#include "tests/support/runtime_support.hpp"

#include <thread>

namespace qel::test {

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // The deadline is checked only after `done` fails, so a condition that already holds returns
    // true even with a zero limit.
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool settle(runtime::Runtime& rt, std::chrono::milliseconds limit) {
  return wait_until([&] { return rt.idle(); }, limit);
}

// `clock` is declared before `rt` in the struct, so it is built before the runtime stores its
// address.
ManualRuntime::ManualRuntime(size_t workers) : rt(runtime::RuntimeOptions{workers, 8, &clock}) {}

bool ManualRuntime::wait_timers(size_t n) {
  return wait_until([&] { return rt.timers().pending() >= n; });
}

ParkedTask::ParkedTask(runtime::Runtime& rt) {
  task = rt.spawn([](std::shared_ptr<runtime::Notify> n, std::shared_ptr<std::atomic<bool>> started,
                     std::shared_ptr<std::atomic<bool>> ended) -> asio::awaitable<void> {
    // Flag's destructor sets `ended` when the coroutine frame is destroyed, so `ended` is set even
    // when an abort never resumes the task.
    struct Flag {
      std::shared_ptr<std::atomic<bool>> f;
      ~Flag() { f->store(true); }
    } on_end{ended};
    started->store(true);
    co_await n->notified();  // never notified
  }(notify, started, ended));
  (void)wait_until([&] { return started->load(); });
}

// Blocks for up to wait_until's default ten seconds, so a task that never ends makes this slow,
// not stuck.
bool ParkedTask::has_ended() const {
  return wait_until([&] { return ended->load(); });
}

}  // namespace qel::test
