#include "src/adapter/qel/mesh/packet/packet_acceptance.hpp"

#include "src/adapter/qel/mesh/packet/inbound_dispatch.hpp"
#include "wire/src/packet_receive.hpp"

#include <memory>

namespace qel::mesh {

namespace {

// Dispatches the held packets of `stream_id` that are due, lowest sequence first.
void release_held(uint64_t stream_id, uint64_t sender, const std::shared_ptr<wire::PeerSession>& session,
                  const ReceiveContext& ctx) {
  wire::StreamTable& streams = session->streams();
  while (streams.held_packet_count() != 0) {
    ctx.receive.counters->release_lookups.fetch_add(1, std::memory_order_relaxed);
    const auto entry = streams.find_stream(stream_id);
    if (!entry) return;
    const uint64_t point = entry->with_mode([](wire::ReliabilityMode& m) { return m.receive_cumulative(); });
    auto due = streams.take_ready_packet(*entry, point);
    if (!due) return;
    dispatch_subprotocol(std::move(*due), sender, session, ctx, true);
  }
}

}  // namespace

void accept_data_packet(wire::ParsedPacket packet, uint64_t sender, const std::shared_ptr<wire::PeerSession>& session,
                        const ReceiveContext& ctx) {
  const wire::PacketHeader header = packet.header();
  const wire::PeerAddr source = packet.source;
  auto opened = wire::accept_data_packet(*session, std::move(packet), unix_nanos(ctx.clock->wall()));
  if (!opened) {
    ctx.receive.counters->count_data_drop(opened.error());
    return;
  }
  dispatch_accepted(header, source, std::move(*opened), sender, session, ctx);
}

void dispatch_accepted(const wire::PacketHeader& header, const wire::PeerAddr& source, wire::SharedBytes plaintext,
                       uint64_t sender, const std::shared_ptr<wire::PeerSession>& session, const ReceiveContext& ctx) {
  dispatch_subprotocol(wire::DecryptedPacket{header, source, std::move(plaintext)}, sender, session, ctx, false);
  release_held(header.stream_id, sender, session, ctx);
  // A restart record (this packet, or a held one just released) moves a stream's receive point
  // with no packet of that stream: the streams it left holding packets are listed, and what they
  // hold below their new points is due now. No other stream is looked at.
  wire::StreamTable& streams = session->streams();
  while (streams.has_due_streams()) {
    for (const auto& stream : streams.take_due_streams()) release_held(stream->id(), sender, session, ctx);
  }
}

}  // namespace qel::mesh
