#pragma once
// A reference-counted byte buffer for datagrams and payloads handed on without copying.
//
// A `SharedBytes` is a view (offset, length) into a heap block shared by every handle that refers
// to it; copying a handle or taking a `slice` adds a reference, never copies bytes. The bytes are
// immutable while the block is shared: `mutable_span` is allowed only to the sole holder
// (`unique()`), which is how a receiver decrypts a payload in place and a builder reuses its
// buffer once every datagram it handed out is gone.
//
// An arena handle (`arena`) is a receive buffer's own reference: its holder writes datagrams into
// the part of the block no view covers (`producer_tail`) and hands each out as a `slice`. The
// arena's reference does not count against its views: a view is `unique()` when no other view or
// copy refers to the block, so the one handler of a datagram may rewrite it in place while the
// receive buffer keeps filling the rest of the block. The arena handle itself is `unique()` only
// once every view is gone (the block can then be written from its start again). Copies and slices
// of an arena handle are plain views.
//
// Handles are not synchronised themselves (one handle, one thread at a time), but distinct handles
// to one block may live on different threads: the reference count is atomic.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

namespace qel::wire {

class SharedBytes {
 public:
  SharedBytes() noexcept = default;
  SharedBytes(const SharedBytes& other) noexcept;
  SharedBytes(SharedBytes&& other) noexcept;
  SharedBytes& operator=(const SharedBytes& other) noexcept;
  SharedBytes& operator=(SharedBytes&& other) noexcept;
  ~SharedBytes();

  // A new block of `capacity` zero bytes; the handle views all of it and is its sole holder.
  static SharedBytes zeroed(std::size_t capacity);
  // Same, with unspecified contents (for a buffer about to be overwritten, such as a receive
  // buffer).
  static SharedBytes allocate(std::size_t capacity);
  static SharedBytes copy_of(std::span<const uint8_t> bytes);
  // A new block of `capacity` bytes, unspecified contents, held by an arena handle (see above).
  static SharedBytes arena(std::size_t capacity);

  // Blocks of `kReusableCapacity` bytes (a full datagram) are kept for reuse: a handle made by
  // `reusable` views the first `size` bytes (unspecified contents) of such a block, taken from a
  // process-wide cache of released ones when it holds one. When the block's last handle lets go,
  // it goes back to the cache, which keeps at most `kReusableCached` blocks (4 MiB) and frees the
  // rest. A steady flow of datagram-sized buffers (packets in flight, their payloads kept for
  // resends) thus allocates nothing. A `size` above the capacity gets a plain `allocate`.
  // Thread-safe: any thread may take and release.
  static constexpr std::size_t kReusableCapacity = 8192;
  static constexpr std::size_t kReusableCached = 512;
  static SharedBytes reusable(std::size_t size);
  // Blocks the cache holds now (a snapshot; for tests and diagnostics).
  static std::size_t reusable_cached();

  const uint8_t* data() const noexcept { return block_ ? block_->bytes() + offset_ : nullptr; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::span<const uint8_t> span() const noexcept { return {data(), size_}; }
  operator std::span<const uint8_t>() const noexcept { return span(); }  // NOLINT(implicit)

  // The block's capacity (0 for an empty handle without a block).
  std::size_t capacity() const noexcept { return block_ ? block_->capacity : 0; }
  // No other handle refers to the block (an arena's own reference aside, for its views).
  bool unique() const noexcept;
  bool is_arena() const noexcept { return arena_; }
  // Writable view of this handle's bytes; the handle must be unique (else a fatal "BUG:").
  std::span<uint8_t> mutable_span();

  // A handle to bytes [offset, offset + length) of this view, sharing the block.
  SharedBytes slice(std::size_t offset, std::size_t length) const;
  // This view when it covers at least half of its block, else a copy of its bytes in a block of
  // their own: for bytes kept long (a queued event, a packet held for its turn), which would
  // otherwise keep a whole receive block alive.
  SharedBytes compacted() const;
  // Moves this view within its block: [offset, offset + length) relative to the block start.
  void set_view(std::size_t offset, std::size_t length);
  // Bytes [from, capacity) of the block, writable whatever the reference count. Only for the
  // block's producer (a packet builder) writing past every view it has handed out, which no other
  // handle can see; anyone else uses `mutable_span`.
  std::span<uint8_t> producer_tail(std::size_t from);
  // Shortens the view (never lengthens it).
  void truncate(std::size_t length) noexcept;
  // Drops the reference; the handle becomes empty.
  void reset() noexcept;

 private:
  struct Block {
    std::atomic<std::size_t> refs;
    std::size_t capacity;
    std::atomic<std::size_t> arena_refs{0};  // 1 while an arena handle holds the block
    bool reusable = false;                    // goes back to the reusable cache when released
    uint8_t* bytes() noexcept { return reinterpret_cast<uint8_t*>(this + 1); }
  };

  SharedBytes(Block* block, std::size_t offset, std::size_t size) noexcept
      : block_(block), offset_(offset), size_(size) {}

  static void release_block(Block* block) noexcept;

  Block* block_ = nullptr;
  std::size_t offset_ = 0;
  std::size_t size_ = 0;
  bool arena_ = false;
};

}  // namespace qel::wire
