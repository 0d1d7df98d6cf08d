/*
 * Picks how a control packet reaches a session's peer and, for a routed one, prefixes a route
 * header naming both ends.
 */
#include "src/adapter/qel/mesh/session_destination.hpp"

#include "wire/src/route.hpp"

#include <cstring>

namespace qel::mesh {

namespace {
constexpr uint8_t kControlRouteTtl = 8;
}  // namespace

SessionDestination SessionDestination::of(const SessionTableEntry& entry) {
  // Routed only when the route is relayed and its address is a relay address; a direct route is
  // never routed.
  return SessionDestination{entry.route.addr, entry.route.is_relayed() && entry.route.addr.is_relay(), entry.node_id};
}

wire::SharedBytes SessionDestination::frame(wire::SharedBytes datagram, uint64_t own_node_id) const {
  if (!routed) return datagram;
  wire::RouteHeader h;
  h.ttl = kControlRouteTtl;
  // The cast keeps the low 32 bits of the node id: 0x1'0000'0002 gives source 2.
  h.source = static_cast<uint32_t>(own_node_id);
  h.destination = peer;
  wire::SharedBytes out = wire::SharedBytes::allocate(wire::kRouteHeaderLen + datagram.size());
  const std::span<uint8_t> bytes = out.mutable_span();
  h.encode(bytes.first<wire::kRouteHeaderLen>());
  // An empty datagram yields the header alone.
  if (!datagram.empty()) std::memcpy(bytes.data() + wire::kRouteHeaderLen, datagram.data(), datagram.size());
  return out;
}

}  // namespace qel::mesh
