#pragma once
// A bounded lock-free multi-producer multi-consumer queue (Vyukov's array queue with per-cell
// sequence numbers).
//
// `try_push` fails when the queue holds `capacity` items, `try_pop` when it is empty; neither
// waits nor allocates. Any capacity of at least 1 works. Items left in the queue are destroyed
// with it. Thread-safe for any number of producers and consumers.

#include "wire/src/bug.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <utility>

namespace qel::wire {

template <typename T>
class MpmcQueue {
 public:
  explicit MpmcQueue(std::size_t capacity) : capacity_(capacity), cells_(new Cell[capacity]) {
    if (capacity == 0) bug("MpmcQueue needs a capacity of at least 1");
    for (std::size_t i = 0; i < capacity; ++i) cells_[i].sequence.store(i, std::memory_order_relaxed);
  }
  MpmcQueue(const MpmcQueue&) = delete;
  MpmcQueue& operator=(const MpmcQueue&) = delete;
  ~MpmcQueue() {
    while (try_pop()) {
    }
  }

  std::size_t capacity() const noexcept { return capacity_; }

  // On failure the item stays with the caller (it is moved from only on success).
  bool try_push(T&& item) { return try_push(item); }
  bool try_push(T& item) {
    std::size_t pos = tail_.load(std::memory_order_relaxed);
    for (;;) {
      Cell& cell = cells_[pos % capacity_];
      const std::size_t seq = cell.sequence.load(std::memory_order_acquire);
      const auto diff = static_cast<std::ptrdiff_t>(seq - pos);
      if (diff == 0) {
        if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          new (cell.storage) T(std::move(item));
          cell.sequence.store(pos + 1, std::memory_order_release);
          return true;
        }
      } else if (diff < 0) {
        return false;  // full
      } else {
        pos = tail_.load(std::memory_order_relaxed);
      }
    }
  }

  std::optional<T> try_pop() {
    std::size_t pos = head_.load(std::memory_order_relaxed);
    for (;;) {
      Cell& cell = cells_[pos % capacity_];
      const std::size_t seq = cell.sequence.load(std::memory_order_acquire);
      const auto diff = static_cast<std::ptrdiff_t>(seq - (pos + 1));
      if (diff == 0) {
        if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          T* slot = std::launder(reinterpret_cast<T*>(cell.storage));
          std::optional<T> out(std::move(*slot));
          slot->~T();
          cell.sequence.store(pos + capacity_, std::memory_order_release);
          return out;
        }
      } else if (diff < 0) {
        return std::nullopt;  // empty
      } else {
        pos = head_.load(std::memory_order_relaxed);
      }
    }
  }

  // Pops the oldest item when `pred(item)` holds, else leaves it. Only for a caller that no other
  // consumer runs beside (producers may): the item is read before it is taken.
  template <typename Pred>
  std::optional<T> try_pop_if(Pred&& pred) {
    const std::size_t pos = head_.load(std::memory_order_relaxed);
    Cell& cell = cells_[pos % capacity_];
    if (cell.sequence.load(std::memory_order_acquire) != pos + 1) return std::nullopt;  // empty
    T* slot = std::launder(reinterpret_cast<T*>(cell.storage));
    if (!pred(static_cast<const T&>(*slot))) return std::nullopt;
    head_.store(pos + 1, std::memory_order_relaxed);
    std::optional<T> out(std::move(*slot));
    slot->~T();
    cell.sequence.store(pos + capacity_, std::memory_order_release);
    return out;
  }

  // A snapshot; exact only while no other thread pushes or pops.
  std::size_t approx_size() const noexcept {
    const std::size_t tail = tail_.load(std::memory_order_acquire);
    const std::size_t head = head_.load(std::memory_order_acquire);
    return tail >= head ? tail - head : 0;
  }

 private:
  struct Cell {
    std::atomic<std::size_t> sequence;
    alignas(T) unsigned char storage[sizeof(T)];
  };

  const std::size_t capacity_;
  std::unique_ptr<Cell[]> cells_;
  alignas(64) std::atomic<std::size_t> head_{0};
  alignas(64) std::atomic<std::size_t> tail_{0};
};

}  // namespace qel::wire
