#pragma once
// What a received datagram is, told by its length and first bytes alone, in this order:
//
//   route record   exactly 72 bytes, not starting "EN", byte 63 (the state byte) at most 3
//   punch packet   exactly 14 bytes starting "PH"
//   sealed packet  starting "EN" (whether it parses is the next step's question)
//   routed         starting "RT", at least 86 bytes (a route header and a whole packet header)
//   route-hop      starting "HR" (its length is checked by the frame's own handling)
//   anything else  dropped
//
// A 72-byte datagram starting "EN" is a sealed packet; one whose byte 63 is above 3 and a 14-byte
// datagram not starting "PH" are told by their first two bytes like any other. Pure.

#include "wire/src/codec/fixed.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

namespace qel::mesh {

enum class DatagramKind : uint8_t { Drop, RouteRecord, Punch, Sealed, Routed, RouteHop };

// A punch packet: the magic, the sender's node id and the value its waiter is told.
namespace PunchPacketLayout {
inline constexpr wire::FixedInt<uint16_t> magic{0};
inline constexpr wire::FixedInt<uint64_t> node_id{magic.end()};
inline constexpr wire::FixedInt<uint32_t> value{node_id.end()};
inline constexpr size_t kLen = value.end();
static_assert(kLen == 14);
}  // namespace PunchPacketLayout

inline constexpr size_t kPunchPacketLen = PunchPacketLayout::kLen;
inline constexpr uint16_t kPunchMagic = 0x4850;  // "PH"
// A routed datagram carries the 18-byte route header and at least a 68-byte packet header.
inline constexpr size_t kMinRoutedLen = 86;

DatagramKind classify_datagram(std::span<const uint8_t> datagram) noexcept;

const char* datagram_kind_name(DatagramKind kind) noexcept;

}  // namespace qel::mesh
