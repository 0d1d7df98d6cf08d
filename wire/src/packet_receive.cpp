/*
 * Applies the receive rules of heartbeats and sealed data packets against a peer session: cheap
 * header rules first, then the tag, then the replay window, and the receive stamp last. The
 * data-packet rules also come as a pre-open and a post-open step, which `accept_data_packet`
 * chains around `session.open`.
 */
#include "wire/src/packet_receive.hpp"

namespace qel::wire {

bool accept_heartbeat(PeerSession& session, const ParsedPacket& packet, uint64_t now_ns) {
  // A heartbeat's payload is exactly its tag; anything longer or shorter is refused before any
  // crypto.
  if (packet.payload.size() != kPacketTagLen) return false;
  const PacketAad aad = packet_aad(packet.header_bytes);
  const uint64_t counter = packet.header().counter;
  const auto tag = std::span<const uint8_t, kPacketTagLen>(packet.payload.data(), kPacketTagLen);
  if (!session.verify_empty(counter, aad, tag)) return false;
  if (!session.accept_counter(counter)) return false;
  session.stamp_receive(now_ns);
  return true;
}

std::string_view data_packet_drop_name(DataPacketDrop drop) {
  switch (drop) {
    case DataPacketDrop::SessionClosed: return "session closed";
    case DataPacketDrop::LengthMismatch: return "length mismatch";
    case DataPacketDrop::Authentication: return "authentication failed";
    case DataPacketDrop::Replay: return "replayed counter";
  }
  // Reached only for a value outside the four named drops.
  return "unknown";
}

std::optional<DataPacketDrop> refuse_before_opening(const PeerSession& session, std::span<const uint8_t, kHeaderLen> header,
                                                    std::size_t after_header) {
  if (session.closed()) return DataPacketDrop::SessionClosed;
  const uint8_t flags = packet_field::flags.load(header.data());
  const uint16_t payload_len = packet_field::payload_len.load(header.data());
  // Example: payload_len 100 needs exactly 116 bytes after the header; handshake- or
  // heartbeat-flagged packets skip this rule.
  if ((flags & (FLAG_HANDSHAKE | FLAG_HEARTBEAT)) == 0 && after_header != static_cast<std::size_t>(payload_len) + kPacketTagLen) {
    return DataPacketDrop::LengthMismatch;
  }
  return std::nullopt;
}

std::optional<DataPacketDrop> admit_opened(PeerSession& session, uint64_t counter, uint64_t now_ns) {
  if (session.closed()) return DataPacketDrop::SessionClosed;
  if (!session.accept_counter(counter)) return DataPacketDrop::Replay;
  session.stamp_receive(now_ns);
  return std::nullopt;
}

Result<SharedBytes, DataPacketDrop> accept_data_packet(PeerSession& session, ParsedPacket packet, uint64_t now_ns) {
  if (auto refused = refuse_before_opening(session, packet.header_bytes, packet.payload.size())) return *refused;
  const uint64_t counter = packet_field::counter.load(packet.header_bytes.data());
  const PacketAad aad = packet_aad(packet.header_bytes);
  // The payload is moved in so the session can decrypt it in place when it is the buffer's only
  // holder.
  auto opened = session.open(counter, aad, std::move(packet.payload));
  if (!opened) return DataPacketDrop::Authentication;
  if (auto refused = admit_opened(session, counter, now_ns)) return *refused;
  return std::move(*opened);
}

}  // namespace qel::wire
