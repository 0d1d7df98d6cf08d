#pragma once
// How a primitive keeps the waits that are parked on it, and the one wait that parks that way.
//
// A primitive guards its state with its own mutex (`mu`) and keeps its parked waits in a
// `WaiterList` (`waiters`), in arrival order. To wake them it takes them off the list and calls
// their wakers under that mutex (`wake_all`, or `pop_front` for one); a woken wait is no longer in
// the list and polls again. A node is linked in at most one list at a time; unlinking a node that
// is not linked does nothing. Not thread-safe on its own.
//
// `ListWait` is the wait such a primitive hands out. Each poll asks the primitive's policy, under
// its mutex, for the result; when there is none yet the wait takes a place at the back of the list,
// or keeps the place it has. Cancelling or destroying the wait leaves the list and gives back what
// the primitive had set aside for it, so a withdrawn wait loses nothing. A policy supplies:
//
//   using Value = ...;                                           // what the wait yields
//   std::optional<Value> take(State& st, WaiterNode& self);     // under st.mu: the result, if ready
//   void give_back(State& st, WaiterNode& self);                // optional; under st.mu, on cancel
//   void after_take(State& st, const Value& taken);             // optional; unlocked, after a take

#include "src/runtime/wait.hpp"
#include "wire/src/mutex.hpp"

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace qel::runtime {

struct WaiterNode {
  WaiterNode* prev = nullptr;
  WaiterNode* next = nullptr;
  bool linked = false;
  // Set by a primitive that set something aside for this wait as it took it off the list (a
  // notification, permits): the wait's next poll takes it, or its cancel gives it back.
  bool handed = false;
  Waker* waker = nullptr;  // set when the node is registered; called under the owner's mutex
};

class WaiterList {
 public:
  bool empty() const noexcept { return head_ == nullptr; }
  size_t size() const noexcept { return size_; }
  WaiterNode* front() const noexcept { return head_; }

  void push_back(WaiterNode& n) noexcept {
    n.prev = tail_;
    n.next = nullptr;
    if (tail_ != nullptr) {
      tail_->next = &n;
    } else {
      head_ = &n;
    }
    tail_ = &n;
    n.linked = true;
    ++size_;
  }

  void remove(WaiterNode& n) noexcept {
    if (!n.linked) return;
    if (n.prev != nullptr) {
      n.prev->next = n.next;
    } else {
      head_ = n.next;
    }
    if (n.next != nullptr) {
      n.next->prev = n.prev;
    } else {
      tail_ = n.prev;
    }
    n.prev = n.next = nullptr;
    n.linked = false;
    --size_;
  }

  WaiterNode* pop_front() noexcept {
    WaiterNode* n = head_;
    if (n != nullptr) remove(*n);
    return n;
  }

  // Takes every waiter off the list, in order, and wakes it.
  void wake_all() noexcept {
    while (WaiterNode* n = pop_front()) n->waker->wake();
  }

 private:
  WaiterNode* head_ = nullptr;
  WaiterNode* tail_ = nullptr;
  size_t size_ = 0;
};

template <typename State, typename Policy>
class ListWait final : public WaitOp<typename Policy::Value> {
 public:
  using Value = typename Policy::Value;

  explicit ListWait(std::shared_ptr<State> st, Policy policy = Policy{})
      : st_(std::move(st)), policy_(std::move(policy)) {}
  ~ListWait() override { cancel(); }
  ListWait(const ListWait&) = delete;
  ListWait& operator=(const ListWait&) = delete;

  std::optional<Value> poll(Waker& waker) override {
    std::optional<Value> out = take_or_park(waker);
    if constexpr (requires(Policy& p, State& s, const Value& v) { p.after_take(s, v); }) {
      if (out) policy_.after_take(*st_, *out);
    }
    return out;
  }

  void cancel() noexcept override {
    wire::MutexLock lock(st_->mu);
    st_->waiters.remove(node_);
    if constexpr (requires(Policy& p, State& s, WaiterNode& n) { p.give_back(s, n); }) {
      policy_.give_back(*st_, node_);
    }
  }

 private:
  std::optional<Value> take_or_park(Waker& waker) {
    wire::MutexLock lock(st_->mu);
    std::optional<Value> out = policy_.take(*st_, node_);
    if (out) {
      st_->waiters.remove(node_);
    } else {
      node_.waker = &waker;
      if (!node_.linked) st_->waiters.push_back(node_);
    }
    return out;
  }

  std::shared_ptr<State> st_;
  Policy policy_;
  WaiterNode node_;
};

// A `Wait<T>` over a `ListWait` (`T` is void for a wait that yields `Unit`).
template <typename T, typename State, typename Policy>
Wait<T> list_wait(std::shared_ptr<State> st, Policy policy) {
  static_assert(std::is_same_v<WaitValue<T>, typename Policy::Value>);
  return Wait<T>(std::make_shared<ListWait<State, Policy>>(std::move(st), std::move(policy)));
}

}  // namespace qel::runtime
