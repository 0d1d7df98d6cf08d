#pragma once
// Time as every deadline, period, lease and age reads it.
//
// A `Clock` gives a monotonic instant (`now`) and the wall-clock time (`wall`). Code takes a
// `Clock&` (or uses `Clock::system()`); tests hand in a `ManualClock` and advance it instead of
// sleeping. Both are thread-safe.

#include <atomic>
#include <chrono>
#include <cstdint>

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
class ManualClock final : public Clock {
 public:
  ManualClock();
  ManualClock(MonoTime mono_start, WallTime wall_start);

  MonoTime now() const override;
  WallTime wall() const override;

  void advance(Nanos by);
  void set_now(MonoTime t);
  void set_wall(WallTime t);

 private:
  std::atomic<int64_t> mono_ns_;
  std::atomic<int64_t> wall_ns_;
};

// Wall time as nanoseconds since the Unix epoch: 0 before the epoch, 2^64 - 1 past the range.
uint64_t unix_nanos(WallTime t);

}  // namespace qel
