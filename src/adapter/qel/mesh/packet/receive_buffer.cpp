#include "src/adapter/qel/mesh/packet/receive_buffer.hpp"

#include "wire/src/bug.hpp"

namespace qel::mesh {

std::span<uint8_t> ReceiveBuffer::writable() {
  if (block_.unique()) offset_ = 0;  // every datagram of the block is gone
  if (block_.capacity() - offset_ < kMaxDatagram) {
    block_ = wire::SharedBytes::arena(kBlockBytes);
    offset_ = 0;
    ++blocks_;
  }
  return block_.producer_tail(offset_).first(kMaxDatagram);
}

wire::SharedBytes ReceiveBuffer::take(size_t len) {
  if (len > kMaxDatagram || block_.capacity() - offset_ < len) bug("receive buffer: {} bytes taken beyond the room", len);
  wire::SharedBytes out = block_.slice(offset_, len);
  offset_ += len;
  return out;
}

}  // namespace qel::mesh
