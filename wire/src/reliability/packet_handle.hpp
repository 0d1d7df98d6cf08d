#pragma once
// A built datagram shared, without copying, between the send path, the reliability state that
// keeps it for retransmission and the reorder buffer that holds it for in-order delivery.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace qel::wire {

struct PacketHandle {
  uint64_t sequence = 0;                                // the stream sequence number it carries
  std::shared_ptr<const std::vector<uint8_t>> datagram;  // the bytes; may be empty in bookkeeping

  std::span<const uint8_t> bytes() const {
    return datagram ? std::span<const uint8_t>(*datagram) : std::span<const uint8_t>();
  }
};

}  // namespace qel::wire
