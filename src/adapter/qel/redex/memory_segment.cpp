/*
 * Keeps a memory file's payload bytes in one shared buffer whose first byte is at file offset
 * base_, so an entry's offset minus base_ is its position in the buffer. Readers receive slices of
 * that buffer. Append writes only past len_, while growth, cut_back and trim_to move the bytes
 * into a new buffer instead of changing bytes a slice can see. A read checks bounds and the
 * checksum and returns nothing on a mismatch.
 */
#include "src/adapter/qel/redex/memory_segment.hpp"

#include <algorithm>
#include <cstring>

namespace qel::redex {
namespace {

// Growth doubles the buffer, never past the largest heap (beyond which appends are refused).
constexpr std::size_t kHeapCeiling = 0xC000'0000ull;

}  // namespace

MemorySegment::MemorySegment(std::size_t capacity, uint64_t base) : base_(base) {
  if (capacity > 0) buf_ = wire::SharedBytes::allocate(capacity);
}

MemorySegment MemorySegment::from_bytes(std::span<const uint8_t> bytes, uint64_t base) {
  MemorySegment heap(bytes.size(), base);
  heap.append(bytes);
  return heap;
}

MemorySegment MemorySegment::adopt(wire::SharedBytes bytes, uint64_t base) {
  if (bytes.empty()) return MemorySegment(0, base);
  // The buffer is taken over only when it has one owner, is not an arena buffer and its view
  // starts at the allocation's start; otherwise its bytes are copied.
  if (!bytes.unique() || bytes.is_arena() || bytes.data() != bytes.producer_tail(0).data()) {
    return from_bytes(bytes.span(), base);
  }
  MemorySegment heap(0, base);
  heap.len_ = bytes.size();
  // The view is widened to the whole capacity so that later appends use the spare room; len_ keeps
  // the used size.
  bytes.set_view(0, bytes.capacity());
  heap.buf_ = std::move(bytes);
  return heap;
}

void MemorySegment::reserve(std::size_t more) {
  const std::size_t need = len_ + more;
  if (need <= buf_.capacity()) return;
  // For example, capacity 100 and need 150 give doubled = 200, so 200 bytes are allocated. An
  // empty buffer starts at 256.
  const std::size_t doubled = std::min(std::max<std::size_t>(buf_.capacity() * 2, 256), kHeapCeiling);
  wire::SharedBytes grown = wire::SharedBytes::allocate(std::max(need, doubled));
  if (len_ > 0) std::memcpy(grown.producer_tail(0).data(), buf_.data(), len_);
  buf_ = std::move(grown);  // readers keep the old buffer through their slices
}

void MemorySegment::append(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  reserve(bytes.size());
  // Past the end of every slice handed out, so writing here is invisible to readers.
  std::memcpy(buf_.producer_tail(len_).data(), bytes.data(), bytes.size());
  len_ += bytes.size();
}

std::optional<RedexEvent> MemorySegment::read(const IndexEntry& entry) const {
  RedexEvent event{{}, entry.seq, entry.offset, entry.len, entry.checksum};
  if (entry.is_inline()) {
    const auto bytes = entry.inline_payload();
    if (!entry.matches(bytes)) return std::nullopt;
    event.payload = wire::SharedBytes::copy_of(bytes);
    return event;
  }
  // An entry lying before base_ or past len_, such as one already trimmed away, reads as nothing.
  if (entry.offset < base_ || entry.end() - base_ > len_) return std::nullopt;
  const std::size_t at = static_cast<std::size_t>(entry.offset - base_);
  if (!entry.matches(std::span<const uint8_t>(buf_.data() + at, entry.len))) return std::nullopt;
  event.payload = entry.len == 0 ? wire::SharedBytes() : buf_.slice(at, entry.len);
  return event;
}

void MemorySegment::cut_back(uint64_t len) {
  // The kept bytes are copied into a new buffer. Otherwise later appends would overwrite bytes
  // that readers' slices past the cut still see.
  if (len >= len_) return;
  const auto keep = static_cast<std::size_t>(len);
  wire::SharedBytes fresh;
  if (keep > 0) {
    fresh = wire::SharedBytes::allocate(keep);
    std::memcpy(fresh.producer_tail(0).data(), buf_.data(), keep);
  }
  buf_ = std::move(fresh);
  len_ = keep;
}

void MemorySegment::trim_to(uint64_t new_base) {
  if (new_base <= base_) return;
  // The drop is clamped to len_: with base 100, length 50 and new_base 200, all 50 bytes go and
  // base_ becomes 150, not 200.
  const std::size_t drop = static_cast<std::size_t>(std::min<uint64_t>(len_, new_base - base_));
  const std::size_t keep = len_ - drop;
  wire::SharedBytes fresh;
  if (keep > 0) {
    fresh = wire::SharedBytes::allocate(keep);
    std::memcpy(fresh.producer_tail(0).data(), buf_.data() + drop, keep);
  }
  buf_ = std::move(fresh);
  len_ = keep;
  base_ += drop;
}

}  // namespace qel::redex
