// Event data: channel subscribers by event address, blob-transfer streams, per-stream sinks, the
// ingest hook and the bounded shard queues.
#include "src/adapter/qel/mesh/delivery/event_delivery.hpp"

#include "src/adapter/qel/identity/derivation.hpp"
#include "src/adapter/qel/mesh/core/liveness_tables.hpp"
#include "src/adapter/qel/mesh/core/node_registry.hpp"
#include "src/adapter/qel/mesh/routing/route_tables.hpp"
#include "src/adapter/qel/mesh/upkeep/maintenance.hpp"
#include "src/adapter/qel/mesh/upkeep/upkeep_tables.hpp"
#include "tests/mesh/area_groups.hpp"
#include "tests/mesh/delivery_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using namespace test;

// Delivery key that subscribe() and the tests register subscriber lists under; headers built with
// it take the channel path.
constexpr uint16_t kChannel = 0x0C0C;

// Sets only the fields delivery reads in these tests: stream picks the shard, blob-transfer or
// stream-sink path, sequence becomes the transfer sequence and the queued id prefix, delivery_key
// the channel, and sender_tag the origin handed to subscribers and the hook.
wire::PacketHeader header_of(uint64_t stream, uint64_t sequence = 0, uint16_t channel = 0, uint64_t origin = 0) {
  wire::PacketHeader h;
  h.stream_id = stream;
  h.sequence = sequence;
  h.delivery_key = channel;
  h.sender_tag = origin;
  return h;
}

// An event of `size` bytes starting with `first`, naming `subscriber` at 24..31 when it is long
// enough.
std::vector<uint8_t> event(size_t size, uint8_t first, uint64_t subscriber = 0) {
  std::vector<uint8_t> e(size, 0xEE);
  if (size > 0) e[0] = first;
  // Writes the subscriber id low byte first into bytes 24..31 and stops at the end of the event: a
  // 30-byte event gets only bytes 24..29, the six low bytes, and any byte not written keeps 0xEE.
  for (size_t i = 0; i < 8 && 24 + i < size; ++i) e[24 + i] = static_cast<uint8_t>(subscriber >> (8 * i));
  return e;
}

// Each test gets a fresh DeliveryFixture, and the helpers below act on its refs tables, session
// and config; deliver sends from kPeerNode unless told otherwise.
struct EventDeliveryTest : ::testing::Test, DeliveryFixture {
  // Subscribers with the given ids on kChannel, each with its own recorder.
  std::vector<std::shared_ptr<RecordingSubscriber>> subscribe(const std::vector<uint64_t>& ids) {
    std::vector<std::shared_ptr<RecordingSubscriber>> sinks;
    std::vector<ChannelSubscriber> list;
    for (uint64_t id : ids) {
      sinks.push_back(std::make_shared<RecordingSubscriber>());
      list.push_back(ChannelSubscriber{id, sinks.back()});
    }
    // insert_or_assign replaces any list already on kChannel, so each call leaves only the given
    // subscribers on the channel.
    refs.delivery.subscribers->insert_or_assign(kChannel, list);
    return sinks;
  }
  void deliver(const wire::PacketHeader& h, const std::vector<wire::SharedBytes>& events, uint64_t sender = kPeerNode) {
    deliver_event_data(h, events, sender, *session, refs);
  }
  // Pops until the shard is empty, so a second drain of the same shard returns nothing; a test can
  // check both what was queued and that nothing more was.
  std::vector<ShardEntry> drain(uint16_t shard) {
    std::vector<ShardEntry> out;
    while (auto e = refs.delivery.shards->pop(shard)) out.push_back(std::move(*e));
    return out;
  }
};

TEST_F(EventDeliveryTest, ChannelEventsReachSubscribersByTheirAddress) {
  // Each case lists subscriber ids, the event's size, its first byte and the id it names, plus the
  // list positions that must get exactly one delivery; every other position must get none.
  struct Case {
    const char* what;
    std::vector<uint64_t> subscribers;
    size_t size;
    uint8_t first;
    uint64_t names;
    std::vector<size_t> reached;  // indexes into `subscribers`
  };
  // Trace of the first case: the 40-byte event names 7 at bytes 24..31, so only index 1 is
  // reached; with 7 listed twice nobody is reached, and the empty event reaches the one subscriber
  // listed.
  const std::vector<Case> cases = {
      {"40 bytes, first 17, naming 7", {3, 7, 9}, 40, 17, 7, {1}},
      {"two subscribers listed as 7", {7, 3, 7}, 40, 17, 7, {}},
      {"naming nobody listed", {3, 9}, 40, 17, 7, {}},
      {"30 bytes, first 20", {3, 7}, 30, 20, 0, {}},
      {"30 bytes, first 5", {3, 7, 9}, 30, 5, 0, {0, 1, 2}},
      {"23 bytes, first 17", {3, 7}, 23, 17, 0, {0, 1}},
      {"24 bytes, first 16", {3, 7}, 24, 16, 0, {}},
      {"32 bytes, first 22, naming 9", {3, 9}, 32, 22, 9, {1}},
      {"32 bytes, first 23", {3, 9}, 32, 23, 9, {0, 1}},
      {"empty event", {3}, 0, 0, 0, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The list is replaced and the recorders are new for each case, so deliveries from earlier
    // cases never count.
    auto sinks = subscribe(c.subscribers);
    deliver(header_of(5, 0, kChannel, 0x0123), events_of({event(c.size, c.first, c.names)}));
    for (size_t i = 0; i < sinks.size(); ++i) {
      const bool expected = std::find(c.reached.begin(), c.reached.end(), i) != c.reached.end();
      const auto got = sinks[i]->got();
      ASSERT_EQ(got.size(), expected ? 1u : 0u) << "subscriber index " << i;
      if (expected) {
        EXPECT_EQ(got[0].subscriber_id, c.subscribers[i]);
        EXPECT_EQ(got[0].origin, 0x0123u);
        EXPECT_EQ(got[0].sender, kPeerNode);
        EXPECT_EQ(got[0].session_id, session->session_id());
        EXPECT_EQ(got[0].event.size(), c.size);
      }
    }
    // A channel with subscribers keeps its events from every other receiver.
    EXPECT_TRUE(drain(shard_index(5, config.shard_count)).empty());
  }
}

TEST_F(EventDeliveryTest, BroadcastEventsReachSubscribersInListOrderWithoutCopies) {
  // One order vector is shared by both sinks, so it records the interleaved call order across
  // them.
  auto order = std::make_shared<std::vector<uint64_t>>();
  struct Ordered final : SubscriberSink {
    explicit Ordered(std::shared_ptr<std::vector<uint64_t>> o) : order(std::move(o)) {}
    void deliver(const SubscriberDelivery& d) override {
      order->push_back(d.subscriber_id);
      data.push_back(d.event.data());
    }
    std::shared_ptr<std::vector<uint64_t>> order;
    std::vector<const uint8_t*> data;
  };
  auto a = std::make_shared<Ordered>(order);
  auto b = std::make_shared<Ordered>(order);
  // Sink a is listed twice, under ids 9 and 1, and gets one call for each listing; the list order
  // 9, 4, 1 repeats for each event.
  refs.delivery.subscribers->insert_or_assign(kChannel, {{9, a}, {4, b}, {1, a}});
  const auto events = events_of({event(10, 1), event(12, 2)});
  deliver(header_of(5, 0, kChannel), events);
  EXPECT_EQ(*order, (std::vector<uint64_t>{9, 4, 1, 9, 4, 1}));
  // Comparing data pointers shows that the sink was handed a view of the delivered bytes, not a
  // copy.
  EXPECT_EQ(a->data.front(), events[0].data());  // the packet's bytes themselves
}

TEST_F(EventDeliveryTest, AChannelEntryWithoutSubscribersOrAnUnknownSenderDropsTheEvents) {
  // The entry exists but is empty and still claims the channel: both the stream sink on stream 5
  // and the shard stay untouched.
  refs.delivery.subscribers->insert_or_assign(kChannel, {});
  auto sink = std::make_shared<RecordingStreamSink>();
  refs.delivery.stream_sinks->insert_or_assign(5, sink);
  deliver(header_of(5, 0, kChannel), events_of({event(4, 1)}));
  EXPECT_TRUE(sink->seen.empty());
  EXPECT_TRUE(drain(shard_index(5, config.shard_count)).empty());

  // Sender 0: looked up by the session id; a session the index does not know drops the events.
  auto subs = subscribe({3});
  deliver(header_of(5, 0, kChannel), events_of({event(4, 1)}), 0);
  ASSERT_EQ(subs[0]->got().size(), 1u);
  EXPECT_EQ(subs[0]->got()[0].sender, kPeerNode);
  // Erasing the session's id from the session-id index makes the next sender-0 lookup fail; the
  // subscriber's count stays at 1 and the stream sink stays empty, so the events went to neither.
  refs.sessions.session_ids->with_write(session->session_id(), [](auto& m, const auto& k) { m.erase(k); });
  deliver(header_of(5, 0, kChannel), events_of({event(4, 1)}), 0);
  EXPECT_EQ(subs[0]->got().size(), 1u);
  EXPECT_TRUE(sink->seen.empty());
}

// Records each chunk's peer, stream, sequence and event count; the other overrides do nothing, so
// only the routing into on_transfer_chunk is exercised.
struct RecordingTransfer final : BlobTransfer {
  void on_transfer_chunk(uint64_t peer, uint64_t stream_id, uint64_t sequence,
                         std::span<const wire::SharedBytes> events) override {
    chunks.push_back({peer, stream_id, sequence, events.size()});
  }
  void finish_transfer(uint64_t, uint64_t, std::string_view) override {}
  std::shared_ptr<BlobStoreHandle> blob_store() const override { return nullptr; }
  asio::awaitable<void> serve_blob_transfer(std::shared_ptr<BlobStoreHandle>, uint64_t, uint64_t, BlobHash) override {
    co_return;
  }
  struct Chunk {
    uint64_t peer, stream, sequence;
    size_t events;
  };
  std::vector<Chunk> chunks;
};

TEST_F(EventDeliveryTest, BlobTransferStreamsGoToTheTransferStateAndNowhereElse) {
  // kBlob has bit 61 set and is a blob-transfer stream; kNotBlob also has bit 48 set and is not
  // one, and the low bits 0x77 alone are not one either.
  constexpr uint64_t kBlob = (uint64_t{1} << 61) | 0x77;
  constexpr uint64_t kNotBlob = kBlob | (uint64_t{1} << 48);
  EXPECT_TRUE(is_blob_transfer_stream(kBlob));
  EXPECT_FALSE(is_blob_transfer_stream(kNotBlob));
  EXPECT_FALSE(is_blob_transfer_stream(0x77));

  // No state installed: dropped, not queued.
  deliver(header_of(kBlob, 3), events_of({event(4, 1)}));
  EXPECT_TRUE(drain(shard_index(kBlob, config.shard_count)).empty());

  auto transfer = std::make_shared<RecordingTransfer>();
  refs.delivery.blob_transfer->install(transfer);
  // With a transfer installed, the whole packet arrives in one on_transfer_chunk call carrying
  // sequence 3 and both events, not one call per event.
  deliver(header_of(kBlob, 3), events_of({event(4, 1), event(5, 2)}));
  ASSERT_EQ(transfer->chunks.size(), 1u);
  EXPECT_EQ(transfer->chunks[0].peer, kPeerNode);
  EXPECT_EQ(transfer->chunks[0].stream, kBlob);
  EXPECT_EQ(transfer->chunks[0].sequence, 3u);
  EXPECT_EQ(transfer->chunks[0].events, 2u);
  EXPECT_TRUE(drain(shard_index(kBlob, config.shard_count)).empty());

  // Bit 48 set as well: an ordinary stream.
  deliver(header_of(kNotBlob, 4), events_of({event(4, 1)}));
  EXPECT_EQ(transfer->chunks.size(), 1u);
  EXPECT_EQ(drain(shard_index(kNotBlob, config.shard_count)).size(), 1u);
}

TEST(ShardIndex, StreamModuloTheShardCount) {
  // 10 % 4 = 2, and UINT64_MAX % 7 shows the full 64-bit stream is used; a shard count of 0 gives
  // 0 instead of dividing, and a count of 1 puts every stream on shard 0.
  EXPECT_EQ(shard_index(10, 4), 2);
  EXPECT_EQ(shard_index(10, 0), 0);
  EXPECT_EQ(shard_index(UINT64_MAX, 7), UINT64_MAX % 7);
  EXPECT_EQ(shard_index(3, 1), 0);
}

TEST_F(EventDeliveryTest, EventsOfOtherStreamsAreQueuedOnTheirShardWithTheirIds) {
  // Stream 10 with four shards maps to 10 % 4 = 2, so all three events must be on shard 2 and
  // shard 0 must stay empty.
  ASSERT_EQ(config.shard_count, 4);
  deliver(header_of(10, 42), events_of({event(4, 1), event(5, 2), event(6, 3)}));
  const auto queued = drain(2);
  ASSERT_EQ(queued.size(), 3u);
  // An entry's id joins the packet sequence and the event's position in the packet: sequence 42
  // with the third event gives "42:2".
  EXPECT_EQ(queued[2].id(), "42:2");
  EXPECT_EQ(queued[0].id(), "42:0");
  EXPECT_EQ(queued[2].mark, UINT64_MAX);
  EXPECT_EQ(queued[2].shard, 2);
  EXPECT_EQ(queued[2].event.size(), 6u);
  EXPECT_TRUE(drain(0).empty());
}

TEST(EventDeliveryShards, WithoutShardsEveryStreamIsQueuedOnShardZero) {
  // With shard_count 0 the index is 0 for every stream, so the entry lands on shard 0.
  DeliveryFixture f([](MeshNodeConfig& c) { c.shard_count = 0; });
  deliver_event_data(header_of(10, 1), events_of({event(4, 1)}), kPeerNode, *f.session, f.refs);
  EXPECT_TRUE(f.refs.delivery.shards->pop(0).has_value());
}

TEST(EventDeliveryShards, AFullShardQueueDropsAndCounts) {
  // Capacity 2 against three events from one packet: positions 0 and 1 are queued, and position 2
  // is dropped and counted once.
  DeliveryFixture f([](MeshNodeConfig& c) { c.shard_queue_capacity = 2; });
  deliver_event_data(header_of(8, 1), events_of({event(4, 1), event(4, 2), event(4, 3)}), kPeerNode, *f.session, f.refs);
  EXPECT_EQ(f.refs.delivery.shards->dropped(), 1u);
  EXPECT_EQ(f.refs.delivery.shards->pop(0)->position, 0u);
  EXPECT_EQ(f.refs.delivery.shards->pop(0)->position, 1u);
  EXPECT_FALSE(f.refs.delivery.shards->pop(0).has_value());
  // Room again once the reader took entries.
  deliver_event_data(header_of(8, 2), events_of({event(4, 4)}), kPeerNode, *f.session, f.refs);
  EXPECT_TRUE(f.refs.delivery.shards->pop(0).has_value());
  // The drop count is cumulative and does not grow when a push succeeds.
  EXPECT_EQ(f.refs.delivery.shards->dropped(), 1u);
}

// Events as the receive path hands them on: each a slice of its own 64 KiB receive block, the
// rest of the block taken by other datagrams. `blocks` keeps a handle on each block.
std::vector<wire::SharedBytes> events_in_receive_blocks(size_t count, size_t size,
                                                        std::vector<wire::SharedBytes>& blocks) {
  std::vector<wire::SharedBytes> out;
  for (size_t i = 0; i < count; ++i) {
    // Each block is a 65536-byte arena and the event is a 44-byte slice of its start, so a queued
    // slice that kept its block alive would hold 64 KiB for 44 bytes.
    blocks.push_back(wire::SharedBytes::arena(65536));
    std::span<uint8_t> room = blocks.back().producer_tail(0);
    std::fill(room.begin(), room.begin() + size, static_cast<uint8_t>(i));
    out.push_back(blocks.back().slice(0, size));
  }
  return out;
}

TEST(EventDeliveryShards, AQueuedEventHoldsOnlyItsOwnBytesNotItsReceiveBlock) {
  DeliveryFixture f;
  std::vector<wire::SharedBytes> blocks;
  constexpr size_t kEvents = 512, kSize = 44;
  deliver_event_data(header_of(8, 1), events_in_receive_blocks(kEvents, kSize, blocks), kPeerNode, *f.session, f.refs);
  // Counted held bytes: the blocks still referenced by anyone but this test, and the queued copies.
  size_t pinned = 0;
  // unique() is true when only `blocks` still refers to the block; any other holder, such as a
  // queued slice, counts the block's whole capacity.
  for (const wire::SharedBytes& b : blocks) pinned += b.unique() ? 0 : b.capacity();
  EXPECT_EQ(pinned, 0u) << "the queue pins " << pinned / 65536 << " receive blocks";
  size_t held = 0, queued = 0;
  const uint16_t shard = shard_index(8, f.config.shard_count);
  while (auto e = f.refs.delivery.shards->pop(shard)) {
    EXPECT_EQ(e->event.span()[0], static_cast<uint8_t>(queued));
    held += e->event.capacity();
    ++queued;
  }
  EXPECT_EQ(queued, kEvents);
  // Queued entries may hold at most twice their payload, 2 * 512 * 44 = 45056 bytes, where keeping
  // every block would hold 512 * 65536 = 32 MiB.
  EXPECT_LE(held, 2 * kEvents * kSize);
}

TEST(EventDeliveryShards, EntriesNobodyReadsLeaveAfterTheLongMaintenancePeriod) {
  using namespace std::chrono_literals;
  DeliveryFixture f;
  const uint16_t shard = shard_index(8, f.config.shard_count);
  ShardQueues& shards = *f.refs.delivery.shards;
  // age is the long maintenance period; entries are pushed at t0 and at t0 + age/2, so they expire
  // on different ticks.
  const Nanos age = f.config.maintenance_long_period.to_nanos();
  deliver_event_data(header_of(8, 1), events_of({event(4, 1), event(4, 2)}), kPeerNode, *f.session, f.refs);
  f.m.clock.advance(age / 2);
  deliver_event_data(header_of(8, 2), events_of({event(4, 3)}), kPeerNode, *f.session, f.refs);
  // The tick over the groups delivery shares with it; those only upkeep reads start empty.
  const Clock& clock = f.m.clock;
  const MaintenanceContext ctx{
      .settings = MaintenanceSettings::of(f.config, derive(f.config)),
      .tables = TeardownContext{.clock = &clock,
                                .registry = &NodeRegistry::global(),
                                .instance = 1,
                                .sessions = f.refs.sessions,
                                .addresses = f.refs.addresses,
                                .routes = RouteTables::create(kSelfNode, clock),
                                .liveness = LivenessTables::create(f.config, clock, {}, {}),
                                .upkeep = UpkeepTables::create(clock),
                                .identity = f.refs.identity,
                                .subnets = f.refs.subnets,
                                .channels = channel::ChannelTables::create(),
                                .org_routing = org_routing_tables(f.config, clock)},
      .shard_queues = f.refs.delivery.shards,
  };
  // Each call runs one maintenance tick to completion on the fixture's runtime and returns how
  // many shard entries that tick expired.
  const auto tick = [&] { return f.m.rt.block_on(maintenance_tick(ctx)).shard_entries_expired; };
  f.m.clock.advance(age / 2);
  EXPECT_EQ(tick(), 0u) << "exactly the period old";
  // Trace: one nanosecond later the first two entries are age + 1ns old and expire, while the
  // third is age/2 + 1ns old; after another age/2 it is age + 1ns old and expires too, for 3 in
  // all.
  f.m.clock.advance(1ns);
  EXPECT_EQ(tick(), 2u);
  f.m.clock.advance(age / 2);
  EXPECT_EQ(tick(), 1u);
  EXPECT_FALSE(shards.pop(shard));
  EXPECT_EQ(shards.expired(), 3u);
  // A fresh entry is read as before.
  deliver_event_data(header_of(8, 3), events_of({event(4, 4)}), kPeerNode, *f.session, f.refs);
  EXPECT_EQ(tick(), 0u);
  // The fresh entry survives the tick and pops with its own sequence, 3.
  EXPECT_EQ(shards.pop(shard)->sequence, 3u);
}

// Records each call along with the size of one shard's queue at that moment; shard must be set to
// the shard the test's stream maps to, or the sizes are read from the wrong queue.
struct RecordingHook final : IngestHook {
  explicit RecordingHook(ShardQueues& q) : queues(q) {}
  void on_event(uint16_t channel, uint64_t origin, const behavior::TagSet& tags, wire::SharedBytes event) override {
    calls.push_back(Call{channel, origin, tags, event.size()});
    // What was queued before this call: the hook runs ahead of its event's push.
    queued_before.push_back(queues.queue(shard)->approx_size());
  }
  struct Call {
    uint16_t channel;
    uint64_t origin;
    behavior::TagSet tags;
    size_t size;
  };
  ShardQueues& queues;
  uint16_t shard = 0;
  std::vector<Call> calls;
  std::vector<size_t> queued_before;
};

struct FixedTags final : PeerTagLookup {
  // Gives kPeerNode the single user tag "gpu" and gives every other node an empty set.
  behavior::TagSet tags_of(uint64_t node) const override {
    behavior::TagSet set;
    if (node == kPeerNode) behavior::collect_user_tag(set, "gpu");
    return set;
  }
};

TEST_F(EventDeliveryTest, TheIngestHookSeesEachShardEventFirstWithItsOriginsTags) {
  auto hook = std::make_shared<RecordingHook>(*refs.delivery.shards);
  hook->shard = shard_index(9, config.shard_count);
  refs.delivery.ingest_hook->install(hook);
  refs.delivery.peer_tags->store(std::make_shared<FixedTags>());
  // kPeerNode is bound to this entity, and the entity's derived origin hash is sent as the
  // header's sender_tag, so the origin leads back to kPeerNode and its "gpu" tag.
  const identity::EntityId entity(std::array<uint8_t, 32>{0x42});
  refs.identity.bindings->bind_first(kPeerNode, entity);
  const uint64_t origin = identity::derive_origin_hash(entity);

  deliver(header_of(9, 1, 0x0033, origin), events_of({event(4, 1), event(7, 2)}));
  ASSERT_EQ(hook->calls.size(), 2u);
  EXPECT_EQ(hook->calls[0].channel, 0x0033);
  EXPECT_EQ(hook->calls[0].origin, origin);
  ASSERT_EQ(hook->calls[0].tags.size(), 1u);
  EXPECT_EQ(hook->calls[0].tags.begin()->text(), "gpu");
  EXPECT_EQ(hook->calls[1].size, 7u);
  // The sizes 0 and then 1 show that each event reaches the hook before its own push and after the
  // previous event's push.
  EXPECT_EQ(hook->queued_before, (std::vector<size_t>{0, 1}));
  EXPECT_EQ(drain(hook->shard).size(), 2u);

  // An origin nobody is bound to: no tags.
  deliver(header_of(9, 2, 0x0033, origin + 1), events_of({event(4, 1)}));
  ASSERT_EQ(hook->calls.size(), 3u);
  EXPECT_TRUE(hook->calls[2].tags.empty());
}

TEST_F(EventDeliveryTest, APerStreamSinkTakesTheEventsAndBypassesTheIngestHook) {
  auto hook = std::make_shared<RecordingHook>(*refs.delivery.shards);
  refs.delivery.ingest_hook->install(hook);
  auto sink = std::make_shared<RecordingStreamSink>();
  // A sink on stream 9 takes both events, each tagged with its stream and sender; neither the hook
  // nor the shard queue for stream 9 sees them.
  refs.delivery.stream_sinks->insert_or_assign(9, sink);
  deliver(header_of(9, 1), events_of({event(4, 1), event(6, 2)}));
  ASSERT_EQ(sink->seen.size(), 2u);
  EXPECT_EQ(sink->seen[1].stream_id, 9u);
  EXPECT_EQ(sink->seen[1].sender, kPeerNode);
  EXPECT_EQ(sink->seen[1].event.size(), 6u);
  EXPECT_TRUE(hook->calls.empty());
  EXPECT_TRUE(drain(shard_index(9, config.shard_count)).empty());
}

}  // namespace
}  // namespace qel::mesh
