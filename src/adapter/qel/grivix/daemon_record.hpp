#pragma once
// What the runtime observed about one daemon, with its restart policy, and the crash counter that
// turns crashes into a restart gate.
//
// A crash gates the daemon: `BackingOff` for the current backoff, which then grows by
// `backoff_multiplier` up to `backoff_max`; once `trip_threshold` crashes fall within
// `trip_window`, `CrashLooping` for `crash_loop_cooldown` and the backoff starts over. With the
// defaults: crashes 1 to 4 inside one minute gate for 0.5 s, 1 s, 2 s and 4 s, the fifth for 300 s.
// A start or stop at least `stable_run` after the previous start forgets the trips and the backoff.
//
// Instants are monotonic-clock readings. Plain values, used by the event loop's task only.

#include "wire/src/clock.hpp"
#include "wire/src/duration.hpp"

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <variant>

namespace qel::grivix {

struct DaemonHealth {
  struct Healthy {
    friend bool operator==(const Healthy&, const Healthy&) = default;
  };
  struct Degraded {
    std::string reason;
    friend bool operator==(const Degraded&, const Degraded&) = default;
  };
  struct Unreachable {
    friend bool operator==(const Unreachable&, const Unreachable&) = default;
  };

  std::variant<Healthy, Degraded, Unreachable> body;

  friend bool operator==(const DaemonHealth&, const DaemonHealth&) = default;
};

// The supervisor's gate on restarting one daemon.
struct DaemonLifecycleState {
  struct Idle {
    friend bool operator==(const Idle&, const Idle&) = default;
  };
  struct BackingOff {
    MonoTime until{};
    friend bool operator==(const BackingOff&, const BackingOff&) = default;
  };
  struct CrashLooping {
    MonoTime until{};
    friend bool operator==(const CrashLooping&, const CrashLooping&) = default;
  };

  std::variant<Idle, BackingOff, CrashLooping> body;

  bool is_idle() const { return std::holds_alternative<Idle>(body); }
  // The end of the gate; nothing while idle.
  std::optional<MonoTime> until() const;

  friend bool operator==(const DaemonLifecycleState&, const DaemonLifecycleState&) = default;
};

// `status` values: down (stopped, crashed or never seen) and running. Reconcile counts 1 and 2 as
// live.
inline constexpr uint8_t kDaemonDown = 0;
inline constexpr uint8_t kDaemonRunning = 2;

struct DaemonRecord {
  static constexpr wire::Duration kDefaultBackoffBase = wire::Duration::from_millis(500);

  DaemonLifecycleState lifecycle;
  std::deque<MonoTime> trips;  // recent crash instants, oldest first
  wire::Duration backoff_base = kDefaultBackoffBase;
  wire::Duration backoff_max = wire::Duration::from_secs(60);
  wire::Duration trip_window = wire::Duration::from_secs(60);
  wire::Duration crash_loop_cooldown = wire::Duration::from_secs(300);
  wire::Duration stable_run = wire::Duration::from_secs(60);
  float backoff_multiplier = 2.0f;
  uint32_t trip_threshold = 5;
  wire::Duration current_backoff = kDefaultBackoffBase;
  std::optional<MonoTime> last_started;  // for the stable-run test
  std::optional<DaemonHealth> health;
  std::optional<MonoTime> started_at;
  std::optional<MonoTime> stopped_at;
  std::optional<MonoTime> crashed_at;
  uint32_t restart_count = 0;
  uint8_t status = kDaemonDown;

  // A start or stop at `t`: when the previous start lies at least `stable_run` before it, the
  // backoff returns to its base and the trips are forgotten.
  void stable_run_test(MonoTime t);

  friend bool operator==(const DaemonRecord&, const DaemonRecord&) = default;
};

struct TripCounter {
  // Counts a crash at `t` and gates the daemon (see above). A deadline past the clock's range
  // falls back to `t`. Fatal only when the next backoff is not a finite non-negative time, which
  // a non-negative multiplier never gives.
  static void record(DaemonRecord& record, MonoTime t);
};

}  // namespace qel::grivix
