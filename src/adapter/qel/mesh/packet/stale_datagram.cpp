#include "src/adapter/qel/mesh/packet/stale_datagram.hpp"

#include "src/adapter/qel/mesh/packet/datagram_kind.hpp"
#include "wire/src/packet.hpp"
#include "wire/src/route.hpp"

namespace qel::mesh {

namespace {

uint64_t limit_ns(Nanos limit) noexcept { return limit.count() < 0 ? 0 : static_cast<uint64_t>(limit.count()); }

}  // namespace

bool is_handshake_datagram(std::span<const uint8_t> datagram) noexcept {
  switch (classify_datagram(datagram)) {
    case DatagramKind::Sealed:
      return datagram.size() > wire::packet_field::flags.offset &&
             (datagram[wire::packet_field::flags.offset] & wire::FLAG_HANDSHAKE) != 0;
    case DatagramKind::Routed:
      return datagram.size() > wire::kRouteHeaderLen + wire::packet_field::flags.offset &&
             (datagram[wire::kRouteHeaderLen + wire::packet_field::flags.offset] & wire::FLAG_HANDSHAKE) != 0;
    default:
      return false;
  }
}

bool waited_too_long(std::span<const uint8_t> datagram, uint64_t arrived_ns, uint64_t now_ns,
                     const StaleLimits& limits) noexcept {
  if (arrived_ns == 0 || now_ns <= arrived_ns) return false;
  const uint64_t waited = now_ns - arrived_ns;
  if (waited > limit_ns(limits.other)) return true;
  return waited > limit_ns(limits.handshake) && is_handshake_datagram(datagram);
}

}  // namespace qel::mesh
