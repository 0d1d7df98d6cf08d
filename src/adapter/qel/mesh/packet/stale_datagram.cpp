/*
 * Judges a received datagram stale by how long it waited in the socket: only sealed packets,
 * straight or behind a route header, are judged, a handshake against the handshake limit and a
 * heartbeat without the handshake flag against the heartbeat limit.
 */
#include "src/adapter/qel/mesh/packet/stale_datagram.hpp"

#include "src/adapter/qel/mesh/packet/datagram_kind.hpp"
#include "wire/src/packet.hpp"
#include "wire/src/route.hpp"

#include <optional>

namespace qel::mesh {

namespace {

// A negative limit counts as 0, so any wait at all is too long.
uint64_t limit_ns(Nanos limit) noexcept { return limit.count() < 0 ? 0 : static_cast<uint64_t>(limit.count()); }

// The header flags of a sealed packet, straight or behind a route header; none for any other kind.
std::optional<uint8_t> sealed_flags(std::span<const uint8_t> datagram) noexcept {
  size_t at = 0;
  switch (classify_datagram(datagram)) {
    case DatagramKind::Sealed:
      break;
    case DatagramKind::Routed:
      at = wire::kRouteHeaderLen;
      break;
    default:
      return std::nullopt;
  }
  // Too short to hold the flags byte: treated as having no flags, so never stale.
  if (datagram.size() <= at + wire::packet_field::flags.offset) return std::nullopt;
  return datagram[at + wire::packet_field::flags.offset];
}

}  // namespace

bool is_handshake_datagram(std::span<const uint8_t> datagram) noexcept {
  const auto flags = sealed_flags(datagram);
  return flags && (*flags & wire::FLAG_HANDSHAKE) != 0;
}

bool is_heartbeat_datagram(std::span<const uint8_t> datagram) noexcept {
  const auto flags = sealed_flags(datagram);
  return flags && (*flags & wire::FLAG_HEARTBEAT) != 0 && (*flags & wire::FLAG_HANDSHAKE) == 0;
}

bool waited_too_long(std::span<const uint8_t> datagram, uint64_t arrived_ns, uint64_t now_ns,
                     const StaleLimits& limits) noexcept {
  // No kernel stamp (0) or a stamp not before now means no measurable wait, so never stale.
  if (arrived_ns == 0 || now_ns <= arrived_ns) return false;
  const uint64_t waited = now_ns - arrived_ns;
  if (waited > limit_ns(limits.handshake) && is_handshake_datagram(datagram)) return true;
  return waited > limit_ns(limits.heartbeat) && is_heartbeat_datagram(datagram);
}

}  // namespace qel::mesh
