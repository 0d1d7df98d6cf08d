// Continuity records: deadline arithmetic, the paced clamp, and the state machine of observed
// deliveries with the summary changes it reports.
#include "src/adapter/qel/behavior/sensing/continuity.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace qel::sensing {
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;
using S = ContinuityState;

// A fixed base time, so every expected deadline can be written as T plus whole seconds.
const MonoTime T = MonoTime{} + 1000s;
Duration secs(uint64_t s) { return Duration::from_secs(s); }

Observation obs(uint64_t epoch, uint64_t revision, bool paced = false, Duration interval = Duration::from_secs(2)) {
  // The seq and status are fixed. Callers vary only epoch, revision, pacing and interval, which
  // are the inputs the state machine reacts to.
  return Observation{.interval = interval, .epoch = epoch, .revision = revision, .seq = 1, .paced = paced, .status = 0};
}

TEST(ContinuityRecord, DeadlineArithmetic) {
  // fresh(interval 2 s, multiplier 3, now T) sets the deadline to T + 2 × 3 = T + 6 s.
  ContinuityRecord r = ContinuityRecord::fresh(secs(2), 3, T);
  EXPECT_EQ(r.deadline, T + 6s);
  EXPECT_EQ(r.state, S::Normal);
  EXPECT_EQ(r.reason, kNoReason);
  EXPECT_FALSE(r.last_interval);

  struct Case {
    Duration to;
    MonoTime deadline;
  };
  // set_interval places the deadline at T + new interval × 3 in each case. For example, 5 s gives
  // T + 15 s, and setting 2 s again restores T + 6 s.
  for (const auto& c : {Case{secs(1), T + 3s}, Case{secs(5), T + 15s}, Case{secs(2), T + 6s}}) {
    ContinuityRecord x = r;
    x.set_interval(c.to);
    EXPECT_EQ(x.deadline, c.deadline) << c.to.text();
    EXPECT_EQ(x.interval, c.to);
  }
  // Nanoseconds carry through the multiplier.
  EXPECT_EQ(r.span(Duration(1, 600'000'000)), Duration(4, 800'000'000));
}

TEST(ContinuityRecord, SpansSaturate) {
  ContinuityRecord r;
  r.multiplier = std::numeric_limits<uint32_t>::max();
  // max/2 seconds times 4,294,967,295 overflows, so the span saturates at Duration::max().
  EXPECT_EQ(r.span(Duration(std::numeric_limits<uint64_t>::max() / 2, 0)), Duration::max());
  // This product does not overflow and is exact: 999,999,999 × 4,294,967,295 =
  // 4,294,967,290,705,032,705 ns.
  EXPECT_EQ(r.span(Duration(0, 999'999'999)), Duration(4'294'967'290, 705'032'705));
}

TEST(ContinuityRecord, PacedIntervalChangesAreClampedAtTheLastInterval) {
  ContinuityRecord r = ContinuityRecord::fresh(secs(2), 3, T);
  // A paced delivery switches the record to Paced and uses the larger of the record's interval and
  // the delivery's.
  r.extend_deadline(T, obs(1, 1, true, secs(4)));
  ASSERT_EQ(r.state, S::Paced);
  ASSERT_EQ(r.deadline, T + 12s);  // max(2, 4) x 3
  r.set_interval(secs(1));
  EXPECT_EQ(r.interval, secs(1));
  // max(1 s, 4 s) = 4 s, so the deadline stays T + 12 s even though the stored interval is now 1
  // s.
  EXPECT_EQ(r.deadline, T + 12s) << "both effective intervals are 4 s";
  r.set_interval(secs(6));
  // max(6 s, 4 s) × 3 = 18 s.
  EXPECT_EQ(r.deadline, T + 18s);
}

TEST(ContinuityRecord, AnEpochChangedRecordIgnoresIntervalChanges) {
  ContinuityRecord r = ContinuityRecord::fresh(secs(2), 3, T);
  r.extend_deadline(T, obs(1, 1, true));
  r.extend_deadline(T + 1s, obs(2, 1));
  ASSERT_EQ(r.state, S::EpochChanged);
  const MonoTime d = r.deadline;
  r.set_interval(secs(9));
  // After an epoch change, interval changes update the stored interval but leave the deadline
  // frozen.
  EXPECT_EQ(r.deadline, d);
  EXPECT_EQ(r.interval, secs(9));
}

TEST(ContinuityRecord, ObservationStateMachine) {
  ContinuityRecord r = ContinuityRecord::fresh(secs(2), 3, T);
  // The first unpaced observation only records what it saw.
  r.extend_deadline(T + 1s, obs(1, 10));
  // The first unpaced observation leaves the deadline from fresh() unchanged.
  EXPECT_EQ(r.deadline, T + 6s);
  EXPECT_EQ(r.state, S::Normal);
  EXPECT_EQ(r.last_interval, secs(2));
  EXPECT_EQ(r.last_seen, T + 1s);
  // Same epoch and revision: no extension.
  r.extend_deadline(T + 2s, obs(1, 10));
  EXPECT_EQ(r.deadline, T + 6s);
  // A new revision restarts the lease.
  r.extend_deadline(T + 3s, obs(1, 11));
  // The lease restarts from the observation time: T + 3 s + 2 s × 3 = T + 9 s.
  EXPECT_EQ(r.deadline, T + 9s);
  EXPECT_EQ(r.reason, kReasonRevisionChanged);
  // Paced: the delivery's larger interval sets the lease.
  r.extend_deadline(T + 4s, obs(1, 11, true, secs(5)));
  EXPECT_EQ(r.state, S::Paced);
  // max(2 s, 5 s) × 3 = 15 s from T + 4 s gives T + 19 s, and entering Paced clears the reason.
  EXPECT_EQ(r.deadline, T + 19s);
  EXPECT_EQ(r.reason, kNoReason);
  // In Paced a new epoch freezes the deadline.
  r.extend_deadline(T + 5s, obs(2, 11));
  EXPECT_EQ(r.state, S::EpochChanged);
  EXPECT_EQ(r.reason, kReasonEpochChanged);
  EXPECT_EQ(r.deadline, T + 19s);
  EXPECT_EQ(r.observed_state, S::EpochChanged);
  // A new revision brings it back to Normal.
  r.extend_deadline(T + 6s, obs(2, 12));
  EXPECT_EQ(r.state, S::Normal);
  // Back in Normal, the lease restarts: T + 6 s + 2 s × 3 = T + 12 s.
  EXPECT_EQ(r.deadline, T + 12s);
}

TEST(ContinuityRecord, ObserveReportsSummaryChanges) {
  ContinuityMap map;
  const SensingKey k{.name = "s", .node = 4};
  UnsignedDelivery d;
  d.interval = secs(2);
  d.epoch = 1;
  d.revision = 1;
  d.status = 0;
  d.reading = Duration(0, 5);
  // observe returns true only when the stream's summary changed. Repeating the same delivery one
  // second later reports nothing.
  EXPECT_TRUE(ContinuityRecord::observe(map, k, d, false, secs(2), 3, T)) << "the first delivery";
  EXPECT_FALSE(ContinuityRecord::observe(map, k, d, false, secs(2), 3, T + 1s)) << "an identical one";
  d.reading = Duration(0, 6);
  EXPECT_TRUE(ContinuityRecord::observe(map, k, d, false, secs(2), 3, T + 2s)) << "a new reading";
  d.status = 1;
  EXPECT_TRUE(ContinuityRecord::observe(map, k, d, false, secs(2), 3, T + 3s)) << "health 2 -> 1";
  d.revision = 2;
  EXPECT_TRUE(ContinuityRecord::observe(map, k, d, false, secs(2), 3, T + 4s)) << "a new revision";
  // All five observations share one key, so they update a single record.
  EXPECT_EQ(map.size(), 1u);
  EXPECT_EQ(map.at(k).health_class(), 1);
}

TEST(ContinuityRecord, MapHelpers) {
  ContinuityMap map;
  const SensingKey k{.name = "s", .node = 4};
  // On an empty map the lookup finds nothing.
  EXPECT_EQ(ContinuityRecord::lookup_with_interval(map, k, secs(1)), nullptr);
  ContinuityRecord& r = ContinuityRecord::insert_if_vacant(map, k, secs(2), 3, T);
  EXPECT_EQ(r.deadline, T + 6s);
  // insert_if_vacant neither resets nor re-intervals an existing record, even with a later time
  // and a new interval.
  EXPECT_EQ(ContinuityRecord::insert_if_vacant(map, k, secs(9), 3, T + 50s).deadline, T + 6s) << "occupied: unchanged";
  // create on an existing record only calls set_interval, so the deadline becomes T + 1 s × 3,
  // still measured from T rather than from T + 50 s.
  EXPECT_EQ(ContinuityRecord::create(map, k, secs(1), 3, T + 50s).deadline, T + 3s) << "existing: set_interval";
  // Passing an interval to the lookup applies it, which restores T + 2 s × 3.
  EXPECT_EQ(ContinuityRecord::lookup_with_interval(map, k, secs(2))->deadline, T + 6s);
  // Passing nullopt leaves the interval as the previous call set it.
  EXPECT_EQ(ContinuityRecord::lookup_with_interval(map, k, std::nullopt)->interval, secs(2));
}

}  // namespace
}  // namespace qel::sensing
