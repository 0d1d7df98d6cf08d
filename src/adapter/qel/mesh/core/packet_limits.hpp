#pragma once
// The sizes every mesh area reckons a sealed packet by.

#include "wire/src/packet.hpp"

#include <cstddef>
#include <cstdint>

namespace qel::mesh {

// What sealing adds to a payload: the header and the tag. A datagram's size on the wire is its
// payload length plus this; stream credit is charged by it.
inline constexpr uint64_t kSealOverhead = wire::kHeaderLen + wire::kPacketTagLen;
static_assert(kSealOverhead == 84);

// The largest single event: a payload of one event behind its 4-byte length prefix.
inline constexpr size_t kMaxSingleEvent = wire::kMaxPayloadLen - 4;
static_assert(kMaxSingleEvent == 8104);

}  // namespace qel::mesh
