// A relay that plans an interest itself, between real nodes on loopback: a consumer C asks the
// relay R for a stream by name only (kind 0); R chooses the producer P1 among the nodes whose
// announcements offer it, asks P1 for it and passes P1's deliveries on to C. When P1's next
// announcement no longer offers the stream, R re-plans to P2 and releases P1.
#include "src/adapter/qel/behavior/local_announcement.hpp"
#include "src/adapter/qel/behavior/sensing/commitment.hpp"
#include "src/adapter/qel/mesh/core/subprotocol_ids.hpp"
#include "src/adapter/qel/mesh/node/contexts.hpp"
#include "tests/mesh/sensing/sensing_kit.hpp"
#include "tests/support/mesh_kit.hpp"
#include "tests/support/runtime_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;
using sensing::Key32;
using sensing::SensingSubscriber;
using qel::test::MeshKit;
using wire::Duration;

constexpr size_t kC = 0;
constexpr size_t kR = 1;
constexpr size_t kP1 = 2;
constexpr size_t kP2 = 3;
const Key32 kFleetRoot{0x52};

class RelayPlanning : public ::testing::Test {
 protected:
  void SetUp() override {
    kit = std::make_unique<MeshKit>(4, qel::test::MeshKitOptions{.configure = [](size_t i, MeshNodeConfig& c) {
      c.sensing_enabled = true;
      c.sensing_owner_root = kFleetRoot;
      if (i == kP1 || i == kP2) {
        c.sensing_delivery_limit = 5;
        c.sensing_delivery_interval = Duration::from_millis(50);
      }
    }});
    kit->connect(kR, kC);
    kit->connect(kR, kP1);
    kit->connect(kR, kP2);
    sensing_kit::bind_all_entities(*kit);
    for (size_t p : {kP1, kP2}) tables(p).sensing.sensors->insert("temp", std::make_shared<sensing_kit::FixedSensor>(Duration::from_millis(3)));
    kit->node(kR).install_sensing_relay(sensing::SensingController{.default_count = 1, .standby_count = 1});
    kit->start_all();
  }

  NodeTables& tables(size_t i) { return *kit->node(i).tables(); }
  sensing::SensingInterest interest() const {
    return sensing::SensingInterest{.name = "temp", .target = sensing::SensingTarget::any(), .owner_root = kFleetRoot};
  }
  sensing::SensingKey key(size_t serving) {
    return sensing::SensingKey{"temp", sensing::sensing_interest_key(interest()), kit->id(serving)};
  }
  void send(size_t from, size_t to, uint16_t subprotocol, std::span<const uint8_t> bytes) {
    const auto sent = kit->rt().block_on(kit->node_ptr(from)->send_subprotocol(kit->id(to), subprotocol, bytes));
    ASSERT_TRUE(sent) << sent.error().text();
  }
  // Producer p's signed announcement of `tags`, version `version`, straight to R.
  void announce(size_t p, uint64_t version, std::vector<std::string> tags) {
    behavior::CapabilitySet set;
    for (const std::string& t : tags) set.tags.insert(behavior::Tag::parse(t).value());
    behavior::LocalAnnouncementFields fields;
    fields.version = version;
    fields.ttl = Duration::from_secs(300);
    const std::string json =
        behavior::build_local_announcement(*kit->node(p).identity(), std::move(set), fields, kit->clock().wall()).to_json();
    announced[p] += 1;
    send(p, kR, kCapabilityAnnouncementSubprotocol, std::vector<uint8_t>(json.begin(), json.end()));
    ASSERT_TRUE(kit->completions(kR).wait_packets_done(kit->id(p), kCapabilityAnnouncementSubprotocol, announced[p]));
  }
  // C wants the stream of either producer, through R (as a consumer that asked R by name does).
  void consumer_expects_through_relay() {
    for (size_t p : {kP1, kP2}) {
      (void)tables(kC).sensing.table->upsert_subscription(key(p), SensingSubscriber::local(), Duration::from_secs(1),
                                                          Duration::from_secs(120), kFleetRoot, kit->clock().now());
      ASSERT_TRUE(tables(kC).sensing.delivery->with(
          [&](sensing::SensingDeliveryState& s) { return s.note_relay(key(p), kit->id(kR)); }));
    }
  }
  size_t received(size_t at, const sensing::SensingKey& k) { return sensing_kit::deliveries_received(tables(at).sensing, k); }
  bool subscribed_at(size_t at, const sensing::SensingKey& k, uint64_t who) {
    return sensing_kit::serves_peer(tables(at).sensing, k, who);
  }
  std::vector<uint64_t> active_at_relay() {
    return tables(kR).sensing.relay->with([](const std::optional<sensing::RelayState>& relay) {
      const auto& interests = relay->interests;
      return interests.empty() ? std::vector<uint64_t>{} : interests.begin()->second.active;
    });
  }

  std::unique_ptr<MeshKit> kit;
  std::map<size_t, size_t> announced;
};

TEST_F(RelayPlanning, TheRelayChoosesAProducerAndMovesToAnotherWhenItStopsOffering) {
  announce(kP1, 1, {"temp"});
  announce(kP2, 1, {"temp"});
  consumer_expects_through_relay();

  const auto ask = sensing::relay_interest_message(interest(), kit->id(kC), Duration::from_secs(1), Duration::from_secs(30))
                       .encode()
                       .value();
  send(kC, kR, kSensingInterestSubprotocol, ask);
  ASSERT_TRUE(qel::test::wait_until([&] { return active_at_relay().size() == 1; }));
  // Whichever is nearer by R's estimate (node id breaking a tie).
  const size_t chosen = active_at_relay().front() == kit->id(kP1) ? kP1 : kP2;
  const size_t other = chosen == kP1 ? kP2 : kP1;
  ASSERT_TRUE(kit->advance_until([&] { return received(kC, key(chosen)) >= 2; }, 100ms));
  EXPECT_TRUE(subscribed_at(chosen, key(chosen), kit->id(kR))) << "R asked the chosen producer";
  EXPECT_FALSE(subscribed_at(other, key(other), kit->id(kR)));
  EXPECT_EQ(received(kC, key(other)), 0u);
  EXPECT_EQ(tables(kR).sensing.stats->relay_evaluations.load(), 1u);
  for (size_t i : {kR, kC}) {
    EXPECT_EQ(tables(i).sensing.stats->binding_rejected.load(), 0u);
    EXPECT_EQ(tables(i).sensing.stats->delivery_sender_refused.load(), 0u);
  }
  EXPECT_EQ(tables(kC).sensing.delivery->latest(key(chosen)).value().node, kit->id(chosen)) << "signed by it";

  // The chosen producer no longer offers the stream: R re-plans to the other and releases it.
  announce(chosen, 2, {"rain"});
  ASSERT_TRUE(kit->advance_until([&] { return received(kC, key(other)) >= 2; }, 100ms));
  EXPECT_EQ(active_at_relay(), (std::vector<uint64_t>{kit->id(other)}));
  EXPECT_TRUE(subscribed_at(other, key(other), kit->id(kR)));
  ASSERT_TRUE(qel::test::wait_until([&] { return !subscribed_at(chosen, key(chosen), kit->id(kR)); }))
      << "R withdrew at the producer it released";
  EXPECT_GE(tables(kR).sensing.stats->plans_run.load(), 1u);
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::mesh
