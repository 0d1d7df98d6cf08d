#include "src/runtime/runtime.hpp"

#include "src/runtime/task_executor.hpp"
#include "wire/src/mutex.hpp"
#include "wire/src/thread_annotations.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <fmt/format.h>
#include <sched.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace qel::runtime {
namespace {

thread_local Runtime* tl_current = nullptr;
thread_local const Runtime* tl_worker_of = nullptr;    // an io_context worker of that runtime
thread_local const Runtime* tl_blocking_of = nullptr;  // a blocking-pool thread of that runtime

}  // namespace

std::string RuntimeError::text() const {
  return fmt::format("{} must be a whole number from 1 to {}, not \"{}\"", kWorkersEnv, kMaxWorkers, value);
}

size_t available_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  const unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? hw : 1;
}

Result<size_t, RuntimeError> worker_count(const char* env_value, size_t cpus) {
  if (env_value == nullptr || *env_value == '\0') return cpus < 1 ? size_t{1} : cpus;
  const std::string_view text(env_value);
  size_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 1 || n > kMaxWorkers) {
    return Err{RuntimeError{RuntimeError::Kind::BadWorkerCount, std::string(text)}};
  }
  return n;
}

struct Runtime::Impl {
  Impl(Clock& c, size_t worker_count, size_t max_blocking, Runtime* rt)
      : clock(c),
        io(static_cast<int>(worker_count)),
        work(asio::make_work_guard(io)),
        timers(c, io),
        blocking(max_blocking, [rt] {
          tl_current = rt;
          tl_blocking_of = rt;
        }) {}

  Clock& clock;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  TimerService timers;
  BlockingPool blocking;
  std::vector<std::thread> workers;

  wire::Mutex mu;
  std::condition_variable_any cv;
  std::unordered_map<uint64_t, std::weak_ptr<detail::TaskCore>> live QEL_GUARDED_BY(mu);
  uint64_t next_id QEL_GUARDED_BY(mu) = 1;
  bool closing QEL_GUARDED_BY(mu) = false;
  bool stopped QEL_GUARDED_BY(mu) = false;
  std::atomic<size_t> runnable{0};  // live tasks that are not parked in a wait
  bool set_current_on_creator = false;  // set in the constructor only
};

Runtime::Runtime(RuntimeOptions options) {
  size_t n = options.workers;
  if (n == 0) {
    auto r = worker_count(std::getenv(kWorkersEnv), available_cpus());
    if (!r) panic(r.error().text());
    n = *r;
  }
  if (n > kMaxWorkers) n = kMaxWorkers;
  Clock& clock = options.clock != nullptr ? *options.clock : Clock::system();
  impl_ = std::make_unique<Impl>(clock, n, options.max_blocking_threads, this);
  impl_->workers.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    impl_->workers.emplace_back([this] {
      tl_current = this;
      tl_worker_of = this;
      impl_->io.run();
    });
  }
  if (tl_current == nullptr) {
    tl_current = this;
    impl_->set_current_on_creator = true;
  }
}

Runtime::~Runtime() {
  shutdown();
  if (impl_->set_current_on_creator && tl_current == this) tl_current = nullptr;
}

Runtime& Runtime::current() {
  if (tl_current == nullptr) bug("no runtime on this thread");
  return *tl_current;
}

Runtime* Runtime::try_current() noexcept { return tl_current; }

bool Runtime::on_own_worker() const noexcept { return tl_worker_of == this; }

size_t Runtime::workers() const noexcept { return impl_->workers.size(); }
Clock& Runtime::clock() const noexcept { return impl_->clock; }
TimerService& Runtime::timers() noexcept { return impl_->timers; }
BlockingPool& Runtime::blocking() noexcept { return impl_->blocking; }
asio::io_context& Runtime::io_context() noexcept { return impl_->io; }

void Runtime::launch(std::shared_ptr<detail::TaskCore> core, asio::awaitable<void> body) {
  auto ctl = std::make_shared<detail::TaskControl>(asio::make_strand(impl_->io));
  ctl->runnable = &impl_->runnable;
  std::weak_ptr<detail::TaskCore> weak = core;
  core->abort_hook = [ctl, weak] {
    // Seen at once by the task's next wait; the signal reaches it once it suspends.
    ctl->abort_requested.store(true, std::memory_order_release);
    asio::dispatch(ctl->strand, [ctl, weak] {
      auto c = weak.lock();
      if (c && !c->is_done()) ctl->signal.emit(asio::cancellation_type::terminal);
    });
  };
  {
    wire::MutexLock lock(impl_->mu);
    if (impl_->closing) {
      core->fail_aborted();
      return;
    }
    const uint64_t id = impl_->next_id++;
    impl_->live.emplace(id, core);
    impl_->runnable.fetch_add(1);
    Impl* impl = impl_.get();
    core->on_done = [impl, id] {
      impl->runnable.fetch_sub(1);
      wire::MutexLock l(impl->mu);
      impl->live.erase(id);
      if (impl->live.empty()) impl->cv.notify_all();
    };
  }
  // From here a shutdown on another thread may abort the task. The task is set up on its strand,
  // where the abort's signal is emitted too: a signal that met a task half set up on the spawning
  // thread would make co_spawn throw there and leave the task live for ever, holding up shutdown.
  asio::dispatch(ctl->strand, [ctl, core = std::move(core), body = std::move(body)]() mutable {
    // The completion sees an exception only when the task's own wrapper did not run (it was
    // aborted before it started); the wrapper records every other ending itself.
    asio::co_spawn(detail::TaskExecutor(ctl), std::move(body),
                   asio::bind_cancellation_slot(ctl->signal.slot(), [core, ctl](std::exception_ptr e) {
                     if (e) core->fail(e);
                   }));
    // An abort asked before the task existed found no one to signal: signal it now, in case the
    // task suspended in something other than a runtime wait (which sees the abort by itself).
    if (ctl->abort_requested.load(std::memory_order_acquire) && !core->is_done()) {
      ctl->signal.emit(asio::cancellation_type::terminal);
    }
  });
}

void Runtime::shutdown() {
  if (on_own_worker() || tl_blocking_of == this) bug("runtime shutdown called on one of its own threads");
  std::vector<std::shared_ptr<detail::TaskCore>> live;
  {
    wire::MutexLock lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->closing = true;
    // Every task is marked before any is aborted: a task that sees another's abort (an operation
    // it waits on ended Aborted, or would not start) is itself an aborted task by then.
    for (auto& [id, weak] : impl_->live) {
      if (auto c = weak.lock()) {
        c->mark_abort_asked();
        live.push_back(std::move(c));
      }
    }
  }
  for (auto& c : live) c->abort();
  live.clear();
  {
    wire::MutexLock lock(impl_->mu);
    impl_->cv.wait(lock, [&]() QEL_REQUIRES(impl_->mu) { return impl_->live.empty(); });
  }
  impl_->blocking.shutdown();
  impl_->timers.stop();
  impl_->work.reset();
  impl_->io.stop();
  for (auto& t : impl_->workers) t.join();
  wire::MutexLock lock(impl_->mu);
  impl_->stopped = true;
}

bool Runtime::idle() const {
  // Blocking jobs first: one that ends wakes its joiner before it stops counting as busy.
  if (impl_->blocking.busy() != 0) return false;
  return impl_->runnable.load() == 0;
}

TimerService& current_timers() { return Runtime::current().timers(); }

}  // namespace qel::runtime
