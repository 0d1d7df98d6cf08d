#pragma once
// A shared object or none, replaced as a whole: writers swap the pointer, readers load it without
// locking and keep what they loaded alive for as long as they hold it. Used for what is installed
// after its holder was built (handlers, hooks, stores) and for published snapshots.
//
// Thread-safe. A reader that loaded the old object may still be using it after a store returns.

#include <atomic>
#include <memory>
#include <utility>

namespace qel::runtime {

template <typename T>
class SwapSlot {
 public:
  SwapSlot() = default;
  explicit SwapSlot(std::shared_ptr<T> value) : value_(std::move(value)) {}
  SwapSlot(const SwapSlot&) = delete;
  SwapSlot& operator=(const SwapSlot&) = delete;

  // What the slot holds (null when empty).
  std::shared_ptr<T> load() const { return value_.load(std::memory_order_acquire); }
  // Puts `value` in place (null empties the slot).
  void store(std::shared_ptr<T> value) { value_.store(std::move(value), std::memory_order_release); }
  // Puts `value` in place and returns what the slot held.
  std::shared_ptr<T> exchange(std::shared_ptr<T> value) {
    return value_.exchange(std::move(value), std::memory_order_acq_rel);
  }

 private:
  std::atomic<std::shared_ptr<T>> value_;
};

}  // namespace qel::runtime
