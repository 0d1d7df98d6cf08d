// The delivery branches of the receive path: event data (0x0000) to a channel's subscribers, to a
// shard queue and to a blob transfer; the fold records of 0x1000; and what a replication sync
// request (0x0E00) makes the leader read. Each case fills the tables other senders (or the node's
// other users) fill and times one packet that names none of their entries.
#include "bench/receive_costs/cost_case.hpp"
#include "src/adapter/qel/dataforts/blob/blob_transfer_service.hpp"
#include "src/adapter/qel/mesh/delivery/event_delivery.hpp"
#include "src/adapter/qel/mesh/delivery/fold_registry.hpp"
#include "src/adapter/qel/mesh/delivery/storage_delivery.hpp"
#include "src/adapter/qel/redex/redex_file.hpp"
#include "tests/mesh/area_groups.hpp"

#include <fmt/core.h>

#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

namespace qel::bench {
namespace {

using mesh::DeliveryRefs;

constexpr uint64_t kSelf = 0x5E1F;
constexpr uint64_t kPeer = 0x2001;
constexpr uint16_t kChannel = 0x0C0C;
constexpr uint64_t kChannels = 65'536;  // every channel key
constexpr uint64_t kShards = 65'535;    // the most shards a node can be given
constexpr uint64_t kPeers = 16'384;     // `max_sessions`
constexpr uint64_t kLogEvents = 262'144;

[[noreturn]] void fixture_broken(const char* what) {
  fmt::print(stderr, "receive_costs/delivery: fixture broken: {}\n", what);
  std::abort();
}

wire::SessionKey session_key(uint8_t seed) {
  std::array<uint8_t, 32> raw{};
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(seed * 31 + i);
  return wire::SessionKey(std::span<const uint8_t, 32>(raw));
}

// Delivery's handles over groups built empty, as a node builds them, and a session to the peer.
struct DeliveryNode : CostFixture {
  explicit DeliveryNode(uint16_t shards = 0) : config(mesh::console_config(std::array<uint8_t, 32>{7})) {
    config.shard_count = shards;
    auto sessions = mesh::SessionTables::create();
    auto addresses = mesh::test::address_tables(config, kSelf, clock, sessions);
    refs = DeliveryRefs{
        .node_id = kSelf,
        .clock = &clock,
        .sessions = std::move(sessions),
        .addresses = std::move(addresses),
        .delivery = mesh::DeliveryTables::create(mesh::DeliveryLimits::of(config)),
        .identity = identity::IdentityTables::create(),
        .subnets = mesh::test::subnet_tables(config),
        .settings = mesh::DeliverySettings::of(config),
    };
    wire::SessionKeys keys;
    keys.send_key = session_key(1);
    keys.receive_key = session_key(2);
    keys.route_hop_send_key = session_key(3);
    keys.route_hop_receive_key = session_key(4);
    keys.session_id = 0xABCD;
    session = std::make_shared<wire::PeerSession>(
        keys, wire::PeerAddr::direct(wire::SocketAddr::v4({127, 0, 0, 2}, 9000)), 4, true, 0, clock);
  }

  void deliver(const wire::PacketHeader& h, const std::vector<wire::SharedBytes>& events) {
    mesh::deliver_event_data(h, events, kPeer, *session, refs);
  }

  ManualClock clock;
  mesh::MeshNodeConfig config;
  DeliveryRefs refs;
  std::shared_ptr<wire::PeerSession> session;
};

struct CountingSubscriber final : mesh::SubscriberSink {
  void deliver(const mesh::SubscriberDelivery&) override { ++seen; }
  uint64_t seen = 0;
};

// A broadcast event to a channel with one subscriber, beside `others` other channels with one each.
struct ChannelEvent final : DeliveryNode {
  explicit ChannelEvent(uint64_t others) {
    for (uint64_t c = 0; c < others; ++c) {
      if (c == kChannel) continue;
      refs.delivery.subscribers->insert_or_assign(static_cast<uint16_t>(c),
                                                  std::vector<mesh::ChannelSubscriber>{{c + 1, sink}});
    }
    refs.delivery.subscribers->insert_or_assign(kChannel, std::vector<mesh::ChannelSubscriber>{{7, sink}});
    header.stream_id = 0x40;
    header.delivery_key = kChannel;
    events.push_back(wire::SharedBytes::copy_of(std::vector<uint8_t>(12, 0x01)));
    deliver(header, events);
    if (sink->seen != 1) fixture_broken("the subscriber got nothing");
  }
  void run(uint64_t i) override {
    header.sequence = i;
    deliver(header, events);
  }
  std::shared_ptr<CountingSubscriber> sink = std::make_shared<CountingSubscriber>();
  wire::PacketHeader header;
  std::vector<wire::SharedBytes> events;
};

// An event queued on its stream's shard, the node holding `others` other shards' queues; the
// shard's reader takes it again, so that the queue never fills.
struct ShardEvent final : DeliveryNode {
  explicit ShardEvent(uint64_t others) : DeliveryNode(static_cast<uint16_t>(kShards)) {
    for (uint64_t s = 0; s < others; ++s) (void)refs.delivery.shards->queue(static_cast<uint16_t>(s));
    header.stream_id = 0x41;
    events.push_back(wire::SharedBytes::copy_of(std::vector<uint8_t>(12, 0x01)));
  }
  void run(uint64_t i) override {
    header.sequence = i;
    deliver(header, events);
    if (!refs.delivery.shards->pop(static_cast<uint16_t>(header.stream_id % kShards))) fixture_broken("nothing queued");
  }
  wire::PacketHeader header;
  std::vector<wire::SharedBytes> events;
};

// A chunk of a blob transfer arriving twice, the transfer holding `held` packets ahead of its point
// (and the service `held` other transfers from the same holder).
struct TransferChunk final : DeliveryNode {
  explicit TransferChunk(uint64_t held) {
    service = std::make_shared<dataforts::BlobTransferService>(std::weak_ptr<mesh::MeshNode>(), nullptr);
    refs.delivery.blob_transfer->install(service);
    for (uint64_t t = 0; t < held; ++t) (void)service->expect(kPeer, kStream + 4 * (t + 1), mesh::BlobHash{});
    auto expected = service->expect(kPeer, kStream, mesh::BlobHash{});
    if (!expected) fixture_broken("the transfer was not registered");
    receiver.emplace(std::move(*expected));
    header.stream_id = kStream;
    events.push_back(wire::SharedBytes::copy_of(std::vector<uint8_t>(8000, 0x01)));
    for (uint64_t s = 1; s <= held; ++s) {
      header.sequence = s;
      deliver(header, events);
    }
    header.sequence = held + 1;
    deliver(header, events);
    if (!service->has_transfer(kPeer, kStream)) fixture_broken("the transfer ended");
  }
  void run(uint64_t) override { deliver(header, events); }
  static constexpr uint64_t kStream = (uint64_t{1} << 61) + 0x10;
  std::shared_ptr<dataforts::BlobTransferService> service;
  std::optional<runtime::oneshot::Receiver<dataforts::BlobTransferService::Outcome>> receiver;
  wire::PacketHeader header;
  std::vector<wire::SharedBytes> events;
};

struct CountingFold final : fold::FoldHandler {
  uint16_t kind() const override { return 9; }
  fold::FoldResult handle(std::span<const uint8_t>, const identity::EntityId&) override {
    ++seen;
    return fold::FoldOutcome::Inserted;
  }
  fold::FoldStats stats() const override { return {}; }
  uint64_t seen = 0;
};

// A fold record of a registered kind from the peer, the node binding `others` other peers' keys.
struct FoldRecord final : DeliveryNode {
  explicit FoldRecord(uint64_t others) {
    refs.fold_registry = std::make_shared<mesh::FoldRegistry>();
    (void)refs.fold_registry->register_handler(handler);
    for (uint64_t p = 0; p < others; ++p) {
      std::array<uint8_t, 32> k{};
      for (size_t b = 0; b < 8; ++b) k[b] = static_cast<uint8_t>((p + 1) >> (8 * b));
      (void)refs.identity.bindings->bind_first(0x100000 + p, identity::EntityId(k));
    }
    (void)refs.identity.bindings->bind_first(kPeer, identity::EntityId(std::array<uint8_t, 32>{0x22}));
    events.push_back(wire::SharedBytes::copy_of(std::vector<uint8_t>{9, 1, 2, 3}));
    mesh::deliver_fold_records(events, kPeer, refs);
    if (handler->seen != 1) fixture_broken("the fold handler got nothing");
  }
  void run(uint64_t) override { mesh::deliver_fold_records(events, kPeer, refs); }
  std::shared_ptr<CountingFold> handler = std::make_shared<CountingFold>();
  std::vector<wire::SharedBytes> events;
};

// What a checked sync request makes the leader read of a log of `events` events: the unbroken run
// before the asked point, the digest of the follower's range and the batch itself (64 events).
struct LeaderRead final : CostFixture {
  explicit LeaderRead(uint64_t events) {
    file = redex::RedexFile::create_memory(*wire::validate_channel_name("bench/log"), {});
    std::vector<wire::SharedBytes> batch;
    for (uint64_t s = 0; s < events; ++s) {
      batch.push_back(wire::SharedBytes::copy_of(std::vector<uint8_t>(16, static_cast<uint8_t>(s))));
      if (batch.size() == 4096 || s + 1 == events) {
        if (!file->append_persistent_batch(s + 1 - batch.size(), batch).ok()) fixture_broken("append");
        batch.clear();
      }
    }
    request.channel = channel;
    request.since_seq = events > 64 ? events - 64 : 0;
    request.max_bytes = 64 * 28;
    request.checked = true;
    request.digest_from = request.since_seq > 64 ? request.since_seq - 64 : 0;
  }
  void run(uint64_t) override {
    const uint64_t run = file->held_run_start(request.since_seq);
    const uint64_t digest = file->range_digest(request.digest_from, request.since_seq);
    auto answer = file->read_sync_range(request, channel);
    if (run + digest == 1 || !std::holds_alternative<redex::SyncResponse>(answer)) fixture_broken("read");
  }
  std::shared_ptr<redex::RedexFile> file;
  wire::ChannelId channel;
  redex::SyncRequest request;
};

template <typename F>
CostCase delivery_case(std::string branch, std::string table, uint64_t limit, F make, uint64_t empty = 0) {
  return CostCase{.branch = std::move(branch),
                  .table = std::move(table),
                  .limit = limit,
                  .make = [make](uint64_t n) -> std::unique_ptr<CostFixture> { return make(n); },
                  .empty = empty};
}

const RegisterCost kChannelEvent{delivery_case("0x0000 event data (channel)", "channels with subscribers", kChannels,
                                               [](uint64_t n) { return std::make_unique<ChannelEvent>(n); })};
const RegisterCost kShardEvent{delivery_case("0x0000 event data (shard queue)", "shard queues", kShards,
                                             [](uint64_t n) { return std::make_unique<ShardEvent>(n); })};
const RegisterCost kTransferChunk{delivery_case("0x0000 event data (blob transfer)",
                                                "held packets, transfers in flight", 1'022,
                                                [](uint64_t n) { return std::make_unique<TransferChunk>(n); })};
const RegisterCost kFoldRecord{delivery_case("0x1000 fold record", "identity bindings", kPeers,
                                             [](uint64_t n) { return std::make_unique<FoldRecord>(n); })};
const RegisterCost kLeaderRead{delivery_case("0x0E00 sync request (leader's read)", "events of the channel's log",
                                             kLogEvents, [](uint64_t n) { return std::make_unique<LeaderRead>(n); },
                                             256)};

}  // namespace
}  // namespace qel::bench
