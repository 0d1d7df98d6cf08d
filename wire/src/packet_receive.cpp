#include "wire/src/packet_receive.hpp"

namespace qel::wire {

bool accept_heartbeat(PeerSession& session, const ParsedPacket& packet, uint64_t now_ns) {
  if (packet.payload.size() != kPacketTagLen) return false;
  const PacketAad aad = packet_aad(packet.header_bytes);
  const uint64_t counter = packet.header().counter;
  const auto tag = std::span<const uint8_t, kPacketTagLen>(packet.payload.data(), kPacketTagLen);
  if (!session.verify_empty(counter, aad, tag)) return false;
  if (!session.accept_counter(counter)) return false;
  session.stamp_receive(now_ns);
  return true;
}

std::optional<SharedBytes> accept_data_packet(PeerSession& session, ParsedPacket packet, uint64_t now_ns) {
  if (session.closed()) return std::nullopt;
  const PacketHeader header = packet.header();
  if ((header.flags & (FLAG_HANDSHAKE | FLAG_HEARTBEAT)) == 0 &&
      packet.payload.size() != static_cast<std::size_t>(header.payload_len) + kPacketTagLen) {
    return std::nullopt;
  }
  const PacketAad aad = packet_aad(packet.header_bytes);
  auto opened = session.open(header.counter, aad, std::move(packet.payload));
  if (!opened) return std::nullopt;
  if (!session.accept_counter(header.counter)) return std::nullopt;
  session.stamp_receive(now_ns);
  return std::move(*opened);
}

}  // namespace qel::wire
