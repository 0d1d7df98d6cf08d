/*
 * Records how a task ended, under the core's mutex. `fail`, `fail_aborted` and `succeed` each end
 * through finish_locked only while `done` is false, so the first ending wins and later ones are
 * ignored; the callback it returns runs after unlocking.
 */
#include "src/runtime/task.hpp"

#include "wire/src/mutex.hpp"

#include <asio/error.hpp>
#include <asio/system_error.hpp>

namespace qel::runtime::detail {

void TaskCore::fail(std::exception_ptr e) {
  bool operation_aborted = false;
  std::string what;
  try {
    std::rethrow_exception(e);
  } catch (const asio::system_error& se) {
    operation_aborted = se.code() == asio::error::operation_aborted;
    what = se.what();
  } catch (const std::exception& ex) {
    what = ex.what();
  } catch (...) {
    what = "an exception that is not a std::exception";
  }
  std::function<void()> done_cb;
  {
    wire::MutexLock lock(mu);
    if (done) return;
    // operation_aborted counts as Aborted only when an abort was asked for; otherwise it is Failed
    // and the exception is kept.
    if (abort_asked && operation_aborted) {
      error = JoinError{JoinError::Kind::Aborted, {}};
    } else {
      error = JoinError{JoinError::Kind::Failed, what};
      exception = e;
    }
    done_cb = finish_locked();
  }
  if (done_cb) done_cb();
}

void TaskCore::fail_aborted() {
  std::function<void()> done_cb;
  {
    wire::MutexLock lock(mu);
    if (done) return;
    abort_asked = true;
    error = JoinError{JoinError::Kind::Aborted, {}};
    done_cb = finish_locked();
  }
  if (done_cb) done_cb();
}

void TaskCore::abort() {
  std::function<void()> hook;
  {
    wire::MutexLock lock(mu);
    if (done) return;
    abort_asked = true;
    hook = abort_hook;
  }
  // The copied hook is called only after `mu` is released.
  if (hook) hook();
}

void TaskCore::mark_abort_asked() {
  wire::MutexLock lock(mu);
  if (!done) abort_asked = true;
}

bool TaskCore::is_done() const {
  wire::MutexLock lock(mu);
  return done;
}

bool TaskCore::abort_requested() const {
  wire::MutexLock lock(mu);
  return abort_asked;
}

void TaskCore::wait_blocking() {
  wire::MutexLock lock(mu);
  cv.wait(lock, [&]() QEL_REQUIRES(mu) { return done; });
}

std::function<void()> TaskCore::finish_locked() {
  done = true;
  waiters.wake_all();
  cv.notify_all();
  check_unobserved_failure_locked();
  // The abort hook may hold runtime resources (the task's strand): let go of it now, outside the
  // lock, rather than whenever the last handle goes, which may be after the runtime.
  std::function<void()> hook;
  hook.swap(abort_hook);
  // The hook is captured only so that it is destroyed with this callback, outside the lock; it is
  // not called.
  return [done_cb = std::move(on_done), hook = std::move(hook)]() {
    if (done_cb) done_cb();
  };
}

void TaskCore::check_unobserved_failure_locked() const {
  // Runs both when the task ends and when its handle goes, so a Failed ending is caught whichever
  // comes last.
  if (done && !has_handle && !taken && !unwanted && error && error->kind == JoinError::Kind::Failed) {
    bug("a detached task failed: {}", error->detail);
  }
}

}  // namespace qel::runtime::detail
