// The receive path of sensing deliveries (0x0C03) on one node's own tables, events handed over as
// the dispatcher would: admission, the replay guard, per-producer ordering, registrations and
// readings; and what a delivery or an interest (0x0C02) looks at of tables other senders fill.
// Sends are recorded, not made.
#include "src/adapter/qel/behavior/sensing/commitment.hpp"
#include "src/adapter/qel/mesh/core/subprotocol_ids.hpp"
#include "src/adapter/qel/mesh/sensing/sensing_deliveries.hpp"
#include "src/adapter/qel/mesh/sensing/sensing_interests.hpp"
#include "src/adapter/qel/mesh/sensing/sensing_serve.hpp"
#include "tests/support/sensing_receiver.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;
using sensing::ContinuityState;
using sensing::SensingSubscriber;
using qel::test::SensingReceiver;
using wire::Duration;

// A peer id that is neither the producer nor this node, used as a peer subscriber and as a sender
// nobody asked for.
constexpr uint64_t kPassingPeer = 0xD00D;

// Wraps one SensingReceiver, whose producer signs deliveries; the helpers read the node's delivery
// and subscription state inside `with`, copying records out rather than returning references into
// the locked state.
class SensingReceive : public ::testing::Test {
 protected:
  // The stream key of the producer's stream called `name`, as this node files it.
  sensing::SensingKey key(const std::string& name = "temp") { return node.producer.key(name); }
  // A reading signed by the producer; epoch 5 unless given, so a test moves epochs by passing
  // another.
  sensing::SensingDelivery reading(uint64_t seq, uint64_t epoch = 5, const std::string& name = "temp") {
    return node.producer.sign(node.producer.reading(name, seq, epoch));
  }
  void subscribe_local(const std::string& name = "temp", Duration interval = Duration::from_secs(1)) {
    node.subscribe(key(name), SensingSubscriber::local(), interval);
  }
  bool holds_latest(const std::string& name = "temp") {
    return node.tables->sensing.delivery->latest(key(name)).has_value();
  }
  // The continuity record (lease) held for the stream as received from upstream, copied out;
  // nullopt if none.
  std::optional<sensing::ContinuityRecord> upstream(const std::string& name = "temp") {
    return node.tables->sensing.delivery->with(
        [&](const sensing::SensingDeliveryState& s) -> std::optional<sensing::ContinuityRecord> {
          const auto it = s.upstream.find(key(name));
          return it == s.upstream.end() ? std::nullopt : std::optional(it->second);
        });
  }
  // The record of what this node's own subscribers have observed on the stream; its interval and
  // last_seq show how local observation went.
  std::optional<sensing::ContinuityRecord> consumed(const std::string& name = "temp") {
    return node.tables->sensing.delivery->with(
        [&](const sensing::SensingDeliveryState& s) -> std::optional<sensing::ContinuityRecord> {
          const auto it = s.consumed.find(key(name));
          return it == s.consumed.end() ? std::nullopt : std::optional(it->second);
        });
  }
  // The floor on the stream's subscription entry; nullopt both when there is no entry and when the
  // entry has no floor.
  sensing::OptDuration floor_of(const std::string& name) {
    return node.tables->sensing.table->with([&](const sensing::SensingTable& table) -> sensing::OptDuration {
      const auto it = table.entries().find(key(name));
      return it == table.entries().end() ? std::nullopt : it->second.floor;
    });
  }
  // Most refusals on the receive path add to binding_rejected, so tests compare against it.
  uint64_t rejected() { return node.stats().binding_rejected.load(); }
  // Tells the node the producer's stream is expected, signed by `entity`, at `interval`, with a
  // deadline 60 s from now.
  void expect_producer(Duration interval, const identity::EntityId& entity) {
    node.tables->sensing.expected->insert(
        "temp", key().interest_key,
        sensing::ProducerExpectation{.entity_key = entity.bytes(), .interval = interval, .deadline = node.clock.now() + 60s});
  }

  SensingReceiver node;
};

// ---- admission ----

TEST_F(SensingReceive, WithSensingOffAValidDeliveryChangesNothing) {
  // Even with a local subscription and a properly signed delivery, a node with sensing off keeps
  // no state and counts nothing.
  SensingReceiver off([](MeshNodeConfig& c) { c.sensing_enabled = false; });
  off.subscribe(off.producer.key(), SensingSubscriber::local(), Duration::from_secs(1));
  // Delivered with the producer's signature, so only the disabled setting can explain the empty
  // state.
  off.deliver(off.producer.sign(off.producer.reading("temp", 0)));
  EXPECT_TRUE(off.tables->sensing.delivery->with([](const sensing::SensingDeliveryState& s) { return s.empty(); }));
  EXPECT_EQ(off.stats().binding_rejected.load(), 0u);
}

TEST_F(SensingReceive, APacketOnAnotherStreamIsCountedOnceWhateverItCarries) {
  subscribe_local();
  const auto bytes = sensing::sensing_record_encode(reading(0)).value();
  // Three events in one packet on the wrong stream add one to the counter: the packet is refused
  // as a whole, not event by event.
  node.deliver_events({bytes, bytes, bytes}, 0x0C04);
  EXPECT_EQ(rejected(), 1u);
  EXPECT_FALSE(holds_latest());
  // 0x0C02 is the interest stream, also wrong for a delivery, and adds a second.
  node.deliver_events({bytes}, 0x0C02);
  EXPECT_EQ(rejected(), 2u);
}

TEST_F(SensingReceive, AnEventOfExactly4096BytesIsDecodedAndOneMoreIsCounted) {
  // A name long enough to make the encoded delivery exactly 4096 bytes (its length prefix takes a
  // second byte from 128 on).
  const size_t base = sensing::sensing_record_encode(reading(0, 5, "n")).value().size();
  // Worked size: `base` counts one name byte and a one-byte length prefix; a name of kMax - base
  // bytes adds kMax - base - 1 name bytes and, being 128 or longer, one more prefix byte, so the
  // record comes to exactly kMaxSensingRecordLen.
  const std::string name(sensing::kMaxSensingRecordLen - base, 'n');
  subscribe_local(name);
  const auto exact = sensing::sensing_record_encode(reading(0, 5, name)).value();
  ASSERT_EQ(exact.size(), sensing::kMaxSensingRecordLen);
  node.deliver_events({exact});
  EXPECT_EQ(rejected(), 0u);
  EXPECT_TRUE(holds_latest(name));

  auto longer = exact;
  // One byte past the limit is refused and counted before any decoding.
  longer.push_back(0);
  node.deliver_events({longer});
  EXPECT_EQ(rejected(), 1u);
}

// Refusals that happen before the replay guard, each with the binding_rejected count it should
// leave and none storing a delivery.
TEST_F(SensingReceive, RefusalsBeforeTheGuardByTheirCounters) {
  struct Case {
    const char* what;
    bool subscribed;
    bool bound;
    bool bad_signature;
    uint64_t rejected;
  };
  const Case cases[] = {
      // Nobody wants the stream: dropped before any signature work, so a bad one is not counted.
      {"no interest", false, true, true, 0},
      {"an unknown producer", true, false, false, 0},
      {"a bad signature", true, true, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SensingReceiver n;
    // Removing the producer's binding leaves this node without its entity key.
    if (!c.bound) (void)n.tables->identity.bindings->unbind(n.producer.id());
    if (c.subscribed) n.subscribe(n.producer.key(), SensingSubscriber::local(), Duration::from_secs(1));
    auto d = n.producer.sign(n.producer.reading("temp", 0));
    // One flipped bit makes the signature fail while the record still decodes.
    if (c.bad_signature) d.signature[3] ^= 1;
    n.deliver(d);
    EXPECT_EQ(n.stats().binding_rejected.load(), c.rejected);
    EXPECT_FALSE(n.tables->sensing.delivery->latest(n.producer.key()));
  }
}

TEST_F(SensingReceive, AnExpectedProducerSignedForByAnotherKeyIsCountedAndOnlySubscribersKeepIt) {
  // The expectation names key 0x99's entity, not the producer's, so every delivery below
  // mismatches it.
  expect_producer(Duration::from_secs(1), identity::EntityKeypair::from_signing_key(testing::key_of(0x99)).entity_id());
  node.deliver(reading(0));
  // The mismatch is counted even when no one subscribes and the delivery is dropped.
  EXPECT_EQ(node.stats().delivery_key_mismatch.load(), 1u);
  EXPECT_FALSE(holds_latest()) << "no subscriber: dropped";

  subscribe_local();
  node.deliver(reading(1));
  EXPECT_EQ(node.stats().delivery_key_mismatch.load(), 2u);
  // With a subscriber present, the delivery is kept despite the mismatch.
  EXPECT_TRUE(holds_latest()) << "handled for the subscriber, as if nothing were expected";
  ASSERT_TRUE(consumed());
  EXPECT_EQ(consumed()->interval, Duration::from_secs(1)) << "observed for the subscriber, not the expectation";
}

// When the signer matches the expectation, the delivery is kept with no subscriber at all.
TEST_F(SensingReceive, AnExpectedProducerIsObservedAtTheExpectedInterval) {
  expect_producer(Duration::from_secs(4), node.producer.keys->entity_id());
  node.deliver(reading(0));
  EXPECT_TRUE(holds_latest());
  ASSERT_TRUE(consumed());
  // The observation takes the expectation's 4 s interval and is paced.
  EXPECT_EQ(consumed()->interval, Duration::from_secs(4));
  EXPECT_EQ(consumed()->state, ContinuityState::Paced);
}

// ---- the replay guard ----

TEST_F(SensingReceive, ARepeatIsADuplicateAndAnEquivocationBurnsTheEpoch) {
  subscribe_local();
  const auto first = reading(3);
  node.deliver(first);
  node.deliver(first);
  EXPECT_EQ(node.stats().delivery_duplicate.load(), 1u);

  auto other = node.producer.reading("temp", 4);
  node.deliver(node.producer.sign(other));
  other.reading = Duration::from_millis(8);  // the same (node, key, epoch, seq), other bytes
  // The second, different record for seq 4 is refused with binding_rejected.
  node.deliver(node.producer.sign(other));
  EXPECT_EQ(rejected(), 1u);
  // seq 9 is new but still in the burned epoch 5, so it counts as a duplicate.
  node.deliver(reading(9));
  EXPECT_EQ(node.stats().delivery_duplicate.load(), 2u) << "the burned epoch refuses what follows";
  // Epoch 6 starts over at seq 0 and is accepted.
  node.deliver(reading(0, 6));
  EXPECT_EQ(node.stats().delivery_duplicate.load(), 2u) << "a newer epoch is accepted again";
}

// ---- ordering by producer ----

TEST_F(SensingReceive, AnOlderEpochIsStaleAndANewerOneEndsTheProducersStreams) {
  subscribe_local("a");
  subscribe_local("b");
  // Stream a is received unpaced (so its lease keeps what ending it wrote) and has a floor.
  node.deliver(reading(0, 6, "a"), 0x10C03);
  {
    (void)node.tables->sensing.table->set_floor(key("a"), Duration::from_millis(500), node.clock.now());
  }
  // Epoch 5 is older than the producer's epoch 6, so b's first reading is stale.
  node.deliver(reading(0, 5, "b"));
  EXPECT_EQ(node.stats().delivery_stale.load(), 1u);
  EXPECT_FALSE(holds_latest("b"));

  // Epoch 7 is accepted and ends every stream of the producer at the old epoch.
  node.deliver(reading(0, 7, "b"));
  EXPECT_EQ(node.stats().delivery_stale.load(), 1u);
  EXPECT_TRUE(holds_latest("b"));
  EXPECT_FALSE(floor_of("a")) << "the producer's floors are cleared";
  ASSERT_TRUE(upstream("a"));
  EXPECT_EQ(upstream("a")->state, ContinuityState::EpochChanged);
  EXPECT_EQ(upstream("a")->reason, sensing::kReasonEpochChanged);
  node.tables->sensing.table->with([&](const sensing::SensingTable& table) {
    EXPECT_EQ(table.entries().at(key("a")).continuity_state, 2);
  });
}

// Within one epoch a higher revision ends the producer's other streams like a new epoch does, with
// kReasonRevisionChanged instead of kReasonEpochChanged.
TEST_F(SensingReceive, AHigherRevisionOfTheSameEpochEndsTheStreamsWithReasonTwo) {
  subscribe_local("a");
  subscribe_local("b");
  node.deliver(reading(0, 5, "a"), 0x10C03);
  auto revised = node.producer.reading("b", 0, 5);
  revised.revision = 1;
  node.deliver(node.producer.sign(revised));
  ASSERT_TRUE(upstream("a"));
  EXPECT_EQ(upstream("a")->state, ContinuityState::EpochChanged);
  EXPECT_EQ(upstream("a")->reason, sensing::kReasonRevisionChanged);
  // Back to revision 0 in the same epoch: stale.
  node.deliver(reading(1, 5, "b"));
  EXPECT_EQ(node.stats().delivery_stale.load(), 1u);
}

// Other nodes' streams, `n` of each kind: peers' subscriptions, received deliveries, leases and
// pacing states.
void fill_other_streams(SensingReceiver& n, uint64_t count) {
  // Fills peer subscriptions and pacing states for every index, but latest deliveries and leases
  // only below kMaxReceivedStreams - 8, which leaves room for the producer's own received streams.
  const MonoTime now = n.clock.now();
  for (uint64_t i = 0; i < count; ++i) {
    // Interest keys differ in their first two bytes, distinct for up to 65,536 streams; nodes
    // cycle through 64 ids and each subscribing peer takes 512 streams.
    const sensing::SensingKey k{"other", sensing::Key32{static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)},
                                0x100000 + i % 64};
    // Asserted, so a fill the table refuses fails the test instead of shrinking what it measures.
    ASSERT_EQ(n.subscribe(k, SensingSubscriber::peer(0x200000 + i / 512), Duration::from_secs(1)).kind,
              sensing::UpsertOutcome::Kind::Accepted);
    n.tables->sensing.delivery->with([&](sensing::SensingDeliveryState& s) {
      s.subscriber_states.emplace(sensing::StreamSubscriber{k, SensingSubscriber::peer(0x200000 + i / 512)},
                                  sensing::SubscriberDeliveryState::fresh(now));
      if (i >= sensing::kMaxReceivedStreams - 8) return;
      sensing::SensingDelivery d;
      d.name = k.name;
      d.interest_key = k.interest_key;
      d.node = k.node;
      s.latest.emplace(k, d);
      (void)sensing::ContinuityRecord::insert_if_vacant(s.upstream, k, Duration::from_secs(1), 3, now);
    });
  }
}

// How many entries the subscription table has looked at so far; the difference around one call
// measures that call's cost.
uint64_t table_visits(SensingReceiver& n) {
  return n.tables->sensing.table->with([](const sensing::SensingTable& t) { return t.visited(); });
}

// A revision move ends the producer's streams and clears its floors: what it looks at of the
// subscription table is the producer's streams, the same with 16,384 other streams as with none,
// and the other nodes' leases stay as they were.
TEST(SensingReceiveCost, ARevisionMoveLooksOnlyAtTheProducersStreams) {
  std::vector<uint64_t> visits;
  // The same steps with no other streams and with 16,384, so any cost that grows with the table
  // would show up as unequal visit counts.
  for (const uint64_t others : {uint64_t{0}, uint64_t{16'384}}) {
    SCOPED_TRACE(others);
    SensingReceiver n;
    fill_other_streams(n, others);
    (void)n.subscribe(n.producer.key("a"), SensingSubscriber::local(), Duration::from_secs(1));
    (void)n.subscribe(n.producer.key("b"), SensingSubscriber::local(), Duration::from_secs(1));
    // Stream a is delivered unpaced so its lease keeps the EpochChanged state the revision move
    // writes.
    n.deliver(n.producer.sign(n.producer.reading("a", 0)), 0x10C03);
    const uint64_t before = table_visits(n);
    auto revised = n.producer.reading("b", 0);
    revised.revision = 1;
    n.deliver(n.producer.sign(revised));
    visits.push_back(table_visits(n) - before);
    n.tables->sensing.delivery->with([&](const sensing::SensingDeliveryState& s) {
      EXPECT_EQ(s.upstream.at(n.producer.key("a")).state, ContinuityState::EpochChanged);
      // Every other node's lease stays Normal: the move touches only this producer's streams.
      for (const auto& [k, lease] : s.upstream) {
        if (k.node != n.producer.id()) {
          EXPECT_EQ(lease.state, ContinuityState::Normal);
        }
      }
    });
  }
  // Equal counts show the revision move looks only at what it names; 8 bounds what that is for the
  // producer's two streams.
  EXPECT_EQ(visits[0], visits[1]);
  EXPECT_LE(visits[1], 8u);
}

// A peer's interest in a stream this node serves, refreshed (kind 1) and withdrawn naming no node
// (kind 2): what each looks at of the subscription table is the peer's own stream and that
// stream's smallest live subscription, the same whether the stream has one other subscriber or
// 16,384 and the table 16,384 other streams or none.
TEST(SensingReceiveCost, AnInterestsRefreshAndWithdrawalLookOnlyAtWhatTheyName) {
  // Pairs of (refresh visits, withdrawal visits) for each fill size.
  std::vector<std::pair<uint64_t, uint64_t>> visits;
  for (const uint64_t others : {uint64_t{1}, uint64_t{16'384}}) {
    SCOPED_TRACE(others);
    SensingReceiver n;
    // A second producer acts as the asking peer; binding it gives this node its entity key.
    const qel::test::SensingProducer asker(0x55);
    (void)n.tables->identity.bindings->bind_first(asker.id(), asker.keys->entity_id());
    fill_other_streams(n, others);
    const sensing::SensingInterest interest{.name = "served", .target = sensing::SensingTarget::for_node(n.id()),
                                            .owner_root = qel::test::kSensingRoot};
    const sensing::SensingKey served{"served", sensing::sensing_interest_key(interest), n.id()};
    // others peers subscribe to the served stream at 2 s, so the asker is never its only
    // subscriber.
    for (uint64_t i = 0; i < others; ++i) {
      (void)n.subscribe(served, SensingSubscriber::peer(0x300000 + i), Duration::from_secs(2));
    }
    const auto packet = [&](const sensing::SensingMessage& m) {
      receive_sensing_interests(n.ctx, asker.id(),
                                std::vector<wire::SharedBytes>{wire::SharedBytes::copy_of(m.encode().value())},
                                n.clock.now());
    };
    const auto kind1 = sensing::interest_message(interest, n.id(), Duration::from_secs(1), Duration::from_secs(20));
    // The first kind-1 interest creates the asker's subscription; only the second, a refresh, is
    // measured.
    packet(kind1);
    ASSERT_TRUE(n.tables->sensing.table->subscriber_entry(served, SensingSubscriber::peer(asker.id())));
    uint64_t before = table_visits(n);
    packet(kind1);
    const uint64_t refresh = table_visits(n) - before;
    auto withdraw = sensing_withdraw_message(served);
    // A withdrawal with no notice node, as the kind-2 message a peer sends when it names no node.
    withdraw.notice_node.reset();
    before = table_visits(n);
    packet(withdraw);
    visits.emplace_back(refresh, table_visits(n) - before);
    EXPECT_FALSE(n.tables->sensing.table->subscriber_entry(served, SensingSubscriber::peer(asker.id())));
    // After the asker's 1 s subscription goes, the stream's effective interval is back to the
    // other peers' 2 s, so the smallest live subscription was found again.
    EXPECT_EQ(n.tables->sensing.table->effective_interval(served, n.clock.now()), Duration::from_secs(2));
  }
  EXPECT_EQ(visits[0], visits[1]);
}

// A registration that leaves its stream without subscribers forgets the stream's pacing states and
// no other stream's.
TEST(SensingReceiveCost, ForgettingAStreamTakesOnlyItsOwnPacingStates) {
  SensingReceiver n;
  fill_other_streams(n, 4'096);
  (void)n.subscribe(n.producer.key(), SensingSubscriber::peer(kPassingPeer), Duration::from_secs(1));
  n.tables->sensing.delivery->with([&](sensing::SensingDeliveryState& s) {
    s.subscriber_states.emplace(sensing::StreamSubscriber{n.producer.key(), SensingSubscriber::peer(kPassingPeer)},
                                sensing::SubscriberDeliveryState::fresh(n.clock.now()));
  });
  // The 2 s registration is above the peer's 1 s, which removes the peer and leaves the stream
  // with no subscribers.
  n.deliver(n.producer.sign(n.producer.registration("temp", 0, Duration::from_secs(2))));
  n.tables->sensing.delivery->with([&](const sensing::SensingDeliveryState& s) {
    // Exactly the fill's states remain: the producer's one state went and no other did.
    EXPECT_EQ(s.subscriber_states.size(), 4'096u);
    EXPECT_FALSE(s.subscriber_states.contains(
        sensing::StreamSubscriber{n.producer.key(), SensingSubscriber::peer(kPassingPeer)}));
  });
}

// ---- registrations ----

TEST_F(SensingReceive, ARegistrationsIntervalMustBeNonZeroAndAtMostTheLongest) {
  struct Case {
    Duration interval;
    bool accepted;
  };
  // Zero and anything over 30 s are refused; 30 s exactly is accepted.
  const Case cases[] = {
      {Duration::zero(), false},
      {Duration::from_secs(31), false},
      {Duration(30, 1), false},
      {Duration::from_secs(30), true},
  };
  uint64_t seq = 0;
  uint64_t refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interval.secs());
    // The local subscription is renewed at 30 s every round, and seq grows, so each registration
    // is judged only on its interval.
    subscribe_local("temp", Duration::from_secs(30));
    node.deliver(node.producer.sign(node.producer.registration("temp", seq++, c.interval)));
    if (!c.accepted) ++refused;
    EXPECT_EQ(rejected(), refused);
    node.tables->sensing.delivery->with([&](const sensing::SensingDeliveryState& s) {
      // A refused registration is not stored; an accepted one is.
      EXPECT_EQ(s.registrations.contains(key()), c.accepted);
    });
  }
}

TEST_F(SensingReceive, ARegistrationsFloorRemovesPeersBelowItAndForwardsThemTheRegistration) {
  // The peer asks every 1 s, under the 2 s floor the registration sets; the local subscriber at 5
  // s is above it.
  node.subscribe(key(), SensingSubscriber::peer(kPassingPeer), Duration::from_secs(1));
  node.subscribe(key(), SensingSubscriber::local(), Duration::from_secs(5));
  const auto reg = node.producer.sign(node.producer.registration("temp", 0, Duration::from_secs(2)));
  const auto bytes = sensing::sensing_record_encode(reg).value();
  node.deliver_events({bytes});

  // The one send is the registration itself, forwarded on the paced stream to the peer it removed.
  ASSERT_EQ(node.sent.size(), 1u);
  EXPECT_EQ(node.sent[0].to, kPassingPeer);
  EXPECT_EQ(node.sent[0].subprotocol, kSensingDeliverySubprotocol);
  EXPECT_EQ(node.sent[0].stream_id, kPacedDeliveryStream);
  EXPECT_EQ(node.sent[0].bytes, bytes) << "forwarded as received";
  node.tables->sensing.table->with([&](const sensing::SensingTable& table) {
    EXPECT_FALSE(table.subscriber_entry(key(), SensingSubscriber::peer(kPassingPeer)));
    EXPECT_TRUE(table.subscriber_entry(key(), SensingSubscriber::local()));
    EXPECT_EQ(table.entries().at(key()).floor, Duration::from_secs(2));
  });
}

// Here the only subscriber is local at 1 s, under the 2 s floor, so the registration removes it
// and the stream is left empty.
TEST_F(SensingReceive, ARegistrationThatClearsTheStreamForgetsItAndWithdrawsIt) {
  subscribe_local("temp", Duration::from_secs(1));
  node.deliver(reading(0));
  ASSERT_TRUE(holds_latest());
  node.deliver(node.producer.sign(node.producer.registration("temp", 1, Duration::from_secs(2))));

  // With no subscriber left, the latest delivery and the lease are forgotten and a kind-2
  // withdrawal goes back to the producer naming it.
  EXPECT_FALSE(holds_latest());
  EXPECT_FALSE(upstream());
  ASSERT_EQ(node.sent.size(), 1u);
  EXPECT_EQ(node.sent[0].to, node.producer.id());
  EXPECT_EQ(node.sent[0].subprotocol, kSensingInterestSubprotocol);
  const auto withdraw = sensing::SensingMessage::decode(node.sent[0].bytes).value();
  EXPECT_EQ(withdraw.kind, 2);
  EXPECT_EQ(withdraw.interest_key, key().interest_key);
  EXPECT_EQ(withdraw.notice_node, node.producer.id());
}

// ---- readings ----

TEST_F(SensingReceive, TheStreamIdSaysWhetherAReadingIsPaced) {
  // The stream id a reading arrives on sets both the lease state and the observation state: paced
  // stream to Paced, unpaced to Normal.
  for (const auto& [stream_id, state] : {std::pair{kPacedDeliveryStream, ContinuityState::Paced},
                                         std::pair{kUnpacedDeliveryStream, ContinuityState::Normal}}) {
    SensingReceiver n;
    n.subscribe(n.producer.key(), SensingSubscriber::local(), Duration::from_secs(1));
    n.deliver(n.producer.sign(n.producer.reading("temp", 0)), stream_id);
    n.tables->sensing.delivery->with([&](const sensing::SensingDeliveryState& s) {
      ASSERT_TRUE(s.consumed.contains(n.producer.key()));
      EXPECT_EQ(s.upstream.at(n.producer.key()).state, state);
      EXPECT_EQ(s.consumed.at(n.producer.key()).state, state);
    });
  }
}

// Worked pace for a peer at 10 s: the reading at t=0 goes; those at t=3 and t=6 are held; a status
// change at t=6 goes at once; the next at t=16 is 10 s later and goes, so three are forwarded.
TEST_F(SensingReceive, APeerIsForwardedToAtItsOwnPaceUnlessTheStatusChanges) {
  node.subscribe(key(), SensingSubscriber::peer(kPassingPeer), Duration::from_secs(10));
  uint64_t seq = 0;
  const auto send_reading = [&](uint8_t status) {
    auto d = node.producer.reading("temp", seq++);
    d.status = status;
    node.deliver(node.producer.sign(d));
  };
  send_reading(0);
  node.clock.advance(3s);
  send_reading(0);
  node.clock.advance(3s);
  send_reading(0);
  EXPECT_EQ(node.sent.size(), 1u) << "one per 10 s";
  send_reading(1);
  EXPECT_EQ(node.sent.size(), 2u) << "a changed status goes at once";
  node.clock.advance(10s);
  send_reading(1);
  ASSERT_EQ(node.sent.size(), 3u);
  EXPECT_EQ(node.stats().delivery_forwarded.load(), 3u);
  for (const auto& s : node.sent) {
    EXPECT_EQ(s.to, kPassingPeer);
    EXPECT_EQ(s.stream_id, kPacedDeliveryStream);
  }
  node.tables->sensing.delivery->with([&](const sensing::SensingDeliveryState& s) {
    // After the last forward the peer's pacing state holds nothing back.
    EXPECT_TRUE(s.subscriber_states.at(sensing::StreamSubscriber{key(), SensingSubscriber::peer(kPassingPeer)})
                    .suppressed == false);
  });
}

// Two local subscribers at 4 s and 2 s share one observation at min(4, 2) = 2 s, and with no peers
// nothing is sent.
TEST_F(SensingReceive, TwoLocalSubscribersShareOneObservationAtTheSmallerInterval) {
  node.subscribe(key(), SensingSubscriber::local(), Duration::from_secs(4));
  node.subscribe(key(), SensingSubscriber::local_interest(), Duration::from_secs(2));
  node.deliver(reading(0));
  ASSERT_TRUE(consumed());
  EXPECT_EQ(consumed()->interval, Duration::from_secs(2));
  EXPECT_EQ(consumed()->last_seq, 0u);
  EXPECT_TRUE(node.sent.empty());
}

// ---- who may pass a delivery on ----

TEST_F(SensingReceive, OnlyTheServingNodeOrTheRelayAskedMayPassADeliveryOn) {
  subscribe_local();
  node.deliver(reading(0), kPacedDeliveryStream, kPassingPeer);
  EXPECT_EQ(node.stats().delivery_sender_refused.load(), 1u);
  EXPECT_FALSE(holds_latest());
  {
    // note_relay returns whether the relay was recorded; the test needs it recorded before the
    // next delivery.
    ASSERT_TRUE(node.tables->sensing.delivery->with(
        [&](sensing::SensingDeliveryState& s) { return s.note_relay(key(), kPassingPeer); }));
  }
  node.deliver(reading(1), kPacedDeliveryStream, kPassingPeer);
  EXPECT_EQ(node.stats().delivery_sender_refused.load(), 1u);
  EXPECT_TRUE(holds_latest());
  node.deliver(reading(2), kPacedDeliveryStream, 0xBAD);
  EXPECT_EQ(node.stats().delivery_sender_refused.load(), 2u);
}

TEST_F(SensingReceive, AStreamAskedOfARelayIsAskedAndWithdrawnThere) {
  // Asking through a relay sends a kind-1 interest to the relay that names the serving node, with
  // duration_c 2 s.
  ASSERT_TRUE(subscribe_through_relay(node.ctx, node.producer.interest(), node.producer.id(), kPassingPeer,
                                      Duration::from_secs(2), node.clock.now()));
  ASSERT_EQ(node.sent.size(), 1u);
  EXPECT_EQ(node.sent[0].to, kPassingPeer);
  const auto asked = sensing::SensingMessage::decode(node.sent[0].bytes).value();
  EXPECT_EQ(asked.kind, 1);
  EXPECT_EQ(asked.node, node.producer.id()) << "the interest names the serving node";
  EXPECT_EQ(asked.duration_c, Duration::from_secs(2));

  // Withdrawn at the relay, and the route ends with it.
  send_sensing_withdraw(node.ctx, key());
  ASSERT_EQ(node.sent.size(), 2u);
  EXPECT_EQ(node.sent[1].to, kPassingPeer);
  const auto withdraw = sensing::SensingMessage::decode(node.sent[1].bytes).value();
  EXPECT_EQ(withdraw.kind, 2);
  EXPECT_EQ(withdraw.notice_node, node.producer.id());
  // After the withdrawal the relay is no longer accepted as a sender for the key.
  EXPECT_FALSE(node.tables->sensing.delivery->accepts_sender(key(), kPassingPeer));
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::mesh
