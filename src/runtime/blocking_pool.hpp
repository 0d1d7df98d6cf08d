#pragma once
// A pool of threads for work that blocks (durable file appends, applying a large sync response),
// so that it never holds up a runtime worker.
//
// Threads are started on demand, one per job that finds no idle thread, up to the pool's limit
// (at most 512); beyond that, jobs queue in submission order. Threads stay until `shutdown`, which
// drops queued jobs (their handles report Aborted) and waits for running ones to return.
// Thread-safe.

#include "src/runtime/task.hpp"

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

namespace qel::runtime {

class BlockingPool {
 public:
  static constexpr size_t kMaxThreads = 512;

  // `max_threads` is clamped to 1 ... kMaxThreads. `on_thread_start` runs first on each thread.
  explicit BlockingPool(size_t max_threads, std::function<void()> on_thread_start = {});
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `job` on a pool thread. Its return value (or exception, as Failed) goes to the handle.
  template <typename F>
  JoinHandle<std::invoke_result_t<std::decay_t<F>&>> spawn(F&& job);

  void shutdown();

  size_t max_threads() const noexcept;
  size_t threads() const;  // started so far
  // Jobs queued or running (a thread that just started, or is between two jobs, counts as busy).
  size_t busy() const;

 private:
  struct Job {
    virtual ~Job() = default;
    virtual void run() = 0;
    std::shared_ptr<detail::TaskCore> core;
  };
  template <typename V, typename F>
  struct JobImpl final : Job {
    explicit JobImpl(F&& f) : fn(std::move(f)) {}
    void run() override {
      auto& st = static_cast<detail::TaskState<V>&>(*core);
      try {
        if constexpr (std::is_same_v<V, Unit> && std::is_void_v<std::invoke_result_t<F&>>) {
          fn();
          st.succeed(Unit{});
        } else {
          st.succeed(fn());
        }
      } catch (...) {
        st.fail(std::current_exception());
      }
    }
    F fn;
  };

  void submit(std::unique_ptr<Job> job);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

template <typename F>
JoinHandle<std::invoke_result_t<std::decay_t<F>&>> BlockingPool::spawn(F&& job) {
  using R = std::invoke_result_t<std::decay_t<F>&>;
  using V = WaitValue<R>;
  auto st = std::make_shared<detail::TaskState<V>>();
  auto j = std::make_unique<JobImpl<V, std::decay_t<F>>>(std::decay_t<F>(std::forward<F>(job)));
  j->core = st;
  submit(std::move(j));
  return JoinHandle<R>(std::move(st));
}

}  // namespace qel::runtime
