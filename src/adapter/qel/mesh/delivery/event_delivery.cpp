/*
 * Routes the events of one event-data packet to a single kind of receiver, tried in order: channel
 * subscribers by delivery key, the blob transfer handler, a per-stream sink, and finally the
 * stream's shard queue. Subnet control messages are applied first, in addition, when the stream
 * matches. Subscriber and blob deliveries need a known sender node, taken from the caller or
 * looked up by session.
 */
#include "src/adapter/qel/mesh/delivery/event_delivery.hpp"

#include "src/adapter/qel/identity/owner_cert.hpp"
#include "src/adapter/qel/mesh/core/blob_transfer.hpp"
#include "src/adapter/qel/mesh/delivery/subnet_control.hpp"
#include "wire/src/codec/fixed.hpp"

#include <vector>

namespace qel::mesh {

namespace {

// An event whose first byte lies in [kAddressedFirst, kAddressedLast] is addressed once it is
// kAddressedFrom bytes long; its subscriber id is the 64-bit word load_le reads at that offset, so
// it needs kAddressedLength bytes.
constexpr size_t kAddressedFrom = 24;    // events this long or longer may name a subscriber
constexpr size_t kAddressedLength = 32;  // ... and do when they reach this length
constexpr uint8_t kAddressedFirst = 16;
constexpr uint8_t kAddressedLast = 22;

void deliver_to_subscribers(const std::vector<ChannelSubscriber>& subscribers, const wire::PacketHeader& header,
                            std::span<const wire::SharedBytes> events, uint64_t sender, uint64_t session_id) {
  for (const wire::SharedBytes& event : events) {
    const ChannelEventTarget target = channel_event_target(event);
    SubscriberDelivery delivery{event, session_id, 0, header.sender_tag, sender};
    switch (target.kind) {
      case ChannelEventTarget::Kind::Everyone:
        for (const ChannelSubscriber& s : subscribers) {
          delivery.subscriber_id = s.id;
          s.sink->deliver(delivery);
        }
        break;
      // An addressed event reaches a subscriber only when exactly one list element carries that
      // id; zero or several matches drop it.
      case ChannelEventTarget::Kind::One: {
        const ChannelSubscriber* only = nullptr;
        size_t matches = 0;
        for (const ChannelSubscriber& s : subscribers) {
          if (s.id == target.subscriber) {
            only = &s;
            ++matches;
          }
        }
        if (matches == 1) {
          delivery.subscriber_id = only->id;
          only->sink->deliver(delivery);
        }
        break;
      }
      case ChannelEventTarget::Kind::Nobody:
        break;
    }
  }
}

void deliver_to_shard(const wire::PacketHeader& header, std::span<const wire::SharedBytes> events,
                      const DeliveryRefs& ctx) {
  const DeliveryTables& d = ctx.delivery;
  const std::shared_ptr<IngestHook> hook = d.ingest_hook->load();
  behavior::TagSet origin_tags;
  // Origin tags are looked up only when a hook is installed; without a binding or a tag lookup the
  // hook sees an empty set.
  if (hook) {
    if (const auto origin_node = ctx.identity.bindings->node_of_origin(header.sender_tag)) {
      if (const auto lookup = d.peer_tags->load()) origin_tags = lookup->tags_of(*origin_node);
    }
  }
  // Every event of the packet goes to the same shard, chosen from the stream id, and is ordered by
  // packet sequence and position.
  const uint16_t shard = shard_index(header.stream_id, ctx.settings.shard_count);
  const auto queue = d.shards->queue(shard);
  const MonoTime now = ctx.clock->now();
  for (size_t i = 0; i < events.size(); ++i) {
    if (hook) hook->on_event(header.delivery_key, header.sender_tag, origin_tags, events[i]);
    // A queued event may wait long: it must not keep its receive block alive meanwhile.
    d.shards->push(*queue, ShardEntry{.sequence = header.sequence,
                                      .position = static_cast<uint32_t>(i),
                                      .event = events[i].compacted(),
                                      .shard = shard,
                                      .queued = now});
  }
}

}  // namespace

// Example: a 28-byte event whose first byte is 18 is addressed but too short for an id, so nobody
// gets it; a 20-byte event with that byte goes to everyone.
ChannelEventTarget channel_event_target(std::span<const uint8_t> event) {
  if (event.size() < kAddressedFrom || event[0] < kAddressedFirst || event[0] > kAddressedLast) {
    return ChannelEventTarget{ChannelEventTarget::Kind::Everyone, 0};
  }
  if (event.size() < kAddressedLength) return ChannelEventTarget{ChannelEventTarget::Kind::Nobody, 0};
  return ChannelEventTarget{ChannelEventTarget::Kind::One, wire::load_le<uint64_t>(event.data() + kAddressedFrom)};
}

// A zero sender means unknown, so the session table is asked; zero comes back when it holds no
// node for the session.
uint64_t session_sender(uint64_t sender, const wire::PeerSession& session, const DeliveryRefs& ctx) {
  if (sender != 0) return sender;
  return ctx.sessions.session_ids->get(session.session_id()).value_or(0);
}

void deliver_event_data(const wire::PacketHeader& header, std::span<const wire::SharedBytes> events, uint64_t sender,
                        const wire::PeerSession& session, const DeliveryRefs& ctx) {
  if (events.empty()) return;
  // An unset control stream never compares equal to a stream id, so nothing is applied.
  if (ctx.settings.subnet_control_stream == header.stream_id) {
    const uint64_t now = identity::unix_seconds(ctx.clock->wall());
    for (const wire::SharedBytes& event : events) {
      apply_subnet_control_message(event, ctx.subnets, ctx.floor_store.get(), now);
    }
  }

  // The subscriber list is copied (ids and sink handles) so the sinks run without the shard lock.
  std::optional<std::vector<ChannelSubscriber>> subscribers = ctx.delivery.subscribers->get(header.delivery_key);
  // A channel present in the table, even with an empty list, ends routing here; its events never
  // reach streams or shards.
  if (subscribers) {
    if (subscribers->empty()) return;
    const uint64_t from = session_sender(sender, session, ctx);
    if (from == 0) return;
    deliver_to_subscribers(*subscribers, header, events, from, session.session_id());
    return;
  }

  if (is_blob_transfer_stream(header.stream_id)) {
    const uint64_t from = session_sender(sender, session, ctx);
    if (from == 0) return;
    ctx.delivery.blob_transfer->with([&](const std::shared_ptr<BlobTransfer>& transfer) {
      if (transfer) transfer->on_transfer_chunk(from, header.stream_id, header.sequence, events);
    });
    return;
  }

  // Stream sinks get the sender as passed, possibly zero, without the session lookup.
  if (const auto sink = ctx.delivery.stream_sinks->get(header.stream_id)) {
    for (const wire::SharedBytes& event : events) (*sink)->deliver(StreamDelivery{event, sender, header.stream_id});
    return;
  }
  deliver_to_shard(header, events, ctx);
}

}  // namespace qel::mesh
