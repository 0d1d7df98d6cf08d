#pragma once
// Building session datagrams on a pooled builder: sealed data packets, heartbeats and the
// handshake datagram's header.
//
// A built datagram is a `SharedBytes` cut from the builder's 8192-byte buffer without copying; the
// builder reuses that buffer once every datagram it handed out has been dropped, and starts a new
// one only when the old is still referenced and lacks room.
//
// Each sealed packet takes the next value of the pool's nonce counter. The one-shot fragment
// values set on the builder apply to the next build only.
//
// Fatal errors (the caller broke the contract, nothing is sent):
// - more than 2027 events: "PacketBuilder::build called with {n} events; MAX_EVENTS_PER_PACKET is
//   2027. The batching layer must split before calling build()." (from `build`) and
//   "PacketBuilder::build_subprotocol called with {n} events; MAX_EVENTS_PER_PACKET is 2027";
// - an event longer than u32::MAX: "event length exceeds u32::MAX — cannot encode in 4-byte length
//   prefix";
// - a payload (the events with their 4-byte prefixes) over 8108 bytes: "BUG: PacketBuilder::build
//   called with a {n}-byte payload; the largest payload is 8108 bytes" (or `build_subprotocol`);
// - sealing on the standalone handshake builder: "BUG: ... called on a handshake-only builder";
// - the pool's nonce counter reaching the top of the u64 range (nonce_counter.hpp).

#include "wire/src/packet.hpp"
#include "wire/src/pool.hpp"
#include "wire/src/reliability/sent_packet.hpp"
#include "wire/src/shared_bytes.hpp"

#include <cstdint>
#include <span>

namespace qel::wire {

using EventList = std::span<const std::span<const uint8_t>>;

struct PacketBuilder {
  // A sealed data packet: subprotocol 0.
  static SharedBytes build(PooledBuilder& builder, uint64_t stream_id, uint64_t sequence, EventList events,
                           uint8_t flags);
  // The same with the subprotocol field set.
  static SharedBytes build_subprotocol(PooledBuilder& builder, uint64_t stream_id, uint64_t sequence,
                                       EventList events, uint8_t flags, uint16_t subprotocol);
  // A sealed packet whose payload is already encoded (`encode_events`) with `event_count` events:
  // the payload is sealed into the datagram and left as it was. Applies and clears the one-shot
  // values like `build`. Fatal as `build` for a payload over 8108 bytes or over 2027 events.
  static SharedBytes build_encoded(PooledBuilder& builder, uint64_t stream_id, uint64_t sequence,
                                   std::span<const uint8_t> payload, uint16_t event_count, uint8_t flags,
                                   uint16_t subprotocol = 0);
  // A sent stream packet built again for a resend: same stream, sequence, flags and payload, sealed
  // under the next counter.
  static SharedBytes rebuild(PooledBuilder& builder, const SentPacket& packet) {
    return build_encoded(builder, packet.stream_id, packet.sequence, packet.payload.span(), packet.event_count,
                         packet.flags);
  }
  // The 84-byte heartbeat: flags 0x20, only session_fold, counter and session_id set, the tag
  // over an empty plaintext.
  static SharedBytes heartbeat(PooledBuilder& builder);
};

// The payload `events` make: each event behind its u32 little-endian length.
std::size_t encoded_events_len(EventList events);
// Writes that payload into `out`, which must be exactly `encoded_events_len(events)` bytes.
void encode_events(EventList events, std::span<uint8_t> out);

// Header (flags 0x10, payload_len = the message's length, all else zero) followed by the Noise
// message: 68 + n bytes, no tag. The caller puts the route header in front. Works on any builder,
// the standalone one included. A message over 8108 bytes (which no receiver would parse) is fatal.
SharedBytes build_handshake_packet(PooledBuilder& builder, std::span<const uint8_t> noise_message);

// The same header and message written into `out`, which must hold exactly 68 + n bytes (fatal
// otherwise, as is a message over 8108 bytes). For a caller that frames the datagram itself.
void write_handshake_packet(std::span<uint8_t> out, std::span<const uint8_t> noise_message);

}  // namespace qel::wire
