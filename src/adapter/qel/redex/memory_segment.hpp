#pragma once
// The payload heap of a channel file: every retained heap payload, back to back in sequence
// order, in one reference-counted buffer.
//
// `base` is the "dat" offset of heap byte 0, so the payload at offset o and length n is heap bytes
// [o - base, o - base + n). Reads hand out slices of the buffer itself, never copies; those bytes
// never move or change while a reader holds them: appends write only past the heap's end (moving
// to a larger buffer when the current one is full, which leaves readers their old one), and a trim
// copies what remains into a new buffer.
//
// Invariants: base + len() <= 0xFFFFFFFF and len() <= 0xC0000000. Not thread-safe: the file's
// state lock guards it.

#include "src/adapter/qel/redex/index_entry.hpp"
#include "wire/src/shared_bytes.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace qel::redex {

// One event as appended and as read back: the payload (shared, never copied on the way) and its
// index fields.
struct RedexEvent {
  wire::SharedBytes payload;
  uint64_t seq = 0;
  uint32_t offset = 0;
  uint32_t len = 0;
  uint32_t checksum = 0;

  IndexEntry entry() const { return {seq, offset, len, checksum}; }
};

class MemorySegment {
 public:
  // An empty heap at `base` with room for `capacity` bytes (no buffer for 0).
  explicit MemorySegment(std::size_t capacity = 0, uint64_t base = 0);
  // A heap holding a copy of `bytes`, with exactly their size as capacity.
  static MemorySegment from_bytes(std::span<const uint8_t> bytes, uint64_t base);
  // A heap that takes over `bytes` as its buffer, without a copy, when the handle is the sole
  // holder of its block and views it from its start (as a freshly read file is); otherwise a
  // copy as `from_bytes` makes.
  static MemorySegment adopt(wire::SharedBytes bytes, uint64_t base);

  uint64_t base() const noexcept { return base_; }
  uint64_t len() const noexcept { return len_; }
  uint64_t end() const noexcept { return base_ + len_; }
  std::size_t capacity() const noexcept { return buf_.capacity(); }
  std::span<const uint8_t> bytes() const noexcept { return {buf_.data(), len_}; }

  // Adds `bytes` at the end (growing the buffer as needed).
  void append(std::span<const uint8_t> bytes);
  // Makes room for `more` bytes past the end in one step.
  void reserve(std::size_t more);

  // The event of `entry`: an inline entry's 8 bytes, or the heap slice, shared. Nothing when the
  // range is not inside the heap or the payload fails its checksum.
  std::optional<RedexEvent> read(const IndexEntry& entry) const;

  // Cuts the heap back to `len` bytes (never longer): undoes an append whose bytes no reader
  // was given.
  void truncate(uint64_t len) noexcept {
    if (len < len_) len_ = static_cast<std::size_t>(len);
  }

  // Cuts the heap back to `len` bytes (never longer) into a new buffer, so that bytes readers were
  // given are never written again.
  void cut_back(uint64_t len);

  // Drops the bytes below `new_base` (nothing when it is not above `base`).
  void trim_to(uint64_t new_base);
  // Renames heap byte 0's offset without moving bytes (compaction starts a new "dat" at 0).
  void set_base(uint64_t base) noexcept { base_ = base; }

 private:
  wire::SharedBytes buf_;  // views the whole block; bytes [0, len_) are the heap
  std::size_t len_ = 0;
  uint64_t base_ = 0;
};

}  // namespace qel::redex
