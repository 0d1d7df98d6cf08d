#pragma once
// An intrusive FIFO list of waiters, the building block of every primitive's wait queue.
//
// Not thread-safe on its own: each primitive guards its list with its own mutex. A node is linked
// in at most one list at a time; unlinking a node that is not linked does nothing.

#include <cstddef>

namespace qel::runtime {

class Waker;

struct WaiterNode {
  WaiterNode* prev = nullptr;
  WaiterNode* next = nullptr;
  bool linked = false;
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

 private:
  WaiterNode* head_ = nullptr;
  WaiterNode* tail_ = nullptr;
  size_t size_ = 0;
};

}  // namespace qel::runtime
