/*
 * Frames a Noise handshake message as a routed datagram in one buffer sized exactly: the route
 * header first, then the packet header and the unsealed message; it also builds the first
 * message's payload.
 */
#include "src/adapter/qel/mesh/sessions/handshake_datagram.hpp"

#include "wire/src/codec/fixed.hpp"
#include "wire/src/packet_builder.hpp"
#include "wire/src/route.hpp"

namespace qel::mesh {

wire::SharedBytes handshake_datagram(uint64_t sender, uint64_t receiver, std::span<const uint8_t> message) {
  wire::SharedBytes out = wire::SharedBytes::allocate(kHandshakeDatagramOverhead + message.size());
  std::span<uint8_t> bytes = out.mutable_span();
  // Hop count 0 is what the receiver reads as a handshake that came straight. The sender is named
  // only by its 32-bit source hint; the receiver is named by its full id.
  const wire::RouteHeader route{wire::kHandshakeTtl, 0, 0, 0, source_hint(sender), receiver};
  route.encode(bytes.first<wire::kRouteHeaderLen>());
  wire::write_handshake_packet(bytes.subspan(wire::kRouteHeaderLen), message);
  return out;
}

std::array<uint8_t, kHandshakePayloadLen> handshake_payload(uint64_t node_id) {
  std::array<uint8_t, kHandshakePayloadLen> out{};
  wire::store_le<uint64_t>(out.data(), node_id);
  return out;
}

}  // namespace qel::mesh
