#pragma once
// Sleeps, intervals and timeouts, all read from the runtime's `Clock` through its timer service.
//
// The forms without a `TimerService&` use the runtime of the calling thread (a worker, a blocking
// thread, or the thread that built the runtime); calling them elsewhere is a bug. Deadlines are
// fixed when the wait is created, not when it is first awaited. Durations that would pass the end
// of the clock's range saturate: such a timer never fires.
//
// An `Interval` belongs to one task at a time (it is not locked); the waits it hands out must not
// outlive it.

#include "src/runtime/timer_service.hpp"
#include "src/runtime/wait.hpp"
#include "wire/src/clock.hpp"

#include <optional>
#include <string>

namespace qel::runtime {

// The timer service of the calling thread's runtime.
TimerService& current_timers();

Wait<void> sleep_until(TimerService& timers, MonoTime deadline);
Wait<void> sleep(TimerService& timers, Nanos duration);
Wait<void> sleep_until(MonoTime deadline);
Wait<void> sleep(Nanos duration);

// What an interval does when a tick is taken late (the task was busy, or the clock jumped):
// - Burst: the missed ticks follow back to back, then the original schedule resumes.
// - Delay: the next tick comes one period after the late tick was taken.
// - Skip:  missed ticks are dropped; the next tick is the first instant of the original schedule
//          (start + k * period) after the late tick was taken.
// Every mode yields one tick for a late instant at once; they differ in what follows.
enum class MissedTick { Burst, Delay, Skip };

class Interval {
 public:
  // The first tick is due at once. `period` must be positive.
  Interval(TimerService& timers, Nanos period, MissedTick missed = MissedTick::Skip);
  explicit Interval(Nanos period, MissedTick missed = MissedTick::Skip);

  // Completes at the next scheduled instant and yields it. A cancelled tick is not consumed.
  Wait<MonoTime> tick();

  // Schedules the next tick one period from now.
  void reset();

  Nanos period() const noexcept { return period_; }
  MissedTick missed_tick() const noexcept { return missed_; }
  MonoTime next_tick() const noexcept { return next_; }

 private:
  class TickOp;
  std::optional<MonoTime> take_if_due();

  TimerService& timers_;
  Nanos period_;
  MissedTick missed_;
  MonoTime next_;
};

struct Elapsed {
  std::string text() const { return "deadline elapsed"; }
  friend bool operator==(const Elapsed&, const Elapsed&) = default;
};

// The wait's result, or Elapsed when `duration` passes first. When both are ready at once the
// result wins; on Elapsed the wait is withdrawn and has taken nothing.
namespace detail {
template <typename T>
asio::awaitable<Result<WaitValue<T>, Elapsed>> timeout_impl(Wait<T> wait, Wait<void> timer) {
  auto r = co_await select_biased(std::move(wait), std::move(timer));
  if (r.index() == 0) co_return Result<WaitValue<T>, Elapsed>(std::move(std::get<0>(r)));
  co_return Result<WaitValue<T>, Elapsed>(Err{Elapsed{}});
}
}  // namespace detail

// The wait's result, or Elapsed when `duration` (counted from this call) passes first. When both
// are ready at once the result wins; on Elapsed the wait is withdrawn and has taken nothing.
template <typename T>
asio::awaitable<Result<WaitValue<T>, Elapsed>> timeout(Wait<T> wait, Nanos duration) {
  return detail::timeout_impl<T>(std::move(wait), sleep(duration));
}

}  // namespace qel::runtime
