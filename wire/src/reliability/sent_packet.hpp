#pragma once
// What a reliable stream keeps of a packet it sent, so the packet can be sent again: its stream,
// sequence number and header flags, and its payload in the clear exactly as it was sealed (the
// events with their u32 length prefixes). A resend seals the payload afresh under a new packet
// counter, since the peer's replay window refuses the old one.
//
// A plain value; the payload is a shared buffer, so copies (into the in-flight list, into a
// resend list) never copy the bytes.

#include "wire/src/shared_bytes.hpp"

#include <cstdint>

namespace qel::wire {

struct SentPacket {
  uint64_t sequence = 0;
  uint64_t stream_id = 0;
  SharedBytes payload;     // length-prefixed events, at most 8108 bytes
  uint16_t event_count = 0;
  uint8_t flags = 0;       // header flags
};

}  // namespace qel::wire
