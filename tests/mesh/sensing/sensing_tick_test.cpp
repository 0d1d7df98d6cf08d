// The sensing part of the maintenance tick on one node's own tables: what lapses, what is retired,
// withdrawn or deactivated, and who is caught up, as the clock moves. Sends are recorded.
#include "src/adapter/qel/behavior/sensing/commitment.hpp"
#include "src/adapter/qel/mesh/core/subprotocol_ids.hpp"
#include "src/adapter/qel/mesh/sensing/sensing_tick.hpp"
#include "tests/support/sensing_receiver.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace qel::mesh {
// Every test below drives one SensingReceiver by hand: it advances node.clock and calls tick(), so
// nothing changes between two ticks except what the test itself delivers or subscribes.
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;
using sensing::ContinuityState;
using sensing::SensingSubscriber;
using sensing::StreamSubscriber;
using qel::test::SensingReceiver;
using wire::Duration;

// Peer id for the downstream subscriber; sent_to(kTickPeer) picks out exactly the sends addressed
// to it.
constexpr uint64_t kTickPeer = 0xD00D;
constexpr uint64_t kTickEpoch = 9;

class SensingTick : public ::testing::Test {
 protected:
  sensing::SensingKey key() { return node.producer.key(); }
  // Signs a "temp" reading with the given sequence number from the fixture's producer, so it lands
  // under key().
  sensing::SensingDelivery reading(uint64_t seq) { return node.producer.sign(node.producer.reading("temp", seq)); }
  void tick() { sensing_maintenance_tick(node.ctx); }
  // Tests read this counter before and after a tick to see whether the tick moved the capability
  // generation, and by how much.
  uint64_t generation() { return node.tables->capabilities.generation->borrow(); }

  template <typename F>
  auto with_state(F&& f) {
    // Runs f under the delivery-state accessor and returns its result, so checks read
    // registrations, upstream, consumed, latest and subscriber_states without leaking a reference.
    return node.tables->sensing.delivery->with(std::forward<F>(f));
  }
  template <typename F>
  auto with_table(F&& f) {
    return node.tables->sensing.table->with(std::forward<F>(f));
  }
  // Records an expectation for "temp" under the producer's interest key, with an absolute
  // deadline; AnExpectationProtectsItsStreamUntilItExpires shows what it keeps alive until then.
  void expect(Duration interval, MonoTime deadline) {
    node.tables->sensing.expected->insert(
        "temp", key().interest_key,
        sensing::ProducerExpectation{.entity_key = node.producer.keys->entity_id().bytes(), .interval = interval,
                                     .deadline = deadline});
  }
  // Keeps the recording order, so index 1 of the result is the second send to that peer.
  std::vector<qel::test::SentEvent> sent_to(uint64_t to) {
    std::vector<qel::test::SentEvent> out;
    for (const auto& s : node.sent) {
      if (s.to == to) out.push_back(s);
    }
    return out;
  }

  SensingReceiver node{[](MeshNodeConfig& c) { c.sensing_delivery_limit = kTickEpoch; }};
};

TEST_F(SensingTick, AnExpiredPeerSubscriptionIsWithdrawnOnceAtTheServingNode) {
  node.subscribe(key(), SensingSubscriber::peer(kTickPeer), Duration::from_secs(1), Duration::from_secs(5));
  // Four seconds is short of the 5 s lifetime given above, so this tick must leave the
  // subscription alone and send nothing.
  node.clock.advance(4s);
  tick();
  EXPECT_TRUE(node.sent.empty());
  node.clock.advance(1s);
  tick();
  // The second tick at the same instant checks that the withdrawal goes out once: the entry is
  // already gone, so there is nothing left to withdraw.
  tick();
  ASSERT_EQ(node.sent.size(), 1u);
  EXPECT_EQ(node.sent[0].to, node.producer.id());
  EXPECT_EQ(node.sent[0].subprotocol, kSensingInterestSubprotocol);
  EXPECT_EQ(sensing::SensingMessage::decode(node.sent[0].bytes).value().kind, 2);
  EXPECT_TRUE(with_table([&](auto& t) { return t.entries().empty(); }));
}

TEST_F(SensingTick, AServedStreamWhoseLastSubscriptionExpiresLeavesTheWindow) {
  const sensing::SensingInterest own{.name = "own", .target = sensing::SensingTarget::for_node(node.id()),
                                     .owner_root = qel::test::kSensingRoot};
  const sensing::SensingKey served{"own", sensing::sensing_interest_key(own), node.id()};
  // The stream is served by this node itself, since its target is node.id(), so an expiry has no
  // remote producer to notify.
  node.subscribe(served, SensingSubscriber::peer(kTickPeer), Duration::from_secs(1), Duration::from_secs(5));
  node.tables->sensing.window->with([&](sensing::SensingWindow& w) {
    ASSERT_EQ(w.admit(own, Duration::from_secs(1), node.clock.now()).kind, sensing::AdmitOutcome::Kind::Admitted);
  });
  // Five seconds reaches the 5 s lifetime, so the only subscription on the served stream expires
  // at this tick.
  node.clock.advance(5s);
  tick();
  EXPECT_TRUE(node.sent.empty()) << "nothing to withdraw from this node itself";
  // The window still finds the interest but reports it inactive: expiry deactivates the window
  // entry rather than deleting it.
  EXPECT_FALSE(node.tables->sensing.window->with(
      [&](const sensing::SensingWindow& w) { return w.find(served.interest_key)->active(); }));
}

TEST_F(SensingTick, ARegistrationAgesOutAfterTheLongestIntervalUnlessItsStreamIsSubscribed) {
  // The expectation here stays live for an hour, yet the registration still ages out below, so an
  // expectation alone does not keep a registration.
  expect(Duration::from_secs(1), node.clock.now() + 3600s);
  node.deliver(node.producer.sign(node.producer.registration("temp", 0, Duration::from_secs(2))));
  const auto registered = [&] { return with_state([&](auto& s) { return s.registrations.contains(key()); }); };
  ASSERT_TRUE(registered());
  // At 29 s the registration is still held; one more second, at 30 s, retires it together with
  // everything kept for the producer.
  node.clock.advance(29s);
  tick();
  EXPECT_TRUE(registered());
  node.clock.advance(1s);
  tick();
  EXPECT_FALSE(registered());
  EXPECT_FALSE(with_state([&](auto& s) { return s.producers.contains(node.producer.id()); }))
      << "nothing of the producer is left";

  // A local subscription to the same stream, with a 300 s lifetime, keeps the fresh registration
  // past the point where the first one was retired.
  node.subscribe(key(), SensingSubscriber::local(), Duration::from_secs(30), Duration::from_secs(300));
  node.deliver(node.producer.sign(node.producer.registration("temp", 1, Duration::from_secs(2))));
  ASSERT_TRUE(registered());
  node.clock.advance(31s);
  tick();
  EXPECT_TRUE(registered()) << "its stream is still in the subscription table";
}

TEST_F(SensingTick, LapsedLeasesMoveToStateTwoAndMoveTheGenerationOnce) {
  node.subscribe(key(), SensingSubscriber::local(), Duration::from_secs(1), Duration::from_secs(300));
  node.deliver(reading(0));  // paced: both leases end 3 s from now
  const uint64_t before = generation();
  // At 2 s both leases are still inside their 3 s, so upstream stays Paced.
  node.clock.advance(2s);
  tick();
  EXPECT_EQ(with_state([&](auto& s) { return s.upstream.at(key()).state; }), ContinuityState::Paced);
  node.clock.advance(1s);
  tick();
  // At 3 s upstream and consumed both become EpochChanged, and the table entry's continuity_state
  // reads 2, matching that state.
  EXPECT_EQ(with_state([&](auto& s) { return s.upstream.at(key()).state; }), ContinuityState::EpochChanged);
  EXPECT_EQ(with_state([&](auto& s) { return s.consumed.at(key()).state; }), ContinuityState::EpochChanged);
  EXPECT_EQ(with_table([&](auto& t) { return t.entries().at(key()).continuity_state; }), 2);
  EXPECT_EQ(generation(), before + 1);
  // A further tick at the same time changes no state, so the generation moves only on the
  // transition itself.
  tick();
  EXPECT_EQ(generation(), before + 1);
}

TEST_F(SensingTick, ASuppressedPeerCatchesUpWithTheNewestDeliveryExactlyOnce) {
  node.subscribe(key(), SensingSubscriber::peer(kTickPeer), Duration::from_secs(10));
  // Reading 0 goes straight to the peer; readings 1 and 2, one second later, fall inside its 10 s
  // interval and are held back.
  node.deliver(reading(0));
  node.clock.advance(1s);
  node.deliver(reading(1));
  node.deliver(reading(2));
  ASSERT_EQ(sent_to(kTickPeer).size(), 1u);
  // At 6 s the peer's next slot, 10 s after reading 0, has not come, so the tick sends nothing.
  node.clock.advance(5s);
  tick();
  EXPECT_EQ(sent_to(kTickPeer).size(), 1u) << "its slot has not come yet";
  node.clock.advance(4s);
  tick();
  // At 10 s the slot opens and one catch-up carries only the newest held reading, seq 2, on the
  // paced stream; the repeated tick sends no second copy.
  tick();
  const auto got = sent_to(kTickPeer);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].stream_id, kPacedDeliveryStream);
  EXPECT_EQ(sensing::SensingDelivery::decode(got[1].bytes).value().seq, 2u);

  // Served and not suppressed since: nothing to catch up.
  node.clock.advance(20s);
  tick();
  EXPECT_EQ(sent_to(kTickPeer).size(), 2u);
}

TEST_F(SensingTick, APeerWhoseSubscriptionExpiredLosesItsPacingAndNeverCatchesUp) {
  node.subscribe(key(), SensingSubscriber::local(), Duration::from_secs(1), Duration::from_secs(300));
  // The peer's subscription lasts 5 s with a 10 s interval, while the local one keeps the stream
  // itself alive.
  node.subscribe(key(), SensingSubscriber::peer(kTickPeer), Duration::from_secs(10), Duration::from_secs(5));
  node.deliver(reading(0));
  // Reading 1 comes at the same instant as reading 0, inside the peer's interval, so the peer's
  // pacing state is marked suppressed.
  node.deliver(reading(1));  // held back for the peer
  const StreamSubscriber pacing{key(), SensingSubscriber::peer(kTickPeer)};
  ASSERT_TRUE(with_state([&](auto& s) { return s.subscriber_states.at(pacing).suppressed; }));
  // By 10 s the peer's 5 s subscription has expired: its pacing state is dropped and the held
  // reading is never sent.
  node.clock.advance(10s);
  tick();
  EXPECT_FALSE(with_state([&](auto& s) { return s.subscriber_states.contains(pacing); }));
  EXPECT_EQ(sent_to(kTickPeer).size(), 1u);
}

TEST_F(SensingTick, AnExpectationProtectsItsStreamUntilItExpires) {
  expect(Duration::from_secs(1), node.clock.now() + 10s);
  node.deliver(reading(0));
  const auto held = [&] { return with_state([&](auto& s) { return s.latest.contains(key()); }); };
  ASSERT_TRUE(held());
  ASSERT_TRUE(with_state([&](auto& s) { return s.consumed.contains(key()); }));
  // At 9 s the expectation, due at 10 s, is still live, so the latest reading and the consumed
  // state stay.
  node.clock.advance(9s);
  tick();
  EXPECT_TRUE(held());
  EXPECT_TRUE(node.tables->sensing.expected->is_live("temp", key().interest_key, node.clock.now()));
  const uint64_t before = generation();
  node.clock.advance(1s);
  tick();
  // Asked about a moment before its deadline, the expectation no longer answers, so the tick
  // dropped it rather than only letting it lapse; the stream's latest and consumed go with it.
  EXPECT_FALSE(node.tables->sensing.expected->live("temp", key().interest_key, node.clock.now() - 1s));
  EXPECT_FALSE(held());
  EXPECT_FALSE(with_state([&](auto& s) { return s.consumed.contains(key()); }));
  EXPECT_GT(generation(), before);
}

TEST_F(SensingTick, RelayedSubscribersCatchUpAndTheRegistrationsLeaseLapses) {
  // The relay is installed first so that register_subscriber below has a RelayState to write into.
  node.tables->sensing.install_relay(sensing::SensingController{}, 64, 3);
  const auto now = node.clock.now();
  node.tables->sensing.relay->with([&](std::optional<sensing::RelayState>& relay) {
    auto& d = relay->deliveries;
    ASSERT_EQ(d.register_subscriber(key(), SensingSubscriber::peer(kTickPeer), Duration::from_secs(10),
                                    qel::test::kSensingRoot, Duration::from_secs(300), now)
                  .upsert.kind,
              sensing::UpsertOutcome::Kind::Accepted);
  });
  // The relay side hears of every delivery; its downstream peer takes one per 10 s.
  node.subscribe(key(), SensingSubscriber::relay(), Duration::from_secs(1), Duration::from_secs(300));
  // Reading 0 reaches the relayed peer at once; reading 1, one second later, is inside its 10 s
  // interval and is held.
  node.deliver(reading(0));
  node.clock.advance(1s);
  node.deliver(reading(1));
  ASSERT_EQ(sent_to(kTickPeer).size(), 1u);
  // At 10 s the tick catches the peer up with reading 1, the newest held.
  node.clock.advance(9s);
  tick();
  const auto got = sent_to(kTickPeer);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(sensing::SensingDelivery::decode(got[1].bytes).value().seq, 1u);

  // The registration's lease (paced, 10 s x 3 from the last delivery) lapses.
  node.clock.advance(21s);
  tick();
  node.tables->sensing.relay->with([&](std::optional<sensing::RelayState>& relay) {
    auto& d = relay->deliveries;
    EXPECT_EQ(d.registrations.at(key()).continuity.state, ContinuityState::EpochChanged);
    EXPECT_EQ(d.subscriptions.entries().at(key()).continuity_state, 2);
  });
}

TEST_F(SensingTick, WithSensingOffTheTickDoesNothing) {
  // A separate receiver is built so that the fixture's node keeps sensing enabled.
  SensingReceiver off([](MeshNodeConfig& c) { c.sensing_enabled = false; });
  off.subscribe(off.producer.key(), SensingSubscriber::peer(kTickPeer), Duration::from_secs(1), Duration::from_secs(1));
  // Two seconds outlive the 1 s lifetime, so an enabled tick would have acted on this
  // subscription.
  off.clock.advance(2s);
  sensing_maintenance_tick(off.ctx);
  EXPECT_TRUE(off.sent.empty());
  // The table still holds the subscription: the disabled tick neither withdrew nor removed it.
  EXPECT_FALSE(off.tables->sensing.table->with([](const sensing::SensingTable& t) { return t.entries().empty(); }));
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::mesh
