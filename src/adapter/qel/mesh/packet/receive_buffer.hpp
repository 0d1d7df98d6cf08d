#pragma once
// The UDP receive loop's buffer: datagrams are received into the free part of an arena block and
// handed out as views of it, without copying. When no view of the block is alive any more the
// whole block is written again from its start; when the free part is smaller than one datagram
// can be, a fresh block is taken. In the steady state (each datagram handled before the next is
// received) it allocates nothing, and each datagram is its handler's alone (see
// `SharedBytes::arena`), so it can be decrypted or rewritten in place.
//
// One loop, one buffer; not thread-safe.

#include "wire/src/shared_bytes.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

namespace qel::mesh {

class ReceiveBuffer {
 public:
  static constexpr size_t kMaxDatagram = 8192;
  static constexpr size_t kBlockBytes = 8 * kMaxDatagram;

  // Room for the next datagram: `kMaxDatagram` bytes no view covers.
  std::span<uint8_t> writable();
  // The first `len` bytes of the last `writable()` as a datagram.
  wire::SharedBytes take(size_t len);

  uint64_t blocks_allocated() const noexcept { return blocks_; }

 private:
  wire::SharedBytes block_;
  size_t offset_ = 0;
  uint64_t blocks_ = 0;
};

}  // namespace qel::mesh
