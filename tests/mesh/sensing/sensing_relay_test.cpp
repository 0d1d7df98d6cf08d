// Sensing deliveries between real nodes on loopback, through the dispatcher: a producer P serves a
// stream, a relay R passes it on, a consumer C subscribed to it through R. Who may pass a delivery
// on, and what a relay does when a downstream subscriber's node is lost.
#include "src/adapter/qel/behavior/sensing/attestation.hpp"
#include "src/adapter/qel/behavior/sensing/commitment.hpp"
#include "src/adapter/qel/mesh/core/subprotocol_ids.hpp"
#include "src/adapter/qel/mesh/node/contexts.hpp"
#include "src/adapter/qel/mesh/sensing/sensing_deliveries.hpp"
#include "src/adapter/qel/mesh/sensing/sensing_serve.hpp"
#include "tests/mesh/sensing/sensing_kit.hpp"
#include "tests/support/mesh_kit.hpp"
#include "tests/support/runtime_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;
using sensing::Key32;
using sensing::SensingSubscriber;
using qel::test::MeshKit;
using wire::Duration;

constexpr size_t kProducer = 0;  // P
constexpr size_t kRelay = 1;     // R
constexpr size_t kConsumer = 2;  // C
const Key32 kRelayRoot{0x52};

class SensingRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    kit = std::make_unique<MeshKit>(3, qel::test::MeshKitOptions{.configure = [](size_t i, MeshNodeConfig& c) {
      c.sensing_enabled = true;
      c.sensing_owner_root = kRelayRoot;
      if (i == kProducer) {
        c.sensing_delivery_limit = 5;
        c.sensing_delivery_interval = Duration::from_millis(50);
      }
      if (i == kRelay) {
        // Peers silent for 3 s are declared dead by R's own sweep.
        c.liveness_interval = Duration::from_secs(1);
        c.heartbeat_interval = Duration::from_secs(1);
      }
    }});
    kit->connect(kProducer, kRelay);
    kit->connect(kRelay, kConsumer);
    kit->connect(kProducer, kConsumer);
    // Every node knows every other's entity key, as announcements would bind them.
    sensing_kit::bind_all_entities(*kit);
    tables(kProducer).sensing.sensors->insert("temp", std::make_shared<sensing_kit::FixedSensor>(Duration::from_millis(7)));
    kit->start_all();
  }

  NodeTables& tables(size_t i) { return *kit->node(i).tables(); }
  sensing::SensingStats& stats(size_t i) { return *tables(i).sensing.stats; }
  SensingContext context(size_t i) {
    return sensing_context(tables(i), kit->node(i).identity(), kit->node(i).transport());
  }
  sensing::SensingInterest interest(size_t serving, const char* name = "temp") {
    return sensing::SensingInterest{.name = name, .target = sensing::SensingTarget::for_node(kit->id(serving)),
                                    .owner_root = kRelayRoot};
  }
  sensing::SensingKey key(size_t serving, const char* name = "temp") {
    const auto i = interest(serving, name);
    return sensing::SensingKey{i.name, sensing::sensing_interest_key(i), kit->id(serving)};
  }
  size_t received(size_t at, const sensing::SensingKey& k) { return sensing_kit::deliveries_received(tables(at).sensing, k); }
  bool subscribed_at(size_t at, const sensing::SensingKey& k, uint64_t who) {
    return sensing_kit::serves_peer(tables(at).sensing, k, who);
  }
  void send_delivery(size_t from, size_t to, const sensing::SensingDelivery& d) {
    const auto bytes = sensing::sensing_record_encode(d).value();
    const auto sent = kit->rt().block_on(kit->node(from).send_subprotocol(kit->id(to), kSensingDeliverySubprotocol, bytes));
    ASSERT_TRUE(sent) << sent.error().text();
  }
  // A node `who` (known to R only by id) asks R for P's stream for `ttl`; R asks P in turn.
  void ask_relay_for_producer(uint64_t who, Duration ttl) {
    handle_sensing_interest(context(kRelay),
                            sensing::InterestRecord{.node = kit->id(kProducer),
                                                    .interval = Duration::from_secs(1),
                                                    .ttl = ttl,
                                                    .interest = interest(kProducer),
                                                    .org_key = kRelayRoot},
                            nullptr, who, kit->clock().now());
    ASSERT_TRUE(qel::test::wait_until([&] { return subscribed_at(kProducer, key(kProducer), kit->id(kRelay)); }));
  }
  // C asks R for P's stream and waits until P's readings reach C.
  void relay_through_r() {
    ASSERT_TRUE(subscribe_through_relay(context(kConsumer), interest(kProducer), kit->id(kProducer), kit->id(kRelay), Duration::from_secs(1),
                                        kit->clock().now()));
    ASSERT_TRUE(kit->advance_until([&] { return received(kConsumer, key(kProducer)) >= 2; }, 100ms));
  }

  std::unique_ptr<MeshKit> kit;
};

TEST_F(SensingRelay, AConsumerGetsTheProducersDeliveriesThroughTheRelayItAsked) {
  relay_through_r();
  EXPECT_TRUE(subscribed_at(kRelay, key(kProducer), kit->id(kConsumer))) << "C is R's subscriber";
  EXPECT_TRUE(subscribed_at(kProducer, key(kProducer), kit->id(kRelay))) << "R is P's";
  EXPECT_FALSE(subscribed_at(kProducer, key(kProducer), kit->id(kConsumer)));
  EXPECT_GT(stats(kRelay).delivery_forwarded.load(), 0u);
  for (size_t i : {kRelay, kConsumer}) {
    EXPECT_EQ(stats(i).binding_rejected.load(), 0u);
    EXPECT_EQ(stats(i).delivery_sender_refused.load(), 0u);
  }
  tables(kConsumer).sensing.delivery->with([&](const sensing::SensingDeliveryState& s) {
    EXPECT_EQ(s.latest.at(key(kProducer)).node, kit->id(kProducer)) << "signed by P, verified against P's key";
    EXPECT_TRUE(s.consumed.contains(key(kProducer)));
  });
}

TEST_F(SensingRelay, ADeliveryTheRelayForgedUnderTheProducersNameIsRefused) {
  relay_through_r();
  const auto before = received(kConsumer, key(kProducer));
  sensing::SensingDelivery forged;
  static_cast<sensing::UnsignedDelivery&>(forged) = sensing::UnsignedDelivery{
      .interest_key = key(kProducer).interest_key,
      .node = kit->id(kProducer),
      .epoch = 5,
      .name = "temp",
      .seq = 1'000'000,
      .interval = Duration::from_secs(1),
      .owner_root = kRelayRoot};
  const Key32 digest = sensing::sensing_attestation_message(forged);
  forged.signature = kit->node(kRelay).identity()->sign(digest);
  send_delivery(kRelay, kConsumer, forged);
  ASSERT_TRUE(qel::test::wait_until([&] { return stats(kConsumer).binding_rejected.load() == 1; }));
  EXPECT_LT(received(kConsumer, key(kProducer)), 1'000'000u);
  EXPECT_GE(received(kConsumer, key(kProducer)), before);
}

TEST_F(SensingRelay, ADeliveryFromANodeTheStreamWasNotAskedOfIsRefused) {
  // C asks R's stream of R itself; P passes on one of R's genuine deliveries.
  (void)tables(kConsumer).sensing.table->upsert_subscription(key(kRelay), SensingSubscriber::local(), Duration::from_secs(1),
                                                             Duration::from_secs(30), kRelayRoot, kit->clock().now());
  const auto genuine = sensing::sign_sensing_attestation(
      *kit->node(kRelay).identity(),
      sensing::UnsignedDelivery{.interest_key = key(kRelay).interest_key,
                                .node = kit->id(kRelay),
                                .epoch = 5,
                                .name = "temp",
                                .seq = 0,
                                .interval = Duration::from_secs(1),
                                .owner_root = kRelayRoot});
  ASSERT_TRUE(genuine);
  send_delivery(kProducer, kConsumer, *genuine);
  ASSERT_TRUE(qel::test::wait_until([&] { return stats(kConsumer).delivery_sender_refused.load() == 1; }));
  EXPECT_EQ(received(kConsumer, key(kRelay)), 0u);
  // From R itself it is taken.
  send_delivery(kRelay, kConsumer, *genuine);
  ASSERT_TRUE(qel::test::wait_until([&] { return received(kConsumer, key(kRelay)) == 1; }));
}

TEST_F(SensingRelay, TheRelaysMaintenanceLoopSweepsAnExpiredDownstreamSubscription) {
  // X asks R for P's stream for 2 s; nothing but R's sensing tick removes it.
  constexpr uint64_t kGone = 0xFA4E'0002;
  ask_relay_for_producer(kGone, Duration::from_secs(2));
  ASSERT_TRUE(kit->advance_until([&] { return !subscribed_at(kRelay, key(kProducer), kGone); }, 500ms, 20));
  EXPECT_TRUE(tables(kRelay).sensing.table->with([](const sensing::SensingTable& t) { return t.entries().empty(); }));
}

TEST_F(SensingRelay, ALostDownstreamNodeTakesItsSubscriptionAndTheRelayWithdrawsUpstream) {
  // A subscriber node X behind R (known to R's peer table only) asks R for P's stream.
  constexpr uint64_t kGone = 0xFA4E'0001;
  ask_relay_for_producer(kGone, Duration::from_secs(30));
  ASSERT_TRUE(subscribed_at(kRelay, key(kProducer), kGone));

  // R's own liveness sweep declares X dead and runs the node's peer hook.
  tables(kRelay).liveness.peers->touch(kGone, wire::PeerAddr::direct(wire::SocketAddr::v4({127, 0, 0, 77}, 9000)), 77);
  ASSERT_TRUE(kit->advance_until([&] { return !subscribed_at(kRelay, key(kProducer), kGone); }, 1s, 20));
  ASSERT_TRUE(qel::test::wait_until([&] { return !subscribed_at(kProducer, key(kProducer), kit->id(kRelay)); }))
      << "R withdrew its subscription at P";
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::mesh
