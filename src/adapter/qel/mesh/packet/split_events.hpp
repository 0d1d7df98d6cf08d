#pragma once
// A decrypted payload cut into its events: each event is a u32 little-endian length followed by
// that many bytes.
//
// At most `count` events are taken, in order. Cutting stops early when fewer than 4 bytes are
// left or a length runs past the end (that event and all after it are dropped; the ones before
// stay). A length of 0 gives an empty event; bytes after the `count`-th event are ignored. Each
// event shares the payload's buffer: nothing is copied, and the list is the only allocation (room
// for min(bytes / 4, count) events, none when that is 0).

#include "src/adapter/qel/mesh/core/inbound_branches.hpp"
#include "wire/src/shared_bytes.hpp"

#include <cstdint>

namespace qel::mesh {

InboundEvents split_events(wire::SharedBytes payload, uint16_t count);

// The same into `events`, which is cleared first and keeps its room: a list reused from packet to
// packet allocates only when a packet has more events than it held before.
void split_events_into(wire::SharedBytes payload, uint16_t count, InboundEvents& events);

}  // namespace qel::mesh
