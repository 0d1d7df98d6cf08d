#pragma once
// A few threads that share one loop of independent jobs with the thread that asks: a run calls
// `job(i)` once for each i in [0, n), on the crew's helpers and on whoever joins it, for short
// CPU-bound work (sealing a batch of packets) that one thread would otherwise do in turn.
//
//   crew.run(n, job);             // the caller takes part; returns when every job has returned
//   auto posted = crew.post(n, job);
//   ...                           // the helpers work meanwhile; the caller does something else
//   posted.finish();              // the caller runs what no helper took yet, then waits for the rest
//
// One run at a time: a run asked for while another holds the crew runs wholly on its own caller
// (in `finish`), as does every run of a crew without helpers and every run of one job. The
// helpers start with the first shared run, so a crew that never shares costs no thread. A helper
// that finished a run watches for the next one for `kLinger` (so that runs posted in quick
// succession find it awake, without a system call to wake it) and then sleeps on a condition
// variable. `job` must stay alive until the run is finished, must not
// throw and must not start a run on the same crew.
//
// Thread-safety: runs may be started from any thread, and a posted run may be finished on
// another thread than the one that posted it (a task that moved between workers); a `Posted` is
// used by one thread at a time. The crew must outlive its runs; destruction stops and joins the
// helpers.

#include "wire/src/mutex.hpp"
#include "wire/src/thread_annotations.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <type_traits>
#include <vector>

namespace qel::runtime {

class WorkCrew {
  using JobFn = void (*)(void*, size_t);

 public:
  static constexpr size_t kMaxHelpers = 64;
  static constexpr std::chrono::microseconds kLinger{200};

  // `helpers` threads (clamped to kMaxHelpers) besides the callers; 0 starts none.
  explicit WorkCrew(size_t helpers);
  ~WorkCrew();
  WorkCrew(const WorkCrew&) = delete;
  WorkCrew& operator=(const WorkCrew&) = delete;

  size_t helpers() const noexcept { return want_; }

  // The helpers a node's crew gets on this machine: one where there is a CPU to spare. One core
  // seals full packets faster than the kernel takes them from one sending task, and every helper
  // spends its linger watching.
  static size_t default_helpers();

  // A run started by `post`; finished by `finish` or, at the latest, by the destructor.
  class Posted {
   public:
    Posted() = default;
    Posted(Posted&& other) noexcept;
    Posted& operator=(Posted&& other) noexcept;
    Posted(const Posted&) = delete;
    Posted& operator=(const Posted&) = delete;
    ~Posted() { finish(); }

    // Whether the run still has to be finished.
    bool pending() const noexcept { return fn_ != nullptr; }
    // Runs the jobs no helper has taken, on the caller, and returns once every job has returned.
    void finish();

   private:
    friend class WorkCrew;
    Posted(WorkCrew* crew, JobFn fn, void* ctx, size_t n) : crew_(crew), fn_(fn), ctx_(ctx), n_(n) {}
    WorkCrew* crew_ = nullptr;  // null: the run was not shared, `finish` runs it all
    JobFn fn_ = nullptr;
    void* ctx_ = nullptr;
    size_t n_ = 0;
  };

  template <typename F>
  [[nodiscard]] Posted post(size_t n, F& job) {
    return post_erased(n, [](void* ctx, size_t i) { (*static_cast<F*>(ctx))(i); },
                       const_cast<void*>(static_cast<const void*>(&job)));
  }

  template <typename F>
  void run(size_t n, F&& job) {
    Posted posted = post(n, job);
    posted.finish();
  }

  // Runs that were shared with the helpers, and jobs the helpers ran: for measurement and tests.
  uint64_t shared_runs() const noexcept { return shared_runs_.load(std::memory_order_relaxed); }
  uint64_t helper_jobs() const noexcept { return helper_jobs_.load(std::memory_order_relaxed); }

 private:
  Posted post_erased(size_t n, JobFn fn, void* ctx);
  void finish_shared(JobFn fn, void* ctx, size_t n);
  void helper_loop();
  // Claims and runs jobs of the posted run until none is left.
  void work(JobFn fn, void* ctx, size_t n, bool helper);

  const size_t want_;
  std::atomic<bool> busy_{false};  // a shared run is in progress (from its post to its finish)

  wire::Mutex mu_;
  std::condition_variable_any wake_;
  uint64_t posted_ QEL_GUARDED_BY(mu_) = 0;  // the number of the last run posted
  bool open_ QEL_GUARDED_BY(mu_) = false;    // helpers may still join the posted run
  bool stop_ QEL_GUARDED_BY(mu_) = false;
  JobFn fn_ QEL_GUARDED_BY(mu_) = nullptr;
  void* ctx_ QEL_GUARDED_BY(mu_) = nullptr;
  size_t n_ QEL_GUARDED_BY(mu_) = 0;
  size_t sleeping_ QEL_GUARDED_BY(mu_) = 0;  // helpers waiting on `wake_`
  std::atomic<uint64_t> posted_seen_{0};      // `posted_`, for helpers watching without the lock

  std::atomic<size_t> next_{0};    // the next job index to claim
  std::atomic<size_t> done_{0};    // jobs of the posted run that have returned
  std::atomic<size_t> inside_{0};  // helpers that joined the posted run and have not left it

  std::atomic<uint64_t> shared_runs_{0};
  std::atomic<uint64_t> helper_jobs_{0};
  std::vector<std::thread> threads_;  // grows only by the holder of `busy_`, before it posts
};

}  // namespace qel::runtime
