/*
 * Implements the reference-counted handles over a block that holds a header followed by its bytes.
 * Each copy, slice and factory adjusts the block's atomic count, and the handle that drops it to
 * zero frees the block or, for a reusable one, offers it to a bounded process-wide queue. The
 * block's arena mark lets `unique` leave out an arena handle's own reference. Each handle holds
 * only an offset and a length into its block.
 */
#include "wire/src/shared_bytes.hpp"

#include "wire/src/bug.hpp"
#include "wire/src/mpmc_queue.hpp"

#include <cstring>
#include <new>

namespace qel::wire {

namespace {

// Released reusable blocks. Never destroyed: blocks may be released while the process exits.
MpmcQueue<void*>& reusable_cache() {
  // The queue holds up to kReusableCached blocks; when try_push refuses a block, release_block
  // frees it instead.
  static auto* cache = new MpmcQueue<void*>(SharedBytes::kReusableCached);
  return *cache;
}

}  // namespace

SharedBytes::SharedBytes(const SharedBytes& other) noexcept
    : block_(other.block_), offset_(other.offset_), size_(other.size_) {
  // A relaxed increment is enough because `other` already holds a reference, so the block cannot
  // be freed meanwhile.
  if (block_) block_->refs.fetch_add(1, std::memory_order_relaxed);
}

// Takes over the reference without touching the count and empties `other`, with its arena flag
// cleared, so its destructor drops nothing.
SharedBytes::SharedBytes(SharedBytes&& other) noexcept
    : block_(other.block_), offset_(other.offset_), size_(other.size_), arena_(other.arena_) {
  other.block_ = nullptr;
  other.offset_ = other.size_ = 0;
  other.arena_ = false;
}

SharedBytes& SharedBytes::operator=(const SharedBytes& other) noexcept {
  if (this != &other) {
    // Raising the count before the old reference is dropped means assigning one view of a block
    // over another never frees that block midway.
    SharedBytes copy(other);
    *this = std::move(copy);
  }
  return *this;
}

SharedBytes& SharedBytes::operator=(SharedBytes&& other) noexcept {
  if (this != &other) {
    reset();
    block_ = other.block_;
    offset_ = other.offset_;
    size_ = other.size_;
    arena_ = other.arena_;
    other.block_ = nullptr;
    other.offset_ = other.size_ = 0;
    other.arena_ = false;
  }
  return *this;
}

SharedBytes::~SharedBytes() { reset(); }

void SharedBytes::reset() noexcept {
  // The arena mark goes before the reference, so no view takes itself for unique too early.
  if (block_ && arena_) block_->arena_refs.store(0, std::memory_order_release);
  arena_ = false;
  // The acq_rel decrement makes every other holder's writes visible to the last holder before it
  // frees or recycles the block.
  if (block_ && block_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) release_block(block_);
  block_ = nullptr;
  offset_ = size_ = 0;
}

SharedBytes SharedBytes::allocate(std::size_t capacity) {
  // One allocation holds the Block header and then `capacity` bytes, which `bytes()` addresses
  // just past the header.
  void* raw = ::operator new(sizeof(Block) + capacity);
  Block* block = new (raw) Block{{1}, capacity};
  return SharedBytes(block, 0, capacity);
}

void SharedBytes::release_block(Block* block) noexcept {
  if (block->reusable) {
    void* raw = block;
    if (reusable_cache().try_push(raw)) return;
  }
  // Reached for non-reusable blocks and for reusable ones the full cache turned away.
  block->~Block();
  ::operator delete(static_cast<void*>(block));
}

SharedBytes SharedBytes::reusable(std::size_t size) {
  if (size > kReusableCapacity) return allocate(size);
  // A recycled block left with refs at 0, so both counts are set afresh; its old bytes stay as
  // they were.
  if (auto raw = reusable_cache().try_pop()) {
    Block* block = static_cast<Block*>(*raw);
    block->refs.store(1, std::memory_order_relaxed);
    block->arena_refs.store(0, std::memory_order_relaxed);
    return SharedBytes(block, 0, size);
  }
  // A fresh reusable block always gets the full kReusableCapacity whatever `size` is, so a later
  // reuse can serve any size up to it.
  void* raw = ::operator new(sizeof(Block) + kReusableCapacity);
  Block* block = new (raw) Block{{1}, kReusableCapacity};
  block->reusable = true;
  return SharedBytes(block, 0, size);
}

std::size_t SharedBytes::reusable_cached() { return reusable_cache().approx_size(); }

SharedBytes SharedBytes::arena(std::size_t capacity) {
  SharedBytes out = allocate(capacity);
  // An arena mark of 1 makes `unique` on every other handle subtract one reference.
  out.block_->arena_refs.store(1, std::memory_order_relaxed);
  out.arena_ = true;
  return out;
}

SharedBytes SharedBytes::zeroed(std::size_t capacity) {
  SharedBytes out = allocate(capacity);
  if (capacity != 0) std::memset(out.block_->bytes(), 0, capacity);
  return out;
}

SharedBytes SharedBytes::copy_of(std::span<const uint8_t> bytes) {
  SharedBytes out = allocate(bytes.size());
  if (!bytes.empty()) std::memcpy(out.block_->bytes(), bytes.data(), bytes.size());
  return out;
}

bool SharedBytes::unique() const noexcept {
  if (block_ == nullptr) return false;
  // The arena handle's own reference is in `refs`, so with two slices out refs is 3 and the arena
  // is not unique until both are gone.
  if (arena_) return block_->refs.load(std::memory_order_acquire) == 1;
  // The arena mark is read first: an arena letting go meanwhile makes the answer "shared".
  const std::size_t arena = block_->arena_refs.load(std::memory_order_acquire);
  // For example, an arena and one slice give refs 2 and arena 1, so the slice is unique; a second
  // slice raises refs to 3 and neither slice is unique.
  return block_->refs.load(std::memory_order_acquire) == 1 + arena;
}

std::span<uint8_t> SharedBytes::mutable_span() {
  if (block_ == nullptr) return {};
  if (!unique()) bug("SharedBytes written while shared");
  return {block_->bytes() + offset_, size_};
}

SharedBytes SharedBytes::compacted() const {
  // For example, in an 8192-byte block a 4096-byte view is kept because 4096 >= 4096, while a
  // 1200-byte view is copied because 1200 < 6992.
  if (block_ == nullptr || size_ >= block_->capacity - size_) return *this;
  return copy_of(span());
}

SharedBytes SharedBytes::slice(std::size_t offset, std::size_t length) const {
  // Written as `length > size_ - offset` so that `offset + length` cannot overflow; an empty
  // handle accepts only (0, 0).
  if (offset > size_ || length > size_ - offset) {
    bug("SharedBytes slice [{}, +{}) outside a view of {} bytes", offset, length, size_);
  }
  if (block_ == nullptr) return {};
  // The new handle is a plain view: its arena flag stays false even when this handle is an arena.
  block_->refs.fetch_add(1, std::memory_order_relaxed);
  return SharedBytes(block_, offset_ + offset, length);
}

void SharedBytes::set_view(std::size_t offset, std::size_t length) {
  const std::size_t cap = capacity();
  // Bounds are checked against the block's capacity, not the current view, so the view may grow up
  // to the whole block.
  if (offset > cap || length > cap - offset) bug("SharedBytes view [{}, +{}) outside a block of {} bytes", offset, length, cap);
  offset_ = offset;
  size_ = length;
}

std::span<uint8_t> SharedBytes::producer_tail(std::size_t from) {
  const std::size_t cap = capacity();
  // `from` equal to the capacity gives an empty span.
  if (from > cap) bug("SharedBytes tail from {} outside a block of {} bytes", from, cap);
  if (block_ == nullptr) return {};
  return {block_->bytes() + from, cap - from};
}

void SharedBytes::truncate(std::size_t length) noexcept {
  // A length at or above the current size leaves the view unchanged.
  if (length < size_) size_ = length;
}

}  // namespace qel::wire
