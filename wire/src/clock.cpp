/*
 * Implements the system clock over the standard steady and system clocks, and ManualClock, which
 * keeps both readings as signed nanosecond counts in atomics so reads never lock. advance and
 * set_now run the listeners under the listener mutex once the new count is stored; set_wall
 * changes only the wall reading and runs none.
 */
#include "wire/src/clock.hpp"

#include "wire/src/mutex.hpp"

#include <limits>

namespace qel {
namespace {

class SystemClock final : public Clock {
 public:
  MonoTime now() const override { return std::chrono::steady_clock::now(); }
  WallTime wall() const override { return std::chrono::system_clock::now(); }
};

// Signed nanoseconds since each clock's epoch, the form ManualClock stores; wall times before the
// Unix epoch come out negative.
int64_t to_ns(MonoTime t) { return std::chrono::duration_cast<Nanos>(t.time_since_epoch()).count(); }
int64_t to_ns(WallTime t) { return std::chrono::duration_cast<Nanos>(t.time_since_epoch()).count(); }

}  // namespace

Clock& Clock::system() {
  static SystemClock clock;
  return clock;
}

// A fixed, recognisable start: monotonic 1000 s, wall 2026-01-01T00:00:00Z.
ManualClock::ManualClock()
    : ManualClock(MonoTime(std::chrono::seconds(1000)), WallTime(std::chrono::seconds(1767225600))) {}

ManualClock::ManualClock(MonoTime mono_start, WallTime wall_start)
    : mono_ns_(to_ns(mono_start)), wall_ns_(to_ns(wall_start)) {}

MonoTime ManualClock::now() const { return MonoTime(Nanos(mono_ns_.load(std::memory_order_acquire))); }

WallTime ManualClock::wall() const {
  // The count is cast to the system clock's own tick, truncating when that tick is coarser than a
  // nanosecond.
  return WallTime(std::chrono::duration_cast<WallTime::duration>(Nanos(wall_ns_.load(std::memory_order_acquire))));
}

void ManualClock::advance(Nanos by) {
  mono_ns_.fetch_add(by.count(), std::memory_order_acq_rel);
  wall_ns_.fetch_add(by.count(), std::memory_order_acq_rel);
  notify_listeners();
}

void ManualClock::set_now(MonoTime t) {
  mono_ns_.store(to_ns(t), std::memory_order_release);
  notify_listeners();
}

void ManualClock::set_wall(WallTime t) { wall_ns_.store(to_ns(t), std::memory_order_release); }

uint64_t ManualClock::add_listener(Listener listener) {
  wire::MutexLock lock(listeners_mu_);
  // Ids start at 1 and only grow, so none is reused, and the map runs listeners in the order they
  // were added.
  const uint64_t id = next_listener_++;
  listeners_.emplace(id, std::move(listener));
  return id;
}

void ManualClock::remove_listener(uint64_t id) {
  wire::MutexLock lock(listeners_mu_);
  listeners_.erase(id);
}

void ManualClock::notify_listeners() {
  // Held while the listeners run, so that a listener removed on another thread is not called
  // after its removal returned.
  wire::MutexLock lock(listeners_mu_);
  for (auto& [id, listener] : listeners_) listener();
}

uint64_t unix_nanos(WallTime t) {
  const auto ns = std::chrono::duration_cast<Nanos>(t.time_since_epoch()).count();
  return ns < 0 ? 0 : static_cast<uint64_t>(ns);
}

MonoTime deadline_after(MonoTime now, Nanos wait) noexcept {
  // A negative wait becomes zero, so a wait of -5 ms returns `now` itself.
  if (wait < Nanos::zero()) wait = Nanos::zero();
  // Testing against max minus now avoids the overflow that computing now + wait could cause.
  if (wait > MonoTime::max() - now) return now + kLongestDeadline;
  return now + wait;
}

}  // namespace qel
