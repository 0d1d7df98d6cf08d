#pragma once
// A few threads that share one loop of independent jobs with the thread that asks: `run(n, job)`
// calls `job(i)` once for each i in [0, n), on the caller and on the crew's helpers at once, and
// returns when every call has returned. For short CPU-bound work (sealing a batch of packets) that
// one thread would otherwise do in turn; the caller always takes part, so a run never waits for a
// helper to wake before it starts.
//
// One run at a time: a run asked for while another holds the crew (another worker's) runs wholly
// on its own caller, as does every run of a crew without helpers. Idle helpers sleep on a
// condition variable. Jobs must not throw and must not call `run` on the same crew.
//
// The helpers start with the first run that shares its jobs, so a crew that never gets more than
// one job at a time costs no thread.
//
// Thread-safety: `run` may be called from any thread; the crew must outlive the calls.
// Destruction stops and joins the helpers (no run may be in progress).

#include "wire/src/mutex.hpp"
#include "wire/src/thread_annotations.hpp"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <type_traits>
#include <vector>

namespace qel::runtime {

class WorkCrew {
 public:
  static constexpr size_t kMaxHelpers = 64;

  // `helpers` threads (clamped to kMaxHelpers) besides the callers; 0 starts none.
  explicit WorkCrew(size_t helpers);
  ~WorkCrew();
  WorkCrew(const WorkCrew&) = delete;
  WorkCrew& operator=(const WorkCrew&) = delete;

  size_t helpers() const noexcept { return want_; }

  // The helpers a node's crew gets on this machine: up to 3, leaving at least one CPU besides.
  static size_t default_helpers();

  template <typename F>
  void run(size_t n, F&& job) {
    using Job = std::remove_reference_t<F>;
    run_erased(n, [](void* ctx, size_t i) { (*static_cast<Job*>(ctx))(i); }, const_cast<void*>(static_cast<const void*>(&job)));
  }

  // Runs that were shared with the helpers, and jobs the helpers ran: for measurement and tests.
  uint64_t shared_runs() const noexcept { return shared_runs_.load(std::memory_order_relaxed); }
  uint64_t helper_jobs() const noexcept { return helper_jobs_.load(std::memory_order_relaxed); }

 private:
  using JobFn = void (*)(void*, size_t);

  void run_erased(size_t n, JobFn fn, void* ctx);
  void helper_loop();
  // Claims and runs jobs of the posted run until none is left.
  void work(JobFn fn, void* ctx, size_t n, bool helper);

  size_t want_ = 0;
  wire::Mutex run_mu_;  // held by the caller of the run in progress; guards starting `threads_`

  wire::Mutex mu_;
  std::condition_variable_any wake_;
  uint64_t posted_ QEL_GUARDED_BY(mu_) = 0;  // the number of the last run posted
  bool open_ QEL_GUARDED_BY(mu_) = false;    // helpers may still join the posted run
  bool stop_ QEL_GUARDED_BY(mu_) = false;
  JobFn fn_ QEL_GUARDED_BY(mu_) = nullptr;
  void* ctx_ QEL_GUARDED_BY(mu_) = nullptr;
  size_t n_ QEL_GUARDED_BY(mu_) = 0;

  std::atomic<size_t> next_{0};    // the next job index to claim
  std::atomic<size_t> done_{0};    // jobs of the posted run that have returned
  std::atomic<size_t> inside_{0};  // helpers that joined the posted run and have not left it

  std::atomic<uint64_t> shared_runs_{0};
  std::atomic<uint64_t> helper_jobs_{0};
  std::vector<std::thread> threads_;  // grows only under `run_mu_`, before a run is posted
};

}  // namespace qel::runtime
