#pragma once
// The executor a runtime task runs on: the task's strand, carrying the task's control block so
// that code running inside the task (a wait) can see an abort that has been asked for but not yet
// delivered. Internal to the runtime; include it from source files only (it pulls in Asio).
//
// An abort sets `abort_requested` at once, from whatever thread asks, then emits the cancellation
// signal on the strand. A task that never suspends never lets the strand run that emission, so its
// waits read the flag instead, and a task that finds many waits ready in a row yields its worker
// now and then, so that the tasks queued behind it run (see `select_ready`).

#include <asio/cancellation_signal.hpp>
#include <asio/execution.hpp>
#include <asio/io_context.hpp>
#include <asio/require.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

namespace qel::runtime::detail {

struct TaskControl {
  using Strand = asio::strand<asio::io_context::executor_type>;

  explicit TaskControl(Strand s) : strand(std::move(s)) {}

  Strand strand;
  asio::cancellation_signal signal;  // emitted only on the strand
  std::atomic<bool> abort_requested{false};
  // Waits the task found ready in a row, without suspending. Touched only by the task itself.
  uint32_t ready_streak = 0;
  // The runtime's count of tasks that are not parked in a wait; outlives every task.
  std::atomic<size_t>* runnable = nullptr;
};

class TaskExecutor {
 public:
  explicit TaskExecutor(std::shared_ptr<TaskControl> control) noexcept : control_(std::move(control)) {}

  TaskControl& control() const noexcept { return *control_; }

  // Runs `f` on the task's strand: inline when the caller is already on it and blocking is
  // allowed, queued otherwise.
  template <typename F>
  void execute(F&& f) const {
    if (never_blocks_) {
      asio::require(control_->strand, asio::execution::blocking.never).execute(std::forward<F>(f));
    } else {
      control_->strand.execute(std::forward<F>(f));
    }
  }

  asio::execution::blocking_t query(asio::execution::blocking_t) const noexcept {
    return never_blocks_ ? asio::execution::blocking_t(asio::execution::blocking.never)
                         : asio::execution::blocking_t(asio::execution::blocking.possibly);
  }
  // Every other property (the context above all) is the strand's.
  template <typename Property>
  auto query(const Property& p) const noexcept -> decltype(asio::query(std::declval<const TaskControl::Strand&>(), p)) {
    return asio::query(control_->strand, p);
  }

  TaskExecutor require(asio::execution::blocking_t::never_t) const noexcept { return with_never_blocks(true); }
  TaskExecutor require(asio::execution::blocking_t::possibly_t) const noexcept { return with_never_blocks(false); }

  friend bool operator==(const TaskExecutor& a, const TaskExecutor& b) noexcept {
    return a.control_ == b.control_ && a.never_blocks_ == b.never_blocks_;
  }
  friend bool operator!=(const TaskExecutor& a, const TaskExecutor& b) noexcept { return !(a == b); }

 private:
  TaskExecutor with_never_blocks(bool never) const noexcept {
    TaskExecutor copy(*this);
    copy.never_blocks_ = never;
    return copy;
  }

  std::shared_ptr<TaskControl> control_;
  bool never_blocks_ = false;
};

// Set on a worker while it fires due timers: the tasks it wakes resume on that same worker once the
// firing ends (queued as an Asio continuation of it) rather than each waking an idle worker, so a
// timer falling due costs one worker's wake-up, not one per task. Other wakes (a notifier, a
// channel) still go to an idle worker at once: the waking task may run on for a while.
inline thread_local bool tl_wakes_continue_here = false;

class WakesContinueHere {
 public:
  WakesContinueHere() noexcept : previous_(tl_wakes_continue_here) { tl_wakes_continue_here = true; }
  ~WakesContinueHere() { tl_wakes_continue_here = previous_; }
  WakesContinueHere(const WakesContinueHere&) = delete;
  WakesContinueHere& operator=(const WakesContinueHere&) = delete;

 private:
  bool previous_;
};

// The control block of the runtime task whose coroutine runs on `executor`, or null when the
// coroutine is not a runtime task.
template <typename Executor>
TaskControl* task_control_of(const Executor& executor) noexcept {
  const auto* task = executor.template target<TaskExecutor>();
  return task != nullptr ? &task->control() : nullptr;
}

}  // namespace qel::runtime::detail
