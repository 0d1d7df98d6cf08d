#pragma once
// Time as every deadline, period, lease and age reads it.
//
// A `Clock` gives a monotonic instant (`now`) and the wall-clock time (`wall`). Code takes a
// `Clock&` (or uses `Clock::system()`); tests hand in a `ManualClock` and advance it instead of
// sleeping. Both are thread-safe.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "wire/src/mutex.hpp"
#include "wire/src/thread_annotations.hpp"

namespace qel {

using MonoTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;  // may lie before the Unix epoch
using Nanos = std::chrono::nanoseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual MonoTime now() const = 0;
  virtual WallTime wall() const = 0;

  // The operating system's clocks (CLOCK_MONOTONIC and CLOCK_REALTIME).
  static Clock& system();
};

// A clock that moves only when told. Monotonic and wall time start at the given points and move
// together under `advance`; each can also be set on its own (a wall clock stepped back, a
// monotonic reading earlier than a cached one).
//
// Listeners run after every `advance` and `set_now`, on the thread that moved the clock, once the
// new reading is visible; a timer service uses them to fire what fell due. A listener must not
// move the clock or add or remove listeners. `remove_listener` waits for a running call to end.
class ManualClock final : public Clock {
 public:
  using Listener = std::function<void()>;

  ManualClock();
  ManualClock(MonoTime mono_start, WallTime wall_start);

  MonoTime now() const override;
  WallTime wall() const override;

  void advance(Nanos by);
  void set_now(MonoTime t);
  void set_wall(WallTime t);

  uint64_t add_listener(Listener listener);
  void remove_listener(uint64_t id);

 private:
  void notify_listeners();

  std::atomic<int64_t> mono_ns_;
  std::atomic<int64_t> wall_ns_;
  wire::Mutex listeners_mu_;
  std::map<uint64_t, Listener> listeners_ QEL_GUARDED_BY(listeners_mu_);
  uint64_t next_listener_ QEL_GUARDED_BY(listeners_mu_) = 1;
};

// The longest wait a deadline is given when the one asked for would pass the end of the clock's
// range: 946,080,000 s (30 years), which never comes in practice.
inline constexpr Nanos kLongestDeadline = std::chrono::seconds(946'080'000);

// `now + wait`, or `now + kLongestDeadline` when the sum would not fit (a negative wait is none).
MonoTime deadline_after(MonoTime now, Nanos wait) noexcept;

// Wall time as nanoseconds since the Unix epoch: 0 before the epoch, 2^64 - 1 past the range.
uint64_t unix_nanos(WallTime t);

}  // namespace qel
