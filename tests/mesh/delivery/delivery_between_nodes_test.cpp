// Delivery between real nodes on loopback after a real handshake: a channel's event data reaches
// the subscribers on the other node, replication and first-pluggable messages reach its installed
// handlers, and a migration request to a node without a migration handler comes back refused over
// the same session, in the form the requesting node announced it takes.
#include "src/adapter/qel/mesh/delivery/delivery_handlers.hpp"

#include "src/adapter/qel/behavior/local_capability_set.hpp"
#include "src/adapter/qel/mesh/delivery/channel_subscription.hpp"
#include "src/adapter/qel/mesh/delivery/event_delivery.hpp"
#include "src/adapter/qel/mesh/delivery/migration_delivery.hpp"
#include "src/adapter/qel/mesh/delivery/migration_stream.hpp"
#include "src/adapter/qel/mesh/core/node_registry.hpp"
#include "src/adapter/qel/mesh/delivery/storage_delivery.hpp"
#include "src/adapter/qel/mesh/core/subprotocol_ids.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "tests/mesh/delivery_fixture.hpp"
#include "tests/support/mesh_kit.hpp"
#include "tests/support/runtime_support.hpp"
#include "wire/src/packet_builder.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using namespace test;
using qel::test::MeshKit;
using qel::test::wait_until;

constexpr uint16_t kChannel = 0x2A;
constexpr uint64_t kStream = 0x0301;

std::vector<uint8_t> bytes_of(const wire::SharedBytes& b) { return {b.data(), b.data() + b.size()}; }

// An event addressed to subscriber `id`: first byte 16, the id at bytes 24..31.
std::vector<uint8_t> addressed_to(uint64_t id) {
  std::vector<uint8_t> e(40, 0xA0);
  e[0] = 16;
  for (int i = 0; i < 8; ++i) e[24 + i] = static_cast<uint8_t>(id >> (8 * i));
  return e;
}

struct DeliveryBetweenNodes : ::testing::Test {
  MeshKit kit{2};
  MeshNode& a = kit.node(0);
  MeshNode& b = kit.node(1);

  void SetUp() override {
    kit.start_all();
    kit.handshake(0, 1);
  }

  std::shared_ptr<wire::PeerSession> session_of(MeshNode& node, uint64_t peer) {
    const auto entry = node.tables()->sessions.table->get(peer);
    return entry ? entry->session : nullptr;
  }

  // Node a sends `events` as one event-data packet of channel `channel` on stream `kStream` of its
  // session with b, numbered by the stream, from its own socket. The builder's origin field.
  uint64_t send_channel_events(uint16_t channel, const std::vector<std::vector<uint8_t>>& events) {
    const auto entry = a.tables()->sessions.table->get(b.node_id());
    EXPECT_TRUE(entry);
    if (!entry) return 0;
    wire::PeerSession& session = *entry->session;
    wire::StreamReservation claim = wire::charge_stream_credit(session.streams_ptr(), kStream, 0);
    std::vector<std::span<const uint8_t>> spans(events.begin(), events.end());
    wire::SharedBytes datagram;
    uint64_t origin = 0;
    {
      wire::PooledBuilder builder = session.pool().acquire();
      builder.state().delivery_key = channel;
      origin = builder.state().sender_tag;
      datagram = wire::PacketBuilder::build(builder, kStream, claim.first_sequence, spans, 0);
      builder.state().delivery_key = 0;  // the key stays with the pooled state otherwise
    }
    EXPECT_TRUE(kit.rt().block_on(a.transport()->send_to(std::move(datagram), entry->route.addr)));
    claim.guard.disarm();
    return origin;
  }
};

TEST_F(DeliveryBetweenNodes, ChannelEventsFromOneNodeReachTheSubscribersOfTheOther) {
  auto first = std::make_shared<RecordingSubscriber>();
  auto second = std::make_shared<RecordingSubscriber>();
  const SubscriptionNode at_b{b.tables()->delivery, &NodeRegistry::global(), b.instance()};
  auto sub7 = ChannelSubscription::subscribe(at_b, kChannel, 7, "seven", first);
  auto sub8 = ChannelSubscription::subscribe(at_b, kChannel, 8, "eight", second);

  const std::vector<uint8_t> broadcast = {'h', 'e', 'l', 'l', 'o'};
  const std::vector<uint8_t> to_seven = addressed_to(7);
  const std::vector<uint8_t> to_nobody = addressed_to(9);
  const uint64_t origin = send_channel_events(kChannel, {broadcast, to_seven, to_nobody});

  ASSERT_TRUE(wait_until([&] { return first->got().size() == 2 && second->got().size() == 1; }));
  const auto session = session_of(b, a.node_id());
  ASSERT_TRUE(session);
  const auto got7 = first->got();
  const auto got8 = second->got();
  EXPECT_EQ(bytes_of(got7[0].event), broadcast);
  EXPECT_EQ(bytes_of(got7[1].event), to_seven);
  EXPECT_EQ(bytes_of(got8[0].event), broadcast);
  for (const SubscriberDelivery& d : {got7[0], got7[1], got8[0]}) {
    EXPECT_EQ(d.sender, a.node_id());
    EXPECT_EQ(d.session_id, session->session_id());
    EXPECT_EQ(d.origin, origin);
  }
  EXPECT_EQ(got7[1].subscriber_id, 7u);
  EXPECT_EQ(got8[0].subscriber_id, 8u);

  // Once the subscriptions are gone, the channel's events go to the stream's shard instead.
  sub7.reset();
  sub8.reset();
  send_channel_events(kChannel, {broadcast});
  const auto& shards = b.tables()->delivery.shards;
  const uint16_t shard = shard_index(kStream, b.tables()->config.shard_count);
  std::optional<ShardEntry> queued;
  ASSERT_TRUE(wait_until([&] { return (queued = shards->pop(shard)).has_value(); }));
  EXPECT_EQ(bytes_of(queued->event), broadcast);
  EXPECT_EQ(first->got().size(), 2u);
  EXPECT_EQ(second->got().size(), 1u);
}

struct RecordingMigrationHandler final : MigrationHandler {
  Result<std::vector<lifecycle::OutboundMessage>, lifecycle::MigrationError> handle_migration_message(
      std::span<const uint8_t> m, uint64_t sender) override {
    std::lock_guard lock(mu);
    seen.emplace_back(std::vector<uint8_t>(m.begin(), m.end()), sender);
    return std::vector<lifecycle::OutboundMessage>{};
  }
  std::vector<std::pair<std::vector<uint8_t>, uint64_t>> got() {
    std::lock_guard lock(mu);
    return seen;
  }
  std::mutex mu;
  std::vector<std::pair<std::vector<uint8_t>, uint64_t>> seen;
};

TEST_F(DeliveryBetweenNodes, AMigrationRequestToANodeWithoutAHandlerComesBackRefusedInTheFormTheSenderTakes) {
  auto at_a = std::make_shared<RecordingMigrationHandler>();
  a.tables()->delivery.migration->store(at_a);
  std::vector<uint8_t> take_snapshot(17, 0);  // TakeSnapshot of origin 0x0102
  take_snapshot[1] = 0x02;
  take_snapshot[2] = 0x01;
  const auto refusal = unsupported_migration_answer(take_snapshot);
  ASSERT_TRUE(refusal);

  // First b knows nothing a announced: the refusal is a single 0x0500 datagram. Then b holds a's
  // announcement of the migration streams: the refusal comes on b's reliable migration stream to
  // a (b's id decides which of the two). Either way one event of one packet: 4 bytes of event
  // length, the seal's 84.
  for (const bool announced : {false, true}) {
    SCOPED_TRACE(announced ? "a announced the migration streams" : "a announced nothing");
    if (announced) {
      behavior::CapabilityEntry e;
      e.node_id = a.node_id();
      e.version = 1;
      e.ttl_secs = 3600;
      e.tags = {std::string(behavior::kMigrationStreamFeatureTag)};
      ASSERT_TRUE(b.tables()->capabilities.index->apply(std::move(e)));
    }
    ASSERT_TRUE(kit.rt().block_on(a.send_subprotocol(b.node_id(), kMigrationSubprotocol, take_snapshot)));
    ASSERT_TRUE(wait_until([&] { return at_a->got().size() == (announced ? 2u : 1u); }));
    const auto got = at_a->got();
    EXPECT_EQ(got.back().first, *refusal);
    EXPECT_EQ(got.back().second, b.node_id());
    const uint64_t stream_id = announced ? migration_stream_id(b.node_id(), a.node_id()) : kMigrationSubprotocol;
    const auto stream = session_of(b, a.node_id())->streams().find_stream(stream_id);
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->bytes_sent(), refusal->size() + 88);
  }
  EXPECT_EQ(migration_stream_id(b.node_id(), a.node_id()),
            b.node_id() < a.node_id() ? 0x0500'0000'0000'0500u : 0x0500'0000'0000'0501u);
}

struct RecordingStorageHandlers final : ReplicationHandler, PluggableHandler {
  struct Seen {
    std::vector<uint8_t> event;
    uint64_t sender = 0;
    std::optional<ReplicationChannelId> channel;  // replication only
  };
  void handle(const ReplicationChannelId& channel, const ReplicationMessage& m) override {
    EXPECT_EQ(m.type, ReplicationType::SyncRequest);
    std::lock_guard lock(mu);
    replication.push_back(Seen{bytes_of(m.event), m.sender, channel});
  }
  void handle(uint64_t sender, std::span<const uint8_t> event) override {
    std::lock_guard lock(mu);
    pluggable.push_back(Seen{std::vector<uint8_t>(event.begin(), event.end()), sender, std::nullopt});
  }
  size_t total() {
    std::lock_guard lock(mu);
    return replication.size() + pluggable.size();
  }
  std::mutex mu;
  std::vector<Seen> replication;
  std::vector<Seen> pluggable;
};

TEST_F(DeliveryBetweenNodes, ReplicationAndPluggableMessagesReachTheHandlersInstalledOnThePeer) {
  auto at_b = std::make_shared<RecordingStorageHandlers>();
  b.tables()->delivery.replication->install(std::shared_ptr<ReplicationHandler>(at_b));
  b.tables()->delivery.pluggable->install(std::shared_ptr<PluggableHandler>(at_b));

  // A sync request: the subprotocol word, type 32, the channel at bytes 3..34, 55 bytes in all.
  std::vector<uint8_t> sync_request(55, 0);
  sync_request[0] = 0x00;
  sync_request[1] = 0x0E;
  sync_request[2] = static_cast<uint8_t>(ReplicationType::SyncRequest);
  for (size_t i = 3; i < 35; ++i) sync_request[i] = 0xC1;
  const std::vector<uint8_t> plugged = {'p', 'l', 'u', 'g'};
  ASSERT_TRUE(kit.rt().block_on(a.send_subprotocol(b.node_id(), kReplicationSubprotocol, sync_request)));
  ASSERT_TRUE(kit.rt().block_on(a.send_subprotocol(b.node_id(), kFirstPluggableSubprotocol, plugged)));

  ASSERT_TRUE(wait_until([&] { return at_b->total() == 2; }));
  std::lock_guard lock(at_b->mu);
  ASSERT_EQ(at_b->replication.size(), 1u);
  ASSERT_EQ(at_b->pluggable.size(), 1u);
  EXPECT_EQ(at_b->replication[0].event, sync_request);
  EXPECT_EQ(at_b->replication[0].sender, a.node_id());
  ReplicationChannelId channel;
  channel.fill(0xC1);
  EXPECT_EQ(at_b->replication[0].channel, channel);
  EXPECT_EQ(at_b->pluggable[0].event, plugged);
  EXPECT_EQ(at_b->pluggable[0].sender, a.node_id());
}

}  // namespace
}  // namespace qel::mesh
