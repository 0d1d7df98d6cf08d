#pragma once
// A bounded lock-free multi-producer multi-consumer FIFO queue.
//
// Any number of threads may call `try_push` and `try_pop` at the same time; neither ever blocks or
// allocates. The capacity is fixed at construction and rounded up to a power of two (at least 2).
// Each slot carries a sequence number that says whether it is free for the producer of a given
// position or filled for the consumer of that position, so a position is claimed with one
// compare-and-swap on the shared head or tail counter.
//
// Items are handed over in the order their pushes claimed positions. A full queue refuses a push
// (the item stays with the caller); an empty one returns nothing. Items still queued are destroyed
// with the queue, which must not be in use by then.

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

namespace qel::runtime {

template <typename T>
class MpmcQueue {
  static_assert(std::is_nothrow_move_constructible_v<T>, "queued items must move without throwing");

 public:
  // Rounds `capacity` up to a power of two; 0 and 1 become 2.
  explicit MpmcQueue(size_t capacity)
      : capacity_(std::bit_ceil(capacity < 2 ? size_t{2} : capacity)),
        mask_(capacity_ - 1),
        cells_(new Cell[capacity_]) {
    for (size_t i = 0; i < capacity_; ++i) cells_[i].seq.store(i, std::memory_order_relaxed);
  }

  MpmcQueue(const MpmcQueue&) = delete;
  MpmcQueue& operator=(const MpmcQueue&) = delete;

  ~MpmcQueue() {
    while (try_pop()) {
    }
  }

  // Moves `item` in and returns true, or returns false and leaves `item` untouched when full.
  bool try_push(T& item) noexcept { return emplace_with([&](void* p) { new (p) T(std::move(item)); }); }
  bool try_push(T&& item) noexcept { return try_push(item); }

  std::optional<T> try_pop() noexcept {
    size_t pos = head_.load(std::memory_order_relaxed);
    for (;;) {
      Cell& cell = cells_[pos & mask_];
      const size_t seq = cell.seq.load(std::memory_order_acquire);
      const auto diff = static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(pos + 1);
      if (diff == 0) {
        if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          T* slot = std::launder(reinterpret_cast<T*>(cell.storage));
          std::optional<T> out(std::move(*slot));
          slot->~T();
          cell.seq.store(pos + capacity_, std::memory_order_release);
          return out;
        }
      } else if (diff < 0) {
        return std::nullopt;  // the slot has not been filled for this position: empty
      } else {
        pos = head_.load(std::memory_order_relaxed);
      }
    }
  }

  size_t capacity() const noexcept { return capacity_; }

  // A snapshot that may be stale by the time it is read; exact when no other thread is active.
  size_t approx_size() const noexcept {
    const size_t tail = tail_.load(std::memory_order_acquire);
    const size_t head = head_.load(std::memory_order_acquire);
    return tail >= head ? tail - head : 0;
  }

 private:
  struct Cell {
    std::atomic<size_t> seq;
    alignas(T) unsigned char storage[sizeof(T)];
  };

  template <typename Construct>
  bool emplace_with(Construct&& construct) noexcept {
    size_t pos = tail_.load(std::memory_order_relaxed);
    for (;;) {
      Cell& cell = cells_[pos & mask_];
      const size_t seq = cell.seq.load(std::memory_order_acquire);
      const auto diff = static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(pos);
      if (diff == 0) {
        if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          construct(static_cast<void*>(cell.storage));
          cell.seq.store(pos + 1, std::memory_order_release);
          return true;
        }
      } else if (diff < 0) {
        return false;  // the slot still holds the item of the previous lap: full
      } else {
        pos = tail_.load(std::memory_order_relaxed);
      }
    }
  }

  static constexpr size_t kLine = 64;

  const size_t capacity_;
  const size_t mask_;
  std::unique_ptr<Cell[]> cells_;
  alignas(kLine) std::atomic<size_t> tail_{0};  // next position to fill
  alignas(kLine) std::atomic<size_t> head_{0};  // next position to drain (the class is padded to a line)
};

}  // namespace qel::runtime
