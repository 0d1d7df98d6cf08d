// The delivery loop's task and the fan-out of decided deliveries, over the table groups of one
// node's sensing side with a capturing send path on a manual clock.
#include "src/adapter/qel/behavior/sensing/attestation.hpp"
#include "src/adapter/qel/mesh/sensing/sensing_delivery_loop.hpp"
#include "src/adapter/qel/mesh/sensing/sensing_serve.hpp"
#include "tests/support/runtime_support.hpp"
#include "tests/support/sensing_receiver.hpp"
#include "tests/support/test_keys.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;
using sensing::SensingSubscriber;
using wire::Duration;

// One send the capturing path saw: the peer it went to, the stream id and the subprotocol; the
// payload bytes are not kept, since these tests only check where and how a delivery went.
struct Sent {
  uint64_t to;
  uint64_t stream;
  uint16_t subprotocol;
};

// A node's sensing side with no network under it: its sensing tables on the caller's clock, entity
// keys from a fixed test key, and a context whose send callback appends to `sent` under `mu`, so
// the test thread can read what a runtime task sent.
struct Server {
  explicit Server(const Clock& clock) {
    auto config = console_config(std::array<uint8_t, 32>{7});
    config.sensing_enabled = true;
    config.sensing_delivery_limit = 1;
    keys = std::make_shared<const identity::EntityKeypair>(
        identity::EntityKeypair::from_signing_key(::qel::testing::key_of(0x33)));
    tables = std::make_shared<test::SensingNodeTables>(std::move(config), keys->node_id(), clock);
    // The send callback captures `this` and writes into this object's `sent`, so the Server must
    // stay where it was built for as long as `ctx` is used.
    ctx = SensingContext::of(keys->node_id(), clock, tables->config, tables->groups(), keys,
                             [this](uint64_t to, uint64_t stream, uint16_t sub, std::span<const uint8_t>) {
                               std::lock_guard lock(mu);
                               sent.push_back(Sent{to, stream, sub});
                             });
  }

  std::shared_ptr<const identity::EntityKeypair> keys;
  std::shared_ptr<test::SensingNodeTables> tables;
  SensingContext ctx;
  std::mutex mu;
  std::vector<Sent> sent;
};

// After its first send the loop parks on a timer an hour away; triggering shutdown must end it
// with the manual clock never moved, so a loop that woke only on its timer would leave block_on
// waiting forever.
TEST(SensingDeliveryLoop, ShutdownDuringAWaitEndsTheLoopAtOnce) {
  test::ManualRuntime m(1);
  Server s(m.clock);
  const runtime::ShutdownSignal shutdown;
  // One active stream due in an hour: the loop waits on its timer as well as the notifiers.
  const sensing::SensingInterest interest{.name = "x"};
  (void)s.tables->sensing.table->upsert_subscription(
      sensing::SensingKey{"x", sensing::sensing_interest_key(interest), s.keys->node_id()}, SensingSubscriber::peer(9),
      Duration::from_secs(7200), Duration::max(), {}, m.clock.now());
  s.tables->sensing.window->with(
      [&](sensing::SensingWindow& w) { (void)w.admit(interest, Duration::from_secs(7200), m.clock.now()); });
  // The stream was just admitted to the window, so the loop sends its first reading at once,
  // before it starts to wait.
  auto loop = m.rt.spawn(sensing_delivery_loop(s.ctx, shutdown));
  ASSERT_TRUE(test::wait_until([&] {
    std::lock_guard lock(s.mu);
    return s.sent.size() == 1;
  })) << "the first reading went out";
  // settle reports that the runtime has no runnable work left, that is, the loop is parked in its
  // wait when shutdown fires.
  ASSERT_TRUE(test::settle(m.rt)) << "the loop waits for the next one, an hour away";
  shutdown.trigger();
  const auto joined = m.rt.block_on(test::join_of(loop));
  EXPECT_TRUE(joined.ok()) << "ended without the clock moving";
}

TEST(FanOutDelivery, OnlyTheStoredDeliveryGoesOutPacedOrUnpacedAndLocalsObserveOnce) {
  ManualClock clock;
  Server s(clock);
  const MonoTime now = clock.now();
  const sensing::SensingKey key{"temp", sensing::Key32{4}, 0x51};
  sensing::SensingDelivery stored;
  stored.name = key.name;
  stored.interest_key = key.interest_key;
  stored.node = key.node;
  stored.epoch = 2;
  stored.seq = 8;
  stored.interval = Duration::from_secs(1);
  // The node holds epoch 2, seq 8 for the key; a decision is acted on only if its summary names
  // that same delivery.
  s.tables->sensing.delivery->with([&](sensing::SensingDeliveryState& state) { state.latest.emplace(key, stored); });
  const auto decision = [&](SensingSubscriber who, uint64_t seq, bool paced) {
    sensing::DeliveryDecision d{.subscriber = who, .key = key, .paced = paced};
    d.summary.epoch = 2;
    d.summary.seq = seq;
    return d;
  };
  // Read before the fan-out so the check below counts the generation bumps it causes.
  const uint64_t generation = s.tables->capabilities.generation->borrow();
  fan_out_delivery(s.ctx,
                   {decision(SensingSubscriber::peer(1), 8, true), decision(SensingSubscriber::peer(2), 8, false),
                    decision(SensingSubscriber::peer(3), 7, true), decision(SensingSubscriber::local(), 8, true),
                    decision(SensingSubscriber::local_interest(), 8, true), decision(SensingSubscriber::relay(), 8, true)},
                   now);
  std::lock_guard lock(s.mu);
  // Of the six decisions, peer 1 (paced) and peer 2 (unpaced) are sent; peer 3's summary says seq
  // 7 against the stored 8, so it is skipped; the two local kinds observe without sending and the
  // relay sends nothing.
  ASSERT_EQ(s.sent.size(), 2u) << "peer 3's decision was for a delivery that has moved on; the relay sends nothing";
  EXPECT_EQ(s.sent[0].to, 1u);
  EXPECT_EQ(s.sent[0].stream, kPacedDeliveryStream);
  EXPECT_EQ(s.sent[1].to, 2u);
  EXPECT_EQ(s.sent[1].stream, kUnpacedDeliveryStream);
  for (const Sent& x : s.sent) EXPECT_EQ(x.subprotocol, 0x0C03);
  // local() and local_interest() both observe, yet the capabilities generation moves by one, not
  // two.
  EXPECT_EQ(s.tables->capabilities.generation->borrow(), generation + 1) << "one bump for both local observations";
  // The local observation records the stored delivery's seq, 8, as the last one consumed.
  s.tables->sensing.delivery->with(
      [&](const sensing::SensingDeliveryState& state) { EXPECT_EQ(state.consumed.at(key).last_seq, 8u); });
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::mesh
