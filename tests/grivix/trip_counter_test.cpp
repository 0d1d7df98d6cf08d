#include "src/adapter/qel/grivix/daemon_record.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace qel::grivix {
inline namespace QEL_TEST_LOCAL {

using wire::Duration;
using std::chrono::milliseconds;
using std::chrono::seconds;

const MonoTime kT0{seconds(1000)};

MonoTime at(milliseconds offset) { return kT0 + offset; }

struct Gate {
  bool crash_looping = false;
  milliseconds until;  // from kT0
  Duration backoff_after;
};

Gate gate_of(const DaemonRecord& r) {
  const auto* looping = std::get_if<DaemonLifecycleState::CrashLooping>(&r.lifecycle.body);
  const auto* backing = std::get_if<DaemonLifecycleState::BackingOff>(&r.lifecycle.body);
  EXPECT_TRUE(looping || backing);
  const MonoTime until = looping ? looping->until : backing ? backing->until : kT0;
  return Gate{looping != nullptr, std::chrono::duration_cast<milliseconds>(until - kT0), r.current_backoff};
}

TEST(TripCounter, CrashesTenSecondsApartCrashLoopAtTheFifth) {
  const std::vector<Gate> want = {
      {false, milliseconds(500), Duration::from_secs(1)},
      {false, milliseconds(11'000), Duration::from_secs(2)},
      {false, milliseconds(22'000), Duration::from_secs(4)},
      {false, milliseconds(34'000), Duration::from_secs(8)},
      {true, milliseconds(340'000), Duration::from_millis(500)},  // 300 s, backoff back to its base
  };
  DaemonRecord r;
  for (std::size_t i = 0; i < want.size(); ++i) {
    TripCounter::record(r, at(seconds(10 * i)));
    const Gate got = gate_of(r);
    EXPECT_EQ(got.crash_looping, want[i].crash_looping) << "crash " << i + 1;
    EXPECT_EQ(got.until, want[i].until) << "crash " << i + 1;
    EXPECT_EQ(got.backoff_after, want[i].backoff_after) << "crash " << i + 1;
    EXPECT_EQ(r.trips.size(), i + 1);
  }
  // A sixth crash inside the window stays crash-looping from its own instant.
  TripCounter::record(r, at(seconds(50)));
  EXPECT_TRUE(gate_of(r).crash_looping);
  EXPECT_EQ(gate_of(r).until, milliseconds(350'000));
}

TEST(TripCounter, CrashesTwentySecondsApartNeverCrashLoopAndTheBackoffCaps) {
  // The oldest trip leaves the 60 s window before a fifth one arrives; a trip exactly 60 s old
  // still counts.
  const std::vector<Duration> backoffs = {
      Duration::from_millis(500), Duration::from_secs(1),  Duration::from_secs(2),  Duration::from_secs(4),
      Duration::from_secs(8),     Duration::from_secs(16), Duration::from_secs(32), Duration::from_secs(60),
      Duration::from_secs(60),
  };
  const std::size_t trips_kept[] = {1, 2, 3, 4, 4, 4, 4, 4, 4};
  DaemonRecord r;
  for (std::size_t i = 0; i < backoffs.size(); ++i) {
    const MonoTime t = at(seconds(20 * i));
    TripCounter::record(r, t);
    const auto* backing = std::get_if<DaemonLifecycleState::BackingOff>(&r.lifecycle.body);
    ASSERT_NE(backing, nullptr) << "crash " << i + 1;
    EXPECT_EQ(backing->until - t, backoffs[i].to_nanos()) << "crash " << i + 1;
    EXPECT_EQ(r.trips.size(), trips_kept[i]) << "crash " << i + 1;
  }
}

TEST(TripCounter, StableRunForgetsTripsAndBackoff) {
  struct Case {
    const char* what;
    bool stop;              // the second event is a stop (else a start)
    milliseconds run;       // from the start to the second event
    bool reset;
  };
  const Case cases[] = {
      {"stop after exactly 60 s", true, milliseconds(60'000), true},
      {"stop 1 ms short", true, milliseconds(59'999), false},
      {"start again after 61 s", false, milliseconds(61'000), true},
      {"start again after 10 s", false, milliseconds(10'000), false},
  };
  for (const Case& c : cases) {
    DaemonRecord r;
    for (int i = 0; i < 3; ++i) TripCounter::record(r, at(seconds(i)));
    ASSERT_EQ(r.current_backoff, Duration::from_secs(4));
    r.stable_run_test(at(seconds(5)));  // no start yet: nothing to measure
    EXPECT_EQ(r.trips.size(), 3u) << c.what;
    r.last_started = at(seconds(5));
    r.stable_run_test(at(seconds(5) + c.run));
    EXPECT_EQ(r.current_backoff, c.reset ? Duration::from_millis(500) : Duration::from_secs(4)) << c.what;
    EXPECT_EQ(r.trips.empty(), c.reset) << c.what;
  }
  // A start reported before the previous one measures zero, never a negative run.
  DaemonRecord r;
  TripCounter::record(r, kT0);
  r.last_started = at(seconds(100));
  r.stable_run_test(kT0);
  EXPECT_EQ(r.trips.size(), 1u);
}

TEST(TripCounter, OtherPolicies) {
  DaemonRecord r;
  r.backoff_multiplier = 1.5f;
  r.trip_threshold = 100;
  TripCounter::record(r, kT0);
  EXPECT_EQ(r.current_backoff, Duration::from_millis(750));
  TripCounter::record(r, kT0);
  EXPECT_EQ(r.current_backoff, Duration(1, 125'000'000));
  // A backoff below the base grows from the base.
  r.current_backoff = Duration::zero();
  TripCounter::record(r, kT0);
  EXPECT_EQ(r.current_backoff, Duration::from_millis(750));
  // A window reaching before the clock's origin forgets nothing.
  r.trip_window = Duration::max();
  const std::size_t before = r.trips.size();
  TripCounter::record(r, at(seconds(1'000'000)));
  EXPECT_EQ(r.trips.size(), before + 1);
  // A cooldown past the clock's range gates until the crash itself.
  DaemonRecord looping;
  looping.trip_threshold = 1;
  looping.crash_loop_cooldown = Duration::max();
  TripCounter::record(looping, kT0);
  EXPECT_EQ(looping.lifecycle.until(), kT0);
}

TEST(TripCounterDeathTest, BackoffThatIsNotANumberIsFatal) {
  DaemonRecord r;
  r.backoff_multiplier = -1.0f;
  EXPECT_DEATH(TripCounter::record(r, kT0), "BUG: daemon backoff is not a finite non-negative time");
}

}  // namespace
}  // namespace qel::grivix
