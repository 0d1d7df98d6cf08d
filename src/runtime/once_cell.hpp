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
#include "wire/src/mutex.hpp"
#include "wire/src/thread_annotations.hpp"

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
    wire::MutexLock lock(st_->mu);
    if (st_->value) return false;
    st_->value.emplace(std::move(value));
    st_->is_set.store(true, std::memory_order_release);
    st_->waiters.wake_all();
    return true;
  }

  // Reads without the lock: the value is written once, before `is_set`'s release store, and never
  // again, which the analysis cannot tell.
  const T* get() const noexcept QEL_NO_THREAD_SAFETY_ANALYSIS {
    return st_->is_set.load(std::memory_order_acquire) ? &*st_->value : nullptr;
  }
  bool is_set() const noexcept { return st_->is_set.load(std::memory_order_acquire); }

  // Yields the value once set. The pointer is valid while the cell lives.
  Wait<const T*> wait() const { return list_wait<const T*>(st_, WaitSet{}); }

 private:
  struct State {
    wire::Mutex mu;
    std::optional<T> value QEL_GUARDED_BY(mu);
    std::atomic<bool> is_set{false};
    WaiterList waiters QEL_GUARDED_BY(mu);
  };

  struct WaitSet {
    using Value = const T*;
    std::optional<Value> take(State& st, WaiterNode&) QEL_REQUIRES(st.mu) {
      if (st.value) return &*st.value;
      return std::nullopt;
    }
  };

  std::shared_ptr<State> st_;
};

}  // namespace qel::runtime
