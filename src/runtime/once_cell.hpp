#pragma once
// A cell that is set once and then only read (for example the node's weak self-reference, filled
// once the node is built).
//
// `set` stores the value if the cell is empty and reports whether it did; a later value is
// dropped. `get` returns the value or null, without locking; the value never changes or moves
// once set, so the pointer stays valid while the cell lives. `wait` completes once a value is set.
// Thread-safe: setters and waiters share one mutex, readers use an atomic flag.

#include "src/runtime/wait.hpp"
#include "src/runtime/waiter_list.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace qel::runtime {

template <typename T>
class OnceCell {
 public:
  OnceCell() : st_(std::make_shared<State>()) {}
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  bool set(T value) {
    std::lock_guard lock(st_->mu);
    if (st_->value) return false;
    st_->value.emplace(std::move(value));
    st_->is_set.store(true, std::memory_order_release);
    while (WaiterNode* n = st_->waiters.pop_front()) n->waker->wake();
    return true;
  }

  const T* get() const noexcept {
    return st_->is_set.load(std::memory_order_acquire) ? &*st_->value : nullptr;
  }
  bool is_set() const noexcept { return st_->is_set.load(std::memory_order_acquire); }

  // Yields the value once set. The pointer is valid while the cell lives.
  Wait<const T*> wait() const { return Wait<const T*>(std::make_shared<WaitSetOp>(st_)); }

 private:
  struct State {
    std::mutex mu;
    std::optional<T> value;
    std::atomic<bool> is_set{false};
    WaiterList waiters;
  };

  class WaitSetOp final : public WaitOp<const T*> {
   public:
    explicit WaitSetOp(std::shared_ptr<State> st) : st_(std::move(st)) {}
    ~WaitSetOp() override { cancel(); }
    std::optional<const T*> poll(Waker& waker) override {
      std::lock_guard lock(st_->mu);
      if (st_->value) {
        st_->waiters.remove(node_);
        return &*st_->value;
      }
      node_.waker = &waker;
      if (!node_.linked) st_->waiters.push_back(node_);
      return std::nullopt;
    }
    void cancel() noexcept override {
      std::lock_guard lock(st_->mu);
      st_->waiters.remove(node_);
    }

   private:
    std::shared_ptr<State> st_;
    WaiterNode node_;
  };

  std::shared_ptr<State> st_;
};

}  // namespace qel::runtime
