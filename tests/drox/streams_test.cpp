// The stream tasks against a published-state holder the test controls, on a manual clock: the
// watermark, bursts, filters and sequence gaps.

#include "drox/src/streams.hpp"
#include "src/runtime/coroutine_frames.hpp"
#include "src/runtime/runtime.hpp"
#include "tests/support/runtime_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

namespace qel::drox {
// Tests the stream layer. StreamCursor::take returns the records past its watermark that pass a
// filter, and counts skipped sequence numbers as gaps. LogFilter and AuditFilter are predicates
// over single rows. The stream coroutines run on a ManualRuntime: each tick they read the
// PublishedSnapshot, push new rows into shared rings and bump StreamCounters. Each test publishes
// a snapshot, advances the manual clock by one period and settles the runtime before reading the
// rings, then aborts its tasks.
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;

// The default level 2 passes the `level >= 2` filter used in the first test.
LogLine line(uint64_t seq, uint8_t level = 2) {
  LogLine l;
  l.seq = seq;
  l.level = level;
  return l;
}

// Logs with the sequence numbers [from, to].
grivix::GrivixStateSnapshot with_logs(uint64_t from, uint64_t to) {
  // Both ends are inclusive: with_logs(1, 2000) gives 2000 lines, and from > to gives none.
  std::vector<LogLine> lines;
  for (uint64_t s = from; s <= to; ++s) lines.push_back(line(s));
  grivix::GrivixStateSnapshot snap;
  snap.logs = grivix::SharedRows<LogLine>(std::move(lines));
  return snap;
}

TEST(StreamCursor, SequenceZeroIsNeverTakenAndFilteredRecordsStillRaiseTheWatermark) {
  StreamCursor cursor;
  uint64_t gaps = 0;
  grivix::SharedRows<LogLine> rows({line(0), line(1, 1), line(2, 4), line(3, 1)});
  // seq 0 is skipped outright. seq 1 and 3 are level 1 and fail the filter, and seq 2 (level 4) is
  // the only row taken. The watermark still reaches 3, so the filtered rows are not revisited.
  const auto taken = cursor.take(rows, [](const LogLine& l) { return l.level >= 2; }, gaps);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].seq, 2u);
  EXPECT_EQ(cursor.watermark(), 3u);
  EXPECT_EQ(gaps, 0u);
  // Nothing new: nothing taken, nothing counted.
  EXPECT_TRUE(cursor.take(rows, [](const LogLine&) { return true; }, gaps).empty());
  // The runtime dropped 4..9 before this stream looked: six numbers never seen.
  grivix::SharedRows<LogLine> later({line(10), line(11), line(13)});
  EXPECT_EQ(cursor.take(later, [](const LogLine&) { return true; }, gaps).size(), 3u);
  // Seven gaps: six for 4..9, plus 12, which is missing between 11 and 13.
  EXPECT_EQ(gaps, 7u);
  EXPECT_EQ(cursor.watermark(), 13u);
}

TEST(StreamFilters, EachSourceFilter) {
  LogFilter by_daemon{.daemon = 7};
  LogLine l = line(1, 3);
  EXPECT_FALSE(by_daemon.passes(l));
  l.daemon = 7;
  EXPECT_TRUE(by_daemon.passes(l));
  // A default LogFilter passes every level, down to 0.
  EXPECT_TRUE(LogFilter{}.passes(line(1, 0)));
  EXPECT_FALSE(LogFilter{.min_level = 4}.passes(line(1, 3)));

  AuditRow row;
  row.ts_ms = 50;
  row.operators = {1, 2};
  EXPECT_TRUE(AuditFilter{}.passes(row));
  // operator_id matches any entry in `operators`, not just the first.
  EXPECT_TRUE(AuditFilter{.operator_id = 2}.passes(row));
  EXPECT_FALSE(AuditFilter{.operator_id = 3}.passes(row));
  // The timestamp range is inclusive at both ends: {50, 50} passes a row stamped 50.
  EXPECT_TRUE((AuditFilter{.ts_range = std::pair<uint64_t, uint64_t>{50, 50}}.passes(row)));
  EXPECT_FALSE((AuditFilter{.ts_range = std::pair<uint64_t, uint64_t>{51, 90}}.passes(row)));
  EXPECT_FALSE(AuditFilter{.ice_only = true}.passes(row));  // an administrative command by default
  row.command = grivix::AdminEvent{grivix::AdminEvent::ThawCluster{}};
  EXPECT_TRUE(AuditFilter{.ice_only = true}.passes(row));
}

// Trace: tick 1 takes 1..2000. Tick 2 takes 2001..5000. Tick 3 sees 3000..6000 and takes only
// 5001..6000. Tick 4 sees the same state and takes nothing. That is 6000 delivered with no gaps,
// and the ring keeps the newest 5000 by evicting 1000.
TEST(LogStream, ABurstReachesTheRingInOrderOnceAndTheRingKeepsTheNewest) {
  test::ManualRuntime m;
  auto state = std::make_shared<grivix::PublishedSnapshot>();
  auto ring = std::make_shared<LogRing>(kLogsLimit);
  auto counters = std::make_shared<StreamCounters>();
  auto task = m.rt.spawn(log_stream(state, wire::Duration::from_millis(100), ring, counters));
  // This first settle lets the task reach its first timer wait before anything is published.
  ASSERT_TRUE(test::settle(m.rt));
  EXPECT_EQ(ring->size(), 0u);

  // Three ticks: 2,000 lines, then 3,000 more (a burst), then the same state again.
  state->publish(with_logs(1, 2000));
  m.clock.advance(100ms);
  ASSERT_TRUE(test::settle(m.rt));
  EXPECT_EQ(ring->size(), 2000u);
  state->publish(with_logs(1, 5000));
  m.clock.advance(100ms);
  ASSERT_TRUE(test::settle(m.rt));
  state->publish(with_logs(3000, 6000));
  m.clock.advance(100ms);
  ASSERT_TRUE(test::settle(m.rt));
  m.clock.advance(100ms);
  ASSERT_TRUE(test::settle(m.rt));

  // copy() returns the rows oldest first, so the front row is the first one that survived
  // eviction.
  const auto rows = ring->copy();
  ASSERT_EQ(rows.size(), 5000u);
  EXPECT_EQ(rows.front().seq, 1001u);
  EXPECT_EQ(rows.back().seq, 6000u);
  std::set<uint64_t> unique;
  // Each row must follow the one before it by exactly one; the set then confirms that no sequence
  // number appears twice.
  for (size_t i = 0; i < rows.size(); ++i) {
    unique.insert(rows[i].seq);
    if (i > 0) {
      ASSERT_EQ(rows[i].seq, rows[i - 1].seq + 1);
    }
  }
  EXPECT_EQ(unique.size(), 5000u);
  EXPECT_EQ(counters->delivered.load(), 6000u);
  EXPECT_EQ(counters->gaps.load(), 0u);
  EXPECT_EQ(ring->evicted(), 1000u);
  task.abort();
}

TEST(LogStream, APeriodBelowOneMillisecondTicksEveryMillisecond) {
  // The period is clamped up to 1ms, while periods at or above it pass through unchanged.
  EXPECT_EQ(stream_tick(wire::Duration::from_nanos(10)), wire::Duration::from_millis(1));
  EXPECT_EQ(stream_tick(wire::Duration::from_millis(100)), wire::Duration::from_millis(100));
}

// Both tasks read the same published snapshot, and each takes only its own list (audit rows or
// failure rows) into its own ring.
TEST(AuditAndFailureStreams, FollowTheirOwnLists) {
  test::ManualRuntime m;
  auto state = std::make_shared<grivix::PublishedSnapshot>();
  auto audit = std::make_shared<AuditRing>(kAuditLimit);
  auto failures = std::make_shared<FailureRing>(kFailuresLimit);
  auto a = m.rt.spawn(audit_stream(state, wire::Duration::from_millis(100), audit, std::make_shared<StreamCounters>()));
  auto f = m.rt.spawn(
      failure_stream(state, wire::Duration::from_millis(100), failures, std::make_shared<StreamCounters>()));
  grivix::GrivixStateSnapshot snap;
  AuditRow row;
  row.seq = 1;
  FailureRow fail;
  fail.seq = 4;
  fail.source = "kill-migration:7";
  snap.audit = grivix::SharedRows<AuditRow>({row});
  snap.failures = grivix::SharedRows<FailureRow>({fail});
  state->publish(snap);
  ASSERT_TRUE(test::settle(m.rt));
  m.clock.advance(100ms);
  ASSERT_TRUE(test::settle(m.rt));
  EXPECT_EQ(audit->size(), 1u);
  ASSERT_EQ(failures->size(), 1u);
  EXPECT_EQ(failures->copy()[0].source, "kill-migration:7");
  a.abort();
  f.abort();
}

TEST(ConsoleStreams, OneTaskOnOneTimerFillsTheThreeRingsAndTakesOnlyWhatANewSnapshotAdds) {
  test::ManualRuntime m;
  auto state = std::make_shared<grivix::PublishedSnapshot>();
  ConsoleStreamRings rings{std::make_shared<LogRing>(kLogsLimit),       std::make_shared<StreamCounters>(),
                           std::make_shared<AuditRing>(kAuditLimit),    std::make_shared<StreamCounters>(),
                           std::make_shared<FailureRing>(kFailuresLimit), std::make_shared<StreamCounters>()};
  auto task = m.rt.spawn(console_streams(state, wire::Duration::from_millis(100), rings));
  ASSERT_TRUE(test::settle(m.rt));
  // Only one pending timer serves the three streams, so they advance together on each tick.
  EXPECT_EQ(m.rt.timers().pending(), 1u) << "one timer for the three streams";

  grivix::GrivixStateSnapshot snap = with_logs(1, 3);
  AuditRow row;
  row.seq = 1;
  FailureRow fail;
  fail.seq = 2;
  snap.audit = grivix::SharedRows<AuditRow>({row});
  snap.failures = grivix::SharedRows<FailureRow>({fail});
  state->publish(snap);
  for (int tick = 0; tick < 3; ++tick) {  // the same snapshot on later ticks adds nothing
    m.clock.advance(100ms);
    ASSERT_TRUE(test::settle(m.rt));
    EXPECT_EQ(rings.logs->size(), 3u);
    EXPECT_EQ(rings.audit->size(), 1u);
    EXPECT_EQ(rings.failures->size(), 1u);
  }
  // 2..3 are already below the log watermark, so only 4 and 5 are new. The new snapshot has no
  // audit or failure rows, so those counters stay at 1.
  state->publish(with_logs(2, 5));
  m.clock.advance(100ms);
  ASSERT_TRUE(test::settle(m.rt));
  EXPECT_EQ(rings.logs->size(), 5u);
  EXPECT_EQ(rings.log_counters->delivered.load(), 5u);
  EXPECT_EQ(rings.audit_counters->delivered.load(), 1u);
  EXPECT_EQ(rings.failure_counters->delivered.load(), 1u);
  task.abort();
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::drox
