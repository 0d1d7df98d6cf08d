#pragma once
// Join handles of spawned tasks and blocking jobs.
//
// A task ends with its value, or with a `JoinError`: Aborted (its handle's `abort` reached it),
// or Failed (an exception escaped it; failures are values in this code base, so that is a bug the
// joiner gets to see). Dropping a handle detaches the task, which keeps running. A Failed task that
// nobody can join any more (detached, or its handle dropped unjoined) ends the process with a BUG
// line, since its failure would otherwise go unseen; only an operation that a select or a timeout
// gave up on (see `as_wait`, `timeout`) fails quietly.
//
// `abort` asks the task to stop: at its next wait, whether or not that wait is ready, or at once if
// it is suspended, the awaited operation throws operation_aborted, so the task's destructors run as
// the exception unwinds it. A task that is busy keeps running until it next waits (or suspends in
// another awaitable). A blocking job is only aborted while it is still queued.
//
// Handles are move-only and may be used from any thread.

#include "src/runtime/time.hpp"
#include "src/runtime/wait.hpp"
#include "src/runtime/waiter_list.hpp"
#include "wire/src/bug.hpp"
#include "wire/src/mutex.hpp"
#include "wire/src/thread_annotations.hpp"

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qel::runtime {

struct JoinError {
  enum class Kind { Aborted, Failed, TimedOut };
  Kind kind = Kind::Aborted;
  std::string detail;  // Failed: what the exception said

  std::string text() const {
    switch (kind) {
      case Kind::Aborted:
        return "task aborted";
      case Kind::Failed:
        return "task failed: " + detail;
      case Kind::TimedOut:
        return "join timed out";
    }
    return "task error";
  }
  friend bool operator==(const JoinError&, const JoinError&) = default;
};

namespace detail {

// What a task's handle, its joiners and its runner share. Guarded by `mu`.
class TaskCore {
 public:
  virtual ~TaskCore() = default;

  // Records an ending by exception: Aborted when an abort was asked for and the exception is the
  // operation_aborted error, Failed otherwise.
  void fail(std::exception_ptr e);
  // Records an abort that happened before the task ran.
  void fail_aborted();

  // Asks the task to stop (see the header comment).
  void abort();
  // Records that the task is to stop, without telling it yet (the runtime's shutdown marks every
  // task before it aborts any, so that none sees a consequence of another's abort first).
  void mark_abort_asked();
  bool is_done() const;
  bool abort_requested() const;

  // Blocks the calling thread until the task ended.
  void wait_blocking();

  // Set once by whoever runs the task, before it can be aborted.
  std::function<void()> abort_hook;
  // Called once the task ended, outside the lock.
  std::function<void()> on_done;

  mutable wire::Mutex mu;
  bool done QEL_GUARDED_BY(mu) = false;
  bool taken QEL_GUARDED_BY(mu) = false;        // the result was handed to a joiner
  bool has_handle QEL_GUARDED_BY(mu) = true;    // a JoinHandle still refers to the task
  bool unwanted QEL_GUARDED_BY(mu) = false;     // whoever ran it gave up on its outcome, failure included
  bool abort_asked QEL_GUARDED_BY(mu) = false;
  std::optional<JoinError> error QEL_GUARDED_BY(mu);
  std::exception_ptr exception QEL_GUARDED_BY(mu);  // Failed: the exception itself
  WaiterList waiters QEL_GUARDED_BY(mu);  // joins waiting for the outcome
  std::condition_variable_any cv;

 protected:
  // Under `mu`, after the outcome was stored: wakes joiners. Returns the callback to run unlocked.
  std::function<void()> finish_locked() QEL_REQUIRES(mu);
  void check_unobserved_failure_locked() const QEL_REQUIRES(mu);
};

template <typename V>
class TaskState final : public TaskCore {
 public:
  void succeed(V value) {
    std::function<void()> done_cb;
    {
      wire::MutexLock lock(mu);
      if (done) return;
      value_.emplace(std::move(value));
      done_cb = finish_locked();
    }
    if (done_cb) done_cb();
  }

  // Under `mu`: hands the outcome to one joiner.
  Result<V, JoinError> take_locked() QEL_REQUIRES(mu) {
    if (taken) bug("a task was joined after its result had been taken");
    taken = true;
    if (value_) return Result<V, JoinError>(std::move(*value_));
    return Result<V, JoinError>(Err{*error});
  }

  void forget_handle(bool outcome_unwanted) {
    wire::MutexLock lock(mu);
    has_handle = false;
    unwanted = unwanted || outcome_unwanted;
    check_unobserved_failure_locked();
  }

 private:
  std::optional<V> value_;
};

template <typename V>
struct Joined {
  using Value = Result<V, JoinError>;
  std::optional<Value> take(TaskState<V>& st, WaiterNode&) QEL_REQUIRES(st.mu) {
    if (!st.done) return std::nullopt;
    return st.take_locked();
  }
};

}  // namespace detail

template <typename T>
class JoinHandle;

namespace detail {

template <typename T>
class AwaitableOp;
template <typename T>
asio::awaitable<Result<WaitValue<T>, Elapsed>> timeout_task(JoinHandle<T> task, Wait<void> timer);

template <typename V>
asio::awaitable<Result<V, JoinError>> join_with_timeout(asio::awaitable<Result<Result<V, JoinError>, Elapsed>> waiting) {
  auto r = co_await std::move(waiting);
  if (r) co_return std::move(*r);
  co_return Result<V, JoinError>(Err{JoinError{JoinError::Kind::TimedOut, {}}});
}

}  // namespace detail

template <typename T>
class JoinHandle {
 public:
  using value_type = WaitValue<T>;

  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskState<value_type>> st) : st_(std::move(st)) {}
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&& other) noexcept {
    if (this != &other) {
      release();
      st_ = std::move(other.st_);
    }
    return *this;
  }
  ~JoinHandle() { release(); }

  bool valid() const noexcept { return st_ != nullptr; }
  void abort() const { st_->abort(); }
  bool is_finished() const { return st_->is_done(); }

  // Completes when the task ended. The result can be taken once; a second join after that is a bug.
  Wait<Result<value_type, JoinError>> join() const {
    return list_wait<Result<value_type, JoinError>>(st_, detail::Joined<value_type>{});
  }

  // As `join`, or TimedOut once `duration` passed on the runtime's clock. The task keeps running
  // after a time-out and can be joined again or aborted.
  asio::awaitable<Result<value_type, JoinError>> join_timeout(Nanos duration) const {
    return detail::join_with_timeout<value_type>(timeout(join(), duration));
  }

  // The exception that ended a Failed task, once it ended; null otherwise.
  std::exception_ptr failure() const {
    wire::MutexLock lock(st_->mu);
    return st_->exception;
  }

  // Detaches: the task runs on and its handle is gone.
  void detach() { release(); }

 private:
  template <typename>
  friend class detail::AwaitableOp;
  template <typename U>
  friend asio::awaitable<Result<WaitValue<U>, Elapsed>> detail::timeout_task(JoinHandle<U>, Wait<void>);

  // Aborts the task and lets go of it, its outcome unwanted: a failure it ends with is dropped.
  void abandon() {
    if (!st_) return;
    st_->abort();
    st_->forget_handle(true);
    st_.reset();
  }

  void release() {
    if (st_) {
      st_->forget_handle(false);
      st_.reset();
    }
  }

  std::shared_ptr<detail::TaskState<value_type>> st_;
};

}  // namespace qel::runtime
