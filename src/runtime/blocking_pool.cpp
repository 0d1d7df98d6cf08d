/*
 * Runs type-erased jobs on a growing set of threads that share one queue under a mutex. submit
 * gives the job's core an abort hook that removes the job while it is still queued. It then queues
 * the job and wakes an idle thread or starts a new one. Workers count themselves idle while
 * waiting and run each job with the lock released. shutdown stops the pool, aborts the queued jobs
 * and joins every thread; the destructor calls it, so no thread outlives Impl.
 */
#include "src/runtime/blocking_pool.hpp"

#include "wire/src/mutex.hpp"
#include "wire/src/thread_annotations.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace qel::runtime {

struct BlockingPool::Impl {
  size_t max_threads;
  std::function<void()> on_thread_start;

  mutable wire::Mutex mu;
  std::condition_variable_any cv;
  std::deque<std::unique_ptr<Job>> queue QEL_GUARDED_BY(mu);
  std::vector<std::thread> threads QEL_GUARDED_BY(mu);
  size_t idle QEL_GUARDED_BY(mu) = 0;
  bool stopping QEL_GUARDED_BY(mu) = false;

  void worker() {
    if (on_thread_start) on_thread_start();
    wire::MutexLock lock(mu);
    for (;;) {
      ++idle;
      // idle counts waiting threads, which lets submit decide whether a new thread is needed.
      cv.wait(lock, [&]() QEL_REQUIRES(mu) { return stopping || !queue.empty(); });
      --idle;
      // A stopping pool exits even when woken for a job, since shutdown has already taken the
      // queue.
      if (stopping) return;
      std::unique_ptr<Job> job = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      job->run();
      // The job is destroyed before relocking, so its destructor never runs with mu held.
      job.reset();
      lock.lock();
    }
  }

  // Drops a job that has not started.
  void cancel(detail::TaskCore* core) {
    std::unique_ptr<Job> dropped;
    {
      wire::MutexLock lock(mu);
      auto it = std::find_if(queue.begin(), queue.end(), [&](const auto& j) { return j->core.get() == core; });
      if (it == queue.end()) return;
      dropped = std::move(*it);
      queue.erase(it);
    }
    // The core is failed outside the lock.
    dropped->core->fail_aborted();
  }
};

BlockingPool::BlockingPool(size_t max_threads, std::function<void()> on_thread_start)
    : impl_(std::make_unique<Impl>()) {
  impl_->max_threads = std::clamp<size_t>(max_threads, 1, kMaxThreads);
  impl_->on_thread_start = std::move(on_thread_start);
}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::submit(std::unique_ptr<Job> job) {
  detail::TaskCore* core = job->core.get();
  Impl* impl = impl_.get();
  core->abort_hook = [impl, core] { impl->cancel(core); };
  {
    wire::MutexLock lock(impl_->mu);
    if (!impl_->stopping) {
      impl_->queue.push_back(std::move(job));
      if (impl_->idle > 0) impl_->cv.notify_one();
      // More queued jobs than idle threads to take them: start one more thread, within the limit.
      if (impl_->queue.size() > impl_->idle && impl_->threads.size() < impl_->max_threads) {
        impl_->threads.emplace_back([impl] { impl->worker(); });
      }
      return;
    }
  }
  core->fail_aborted();
}

void BlockingPool::shutdown() {
  std::deque<std::unique_ptr<Job>> dropped;
  std::vector<std::thread> threads;
  {
    wire::MutexLock lock(impl_->mu);
    impl_->stopping = true;
    dropped.swap(impl_->queue);
    threads.swap(impl_->threads);
  }
  impl_->cv.notify_all();
  for (auto& j : dropped) j->core->fail_aborted();
  for (auto& t : threads) t.join();
}

size_t BlockingPool::max_threads() const noexcept { return impl_->max_threads; }

size_t BlockingPool::busy() const {
  wire::MutexLock lock(impl_->mu);
  // Example: 4 threads, 1 idle and 2 queued gives 5.
  return impl_->queue.size() + impl_->threads.size() - impl_->idle;
}

size_t BlockingPool::threads() const {
  wire::MutexLock lock(impl_->mu);
  return impl_->threads.size();
}

}  // namespace qel::runtime
