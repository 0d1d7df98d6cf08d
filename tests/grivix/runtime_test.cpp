/*
 * Tests the Grivix runtime in two ways. LoopStepTest builds the runtime parts against a manual
 * clock and drives the event loop directly, calling run_grivix_tick and drain_grivix_events. It
 * checks journals, the state-change counter, published snapshots, report pruning, tick observers
 * and action ids. The task tests spawn the loop and executor on a manual runtime. They check that
 * no tick runs at start, that due ticks run ahead of queued events, that dropping every sender
 * ends the loop and then the executor, and that a full source channel holds back
 * submit_grivix_event.
 */
#include "src/adapter/qel/grivix/runtime.hpp"

#include "src/runtime/coroutine_frames.hpp"
#include "tests/support/runtime_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qel::grivix {
inline namespace QEL_TEST_LOCAL {

using std::chrono::milliseconds;
using std::chrono::seconds;
using E = GrivixEvent;

// Node id passed to GrivixConfig::defaults by every test here.
constexpr uint64_t kLocal = 0x10;

// Loop and executor get the same config, and instance_id is fixed at 42, which
// ChangeCounterMovesOnlyWhenTheViewChanges reads back from the published snapshot.
GrivixRuntimeOptions options_with(GrivixConfig config) {
  GrivixRuntimeOptions options;
  options.loop_config = config;
  options.executor_config = config;
  options.instance_id = 42;
  return options;
}

// Each handled event of this kind adds one row to loop_.journals.logs, which is what the loop
// tests count.
E log_event(uint64_t n) { return E{E::Log{std::nullopt, "line " + std::to_string(n), 2}}; }

// Replays a fixed list of poll results for a test to script.
template <typename T>
struct Scripted {
  std::vector<Result<std::vector<T>, std::string>> answers;
  size_t next = 0;
  // Answers in order, then repeats the last answer on every later poll; with no answers it returns
  // an empty success. For answers {A, B} the polls give A, B, B, B and so on.
  Result<std::vector<T>, std::string> poll_next() {
    if (next < answers.size()) return answers[next++];
    return answers.empty() ? Result<std::vector<T>, std::string>(std::vector<T>{}) : answers.back();
  }
};

struct ScriptedReports final : ReportSource, Scripted<NodeReport> {
  Result<std::vector<NodeReport>, std::string> poll() override { return poll_next(); }
};
// Every poll reports node 7 at 20 ms, so only the first tick after it is added changes the view.
struct FixedRtt final : RttSource {
  Result<std::vector<std::pair<uint64_t, wire::Duration>>, std::string> poll() override {
    return std::vector<std::pair<uint64_t, wire::Duration>>{{7, wire::Duration::from_millis(20)}};
  }
};

// A report with only its node set, enough for the pruning test to track which nodes are kept.
NodeReport report(uint64_t node) {
  NodeReport r;
  r.node = node;
  return r;
}

// The loop's record and handles, driven tick by tick without tasks.
class LoopStepTest : public ::testing::Test {
 protected:
  // Members initialise in declaration order, so clock_ exists before build_grivix_runtime takes
  // it, and parts_ exists before loop_ binds to *parts_.loop.
  explicit LoopStepTest(GrivixConfig config = GrivixConfig::defaults(kLocal))
      : parts_(build_grivix_runtime(options_with(config), clock_)), loop_(*parts_.loop) {}

  // 250 ms is the step at which a tick is due; the task test below shows no tick at 249 ms and one
  // at 250 ms.
  void tick() {
    clock_.advance(milliseconds(250));
    run_grivix_tick(loop_);
  }
  uint64_t changes() const { return parts_.handles.state_changes.borrow(); }
  // Empties the executor's action channel without waiting and returns ids in queue order.
  std::vector<uint64_t> take_action_ids() {
    std::vector<uint64_t> ids;
    while (auto next = parts_.executor->actions().try_recv()) ids.push_back(next->action_id);
    return ids;
  }

  ManualClock clock_;
  GrivixRuntimeParts parts_;
  GrivixEventLoop& loop_;
};

// A tick handles no queued events. One drain handles at most 32 and returns true while a sender is
// still alive, so 100 queued events leave 68.
TEST_F(LoopStepTest, TickThenAtMostThirtyTwoEvents) {
  for (uint64_t i = 0; i < 100; ++i) ASSERT_TRUE(parts_.handles.source.try_send(log_event(i)));
  tick();
  EXPECT_EQ(loop_.journals.logs.size(), 0u);
  EXPECT_TRUE(drain_grivix_events(loop_));
  EXPECT_EQ(loop_.journals.logs.size(), 32u);
  EXPECT_EQ(loop_.events->len(), 68u);
}

// Moving the only sender into a scope that ends drops it. The drain still handles the queued event
// before it reports the end by returning false.
TEST_F(LoopStepTest, DrainReportsTheEndOnlyOnceEverySenderIsGoneAndTheQueueIsEmpty) {
  ASSERT_TRUE(parts_.handles.source.try_send(log_event(1)));
  { auto gone = std::move(parts_.handles.source); }
  EXPECT_FALSE(drain_grivix_events(loop_));  // handled the queued event, then found the end
  EXPECT_EQ(loop_.journals.logs.size(), 1u);
}

// Trace: the first tick counts 1, the RTT source gives 2 and a repeat gives none. The avoid entry,
// due 300 ms ahead, is seen at +250 ms (3) and expires at +500 ms (4).
TEST_F(LoopStepTest, ChangeCounterMovesOnlyWhenTheViewChanges) {
  EXPECT_EQ(changes(), 0u);
  tick();
  EXPECT_EQ(changes(), 1u);  // the first view
  tick();
  EXPECT_EQ(changes(), 1u);  // time alone changes nothing
  loop_.sources->add_rtt(std::make_shared<FixedRtt>());
  tick();
  EXPECT_EQ(changes(), 2u);
  tick();
  EXPECT_EQ(changes(), 2u);  // the same report again
  // An expiry at a tick is a change.
  loop_.state.avoid_list[9] = AvoidEntry{"slow", clock_.now() + milliseconds(300)};
  tick();
  EXPECT_EQ(changes(), 3u);
  tick();
  EXPECT_TRUE(loop_.state.avoid_list.empty());
  EXPECT_EQ(changes(), 4u);
  // Every tick publishes, changed or not.
  const auto before = parts_.handles.published->load();
  // The published pointer is replaced even though nothing changed since the last tick.
  tick();
  EXPECT_NE(parts_.handles.published->load(), before);
  EXPECT_EQ(parts_.handles.published->load()->instance_id, 42u);
}

// Trace: tick 1 keeps {1,2}. Tick 2 keeps node 2 because b failed. Tick 3 prunes nothing because
// no source reported a node. Tick 4, with both sources succeeding and a reporting node 1, prunes
// node 2.
TEST_F(LoopStepTest, FailingOrEmptyReportSourceStopsPruning) {
  auto a = std::make_shared<ScriptedReports>();
  auto b = std::make_shared<ScriptedReports>();
  loop_.sources->add_reports(a);
  loop_.sources->add_reports(b);
  using R = Result<std::vector<NodeReport>, std::string>;
  a->answers = {R(std::vector{report(1), report(2)}), R(std::vector{report(1)}), R(std::vector<NodeReport>{}),
                R(std::vector{report(1)})};
  b->answers = {R(std::vector<NodeReport>{}), R(Err{std::string("down")}), R(std::vector<NodeReport>{}),
                R(std::vector<NodeReport>{})};
  // Sorted so the check does not rely on the iteration order of node_reports.
  const auto nodes = [this] {
    std::vector<uint64_t> out;
    for (const auto& [node, r] : loop_.state.node_reports) out.push_back(node);
    std::sort(out.begin(), out.end());
    return out;
  };
  tick();
  EXPECT_EQ(nodes(), (std::vector<uint64_t>{1, 2}));
  tick();  // b fails: node 2 stays
  EXPECT_EQ(nodes(), (std::vector<uint64_t>{1, 2}));
  tick();  // nobody reported anything: nothing pruned
  EXPECT_EQ(nodes(), (std::vector<uint64_t>{1, 2}));
  tick();
  EXPECT_EQ(nodes(), (std::vector<uint64_t>{1}));
}

// Tick 1 polls both observers (2 polls) and removes the failing one. Tick 2 polls only the
// survivor, so the total is 3.
TEST_F(LoopStepTest, FailingTickObserverIsDropped) {
  struct Observer final : TickObserver {
    explicit Observer(bool ok, std::shared_ptr<int> polls) : ok_(ok), polls_(std::move(polls)) {}
    Result<std::vector<uint8_t>, std::string> poll() override {
      ++*polls_;
      if (ok_) return std::vector<uint8_t>{1};
      return Err{std::string("gone")};
    }
    bool ok_;
    std::shared_ptr<int> polls_;
  };
  auto polls = std::make_shared<int>(0);
  loop_.tick_observers->add(std::make_unique<Observer>(true, polls));
  loop_.tick_observers->add(std::make_unique<Observer>(false, polls));
  tick();
  tick();
  EXPECT_EQ(*polls, 3);
  EXPECT_EQ(loop_.tick_observers->size(), 1u);
}

// With a freeze 10 s ahead, the tick emits no action for the daemon intent and next_action_id
// stays at its first value, 1.
TEST_F(LoopStepTest, NoActionIdIsTakenWhileFrozen) {
  loop_.daemon_intents[DaemonKey{"web", 1}] = false;
  loop_.state.freeze_until = clock_.now() + seconds(10);
  tick();
  EXPECT_EQ(loop_.next_action_id->load(), 1u);
  EXPECT_TRUE(take_action_ids().empty());
}

class SmallActionChannelTest : public LoopStepTest {
 protected:
  static GrivixConfig small() {
    GrivixConfig config = GrivixConfig::defaults(kLocal);
    // Room for only two queued actions, so the third start of a tick overflows.
    config.action_capacity = 2;
    return config;
  }
  SmallActionChannelTest() : LoopStepTest(small()) {}
};

// Trace: tick 1 takes ids 1 to 3, queues 1 and 2 and drops 3. Tick 2 finds the channel full and
// drops 4 to 6, making 4 drops. Once the test drains the channel, tick 3 queues 7 and 8.
TEST_F(SmallActionChannelTest, FullChannelDropsActionsCountsThemAndSkipsTheirIds) {
  for (uint64_t id = 1; id <= 3; ++id) loop_.daemon_intents[DaemonKey{"d" + std::to_string(id), id}] = false;
  tick();  // 3 starts: 2 fit
  EXPECT_EQ(loop_.dropped_actions->load(), 1u);
  tick();  // the channel is still full: all 3 dropped
  EXPECT_EQ(loop_.dropped_actions->load(), 4u);
  EXPECT_EQ(take_action_ids(), (std::vector<uint64_t>{1, 2}));
  tick();
  EXPECT_EQ(take_action_ids(), (std::vector<uint64_t>{7, 8}));
  // The action log keeps the newest `action_capacity` queued actions.
  ASSERT_EQ(loop_.state.action_log.size(), 2u);
  EXPECT_EQ(loop_.state.action_log.front().action_id, 7u);
  EXPECT_EQ(loop_.state.action_log.back().action_id, 8u);
}

// An observer that blocks the loop in its first poll until released, and at its second poll
// records how many log lines the loop had handled.
struct GateObserver final : TickObserver {
  // The atomics and the shared future are shared with the test thread, which watches the loop from
  // outside.
  GateObserver(std::shared_ptr<std::atomic<int>> handled, std::shared_future<void> release,
               std::shared_ptr<std::atomic<bool>> entered, std::shared_ptr<std::atomic<int>> at_second)
      : handled_(std::move(handled)), release_(std::move(release)), entered_(std::move(entered)),
        at_second_(std::move(at_second)) {}
  // The first poll blocks the loop inside its first tick until the test releases it. The second
  // poll snapshots how many log lines were handled by then.
  Result<std::vector<uint8_t>, std::string> poll() override {
    if (++polls_ == 1) {
      entered_->store(true);
      release_.wait();
    } else if (polls_ == 2) {
      at_second_->store(handled_->load());
    }
    return std::vector<uint8_t>{};
  }
  // Touched only from inside poll, on the loop's side.
  int polls_ = 0;
  std::shared_ptr<std::atomic<int>> handled_;
  std::shared_future<void> release_;
  std::shared_ptr<std::atomic<bool>> entered_;
  std::shared_ptr<std::atomic<int>> at_second_;
};

// Options whose log sink counts the log lines the loop handled.
GrivixRuntimeOptions counting_log_lines(std::shared_ptr<std::atomic<int>> handled) {
  // Returning nullopt from the sink after counting lets each line be counted without any other
  // effect on it.
  auto options = options_with(GrivixConfig::defaults(kLocal));
  options.log_sink = [handled](const LogLine&) -> std::optional<std::string> {
    handled->fetch_add(1);
    return std::nullopt;
  };
  return options;
}

// At 249 ms no poll has run. At 250 ms the gate blocks the first tick while 100 events are queued
// and the next tick becomes due. The second poll saw exactly 32 handled, so one batch ran and then
// the due tick went ahead of the other 68.
TEST(GrivixLoopTaskTest, NoTickAtStartAndTicksComeBeforeQueuedEvents) {
  test::ManualRuntime m;
  auto handled = std::make_shared<std::atomic<int>>(0);
  auto parts = build_grivix_runtime(counting_log_lines(handled), m.clock);
  std::promise<void> release;
  auto entered = std::make_shared<std::atomic<bool>>(false);
  auto at_second = std::make_shared<std::atomic<int>>(-1);
  parts.loop->tick_observers->add(
      std::make_unique<GateObserver>(handled, release.get_future().share(), entered, at_second));
  // Copied before the parts are moved into spawn_grivix_runtime, so the test keeps its own sender.
  auto handles = parts.handles;
  auto rt = spawn_grivix_runtime(m.rt, std::move(parts));

  ASSERT_TRUE(test::settle(m.rt));
  m.clock.advance(milliseconds(249));
  ASSERT_TRUE(test::settle(m.rt));
  EXPECT_FALSE(entered->load());
  EXPECT_EQ(handles.state_changes.borrow(), 0u);

  m.clock.advance(milliseconds(1));
  ASSERT_TRUE(test::wait_until([&] { return entered->load(); }));
  for (uint64_t i = 0; i < 100; ++i) ASSERT_TRUE(handles.source.try_send(log_event(i)));
  m.clock.advance(milliseconds(250));  // the next tick is due when the first one ends
  release.set_value();
  ASSERT_TRUE(test::wait_until([&] { return at_second->load() >= 0; }));
  EXPECT_EQ(at_second->load(), 32);
  ASSERT_TRUE(test::wait_until([&] { return handled->load() == 100; }));

  // Dropping every sender ends the loop, then the executor.
  { auto gone = std::move(handles.source); }
  { auto gone = std::move(rt.handles.source); }
  // Both the test's copy and rt.handles hold senders, and both must be dropped for the loop task
  // to finish and the executor to follow.
  EXPECT_TRUE(m.rt.block_on(test::join_of(rt.loop_task)));
  EXPECT_TRUE(m.rt.block_on(test::join_of(rt.executor_task)));
}

// Every sender is dropped before the loop starts, yet all five queued events are handled before it
// exits.
TEST(GrivixLoopTaskTest, QueuedEventsAreHandledBeforeTheLoopEnds) {
  test::ManualRuntime m;
  auto handled = std::make_shared<std::atomic<int>>(0);
  auto parts = build_grivix_runtime(counting_log_lines(handled), m.clock);
  for (uint64_t i = 0; i < 5; ++i) ASSERT_TRUE(parts.handles.source.try_send(log_event(i)));
  { auto gone = std::move(parts.handles.source); }
  auto rt = spawn_grivix_runtime(m.rt, std::move(parts));
  EXPECT_TRUE(m.rt.block_on(test::join_of(rt.loop_task)));
  EXPECT_EQ(handled->load(), 5);
}

// With capacity 1 and one event queued, the submit task waits until the spawned loop drains the
// channel. After the loop is aborted, submitting fails with the closed-loop text.
TEST(GrivixSubmitTest, FullSourceChannelWaitsForRoomAndLoopClosedFails) {
  test::ManualRuntime m;
  GrivixConfig config = GrivixConfig::defaults(kLocal);
  config.source_capacity = 1;
  auto parts = build_grivix_runtime(options_with(config), m.clock);
  // This copy keeps a sender alive after parts moves into the runtime, and it is still usable once
  // the loop is gone.
  GrivixSource source = parts.handles.source;
  ASSERT_TRUE(source.try_send(log_event(0)));
  auto waiting = m.rt.spawn(submit_grivix_event(source, log_event(1)));
  ASSERT_TRUE(test::settle(m.rt));
  EXPECT_FALSE(waiting.is_finished());

  auto rt = spawn_grivix_runtime(m.rt, std::move(parts));
  const auto sent = m.rt.block_on(test::join_of(waiting));
  ASSERT_TRUE(sent);
  EXPECT_TRUE(*sent);

  rt.loop_task.abort();
  (void)m.rt.block_on(test::join_of(rt.loop_task));
  const auto closed = m.rt.block_on(submit_grivix_event(source, log_event(2)));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text(), "Grivix loop has exited");
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::grivix
