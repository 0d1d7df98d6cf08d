#pragma once
// The datagram that carries a handshake message: the 18-byte route header (magic "RT", TTL 16,
// hop count 0, flags 0, byte 5 zero, the sender's source hint, the receiver's full node id), then
// the 68-byte packet header with only the magic, version 1, flags 0x10 and the message length set,
// then the Noise message itself, unsealed: exactly 86 + n bytes in one buffer. The initiator's
// first message (56 bytes) makes a 142-byte datagram, the responder's reply (48 bytes) 134 bytes.
//
// Both ends carry a node id in the first message's payload: the initiator's own, 8 bytes
// little-endian.

#include "wire/src/shared_bytes.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace qel::mesh {

inline constexpr std::size_t kHandshakeDatagramOverhead = 86;
inline constexpr std::size_t kEphemeralKeyLen = 32;  // the first message starts with it
inline constexpr std::size_t kHandshakePayloadLen = 8;

// The source hint of a node: the low 32 bits of its id.
constexpr uint32_t source_hint(uint64_t node_id) noexcept { return static_cast<uint32_t>(node_id); }

// A fatal error for a message over 8108 bytes (the handshake messages are 56 and 48).
wire::SharedBytes handshake_datagram(uint64_t sender, uint64_t receiver, std::span<const uint8_t> message);

// The first message's payload: `node_id` little-endian.
std::array<uint8_t, kHandshakePayloadLen> handshake_payload(uint64_t node_id);

}  // namespace qel::mesh
