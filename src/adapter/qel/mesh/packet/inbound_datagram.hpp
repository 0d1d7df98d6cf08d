#pragma once
// A datagram the UDP receive loop queues for the receive task, and the bound of that queue.

#include "wire/src/peer_addr.hpp"
#include "wire/src/shared_bytes.hpp"

#include <cstddef>

namespace qel::mesh {

inline constexpr size_t kInboundDatagramCapacity = 4096;

// A datagram queued from the UDP receive loop to the receive task.
struct InboundDatagram {
  wire::SharedBytes bytes;
  wire::PeerAddr source;
};

}  // namespace qel::mesh
