/*
 * Sleeps and interval ticks as pollable waits over a TimerService. Each poll compares the
 * service's clock with a target instant. When that instant is not reached, the op drops any
 * earlier timer entry and registers the waker for it; cancel or destruction removes the entry. A
 * sleep's target is fixed. An interval's target comes from take_if_due, which returns the due
 * instant and moves next_ on according to the MissedTick mode.
 */
#include "src/runtime/time.hpp"

#include "wire/src/bug.hpp"

#include <mutex>

namespace qel::runtime {
namespace {

class SleepOp final : public WaitOp<Unit> {
 public:
  SleepOp(TimerService& timers, MonoTime deadline) : timers_(timers), deadline_(deadline) {}
  // Removing the entry here keeps the service from holding a pointer to a destroyed waker.
  ~SleepOp() override { cancel(); }

  std::optional<Unit> poll(Waker& waker) override {
    if (timers_.clock().now() >= deadline_) {
      cancel();
      return Unit{};
    }
    // Registered afresh each time: a fired timer is gone from the service, and the clock may
    // have been set back since.
    cancel();
    entry_ = timers_.add(deadline_, waker);
    return std::nullopt;
  }

  void cancel() noexcept override {
    if (entry_) {
      timers_.remove(*entry_);
      entry_.reset();
    }
  }

 private:
  TimerService& timers_;
  MonoTime deadline_;
  std::optional<TimerService::Entry> entry_;
};

}  // namespace

Wait<void> sleep_until(TimerService& timers, MonoTime deadline) {
  return Wait<void>(std::make_shared<SleepOp>(timers, deadline));
}

Wait<void> sleep(TimerService& timers, Nanos duration) {
  return sleep_until(timers, saturating_add(timers.clock().now(), duration));
}

Wait<void> sleep_until(MonoTime deadline) { return sleep_until(current_timers(), deadline); }
Wait<void> sleep(Nanos duration) { return sleep(current_timers(), duration); }

class Interval::TickOp final : public WaitOp<MonoTime> {
 public:
  explicit TickOp(Interval& interval) : interval_(interval) {}
  ~TickOp() override { cancel(); }

  std::optional<MonoTime> poll(Waker& waker) override {
    if (auto t = interval_.take_if_due()) {
      cancel();
      return t;
    }
    cancel();
    entry_ = interval_.timers_.add(interval_.next_, waker);
    return std::nullopt;
  }

  void cancel() noexcept override {
    if (entry_) {
      interval_.timers_.remove(*entry_);
      entry_.reset();
    }
  }

 private:
  Interval& interval_;
  std::optional<TimerService::Entry> entry_;
};

Interval::Interval(TimerService& timers, Nanos period, MissedTick missed)
    : timers_(timers), period_(period), missed_(missed), next_(timers.clock().now()) {
  // This check also keeps the division in the Skip case from dividing by zero.
  if (period.count() <= 0) bug("interval period must be positive, got {} ns", period.count());
}

Interval::Interval(Nanos period, MissedTick missed) : Interval(current_timers(), period, missed) {}

Wait<MonoTime> Interval::tick() { return Wait<MonoTime>(std::make_shared<TickOp>(*this)); }

// Counts from now, not from next_, so later Skip ticks align to this new start.
void Interval::reset() { next_ = saturating_add(timers_.clock().now(), period_); }

std::optional<MonoTime> Interval::take_if_due() {
  const MonoTime now = timers_.clock().now();
  if (now < next_) return std::nullopt;
  // The instant handed back is the scheduled one, not now, in every mode.
  const MonoTime due = next_;
  switch (missed_) {
    case MissedTick::Burst:
      next_ = saturating_add(next_, period_);
      break;
    case MissedTick::Delay:
      next_ = saturating_add(now, period_);
      break;
    case MissedTick::Skip: {
      // The first instant of the schedule strictly after now.
      const auto behind = std::chrono::duration_cast<Nanos>(now - next_).count();
      // Example: next_ 100, period 10, now 125 gives behind 25, steps 3, ahead 30, so next_
      // becomes 130 and 100 is returned.
      const int64_t steps = behind / period_.count() + 1;
      int64_t ahead = 0;
      // On overflow the next tick is parked at the end of the range, where it never fires.
      if (__builtin_mul_overflow(steps, period_.count(), &ahead)) {
        next_ = MonoTime::max();
      } else {
        next_ = saturating_add(next_, Nanos(ahead));
      }
      break;
    }
  }
  return due;
}

}  // namespace qel::runtime
