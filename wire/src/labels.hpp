#pragma once
// Every domain label of the system, in one place.
//
// A label is a fixed ASCII string ending in a version. It is used exactly as its user says (as a
// BLAKE2s key, or as the prefix of signed or hashed bytes), never followed by a terminator. Labels
// are part of the wire format: every node must use the same bytes, so a value here never changes;
// a new format gets a new label with a new version.

#include <cstdint>
#include <span>
#include <string_view>

namespace qel::wire::labels {

// BLAKE2s key of the node id derived from an entity's public key.
inline constexpr std::string_view kNodeId = "qel-node-id-v1";
static_assert(kNodeId.size() == 14);

// BLAKE2s key of the origin hash derived from an entity's public key.
inline constexpr std::string_view kOrigin = "qel-origin-v1";
static_assert(kOrigin.size() == 13);

// First 16 bytes of the Noise handshake prologue; the two node id prefixes follow.
inline constexpr std::string_view kHandshakePrologue = "qel-handshake-v1";
static_assert(kHandshakePrologue.size() == 16);

// Session key schedule: the input prefix of the first step (whose key is the handshake hash).
inline constexpr std::string_view kSessionSchedule = "qel-kdf-v1";
static_assert(kSessionSchedule.size() == 10);

// Session key schedule, second step: one label per key, named by direction.
inline constexpr std::string_view kPacketInitiatorToResponder = "qel-i2r-p-v1";
inline constexpr std::string_view kPacketResponderToInitiator = "qel-r2i-p-v1";
static_assert(kPacketInitiatorToResponder.size() == 12 && kPacketResponderToInitiator.size() == 12);
inline constexpr std::string_view kRouteHopInitiatorToResponder = "qel-i2r-rhop-v1";
inline constexpr std::string_view kRouteHopResponderToInitiator = "qel-r2i-rhop-v1";
static_assert(kRouteHopInitiatorToResponder.size() == 15 && kRouteHopResponderToInitiator.size() == 15);

// Prefix of the bytes a route-hop frame's keyed BLAKE2s tag covers.
inline constexpr std::string_view kRouteHopTag = "qel-route-hop-frames-v1";
static_assert(kRouteHopTag.size() == 23);

// A label's bytes, without a terminator.
inline std::span<const uint8_t> bytes(std::string_view label) {
  return {reinterpret_cast<const uint8_t*>(label.data()), label.size()};
}

}  // namespace qel::wire::labels
