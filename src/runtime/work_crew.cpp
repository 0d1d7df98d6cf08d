#include "src/runtime/work_crew.hpp"

#include <algorithm>
#include <utility>

namespace qel::runtime {

WorkCrew::WorkCrew(size_t helpers) : want_(std::min(helpers, kMaxHelpers)) {}

WorkCrew::~WorkCrew() {
  {
    wire::MutexLock lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

size_t WorkCrew::default_helpers() {
  const size_t cpus = std::thread::hardware_concurrency();
  return cpus > 1 ? 1 : 0;
}

WorkCrew::Posted::Posted(Posted&& other) noexcept
    : crew_(std::exchange(other.crew_, nullptr)),
      fn_(std::exchange(other.fn_, nullptr)),
      ctx_(std::exchange(other.ctx_, nullptr)),
      n_(std::exchange(other.n_, 0)) {}

WorkCrew::Posted& WorkCrew::Posted::operator=(Posted&& other) noexcept {
  if (this != &other) {
    finish();
    crew_ = std::exchange(other.crew_, nullptr);
    fn_ = std::exchange(other.fn_, nullptr);
    ctx_ = std::exchange(other.ctx_, nullptr);
    n_ = std::exchange(other.n_, 0);
  }
  return *this;
}

void WorkCrew::Posted::finish() {
  if (fn_ == nullptr) return;
  const JobFn fn = std::exchange(fn_, nullptr);
  if (crew_ != nullptr) {
    std::exchange(crew_, nullptr)->finish_shared(fn, ctx_, n_);
  } else {
    for (size_t i = 0; i < n_; ++i) fn(ctx_, i);
  }
}

void WorkCrew::work(JobFn fn, void* ctx, size_t n, bool helper) {
  for (;;) {
    const size_t i = next_.fetch_add(1, std::memory_order_relaxed);
    if (i >= n) return;
    fn(ctx, i);
    if (helper) helper_jobs_.fetch_add(1, std::memory_order_relaxed);
    done_.fetch_add(1, std::memory_order_release);
  }
}

void WorkCrew::helper_loop() {
  uint64_t seen = 0;
  for (;;) {
    // Awake for a little while after a run: the next one is often posted soon.
    const auto linger_end = std::chrono::steady_clock::now() + kLinger;
    while (posted_seen_.load(std::memory_order_acquire) == seen && std::chrono::steady_clock::now() < linger_end) {
      std::this_thread::yield();
    }
    JobFn fn = nullptr;
    void* ctx = nullptr;
    size_t n = 0;
    {
      wire::MutexLock lock(mu_);
      while (!stop_ && (posted_ == seen || !open_)) {
        seen = std::max(seen, posted_);
        ++sleeping_;
        wake_.wait(lock);
        --sleeping_;
      }
      if (stop_) return;
      seen = posted_;
      fn = fn_;
      ctx = ctx_;
      n = n_;
      // Counted while the lock is held, so the finisher, once it has closed the run, sees every
      // helper that may still touch its jobs.
      inside_.fetch_add(1, std::memory_order_relaxed);
    }
    work(fn, ctx, n, true);
    inside_.fetch_sub(1, std::memory_order_release);
  }
}

WorkCrew::Posted WorkCrew::post_erased(size_t n, JobFn fn, void* ctx) {
  if (n == 0) return Posted{};
  bool idle = false;
  if (want_ == 0 || n == 1 || !busy_.compare_exchange_strong(idle, true, std::memory_order_acquire)) {
    return Posted{nullptr, fn, ctx, n};
  }
  // Only the holder of `busy_` gets here, so the helpers start once.
  if (threads_.size() < want_) {
    threads_.reserve(want_);
    while (threads_.size() < want_) threads_.emplace_back([this] { helper_loop(); });
  }
  shared_runs_.fetch_add(1, std::memory_order_relaxed);
  size_t asleep = 0;
  {
    wire::MutexLock lock(mu_);
    next_.store(0, std::memory_order_relaxed);
    done_.store(0, std::memory_order_relaxed);
    fn_ = fn;
    ctx_ = ctx;
    n_ = n;
    open_ = true;
    ++posted_;
    posted_seen_.store(posted_, std::memory_order_release);
    asleep = sleeping_;
  }
  // Helpers still watching take the run without being woken.
  if (asleep >= n || asleep == threads_.size()) {
    wake_.notify_all();
  } else {
    for (size_t i = 0; i < asleep; ++i) wake_.notify_one();
  }
  return Posted{this, fn, ctx, n};
}

void WorkCrew::finish_shared(JobFn fn, void* ctx, size_t n) {
  work(fn, ctx, n, false);
  while (done_.load(std::memory_order_acquire) < n) std::this_thread::yield();
  {
    wire::MutexLock lock(mu_);
    open_ = false;
  }
  // A helper that joined late may still be between its last claim and leaving; the jobs' context
  // belongs to the finisher, so wait for it.
  while (inside_.load(std::memory_order_acquire) != 0) std::this_thread::yield();
  busy_.store(false, std::memory_order_release);
}

}  // namespace qel::runtime
