/*
 * Drives GrivixExecutor by hand through its pacing and failure rules: pull spacing, a per-chain
 * cooldown shared by pulls and drops, a one-second window of blob migrations, deferral and retry
 * budgets, daemon backoff gates, the log ring, backpressure hysteresis and the spawned executor
 * task. The fixture moves the receiving end of an action channel into the executor and gives it a
 * GrivixDaemonSdk whose next dispatch can be made to fail once. It also gives it a ManualClock and
 * a record sink that collects ExecutorRecords under a mutex. Tests call dispatch_action through
 * `send`, advance the clock, call dispatch_due, then read dispatched actions, records, log entries
 * and metric counters.
 */
#include "src/adapter/qel/grivix/executor.hpp"

#include "tests/support/runtime_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qel::grivix {
inline namespace QEL_TEST_LOCAL {

using std::chrono::milliseconds;
using std::chrono::seconds;
using wire::Duration;
using A = GrivixAction;
using O = ActionOutcome;

// Every action queued through `send` is stamped with kStart, and expected ready times are kStart
// plus an offset.
const MonoTime kStart{seconds(5000)};
constexpr uint64_t kWallMs = 1'767'225'600'000;

// The fixture and the sink lambda share this object. `take` drains the rows under the lock, so
// each check sees only records made since the previous take.
struct Records {
  std::mutex mu;
  std::vector<ExecutorRecord> rows;
  std::vector<ExecutorRecord> take() {
    std::lock_guard lock(mu);
    return std::exchange(rows, {});
  }
};

class ExecutorTest : public ::testing::Test {
 protected:
  ExecutorTest()
      : clock_(kStart, WallTime(milliseconds(kWallMs))),
        sdk_(std::make_shared<GrivixDaemonSdk>(clock_)),
        channel_(runtime::mpsc::channel<QueuedAction>(1024)),
        ex_(std::make_shared<const GrivixConfig>(GrivixConfig::defaults(1)), std::move(channel_.second), sdk_, clock_) {
    // This is set in the body because records_ is declared after ex_ and exists only once member
    // initialization is done. Returning true accepts the record; the refused-records test returns
    // false instead.
    ex_.record_sink = [records = records_](ExecutorRecord r) {
      std::lock_guard lock(records->mu);
      records->rows.push_back(std::move(r));
      return true;
    };
  }

  // Each call takes the next action id (1, 2, ...). `attempts` is the number of earlier tries,
  // which the budget tests set to 15 or 16.
  void send(A action, uint32_t attempts = 0) { dispatch_action(ex_, QueuedAction{std::move(action), kStart, ++id_}, attempts); }
  // `metrics` is reached through a pointer, and `field` selects one atomic counter in it.
  uint64_t metric(const std::atomic<uint64_t> ExecutorMetrics::*field) const { return (*ex_.metrics.*field).load(); }
  std::vector<A> dispatched() { return sdk_->take_dispatched(); }

  ManualClock clock_;
  std::shared_ptr<GrivixDaemonSdk> sdk_;
  std::pair<runtime::mpsc::Sender<QueuedAction>, runtime::mpsc::Receiver<QueuedAction>> channel_;
  GrivixExecutor ex_;
  std::shared_ptr<Records> records_ = std::make_shared<Records>();
  uint64_t id_ = 0;
};

TEST_F(ExecutorTest, SecondPullWithinTheSpacingIsDeferredUntilItOpens) {
  send(A{A::PullReplica{1, 9}});
  // The spacing holds across chains: the pull of chain 2 waits behind the pull of chain 1.
  clock_.advance(milliseconds(100));
  send(A{A::PullReplica{2, 9}});
  EXPECT_EQ(dispatched(), (std::vector<A>{A{A::PullReplica{1, 9}}}));
  EXPECT_EQ(metric(&ExecutorMetrics::deferred), 1u);
  EXPECT_EQ(ex_.next_ready(), kStart + milliseconds(250));  // 150 ms after the second pull
  EXPECT_EQ(records_->take().size(), 1u);                     // a deferral leaves no record
  EXPECT_TRUE(ex_.log->entries().empty());

  clock_.advance(milliseconds(150));
  ex_.dispatch_due();
  EXPECT_EQ(dispatched(), (std::vector<A>{A{A::PullReplica{2, 9}}}));
  EXPECT_EQ(ex_.deferred_count(), 0u);
}

TEST_F(ExecutorTest, PullAndDropOfAChainShareTheCooldown) {
  send(A{A::PullReplica{1, 9}});
  clock_.advance(seconds(10));
  send(A{A::DropReplica{1}});
  // The drop at +10 s waits for the 60 s cooldown that the pull of chain 1 started at kStart.
  EXPECT_EQ(ex_.next_ready(), kStart + seconds(60));
  clock_.advance(seconds(50));
  ex_.dispatch_due();
  EXPECT_EQ(dispatched(), (std::vector<A>{A{A::PullReplica{1, 9}}, A{A::DropReplica{1}}}));
  // The drop set a new cooldown that holds back a pull of the chain.
  send(A{A::PullReplica{1, 9}});
  // The drop's dispatch at +60 s starts a new 60 s cooldown, so the pull waits until +120 s.
  EXPECT_EQ(ex_.next_ready(), kStart + seconds(120));
}

TEST_F(ExecutorTest, EleventhBlobMigrationWithinASecondIsDeferredAHundredMilliseconds) {
  for (int i = 0; i < 10; ++i) send(A{A::MigrateBlob{}});
  clock_.advance(milliseconds(999));
  send(A{A::MigrateBlob{}});
  EXPECT_EQ(dispatched().size(), 10u);
  // Ten migrations fill the window at kStart. The eleventh, at +999 ms, is pushed 100 ms out to
  // +1099, not to +1000 when the window frees.
  EXPECT_EQ(ex_.next_ready(), kStart + milliseconds(1099));
  clock_.advance(milliseconds(1));  // the window's entries are 1 s old now and no longer count
  send(A{A::MigrateBlob{}});
  // Only the new send goes out; the one deferred at +999 ms still waits for +1099 because
  // dispatch_due is not called.
  EXPECT_EQ(dispatched().size(), 1u);
}

TEST_F(ExecutorTest, DeferralBudgetDropsTheSeventeenth) {
  for (int i = 0; i < 10; ++i) send(A{A::MigrateBlob{}});
  (void)records_->take();
  // With 15 earlier attempts this is the 16th deferral, still within max_defer_count.
  send(A{A::MigrateBlob{}}, 15);
  EXPECT_EQ(ex_.deferred_count(), 1u);
  // With 16 earlier attempts this would be the 17th deferral, so the action is dropped instead. It
  // is not added to the deferred set and leaves one Failed record without a retry delay, one log
  // line and one drop metric.
  send(A{A::MigrateBlob{}}, 16);
  EXPECT_EQ(ex_.deferred_count(), 1u);
  const std::string message = "deferred 17 times — exceeds max_defer_count 16";
  const auto rows = records_->take();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].outcome, (O{O::Failed{message, std::nullopt}}));
  EXPECT_EQ(rows[0].kind, "migrate_blob");
  // Ids 1 to 10 went to the first migrations, 11 to the deferred one and 12 to this dropped one.
  EXPECT_EQ(rows[0].action_id, 12u);
  EXPECT_EQ(rows[0].wall_ms, kWallMs);
  const auto log = ex_.log->entries();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], (ExecutorLogEntry{"action-id:12", message, 1, kWallMs}));
  EXPECT_EQ(metric(&ExecutorMetrics::dropped), 1u);
}

TEST_F(ExecutorTest, FailuresWithAndWithoutRetry) {
  // Final failure: one log line, one Failed record, never retried.
  sdk_->inject_failure(SdkDispatchError{"daemon gone", std::nullopt});
  send(A{A::StartDaemon{"web", 1}});
  const auto failed = records_->take();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].outcome, (O{O::Failed{"daemon gone", std::nullopt}}));
  EXPECT_EQ(ex_.log->entries().size(), 1u);
  EXPECT_EQ(ex_.deferred_count(), 0u);

  // Retryable: a Failed record with the delay, no log line, retried after it.
  sdk_->inject_failure(SdkDispatchError{"busy", Duration::from_millis(1500)});
  send(A{A::StartDaemon{"web", 2}});
  const auto retried = records_->take();
  ASSERT_EQ(retried.size(), 1u);
  EXPECT_EQ(retried[0].outcome, (O{O::Failed{"busy", 1500}}));
  EXPECT_EQ(ex_.log->entries().size(), 1u);
  EXPECT_EQ(ex_.next_ready(), kStart + milliseconds(1500));
  EXPECT_EQ(metric(&ExecutorMetrics::retried), 1u);
  clock_.advance(milliseconds(1500));
  ex_.dispatch_due();
  EXPECT_EQ(dispatched(), (std::vector<A>{A{A::StartDaemon{"web", 2}}}));
  // The injected failure covered one dispatch only, so the retry succeeds and leaves its own
  // record.
  EXPECT_EQ(records_->take().size(), 1u);

  // Out of budget.
  sdk_->inject_failure(SdkDispatchError{"busy", Duration::from_millis(10)});
  // 16 earlier attempts plus this failure make 17, over the retry budget. The 10 ms delay is
  // ignored, and the failure is final, logged with the budget message and not deferred.
  send(A{A::StartDaemon{"web", 3}}, 16);
  const std::string message = "dispatch retry budget exhausted after 17 attempts";
  const auto rows = records_->take();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].outcome, (O{O::Failed{message, std::nullopt}}));
  EXPECT_EQ(ex_.log->entries().back().message, message);
  EXPECT_EQ(ex_.deferred_count(), 0u);
}

TEST_F(ExecutorTest, FailedPullFreesItsSlotAndCooldown) {
  sdk_->inject_failure(SdkDispatchError{"no route", std::nullopt});
  send(A{A::PullReplica{1, 9}});
  send(A{A::PullReplica{1, 9}});  // neither spacing nor cooldown holds it back
  // The SDK lists only successful dispatches, so the failed first pull is missing here.
  EXPECT_EQ(dispatched(), (std::vector<A>{A{A::PullReplica{1, 9}}}));

  // A failed drop frees the chain's cooldown too, and a failed migration its window entry.
  sdk_->inject_failure(SdkDispatchError{"no route", std::nullopt});
  send(A{A::DropReplica{2}});
  send(A{A::DropReplica{2}});
  EXPECT_EQ(dispatched().size(), 1u);
  // Nine successes plus the failed tenth would fill the window. The failure gives back its slot,
  // so the eleventh send is the tenth success and nothing is deferred.
  for (int i = 0; i < 9; ++i) send(A{A::MigrateBlob{}});
  sdk_->inject_failure(SdkDispatchError{"no route", std::nullopt});
  send(A{A::MigrateBlob{}});
  send(A{A::MigrateBlob{}});
  EXPECT_EQ(dispatched().size(), 10u);
  EXPECT_EQ(ex_.deferred_count(), 0u);
}

TEST_F(ExecutorTest, DaemonBackoffGatesStartsAndIsLogged) {
  send(A{A::ApplyBackoff{"web", 1, kStart + seconds(5)}});
  send(A{A::StartDaemon{"web", 1}});
  send(A{A::StartDaemon{"web", 2}});  // another daemon is not held back
  EXPECT_EQ(dispatched(), (std::vector<A>{A{A::ApplyBackoff{"web", 1, kStart + seconds(5)}}, A{A::StartDaemon{"web", 2}}}));
  const auto rows = records_->take();
  // There are three records: the applied backoff, the gated start showing the 5000 ms left, and
  // the other daemon's start. Only the gated start is logged, under its action id 2.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].outcome, (O{O::Gated{"daemon-backoff", 5000}}));
  EXPECT_EQ(ex_.log->entries().at(0).message, "gated (daemon-backoff) for 5000 ms");
  EXPECT_EQ(ex_.log->entries().at(0).label, "action-id:2");
  clock_.advance(seconds(5));
  // Once the backoff ends, the same start passes.
  send(A{A::StartDaemon{"web", 1}});
  EXPECT_EQ(dispatched().size(), 1u);
}

TEST_F(ExecutorTest, LogRingKeepsTheNewest256AndRefusedRecordsAreCounted) {
  // This sink refuses every record, and each refusal is counted in records_dropped.
  ex_.record_sink = [](ExecutorRecord) { return false; };
  int sunk = 0;
  // Counts how many log entries are offered to the log sink.
  ex_.log_sink = [&sunk](const ExecutorLogEntry&) -> std::optional<std::string> {
    ++sunk;
    return "ignored";
  };
  send(A{A::ApplyBackoff{"web", 1, kStart + seconds(5)}});
  // Each stop of the backed-off daemon is gated and logged. That makes 257 entries numbered from
  // 1, of which the ring keeps the newest 256, 2 to 257.
  for (int i = 0; i < 257; ++i) send(A{A::StopDaemon{"web", 1, "r", kStart}});
  const auto log = ex_.log->entries();
  ASSERT_EQ(log.size(), 256u);
  EXPECT_EQ(log.front().seq, 2u);
  EXPECT_EQ(log.back().seq, 257u);
  EXPECT_EQ(sunk, 257);
  // There are 258 refused records: the applied backoff plus 257 gated stops.
  EXPECT_EQ(metric(&ExecutorMetrics::records_dropped), 258u);
  EXPECT_EQ(metric(&ExecutorMetrics::gated), 257u);
}

TEST_F(ExecutorTest, BackpressureEntersAtTheHighAndExitsAtTheLowWatermark) {
  ExecutorMetrics metrics;
  BackpressureGauge gauge;
  // Entering takes a backlog of 1000 or more, and leaving takes 200 or less. 5000 and 201 keep the
  // gauge on, and 999 after leaving keeps it off.
  const std::vector<std::pair<uint64_t, bool>> steps = {{999, false}, {1000, true}, {5000, true}, {201, true},
                                                        {200, false}, {999, false}, {1000, true}};
  for (const auto& [backlog, on] : steps) {
    gauge.observe(backlog, metrics);
    EXPECT_EQ(gauge.on, on) << backlog;
    EXPECT_EQ(gauge.backlog, backlog);
  }
  EXPECT_EQ(metrics.backpressure_entered.load(), 2u);
  EXPECT_EQ(metrics.backpressure_exited.load(), 1u);
}

TEST(ExecutorTaskTest, ServesDueEntriesAndEndsWithoutDispatchingDeferredOnes) {
  test::ManualRuntime m;
  auto sdk = std::make_shared<GrivixDaemonSdk>(m.clock);
  auto [tx, rx] = runtime::mpsc::channel<QueuedAction>(16);
  GrivixExecutor ex(std::make_shared<const GrivixConfig>(GrivixConfig::defaults(1)), std::move(rx), sdk, m.clock);
  const auto metrics = ex.metrics;
  // run_executor takes the executor by value, so the test keeps the shared metrics to watch it run
  // and checks that the task returns that same pointer.
  auto task = m.rt.spawn(run_executor(std::move(ex)));

  ASSERT_TRUE(tx.try_send(QueuedAction{A{A::PullReplica{1, 9}}, {}, 1}));
  ASSERT_TRUE(tx.try_send(QueuedAction{A{A::PullReplica{2, 9}}, {}, 2}));
  // The second pull is held by the spacing. Once the task has settled, advancing the clock 250 ms
  // lets it dispatch the deferred pull by itself.
  ASSERT_TRUE(test::wait_until([&] { return metrics->deferred.load() == 1; }));
  ASSERT_TRUE(test::settle(m.rt));
  m.clock.advance(milliseconds(250));
  ASSERT_TRUE(test::wait_until([&] { return metrics->dispatched.load() == 2; }));

  ASSERT_TRUE(tx.try_send(QueuedAction{A{A::PullReplica{3, 9}}, {}, 3}));
  ASSERT_TRUE(tx.try_send(QueuedAction{A{A::PullReplica{4, 9}}, {}, 4}));
  { auto gone = std::move(tx); }
  const auto ended = m.rt.block_on(test::join_of(task));
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, metrics);
  EXPECT_EQ(metrics->deferred.load(), 3u);  // both held back by the spacing, then dropped at the end
  EXPECT_EQ(metrics->dispatched.load(), 2u);
  EXPECT_EQ(sdk->dispatched().size(), 2u);
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::grivix
