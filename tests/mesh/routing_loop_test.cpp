/*
 * Tests for org_routing_loop run it on a manual runtime whose clock moves only when a test
 * advances it. ScriptedIndex stands in for the record consumer: it answers pulls from a queued
 * script, then from a fallback, and under one mutex it records pull kinds, owner tokens set and
 * cleared, and expiry times. Tests read those records through `with` while the loop runs on
 * another thread. LoopFixture builds the shared context, spawns the loop and steps the clock to
 * check restart and backoff timing. Each test then checks the published state, the stats and which
 * owner tokens each run set and cleared.
 */
#include "src/adapter/qel/mesh/org_routing_loop.hpp"
#include "tests/mesh/index_fixture.hpp"
#include "tests/support/runtime_support.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;
using K = PullOutcome::Kind;
// A scripted answer: an outcome, or a failed pull (`kFail`).
using Answer = std::optional<K>;
constexpr Answer kFail = std::nullopt;

// A record index that answers pulls from a script (then `fallback`) and records what it was asked.
struct ScriptedIndex : RecordConsumer {
  explicit ScriptedIndex(std::shared_ptr<WakeEvent> w) : wake(std::move(w)) {}

  // The answer is taken and the request kind logged under the lock, and the lock is released
  // before the wake is notified. A failed answer becomes an Err and any other becomes a
  // PullOutcome.
  Result<PullOutcome, std::string> pull(uint64_t, const PullRequest& request) override {
    Answer out;
    {
      std::lock_guard lock(mu);
      pulls.push_back(request.kind);
      if (!script.empty()) {
        out = script.front();
        script.pop_front();
      } else {
        out = fallback;
      }
    }
    if (!out) return Err{std::string("scripted")};
    if (*out == K::Refused) wake->notify();  // refused keys stay pending, as in the index
    return PullOutcome{*out};
  }
  // Each run of the loop sets one owner token, so owner_count counts runs. The tests expect tokens
  // 1, 2, 3 and so on, each one cleared by its own run.
  void set_owner(uint64_t token) override {
    std::lock_guard lock(mu);
    owners.push_back(token);
  }
  void clear_owner(uint64_t token) override {
    std::lock_guard lock(mu);
    cleared.push_back(token);
  }
  std::pair<bool, uint64_t> next_deadline() const override {
    std::lock_guard lock(mu);
    return deadline;
  }
  // Expire logs the time it was called at and clears the deadline, so a past deadline causes only
  // one expiry. It reports one expired row.
  uint64_t expire(uint64_t now) override {
    std::lock_guard lock(mu);
    expired_at.push_back(now);
    deadline = {false, 0};
    return 1;
  }

  // Runs f under mu, so a test can read or change the recorded vectors and the script while the
  // loop thread is using them.
  template <typename F>
  auto with(F f) {
    std::lock_guard lock(mu);
    return f();
  }
  size_t owner_count() {
    return with([&] { return owners.size(); });
  }
  size_t pull_count() {
    return with([&] { return pulls.size(); });
  }

  std::shared_ptr<WakeEvent> wake;
  mutable std::mutex mu;
  std::deque<Answer> script;
  // When the script is empty, pulls report nothing pending. With no script, a run therefore
  // reaches healthy(1) and goes idle.
  Answer fallback = K::NothingPending;
  std::vector<uint8_t> pulls;
  std::vector<uint64_t> owners, cleared, expired_at;
  std::pair<bool, uint64_t> deadline{false, 0};
};

struct LoopFixture {
  qel::test::ManualRuntime mrt;
  std::shared_ptr<WakeEvent> wake = std::make_shared<WakeEvent>();
  std::shared_ptr<ScriptedIndex> index = std::make_shared<ScriptedIndex>(wake);
  // Fields in order: the consumer, the wake event, the capability rows, two atomic flags that the
  // tests reach as routing_active and shutdown_flag, the stats, the published state cell and the
  // shutdown notifier.
  OrgRoutingContext ctx{index,
                        wake,
                        std::make_shared<OrgCapabilityRows>(),
                        std::make_shared<std::atomic<bool>>(false),
                        std::make_shared<RoutingStats>(),
                        std::make_shared<OrgRoutingStateCell>(),
                        std::make_shared<std::atomic<bool>>(false),
                        std::make_shared<runtime::Notify>()};

  runtime::JoinHandle<void> start() { return mrt.rt.spawn(org_routing_loop(ctx)); }
  OrgRoutingState state() const { return ctx.state->load(); }
  // The flag is stored before waiters are notified. A loop woken by the notify then sees it, and a
  // loop that is not waiting at that moment finds it at its next check.
  void shut_down() {
    ctx.shutdown_flag->store(true);
    ctx.shutdown->notify_waiters();
  }
  // Lets the loop run to its next wait and advances the clock whenever it waits for a timer,
  // until `done` holds; false once it waits for nothing the clock can bring (bounded).
  bool drive(const std::function<bool()>& done) {
    // The loop is bounded at 5000 steps of 250 ms each. It stops early when the loop is idle with
    // no timer pending, since advancing the clock can then bring nothing.
    for (int i = 0; i < 5000; ++i) {
      if (!qel::test::settle(mrt.rt)) return false;
      if (done()) return true;
      if (mrt.rt.timers().pending() == 0) return false;
      mrt.clock.advance(250ms);
    }
    return done();
  }
  // Expects run n+1 to start exactly `delay` after run n failed.
  void expect_restart_after(std::chrono::milliseconds delay) {
    const size_t runs = index->owner_count();
    ASSERT_TRUE(mrt.wait_timers(1));
    mrt.clock.advance(delay - 1ms);
    EXPECT_EQ(mrt.rt.timers().pending(), 1u) << "the restart is not due";
    ASSERT_TRUE(qel::test::settle(mrt.rt));
    EXPECT_EQ(index->owner_count(), runs) << "restarted before " << delay.count() << " ms";
    mrt.clock.advance(1ms);
    EXPECT_TRUE(qel::test::wait_until([&] { return index->owner_count() == runs + 1; }))
        << "no restart after " << delay.count() << " ms";
  }
};

TEST(OrgRoutingLoop, BackoffTables) {
  // failure_backoff is 0 up to a streak of 3, then 2 ms doubling per step (streak 10 gives 128
  // ms), capped at 250 ms from 11. restart_delay is 100 ms doubled per kept failure (8 gives
  // 25,600 ms), capped at 30 s, so 9 already gets 30 s.
  const std::pair<uint32_t, std::chrono::milliseconds> backoff[] = {
      {0, 0ms}, {3, 0ms}, {4, 2ms}, {5, 4ms}, {10, 128ms}, {11, 250ms}, {UINT32_MAX, 250ms}};
  for (const auto& [streak, delay] : backoff) EXPECT_EQ(failure_backoff(streak), delay) << streak;
  const std::pair<size_t, std::chrono::milliseconds> restart[] = {
      {0, 100ms}, {1, 200ms}, {2, 400ms}, {3, 800ms}, {4, 1600ms}, {8, 25600ms}, {9, 30s}, {60, 30s}};
  for (const auto& [kept, delay] : restart) EXPECT_EQ(restart_delay(kept), delay) << kept;
}

TEST(OrgRoutingLoop, FailedRunsRestartWithDoublingDelaysAndASixthStopsTheLoop) {
  LoopFixture f;
  // Every pull fails. Five restarts follow at 100 to 1600 ms, and the sixth failed run ends the
  // loop: all six tokens are cleared, the state is empty and routing is inactive.
  f.index->fallback = kFail;
  auto loop = f.start();
  ASSERT_TRUE(qel::test::wait_until([&] { return f.index->owner_count() == 1; }));
  for (auto delay : {100ms, 200ms, 400ms, 800ms, 1600ms}) f.expect_restart_after(delay);
  ASSERT_TRUE(qel::test::wait_until([&] { return loop.is_finished(); }));
  EXPECT_EQ(f.index->owner_count(), 6u);
  EXPECT_EQ(f.index->with([&] { return f.index->cleared; }), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(f.state(), OrgRoutingState::empty());
  EXPECT_FALSE(f.ctx.routing_active->load());
}

TEST(OrgRoutingLoop, AFailureAfterQuietRestartsAfterTheFirstDelay) {
  LoopFixture f;
  // Only the first five runs fail, so the sixth run succeeds and publishes healthy(6).
  f.index->script = {kFail, kFail, kFail, kFail, kFail};
  auto loop = f.start();
  ASSERT_TRUE(qel::test::wait_until([&] { return f.index->owner_count() == 1; }));
  for (auto delay : {100ms, 200ms, 400ms, 800ms, 1600ms}) f.expect_restart_after(delay);
  ASSERT_TRUE(qel::test::wait_until([&] { return f.state() == OrgRoutingState::healthy(6); }));

  // After 301 s without a failure, one new failure restarts after the first delay, 100 ms, rather
  // than 3200 ms.
  f.mrt.clock.advance(301s);
  f.index->with([&] {
    f.index->script.push_back(kFail);
    return 0;
  });
  f.wake->notify();
  // The restart is timed only after the scripted failure has been pulled.
  ASSERT_TRUE(qel::test::wait_until([&] { return f.index->with([&] { return f.index->script.empty(); }); }));
  f.expect_restart_after(100ms);
  EXPECT_FALSE(loop.is_finished());
  f.shut_down();
  ASSERT_TRUE(qel::test::wait_until([&] { return loop.is_finished(); }));
}

TEST(OrgRoutingLoop, EightRefusedPullsForceAResyncThenHealthy) {
  LoopFixture f;
  // The run's first pull finds nothing pending. The wake then brings eight refusals, and the tenth
  // pull falls back to nothing pending.
  f.index->script = {K::NothingPending};
  for (int i = 0; i < 8; ++i) f.index->script.push_back(K::Refused);
  auto loop = f.start();
  ASSERT_TRUE(qel::test::wait_until([&] { return f.state() == OrgRoutingState::healthy(1); }));
  f.wake->notify();
  // drive advances the manual clock whenever the loop waits on a timer, so the waits between the
  // refused passes elapse.
  ASSERT_TRUE(f.drive([&] { return f.index->pull_count() >= 10; }));
  ASSERT_TRUE(qel::test::wait_until([&] { return f.state() == OrgRoutingState::healthy(1); }));
  // The eight refusals count as one streak of 8, which forces one full resync; the streak goes
  // back to 0 once the pass succeeds.
  EXPECT_EQ(f.ctx.stats->forced_resyncs.load(), 1u);
  EXPECT_EQ(f.ctx.stats->longest_failure_streak.load(), 8u);
  EXPECT_EQ(f.ctx.stats->failure_streak.load(), 0u);
  const auto pulls = f.index->with([&] { return f.index->pulls; });
  ASSERT_EQ(pulls.size(), 10u);
  EXPECT_EQ(pulls[0], PullRequest::Full);    // every run starts with a full re-evaluation
  EXPECT_EQ(pulls[1], PullRequest::Resume);  // the refused passes
  EXPECT_EQ(pulls[8], PullRequest::Resume);
  EXPECT_EQ(pulls[9], PullRequest::Full);  // the pass after the eighth refusal
  f.shut_down();
  ASSERT_TRUE(qel::test::wait_until([&] { return loop.is_finished(); }));
  EXPECT_EQ(f.state(), OrgRoutingState::empty());
}

TEST(OrgRoutingLoop, AClosedChangeNotifierAbandonsTheLoop) {
  LoopFixture f;
  auto loop = f.start();
  ASSERT_TRUE(qel::test::wait_until([&] { return f.state() == OrgRoutingState::healthy(1); }));
  // With its change notifier closed, the run counts as abandoned and the loop ends without a
  // restart; token 1 is cleared and routing becomes inactive.
  f.ctx.rows->close_change_notifier();
  ASSERT_TRUE(qel::test::wait_until([&] { return loop.is_finished(); }));
  EXPECT_EQ(f.ctx.stats->abandoned_runs.load(), 1u);
  EXPECT_EQ(f.state(), OrgRoutingState::empty());
  EXPECT_EQ(f.index->with([&] { return f.index->cleared; }), (std::vector<uint64_t>{1}));
  EXPECT_FALSE(f.ctx.routing_active->load());
}

TEST(OrgRoutingLoop, ASecondLoopStopsAtOnceAndLeavesTheFirstAlone) {
  LoopFixture f;
  auto first = f.start();
  ASSERT_TRUE(qel::test::wait_until([&] { return f.state() == OrgRoutingState::healthy(1); }));
  // A second loop on the same context stops at once without setting an owner token. The first loop
  // stays attached, and the published state and routing flag are left as they were.
  auto second = f.start();
  ASSERT_TRUE(qel::test::wait_until([&] { return second.is_finished(); }));
  EXPECT_EQ(f.index->owner_count(), 1u);
  EXPECT_EQ(f.state(), OrgRoutingState::healthy(1));
  EXPECT_TRUE(f.ctx.routing_active->load());
  EXPECT_FALSE(first.is_finished());
  f.shut_down();
  ASSERT_TRUE(qel::test::wait_until([&] { return first.is_finished(); }));
  EXPECT_FALSE(f.ctx.routing_active->load());
  EXPECT_EQ(f.ctx.stats->abandoned_runs.load(), 0u);
}

TEST(OrgRoutingLoop, ShutdownBeforeStartNeverAttaches) {
  LoopFixture f;
  // The healthy(9) published beforehand is reset to empty even though the loop never attaches.
  f.ctx.state->publish(OrgRoutingState::healthy(9));
  f.ctx.shutdown_flag->store(true);
  auto loop = f.start();
  ASSERT_TRUE(qel::test::wait_until([&] { return loop.is_finished(); }));
  EXPECT_EQ(f.index->owner_count(), 0u);
  EXPECT_EQ(f.state(), OrgRoutingState::empty());
}

TEST(OrgRoutingLoop, APastDeadlineExpiresRowsAndPassesAgain) {
  LoopFixture f;
  // A deadline in the past makes the loop expire rows once and then pass again, which makes at
  // least two pulls.
  f.index->deadline = {true, 5};  // long before the manual wall clock's now
  auto loop = f.start();
  ASSERT_TRUE(qel::test::wait_until([&] { return f.index->pull_count() >= 2; }));
  EXPECT_EQ(f.index->with([&] { return f.index->expired_at.size(); }), 1u);
  f.shut_down();
  ASSERT_TRUE(qel::test::wait_until([&] { return loop.is_finished(); }));
}

TEST(OrgRoutingLoop, ConsumesTheRecordIndexBatchByBatch) {
  qel::test::ManualRuntime mrt;
  testing::IndexFixture f;
  for (uint8_t i = 0; i < 100; ++i) f.index->put_row(testing::row_key(1, i));
  // A real record index sits behind RecordIndexConsumer here. The first run takes owner token 1
  // and evaluates all 100 rows, leaving none pending.
  OrgRoutingContext ctx{std::make_shared<RecordIndexConsumer>(f.index),
                        f.wake,
                        std::make_shared<OrgCapabilityRows>(),
                        std::make_shared<std::atomic<bool>>(false),
                        std::make_shared<RoutingStats>(),
                        std::make_shared<OrgRoutingStateCell>(),
                        std::make_shared<std::atomic<bool>>(false),
                        std::make_shared<runtime::Notify>()};
  auto loop = mrt.rt.spawn(org_routing_loop(ctx));
  ASSERT_TRUE(qel::test::wait_until([&] { return ctx.state->load() == OrgRoutingState::healthy(1); }));
  EXPECT_EQ(f.index->pending_count(), 0u);
  EXPECT_EQ(f.index->owner(), std::optional<uint64_t>(1));
  EXPECT_NE(f.index->row(testing::row_key(1, 99))->evaluated.load(), nullptr);

  // A change after the loop went idle wakes it.
  f.index->put_row(testing::row_key(2, 1));
  ASSERT_TRUE(qel::test::wait_until([&] {
    auto slots = f.index->row(testing::row_key(2, 1));
    return slots && slots->evaluated.load() != nullptr;
  }));
  // Same order as LoopFixture::shut_down: flag first, then notify. After the loop ends, the index
  // has no owner and the state is empty.
  ctx.shutdown_flag->store(true);
  ctx.shutdown->notify_waiters();
  ASSERT_TRUE(qel::test::wait_until([&] { return loop.is_finished(); }));
  EXPECT_EQ(f.index->owner(), std::nullopt);
  EXPECT_EQ(ctx.state->load(), OrgRoutingState::empty());
}

}  // namespace
}  // namespace qel::mesh
