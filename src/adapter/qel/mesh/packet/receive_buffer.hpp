#pragma once
// The UDP receive loop's buffer: datagrams are received into the free part of an arena block and
// handed out as views of it, without copying. When no view of the block is alive any more the
// whole block is written again from its start; when the free part is smaller than one datagram
// can be, a fresh block is taken. In the steady state (each datagram handled before the next is
// received) it allocates nothing, and each datagram is its handler's alone (see
// `SharedBytes::arena`), so it can be decrypted or rewritten in place.
//
// For a batched receive, `writable_slots` gives several such regions at once, one received buffer
// each; `take_slot` hands a received datagram out (a part of its slot, when the kernel coalesced
// several into one) and `finish_slots` moves past the slots the batch used. Slots are
// `kMaxDatagram` bytes, or `kCoalescedSlot` for a socket with receive offload, whose blocks then
// hold `kCoalescedSlots` of them.
//
// One loop, one buffer; not thread-safe.

#include "wire/src/shared_bytes.hpp"

#include <cstddef>
#include <cstdint>
#include <array>
#include <span>

namespace qel::mesh {

class ReceiveBuffer {
 public:
  static constexpr size_t kMaxDatagram = 8192;
  static constexpr size_t kMaxSlots = 16;
  static constexpr size_t kBlockBytes = kMaxSlots * kMaxDatagram;
  static constexpr size_t kCoalescedSlot = 65'536;
  static constexpr size_t kCoalescedSlots = 8;

  // `coalesced`: slots for a socket with receive offload.
  explicit ReceiveBuffer(bool coalesced = false)
      : slot_bytes_(coalesced ? kCoalescedSlot : kMaxDatagram),
        block_bytes_(coalesced ? kCoalescedSlots * kCoalescedSlot : kBlockBytes) {}

  size_t slot_bytes() const noexcept { return slot_bytes_; }

  // Room for the next datagram: `kMaxDatagram` bytes no view covers.
  std::span<uint8_t> writable();
  // The first `len` bytes of the last `writable()` as a datagram.
  wire::SharedBytes take(size_t len);

  // Room for up to `n` received buffers (at most the slots a block holds; fewer when the block has
  // less room left, at least one): consecutive slots of `slot_bytes()` that no view covers.
  std::span<const std::span<uint8_t>> writable_slots(size_t n);
  // Slot `i` of the last `writable_slots`, still writable: no view covers it before `take_slot`.
  std::span<uint8_t> slot(size_t i) const;
  // `len` bytes from `offset` of slot `i` of the last `writable_slots` as a datagram.
  wire::SharedBytes take_slot(size_t i, size_t len, size_t offset = 0);
  // Ends the batch: the first `used` slots of the last `writable_slots` are spent.
  void finish_slots(size_t used);

  uint64_t blocks_allocated() const noexcept { return blocks_; }

 private:
  void make_room(size_t bytes);

  size_t slot_bytes_;
  size_t block_bytes_;
  std::array<std::span<uint8_t>, kMaxSlots> slots_{};
  size_t slot_count_ = 0;
  wire::SharedBytes block_;
  size_t offset_ = 0;
  uint64_t blocks_ = 0;
};

}  // namespace qel::mesh
