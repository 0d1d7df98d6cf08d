#pragma once
// The runtime's timers: a queue of wakers keyed by `Clock` instants.
//
// Every sleep, interval and timeout registers here with a deadline read from the runtime's clock.
// With a `ManualClock` nothing fires on its own: each `advance` (or `set_now`) of the clock fires,
// on the advancing thread and before it returns, every timer whose deadline has been reached. With
// any other clock one Asio steady timer is armed for the earliest deadline, converted through the
// difference between the clock's reading and the steady clock's.
//
// Thread-safe. Wakers are called under the service's mutex and must not call back into it.

#include "wire/src/clock.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace asio {
class io_context;
}

namespace qel::runtime {

class Waker;

class TimerService {
 public:
  // A registration; keep it to remove the timer.
  struct Entry {
    MonoTime deadline;
    uint64_t id = 0;
  };

  TimerService(Clock& clock, asio::io_context& io);
  ~TimerService();
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  Clock& clock() const noexcept;

  // Calls `waker` once the clock reads `deadline` or later. `MonoTime::max()` never fires.
  Entry add(MonoTime deadline, Waker& waker);
  // Removes a timer that has not fired; removing a fired or removed one does nothing.
  void remove(const Entry& entry) noexcept;

  // Timers registered and not fired: lets a test advance a manual clock once a task is waiting.
  size_t pending() const;

  // Fires every due timer now. Called by the service itself; harmless at any time.
  void fire_due();

  // Stops arming the steady timer and detaches from a manual clock. Timers no longer fire.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// `t + d`, saturating at the ends of the range instead of wrapping.
MonoTime saturating_add(MonoTime t, Nanos d) noexcept;

}  // namespace qel::runtime
