#pragma once
// A receiver that a component installs into the node's tables and the receive path calls.

#include "wire/src/mutex.hpp"
#include "wire/src/thread_annotations.hpp"

#include <memory>
#include <utility>

namespace qel::mesh {

// An optional shared handler behind a reader/writer lock. `with` runs its function under the read
// lock with the handler (null when none), so `install` and `remove` wait for calls in progress;
// the function must not touch the slot again.
template <typename T>
class HandlerSlot {
 public:
  void install(std::shared_ptr<T> handler) {
    wire::MutexLock lock(mu_);
    handler_ = std::move(handler);
  }
  void remove() { install(nullptr); }
  std::shared_ptr<T> load() const {
    wire::ReaderLock lock(mu_);
    return handler_;
  }
  template <typename F>
  decltype(auto) with(F&& f) const {
    wire::ReaderLock lock(mu_);
    return std::forward<F>(f)(std::as_const(handler_));
  }

 private:
  mutable wire::SharedMutex mu_;
  std::shared_ptr<T> handler_ QEL_GUARDED_BY(mu_);
};

}  // namespace qel::mesh
