#include "src/runtime/timer_service.hpp"

#include "src/runtime/task_executor.hpp"
#include "src/runtime/wait.hpp"
#include "wire/src/mutex.hpp"
#include "wire/src/thread_annotations.hpp"

#include <asio/bind_executor.hpp>
#include <asio/defer.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <limits>
#include <map>
#include <mutex>
#include <utility>

namespace qel::runtime {

MonoTime saturating_add(MonoTime t, Nanos d) noexcept {
  const auto base = std::chrono::duration_cast<Nanos>(t.time_since_epoch()).count();
  int64_t sum = 0;
  if (__builtin_add_overflow(base, d.count(), &sum)) {
    return d.count() > 0 ? MonoTime::max() : MonoTime::min();
  }
  return MonoTime(std::chrono::duration_cast<MonoTime::duration>(Nanos(sum)));
}

struct TimerService::Impl {
  Impl(Clock& c, asio::io_context& io)
      : clock(c), manual(dynamic_cast<ManualClock*>(&c)), strand(asio::make_strand(io)), timer(strand) {}

  // Runs on the strand: arms the steady timer for the earliest deadline.
  void rearm() {
    MonoTime earliest;
    {
      wire::MutexLock lock(mu);
      if (stopped) return;
      if (timers.empty()) {
        armed_for = MonoTime::max();
        return;
      }
      earliest = timers.begin()->first.first;
      armed_for = earliest;
    }
    if (earliest == MonoTime::max()) return;
    const Nanos remaining = earliest - clock.now();
    const auto steady_now = std::chrono::steady_clock::now();
    timer.expires_at(remaining.count() <= 0 ? steady_now : saturating_add(steady_now, remaining));
    timer.async_wait(asio::bind_executor(strand, [this](std::error_code ec) {
      if (ec) return;  // re-armed for an earlier deadline, or stopped
      {
        detail::WakesContinueHere here;
        fire_due();
      }
      rearm();
    }));
  }

  void fire_due() {
    wire::MutexLock lock(mu);
    const MonoTime now = clock.now();
    while (!timers.empty() && timers.begin()->first.first <= now) {
      Waker* waker = timers.begin()->second;
      timers.erase(timers.begin());
      waker->wake();
    }
  }

  Clock& clock;
  ManualClock* manual;
  uint64_t listener = 0;
  asio::strand<asio::io_context::executor_type> strand;
  asio::steady_timer timer;

  mutable wire::Mutex mu;
  std::map<std::pair<MonoTime, uint64_t>, Waker*> timers QEL_GUARDED_BY(mu);
  uint64_t next_id QEL_GUARDED_BY(mu) = 1;
  // The deadline the steady timer is (or is about to be) armed for.
  MonoTime armed_for QEL_GUARDED_BY(mu) = MonoTime::max();
  bool stopped QEL_GUARDED_BY(mu) = false;
};

TimerService::TimerService(Clock& clock, asio::io_context& io) : impl_(std::make_unique<Impl>(clock, io)) {
  if (impl_->manual != nullptr) {
    Impl* impl = impl_.get();
    impl_->listener = impl_->manual->add_listener([impl] { impl->fire_due(); });
  }
}

TimerService::~TimerService() { stop(); }

Clock& TimerService::clock() const noexcept { return impl_->clock; }

TimerService::Entry TimerService::add(MonoTime deadline, Waker& waker) {
  wire::MutexLock lock(impl_->mu);
  const Entry entry{deadline, impl_->next_id++};
  // A deadline already reached (the clock may have moved since the caller read it) fires at once.
  if (deadline <= impl_->clock.now()) {
    waker.wake();
    return entry;
  }
  impl_->timers.emplace(std::make_pair(deadline, entry.id), &waker);
  if (impl_->manual == nullptr && !impl_->stopped && deadline < impl_->armed_for) {
    impl_->armed_for = deadline;
    // On a worker, after the task that added the timer suspends (it is about to wait on it),
    // rather than on another worker woken for it.
    asio::defer(impl_->strand, [impl = impl_.get()] { impl->rearm(); });
  }
  return entry;
}

void TimerService::remove(const Entry& entry) noexcept {
  wire::MutexLock lock(impl_->mu);
  impl_->timers.erase(std::make_pair(entry.deadline, entry.id));
}

size_t TimerService::pending() const {
  wire::MutexLock lock(impl_->mu);
  return impl_->timers.size();
}

void TimerService::fire_due() { impl_->fire_due(); }

void TimerService::stop() {
  if (impl_->manual != nullptr && impl_->listener != 0) {
    impl_->manual->remove_listener(impl_->listener);  // waits for a firing in progress
    impl_->listener = 0;
  }
  wire::MutexLock lock(impl_->mu);
  if (impl_->stopped) return;
  impl_->stopped = true;
  if (impl_->manual == nullptr) {
    asio::post(impl_->strand, [impl = impl_.get()] { impl->timer.cancel(); });
  }
}

}  // namespace qel::runtime
