// The flush task at rest: once a pass finds no reliable packet unacknowledged and no receive gap,
// it waits on its wake alone (no timer armed, so an idle node does not wake every 25 ms). A
// reliable packet sent through the send path, or a packet held behind a gap, wakes it; its first
// pass comes 5 ms later, and its passes go on while the work lasts: every 5 ms while a gap is open,
// every 25 ms while sent packets alone wait for their acknowledgements.
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "src/adapter/qel/mesh/streams/flush_task.hpp"
#include "src/adapter/qel/mesh/streams/stream_send.hpp"
#include "src/adapter/qel/mesh/streams/stream_tables.hpp"

#include "tests/mesh/stream_fixture.hpp"
#include "tests/support/mesh_kit.hpp"
#include "tests/support/runtime_support.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;

// Steps the manual clock one flush period at a time (settling between) until `done`.
template <typename Clock, typename Done>
bool flush_steps_until(runtime::Runtime& rt, Clock& clock, Done done, int max_steps = 400) {
  for (int i = 0; i < max_steps; ++i) {
    if (!qel::test::settle(rt)) return false;
    if (done()) return true;
    clock.advance(kFlushPeriod);
  }
  return false;
}

TEST(FlushTaskAtRest, NoTimerIsArmedUntilAReliableSendWakesItAndItRestsAgainOnceAcknowledged) {
  qel::test::MeshKit kit{2};
  const auto keys = qel::test::make_session_pair(0xF1A5, 3);
  qel::test::MeshKit::install_session(kit.node(0), kit.id(1),
                                      wire::PeerAddr::direct(wire::SocketAddr::v4({127, 0, 0, 1}, 9)), keys.a);
  StreamTables tables = kit.node(0).tables()->streams;
  runtime::ShutdownSignal shutdown;
  StreamControlContext ctx = kit.node(0).stream_control_context();
  ctx.shutdown = shutdown;
  // The kit's own timers (its nodes are built, not started) are counted apart.
  ASSERT_TRUE(qel::test::settle(kit.rt()));
  const size_t kit_timers = kit.rt().timers().pending();
  const auto flush_timers = [&] { return kit.rt().timers().pending() - kit_timers; };
  auto task = kit.rt().spawn(flush_task(ctx));

  // The first pass finds nothing and the task rests.
  ASSERT_TRUE(flush_steps_until(kit.rt(), kit.clock(), [&] { return flush_timers() == 0; }));
  kit.clock().advance(10s);
  ASSERT_TRUE(qel::test::settle(kit.rt()));
  EXPECT_EQ(flush_timers(), 0u) << "at rest: no 25 ms timer";
  EXPECT_EQ(tables.counters->retransmitted.load(), 0u);

  // A reliable packet sent through the stream send path wakes it: the packet is resent once its
  // retransmission timeout runs out, with nobody poking the task in between.
  auto handle = kit.node(0).open_stream(kit.id(1), 40, StreamConfig{.window = 256'000, .weight = 1, .reliable = 1});
  ASSERT_TRUE(handle);
  const std::vector<uint8_t> body(100, 7);
  const std::vector<std::span<const uint8_t>> events{body};
  ASSERT_TRUE(kit.rt().block_on(stream_send_once(kit.node(0).stream_context(), *handle, events)));
  ASSERT_TRUE(qel::test::settle(kit.rt()));
  EXPECT_EQ(flush_timers(), 1u) << "woken: its pass is timed again";
  ASSERT_TRUE(flush_steps_until(kit.rt(), kit.clock(), [&] { return tables.counters->retransmitted.load() >= 1; }));

  // Acknowledged: the next pass finds nothing left and the task rests again.
  auto stream = kit.node(0).tables()->sessions.table->get(kit.id(1))->session->streams().find_stream(40);
  ASSERT_TRUE(stream);
  stream->with_mode([](wire::ReliabilityMode& m) { m.on_cumulative_ack(1); });
  ASSERT_TRUE(flush_steps_until(kit.rt(), kit.clock(), [&] { return flush_timers() == 0; }));
  const uint64_t resent = tables.counters->retransmitted.load();
  kit.clock().advance(10s);
  ASSERT_TRUE(qel::test::settle(kit.rt()));
  EXPECT_EQ(flush_timers(), 0u);
  EXPECT_EQ(tables.counters->retransmitted.load(), resent);

  shutdown.trigger();
  ASSERT_TRUE(qel::test::wait_until([&] { return task.is_finished(); }));
}

// Node B's flush task running on a manual clock, at rest (no timer armed) before the test
// begins; `receive` hands B a reliable packet of stream 3 as the receive path would.
struct ReceivingFlushTask : ::testing::Test {
  qel::test::ManualRuntime rt{1};
  test::StreamPair p{true};
  std::shared_ptr<test::RecordingSender> sender = std::make_shared<test::RecordingSender>();
  runtime::ShutdownSignal shutdown;
  std::optional<runtime::JoinHandle<void>> task;
  StreamReceiveRefs refs = p.b.refs(p.clock);

  void SetUp() override {
    StreamControlContext ctx = p.control(p.b, test::kNodeB, sender);
    ctx.shutdown = shutdown;
    task.emplace(rt.rt.spawn(flush_task(ctx)));
    ASSERT_TRUE(flush_steps_until(rt.rt, rt.clock, [&] { return rt.rt.timers().pending() == 0; }));
    refs.flush = p.b.streams.flush.get();
  }
  void TearDown() override {
    shutdown.trigger();
    ASSERT_TRUE(qel::test::wait_until([&] { return task->is_finished(); }));
  }
  void receive(uint64_t sequence, uint8_t flags) {
    (void)stream_receive_check(test::stream_header(3, sequence, flags), 1084, true, p.b.session, refs);
  }
};

TEST_F(ReceivingFlushTask, APacketHeldBehindAGapWakesItAndTheGapIsReportedUntilFilled) {
  receive(0, wire::FLAG_RELIABLE | wire::FLAG_RELIABLE_START);
  ASSERT_TRUE(qel::test::settle(rt.rt));
  EXPECT_EQ(rt.rt.timers().pending(), 0u) << "in order: nothing to report, still at rest";

  receive(2, wire::FLAG_RELIABLE);  // 1 is missing
  ASSERT_TRUE(flush_steps_until(rt.rt, rt.clock, [&] { return sender->size() >= 2; }))
      << "the gap report goes out, pass after pass";

  receive(1, wire::FLAG_RELIABLE);
  ASSERT_TRUE(flush_steps_until(rt.rt, rt.clock, [&] { return rt.rt.timers().pending() == 0; }));
  const size_t reports = sender->size();
  rt.clock.advance(1s);
  ASSERT_TRUE(qel::test::settle(rt.rt));
  EXPECT_EQ(sender->size(), reports) << "the gap is filled: no more reports";

}

// A gap whose resend was lost is asked for again within a few milliseconds, not at the long period:
// its sender may be waiting on it with a full congestion window.
TEST_F(ReceivingFlushTask, AnOpenGapIsReportedAgainEveryShortPeriod) {
  receive(0, wire::FLAG_RELIABLE | wire::FLAG_RELIABLE_START);
  receive(2, wire::FLAG_RELIABLE);  // 1 is missing: the hold wakes the task
  ASSERT_TRUE(qel::test::settle(rt.rt));
  ASSERT_EQ(sender->size(), 0u);
  rt.clock.advance(kGapReportPeriod - 1ns);
  ASSERT_TRUE(qel::test::settle(rt.rt));
  EXPECT_EQ(sender->size(), 0u) << "not before the short period";
  rt.clock.advance(1ns);
  ASSERT_TRUE(qel::test::settle(rt.rt));
  const size_t per_pass = sender->size();
  ASSERT_GT(per_pass, 0u);
  for (size_t pass = 2; pass <= 5; ++pass) {
    rt.clock.advance(kGapReportPeriod);
    ASSERT_TRUE(qel::test::settle(rt.rt));
    EXPECT_EQ(sender->size(), pass * per_pass) << "pass " << pass;
  }

  receive(1, wire::FLAG_RELIABLE);
  rt.clock.advance(kGapReportPeriod);
  ASSERT_TRUE(qel::test::settle(rt.rt));
  EXPECT_EQ(rt.rt.timers().pending(), 0u) << "the gap is filled: at rest";
  const size_t reports = sender->size();
  rt.clock.advance(1s);
  ASSERT_TRUE(qel::test::settle(rt.rt));
  EXPECT_EQ(sender->size(), reports);

}

TEST(FlushWake, APokeAfterThePassBeganIsKeptForTheWaitAsOnePermit) {
  struct Case {
    const char* what;
    int pokes;
    bool woken;
  };
  const Case cases[] = {
      {"no poke: the wait stays pending", 0, false},
      {"a poke while listening is kept for the wait", 1, true},
      {"many pokes keep one permit", 3, true},
  };
  for (const Case& c : cases) {
    FlushWake wake;
    wake.begin_pass();
    for (int i = 0; i < c.pokes; ++i) wake.poke();
    EXPECT_EQ(wake.woken().poll_now().has_value(), c.woken) << c.what;
    EXPECT_FALSE(wake.woken().poll_now().has_value()) << c.what << ": one permit at most";
    // Once woken, the task looks at every stream in its next pass: pokes until that pass begins
    // need not wake it again.
    wake.poke();
    EXPECT_EQ(wake.woken().poll_now().has_value(), c.pokes == 0) << c.what;
  }
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::mesh
