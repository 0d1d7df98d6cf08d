/*
 * Sorts a received datagram into a DatagramKind using only its length and its first two bytes,
 * read as a little-endian u16, and gives each kind a printable name.
 */
#include "src/adapter/qel/mesh/packet/datagram_kind.hpp"

#include "src/adapter/qel/mesh/routing/route_record.hpp"
#include "wire/src/packet.hpp"
#include "wire/src/route.hpp"

namespace qel::mesh {

namespace {

// Byte 0 is the low byte. Each call below is reached only after a length test has guaranteed at
// least two bytes.
uint16_t magic_of(std::span<const uint8_t> d) noexcept { return static_cast<uint16_t>(d[0] | (d[1] << 8)); }

}  // namespace

DatagramKind classify_datagram(std::span<const uint8_t> d) noexcept {
  // The route-record test comes first and relies on length, the absence of the packet magic and
  // the state byte alone. A 72-byte record whose first bytes match any other magic therefore still
  // counts as a record.
  if (d.size() == RouteRecord::kLen && magic_of(d) != wire::kPacketMagic &&
      RouteRecordLayout::state_byte.load(d.data()) <= RouteRecord::kMaxStateByte) {
    return DatagramKind::RouteRecord;
  }
  if (d.size() == kPunchPacketLen && magic_of(d) == kPunchMagic) return DatagramKind::Punch;
  // A 0- or 1-byte datagram cannot carry a magic and is dropped before magic_of would read past
  // its end.
  if (d.size() < 2) return DatagramKind::Drop;
  switch (magic_of(d)) {
    case wire::kPacketMagic:
      return DatagramKind::Sealed;
    case wire::kRouteMagic:
      return d.size() >= kMinRoutedLen ? DatagramKind::Routed : DatagramKind::Drop;
    case wire::kRouteHopMagic:
      return DatagramKind::RouteHop;
    default:
      return DatagramKind::Drop;
  }
}

const char* datagram_kind_name(DatagramKind kind) noexcept {
  switch (kind) {
    case DatagramKind::Drop: return "drop";
    case DatagramKind::RouteRecord: return "route record";
    case DatagramKind::Punch: return "punch";
    case DatagramKind::Sealed: return "sealed";
    case DatagramKind::Routed: return "routed";
    case DatagramKind::RouteHop: return "route-hop";
  }
  // Reached only for a value outside the enumerators, for example one cast from a stray byte.
  return "drop";
}

}  // namespace qel::mesh
