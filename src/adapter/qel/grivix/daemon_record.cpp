#include "src/adapter/qel/grivix/daemon_record.hpp"

#include "src/adapter/qel/grivix/instant.hpp"
#include "wire/src/bug.hpp"

#include <cmath>
#include <limits>

namespace qel::grivix {

namespace {

double as_secs_f64(wire::Duration d) {
  return static_cast<double>(d.secs()) + static_cast<double>(d.subsec_nanos()) / wire::Duration::kNanosPerSecond;
}

// The backoff after one more crash: the larger of the current backoff and the base, times the
// multiplier, at most the maximum. Computed in f64 seconds, like the multiplier itself.
wire::Duration next_backoff(const DaemonRecord& r) {
  const double grown = as_secs_f64(std::max(r.current_backoff, r.backoff_base)) * r.backoff_multiplier;
  if (std::isnan(grown) || grown < 0.0) {
    bug("daemon backoff is not a finite non-negative time ({} s x {})", r.current_backoff.text(),
        r.backoff_multiplier);
  }
  if (grown >= as_secs_f64(r.backoff_max)) return r.backoff_max;
  const double whole = std::floor(grown);
  // Below the maximum, which is itself a duration: the whole seconds fit in u64.
  auto secs = static_cast<uint64_t>(whole);
  auto nanos = static_cast<uint64_t>(std::llround((grown - whole) * wire::Duration::kNanosPerSecond));
  return std::min(wire::Duration(secs, static_cast<uint32_t>(nanos)), r.backoff_max);
}

}  // namespace

std::optional<MonoTime> DaemonLifecycleState::until() const {
  if (const auto* b = std::get_if<BackingOff>(&body)) return b->until;
  if (const auto* c = std::get_if<CrashLooping>(&body)) return c->until;
  return std::nullopt;
}

void DaemonRecord::stable_run_test(MonoTime t) {
  if (last_started && elapsed_between(*last_started, t) >= stable_run) {
    current_backoff = backoff_base;
    trips.clear();
  }
}

void TripCounter::record(DaemonRecord& r, MonoTime t) {
  // A window reaching past the clock's origin keeps every trip.
  const MonoTime cutoff = saturating_sub(t, r.trip_window);
  while (!r.trips.empty() && r.trips.front() < cutoff) r.trips.pop_front();
  r.trips.push_back(t);
  if (r.trips.size() >= r.trip_threshold) {
    r.lifecycle.body = DaemonLifecycleState::CrashLooping{checked_add(t, r.crash_loop_cooldown).value_or(t)};
    r.current_backoff = r.backoff_base;
    return;
  }
  r.lifecycle.body = DaemonLifecycleState::BackingOff{checked_add(t, r.current_backoff).value_or(t)};
  r.current_backoff = next_backoff(r);
}

}  // namespace qel::grivix
