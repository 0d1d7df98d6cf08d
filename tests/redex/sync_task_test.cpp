/*
 * Checks how a file's fsync policy becomes a sync plan, and how that plan drives a background task
 * that syncs the file's data, index and timestamp parts. Fixture opens a persistent file on a
 * fault-injecting storage environment and a manual runtime whose clock the tests advance. Sync
 * counts are measured against a baseline taken right after the open. GatedEnv holds a sync in
 * progress so that tests can add appends mid-sync or drop the file mid-sync. The task's lifetime
 * shows in the use count of the file's disk segment.
 */
#include "src/adapter/qel/redex/recovery.hpp"
#include "src/adapter/qel/redex/sync_task.hpp"
#include "tests/redex/fault_storage_env.hpp"
#include "tests/redex/redex_fixture.hpp"
#include "tests/support/runtime_support.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <string>

namespace qel::redex {
inline namespace QEL_TEST_LOCAL {

using test::FaultStorageEnv;
using Op = FaultStorageEnv::Op;
using namespace std::chrono_literals;

// Syncs wait while the gate is closed, so a test can hold a sync in progress.
class GatedEnv : public FaultStorageEnv {
 public:
  // Every sync, of any file, is counted and announced before it blocks while the gate is closed.
  int sync(int fd) override {
    {
      std::unique_lock lock(mu_);
      ++entered_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_; });
    }
    // The lock is released first, so a slow sync does not block entered() or the other syncs
    // waiting at the gate.
    return FaultStorageEnv::sync(fd);
  }
  // Closes the gate and starts counting the syncs that reach it.
  void close_gate() {
    std::lock_guard lock(mu_);
    open_ = false;
    entered_ = 0;
  }
  void open_gate() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  int entered() {
    std::lock_guard lock(mu_);
    return entered_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Open by default, so the syncs made by the open pass straight through.
  bool open_ = true;
  int entered_ = 0;
};

// Declared so that the runtime (and the tasks holding segments) goes first, the environment last.
struct Fixture {
  GatedEnv env;
  test::TempDir tmp;
  test::ManualRuntime mr;
  // Per-file sync counts taken right after the open: the baseline for syncs_of.
  std::map<std::string, int> synced_at_open;

  std::shared_ptr<RedexFile> open(FsyncPolicy policy) {
    RedexFileConfig config;
    config.fsync = policy;
    auto file = open_persistent_file(env, tmp / "chan", test::channel_name("events/sync"), config, mr.clock);
    EXPECT_TRUE(file.ok());
    for (const char* name : {"dat", "idx", "ts"}) synced_at_open[name] = env.calls(Op::Sync, name);
    return file.ok() ? *file : nullptr;
  }
  // Syncs of a file since the open (which syncs each file once itself).
  int syncs_of(const std::string& name) const { return env.calls(Op::Sync, name) - synced_at_open.at(name); }
  // Only the data file is counted; one full pass also syncs idx and ts.
  int syncs() const { return syncs_of("dat"); }
  bool syncs_reach(int n) { return test::wait_until([&] { return syncs() >= n; }); }
};

TEST(SyncPlan, PolicyTable) {
  using K = SyncTaskKind;
  const wire::Duration second = wire::Duration::from_secs(1);
  struct Case {
    FsyncPolicy policy;
    SyncPlan plan;
  };
  const Case cases[] = {
      {FsyncPolicy::never(), {0, 0, K::None, {}}},
      {FsyncPolicy::every_n(0), {1, 0, K::OnNotify, {}}},
      {FsyncPolicy::every_n(10), {10, 0, K::OnNotify, {}}},
      {FsyncPolicy::every({}), {0, 0, K::None, {}}},
      {FsyncPolicy::every(second), {0, 0, K::OnInterval, second}},
      {FsyncPolicy::interval_or_bytes(0, {}), {0, 0, K::None, {}}},
      {FsyncPolicy::interval_or_bytes(4096, {}), {0, 4096, K::OnNotify, {}}},
      {FsyncPolicy::interval_or_bytes(4096, second), {0, 4096, K::OnIntervalOrNotify, second}},
      {FsyncPolicy::interval_or_bytes(0, second), {0, 0, K::OnIntervalOrNotify, second}},
  };
  // For example, every_n(0) gives the same kind as every_n(10) with a count of 1, so a zero count
  // is not a plan for no task. An interval or byte limit of zero gives no task unless the other
  // limit is set.
  for (const auto& c : cases) EXPECT_EQ(sync_plan(c.policy), c.plan);
}

TEST(SyncTask, NoTaskWithoutAPlanForOne) {
  Fixture f;
  const auto file = f.open(FsyncPolicy::never());
  ASSERT_TRUE(file->append_persistent_batch(0, test::payloads({"a"})).ok());
  EXPECT_EQ(file->disk().use_count(), 1);  // only the file: no task holds it
  EXPECT_EQ(f.syncs(), 0);
}

TEST(SyncTask, IntervalSyncsOnePeriodAfterTheLast) {
  Fixture f;
  const auto file = f.open(FsyncPolicy::every(wire::Duration::from_secs(5)));
  // The task must have armed its timer before the clock moves; otherwise the advance would pass
  // unseen.
  ASSERT_TRUE(f.mr.wait_timers(1));
  f.mr.clock.advance(4s);
  EXPECT_EQ(f.syncs(), 0);
  // Four seconds of a five-second period give nothing; the fifth gives the sync, after which a new
  // timer is armed one period later.
  f.mr.clock.advance(1s);
  ASSERT_TRUE(f.syncs_reach(1));
  ASSERT_TRUE(f.mr.wait_timers(1));
  f.mr.clock.advance(5s);
  ASSERT_TRUE(f.syncs_reach(2));
}

TEST(SyncTask, EveryNSyncsAfterTheThresholdBatch) {
  Fixture f;
  const auto file = f.open(FsyncPolicy::every_n(10));
  // Two batches of four make 8 records, under the threshold of 10; the third batch brings the
  // total to 12 and causes the one sync.
  ASSERT_TRUE(file->append_persistent_batch(0, test::payloads({"a", "b", "c", "d"})).ok());
  ASSERT_TRUE(file->append_persistent_batch(4, test::payloads({"a", "b", "c", "d"})).ok());
  EXPECT_EQ(f.syncs(), 0);
  ASSERT_TRUE(file->append_persistent_batch(8, test::payloads({"a", "b", "c", "d"})).ok());
  ASSERT_TRUE(f.syncs_reach(1));
  // The durable timestamp length catches up only after the sync pass ends, so it is polled.
  EXPECT_TRUE(test::wait_until([&] { return file->disk()->durable_ts_len() == 96; }));
}

TEST(SyncTask, SignalsDuringASyncGiveOneMoreSync) {
  Fixture f;
  const auto file = f.open(FsyncPolicy::every_n(1));
  f.env.close_gate();
  ASSERT_TRUE(file->append_persistent_batch(0, test::payloads({"a"})).ok());
  // The first sync is now parked in GatedEnv, so the three appends below signal a busy task.
  ASSERT_TRUE(test::wait_until([&] { return f.env.entered() >= 1; }));  // the sync is in progress
  for (uint64_t seq = 1; seq < 4; ++seq) ASSERT_TRUE(file->append_persistent_batch(seq, test::payloads({"x"})).ok());
  f.env.open_gate();
  // The three signals collapse into one more pass: 2 syncs, not 4.
  ASSERT_TRUE(f.syncs_reach(2));
  // The task is idle again: a fresh signal gives a third sync, not the collapsed ones.
  ASSERT_TRUE(test::wait_until([&] { return f.env.entered() == 6; }));  // two syncs of three files
  EXPECT_EQ(f.syncs(), 2);
  ASSERT_TRUE(file->append_persistent_batch(4, test::payloads({"y"})).ok());
  ASSERT_TRUE(f.syncs_reach(3));
}

TEST(SyncTask, EndsWhenTheFileIsDroppedWithoutAFinalSync) {
  Fixture f;
  auto file = f.open(FsyncPolicy::interval_or_bytes(1, wire::Duration::from_secs(60)));
  const std::shared_ptr<DiskSegment> disk = file->disk();
  EXPECT_EQ(disk.use_count(), 3);  // the file, the task and this test
  file.reset();
  // The task drops its disk reference once the file is gone, without a sync, even though the byte
  // limit is 1.
  ASSERT_TRUE(test::wait_until([&] { return disk.use_count() == 1; }));
  EXPECT_EQ(f.syncs(), 0);
}

TEST(SyncTask, EndsAfterTheSyncItWasBusyWith) {
  Fixture f;
  auto file = f.open(FsyncPolicy::every_n(1));
  const std::shared_ptr<DiskSegment> disk = file->disk();
  f.env.close_gate();
  ASSERT_TRUE(file->append_persistent_batch(0, test::payloads({"a"})).ok());
  ASSERT_TRUE(test::wait_until([&] { return f.env.entered() >= 1; }));
  ASSERT_TRUE(file->append_persistent_batch(1, test::payloads({"b"})).ok());  // a pending signal too
  file.reset();
  f.env.open_gate();
  ASSERT_TRUE(test::wait_until([&] { return disk.use_count() == 1; }));
  // The signal left pending when the file was dropped brings no second pass.
  EXPECT_EQ(f.syncs(), 1);
}

TEST(SyncTask, AFailingSyncDoesNotEndTheTask) {
  Fixture f;
  const auto file = f.open(FsyncPolicy::every_n(1));
  // With the data sync failing once, that pass goes no further: idx is not synced, yet the task
  // handles the next signal.
  f.env.fail(Op::Sync, "dat", EIO, 1);
  ASSERT_TRUE(file->append_persistent_batch(0, test::payloads({"a"})).ok());
  ASSERT_TRUE(f.syncs_reach(1));
  EXPECT_EQ(f.syncs_of("idx"), 0);
  ASSERT_TRUE(file->append_persistent_batch(1, test::payloads({"b"})).ok());
  ASSERT_TRUE(f.syncs_reach(2));
  // Only the second pass reaches ts, so it is synced once.
  EXPECT_TRUE(test::wait_until([&] { return f.syncs_of("ts") == 1; }));
}

TEST(AppendAsync, RunsOnTheBlockingPool) {
  Fixture f;
  const auto file = f.open(FsyncPolicy::never());
  auto first = f.mr.rt.block_on(append_async(file, 0, test::payloads({"a", "b"})));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->value(), 0u);
  auto wrong = f.mr.rt.block_on(append_async(file, 0, test::payloads({"c"})));
  // Two records went in at 0 and 1, so a second append at 0 is refused; the error carries 0 and
  // the next expected sequence, 2.
  EXPECT_EQ(wrong.error(), RedexError::seq_mismatch(0, 2));
}

}  // namespace
}  // namespace qel::redex
