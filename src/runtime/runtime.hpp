#pragma once
// The asynchronous runtime: one Asio io_context run by a pool of worker threads, a timer service
// on the runtime's `Clock`, and a blocking pool.
//
// Tasks are C++20 coroutines (`asio::awaitable<T>`). Each spawned task runs on a strand of its own,
// so a task never runs on two workers at once while different tasks run in parallel. Tasks talk
// through the runtime's primitives (channels, notifiers, ...), which are safe across workers.
//
//   qel::runtime::Runtime rt;                       // workers: see RuntimeOptions
//   auto h = rt.spawn(serve(rt));                   // JoinHandle<T>
//   int n = rt.block_on(compute());                 // main thread waits for a task
//
// Inside a task, `spawn`, `sleep`, `Interval`, `timeout` ... reach the runtime of the calling
// thread without being handed it.
//
// `shutdown` (also run by the destructor) aborts every task still running, waits until each has
// unwound (a task must reach its next wait, or suspend, for that), drops queued blocking jobs,
// waits for running ones, and stops the workers. Spawning after shutdown began yields a task that is
// already Aborted. Calling `shutdown` on one of the runtime's own threads, or `block_on` on one of
// its workers (a blocking-pool thread may), is a bug.

#include "src/runtime/blocking_pool.hpp"
#include "src/runtime/task.hpp"
#include "src/runtime/time.hpp"
#include "src/runtime/timer_service.hpp"
#include "src/runtime/wait.hpp"
#include "wire/src/clock.hpp"
#include "wire/src/mutex.hpp"
#include "wire/src/result.hpp"

#include <asio/error.hpp>
#include <asio/system_error.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>

namespace asio {
class io_context;
}

namespace qel::runtime {

struct RuntimeError {
  enum class Kind { BadWorkerCount };
  Kind kind = Kind::BadWorkerCount;
  std::string value;

  std::string text() const;
  friend bool operator==(const RuntimeError&, const RuntimeError&) = default;
};

// The environment variable that overrides the number of workers.
inline constexpr const char* kWorkersEnv = "QEL_RUNTIME_WORKERS";
inline constexpr size_t kMaxWorkers = 1024;

// CPUs this process may run on (its affinity mask), at least 1.
size_t available_cpus();

// The worker count: `env_value` when set (a whole number from 1 to kMaxWorkers), else `cpus`.
Result<size_t, RuntimeError> worker_count(const char* env_value, size_t cpus);

struct RuntimeOptions {
  size_t workers = 0;  // 0: QEL_RUNTIME_WORKERS if set, else available_cpus()
  size_t max_blocking_threads = BlockingPool::kMaxThreads;
  Clock* clock = nullptr;  // nullptr: Clock::system(); must outlive the runtime
};

class Runtime {
 public:
  // A malformed QEL_RUNTIME_WORKERS (with `workers` 0) ends the process with its error text; call
  // `worker_count` first to report it more gently.
  explicit Runtime(RuntimeOptions options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The runtime of the calling thread: set on its workers and blocking threads, and on the thread
  // that built it. `current` on any other thread is a bug.
  static Runtime& current();
  static Runtime* try_current() noexcept;

  template <typename T>
  JoinHandle<T> spawn(asio::awaitable<T> body);
  template <typename T>
  void spawn_detached(asio::awaitable<T> body);
  template <typename F>
  JoinHandle<std::invoke_result_t<std::decay_t<F>&>> spawn_blocking(F&& job);

  // Runs `body` as a task and blocks the calling thread until it ends. Rethrows the exception of
  // a Failed task; an aborted one throws operation_aborted.
  template <typename T>
  T block_on(asio::awaitable<T> body);

  void shutdown();

  // Whether every task is parked in one of the runtime's waits and no blocking job is queued or
  // running: nothing more happens until something wakes a wait (a timer falls due, another thread
  // notifies, a datagram arrives). A task awaiting anything else (a socket operation) counts as
  // busy. For tests and diagnostics: it may have changed by the time the caller looks.
  bool idle() const;

  size_t workers() const noexcept;
  Clock& clock() const noexcept;
  TimerService& timers() noexcept;
  BlockingPool& blocking() noexcept;
  asio::io_context& io_context() noexcept;
  // Whether the calling thread is one of this runtime's workers, where blocking on its tasks would
  // wait for itself.
  bool on_own_worker() const noexcept;

 private:
  void launch(std::shared_ptr<detail::TaskCore> core, asio::awaitable<void> body);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The same, on the calling thread's runtime.
template <typename T>
JoinHandle<T> spawn(asio::awaitable<T> body) {
  return Runtime::current().spawn(std::move(body));
}
template <typename T>
void spawn_detached(asio::awaitable<T> body) {
  Runtime::current().spawn_detached(std::move(body));
}
template <typename F>
auto spawn_blocking(F&& job) {
  return Runtime::current().spawn_blocking(std::forward<F>(job));
}

// Any awaitable as a wait, so that it can be a branch of `select` (a socket receive next to a
// shutdown notifier). The operation starts as a task of its own when the wait is first polled;
// withdrawing the wait aborts that task, and a result it produced but nobody took is dropped (fine
// for a datagram, not for an item that must not be lost: use the runtime's own waits for those).
// An exception from the operation is rethrown to the awaiting task. Used once.
template <typename T>
Wait<T> as_wait(asio::awaitable<T> op);

// Any awaitable with a time limit, for operations that are not runtime waits (a socket receive,
// a whole sub-task). The operation runs as a task of its own; when the limit passes first it is
// aborted and awaited, and if it still completed meanwhile its result is returned, not dropped.
// An operation that the closing runtime aborted (or never started) ends the awaiting task as
// aborted too; an exception from the operation is rethrown.
template <typename T>
asio::awaitable<Result<WaitValue<T>, Elapsed>> timeout(asio::awaitable<T> op, Nanos duration);

// ---------------------------------------------------------------------------------------------

namespace detail {

template <typename T>
asio::awaitable<void> run_task(std::shared_ptr<TaskState<WaitValue<T>>> st, asio::awaitable<T> body) {
  std::exception_ptr failure;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
      st->succeed(Unit{});
    } else {
      st->succeed(co_await std::move(body));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) st->fail(failure);
}

template <typename T>
asio::awaitable<Result<WaitValue<T>, Elapsed>> timeout_task(JoinHandle<T> task, Wait<void> timer) {
  using R = Result<WaitValue<T>, Elapsed>;
  // However this coroutine ends (even aborted itself), the operation does not outlive it.
  struct AbortOnExit {
    JoinHandle<T>& task;
    ~AbortOnExit() { task.abandon(); }
  } abort_on_exit{task};
  auto first = co_await select_biased(task.join(), std::move(timer));
  std::optional<Result<WaitValue<T>, JoinError>> outcome;
  if (first.index() == 0) {
    outcome.emplace(std::move(std::get<0>(first)));
  } else {
    task.abort();
    outcome.emplace(co_await task.join());
    if (!*outcome && outcome->error().kind == JoinError::Kind::Aborted) co_return R(Err{Elapsed{}});
  }
  if (*outcome) co_return R(std::move(**outcome));
  // The operation's own exception goes on to the awaiting task.
  if (outcome->error().kind == JoinError::Kind::Failed) std::rethrow_exception(task.failure());
  // Aborted without this task asking: the runtime is closing (it aborted the operation, or would
  // not start it), and this task is being aborted with it.
  throw asio::system_error(asio::error::operation_aborted);
}
template <typename T>
class AwaitableOp final : public WaitOp<WaitValue<T>> {
 public:
  explicit AwaitableOp(asio::awaitable<T> op) : op_(std::move(op)) {}
  ~AwaitableOp() override { cancel(); }

  std::optional<WaitValue<T>> poll(Waker& waker) override {
    if (op_) {
      task_ = Runtime::current().spawn(std::move(*op_));
      op_.reset();
      join_ = task_.join().op();
    }
    if (!join_) throw asio::system_error(asio::error::operation_aborted);  // withdrawn before
    auto r = join_->poll(waker);
    if (!r) return std::nullopt;
    join_.reset();
    if (*r) return std::move(**r);
    if (r->error().kind == JoinError::Kind::Failed) std::rethrow_exception(task_.failure());
    throw asio::system_error(asio::error::operation_aborted);
  }

  void cancel() noexcept override {
    if (join_) {
      join_->cancel();
      join_.reset();
      task_.abandon();
    }
  }

 private:
  std::optional<asio::awaitable<T>> op_;
  JoinHandle<T> task_;
  std::shared_ptr<WaitOp<Result<WaitValue<T>, JoinError>>> join_;
};

}  // namespace detail

template <typename T>
Wait<T> as_wait(asio::awaitable<T> op) {
  return Wait<T>(std::make_shared<detail::AwaitableOp<T>>(std::move(op)));
}

template <typename T>
JoinHandle<T> Runtime::spawn(asio::awaitable<T> body) {
  auto st = std::make_shared<detail::TaskState<WaitValue<T>>>();
  launch(st, detail::run_task<T>(st, std::move(body)));
  return JoinHandle<T>(std::move(st));
}

template <typename T>
void Runtime::spawn_detached(asio::awaitable<T> body) {
  spawn(std::move(body)).detach();
}

template <typename F>
JoinHandle<std::invoke_result_t<std::decay_t<F>&>> Runtime::spawn_blocking(F&& job) {
  return blocking().spawn(std::forward<F>(job));
}

template <typename T>
T Runtime::block_on(asio::awaitable<T> body) {
  if (on_own_worker()) bug("block_on called on a worker of the same runtime");
  auto st = std::make_shared<detail::TaskState<WaitValue<T>>>();
  launch(st, detail::run_task<T>(st, std::move(body)));
  st->wait_blocking();
  wire::MutexLock lock(st->mu);
  auto r = st->take_locked();
  std::exception_ptr failure = st->exception;
  lock.unlock();
  if (failure) std::rethrow_exception(failure);
  if (!r) throw asio::system_error(asio::error::operation_aborted);
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

template <typename T>
asio::awaitable<Result<WaitValue<T>, Elapsed>> timeout(asio::awaitable<T> op, Nanos duration) {
  auto timer = sleep(duration);
  return detail::timeout_task<T>(spawn(std::move(op)), std::move(timer));
}

}  // namespace qel::runtime
