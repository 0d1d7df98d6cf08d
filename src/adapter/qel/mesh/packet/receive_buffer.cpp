/*
 * Hands out receive space from a shared arena block. make_room reuses the block when no slice of
 * it remains, or allocates a new one when the tail is too short. writable and writable_slots
 * expose the tail to the socket. take_slot and take turn received bytes into slices. finish_slots
 * moves past the slots used. slot and take_slot are valid only between writable_slots and
 * finish_slots.
 */
#include "src/adapter/qel/mesh/packet/receive_buffer.hpp"

#include "wire/src/bug.hpp"

#include <algorithm>

namespace qel::mesh {

void ReceiveBuffer::make_room(size_t bytes) {
  // Unique means no slice of the block is held anywhere, so writing from the start cannot
  // overwrite a datagram still in use.
  if (block_.unique()) offset_ = 0;  // every datagram of the block is gone
  if (block_.capacity() - offset_ < bytes) {
    block_ = wire::SharedBytes::arena(block_bytes_);
    offset_ = 0;
    ++blocks_;
  }
}

std::span<uint8_t> ReceiveBuffer::writable() {
  make_room(kMaxDatagram);
  return block_.producer_tail(offset_).first(kMaxDatagram);
}

std::span<const std::span<uint8_t>> ReceiveBuffer::writable_slots(size_t n) {
  make_room(slot_bytes_);
  // Gives at least one slot and at most kMaxSlots, limited to what fits in the remaining space.
  // With 10000 bytes free and 2048-byte slots, a request for 8 gives 4.
  n = std::clamp<size_t>(n, 1, std::min(kMaxSlots, (block_.capacity() - offset_) / slot_bytes_));
  const std::span<uint8_t> tail = block_.producer_tail(offset_);
  for (size_t i = 0; i < n; ++i) slots_[i] = tail.subspan(i * slot_bytes_, slot_bytes_);
  slot_count_ = n;
  return {slots_.data(), n};
}

std::span<uint8_t> ReceiveBuffer::slot(size_t i) const {
  if (i >= slot_count_) bug("receive buffer: slot {} of {}", i, slot_count_);
  return slots_[i];
}

wire::SharedBytes ReceiveBuffer::take_slot(size_t i, size_t len, size_t offset) {
  if (i >= slot_count_ || offset > slot_bytes_ || len > slot_bytes_ - offset) {
    bug("receive buffer: slot {} of {} taken with {} bytes at {}", i, slot_count_, len, offset);
  }
  // Offset of the slot within the block, plus the datagram's offset within the slot.
  return block_.slice(offset_ + i * slot_bytes_ + offset, len);
}

void ReceiveBuffer::finish_slots(size_t used) {
  if (used > slot_count_) bug("receive buffer: {} slots spent of {}", used, slot_count_);
  // Only the used slots are consumed. The unused ones are offered again by the next
  // writable_slots.
  offset_ += used * slot_bytes_;
  slot_count_ = 0;
}

wire::SharedBytes ReceiveBuffer::take(size_t len) {
  if (len > kMaxDatagram || block_.capacity() - offset_ < len) bug("receive buffer: {} bytes taken beyond the room", len);
  wire::SharedBytes out = block_.slice(offset_, len);
  // take advances offset_ itself, whereas take_slot leaves that to finish_slots.
  offset_ += len;
  return out;
}

}  // namespace qel::mesh
