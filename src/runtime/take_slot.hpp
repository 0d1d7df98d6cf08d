#pragma once
// A value that one owner puts in and another takes out (a task handle kept until shutdown joins
// it, a channel's receiving end kept until start takes it). `take` leaves the empty value (`T{}`);
// `replace` puts a new value in. Both return what the slot held, so the caller drops it after the
// lock is released (dropping some values waits, for example a watcher for its running calls).
//
// `with` runs a function on the value under the slot's lock, for a change that must not interleave
// with `take` (a value put in only while a condition holds) or a look at the value; the function
// must not touch the slot again. Thread-safe: one mutex.

#include "wire/src/mutex.hpp"
#include "wire/src/thread_annotations.hpp"

#include <memory>
#include <mutex>
#include <utility>

namespace qel::runtime {

template <typename T>
class TakeSlot {
 public:
  TakeSlot() = default;
  TakeSlot(const TakeSlot&) = delete;
  TakeSlot& operator=(const TakeSlot&) = delete;

  // What the slot held; the slot is left empty.
  [[nodiscard]] T take() {
    wire::MutexLock lock(mu_);
    return put_locked(T{});
  }
  // Puts `value` in; returns what the slot held.
  [[nodiscard]] T replace(T value) {
    wire::MutexLock lock(mu_);
    return put_locked(std::move(value));
  }
  template <typename F>
  decltype(auto) with(F&& f) {
    wire::MutexLock lock(mu_);
    return std::forward<F>(f)(value_);
  }
  template <typename F>
  decltype(auto) with(F&& f) const {
    wire::MutexLock lock(mu_);
    return std::forward<F>(f)(std::as_const(value_));
  }
  // `with` when the lock is free at once; false (and `f` not run) when someone holds it.
  template <typename F>
  bool try_with(F&& f) {
    if (!mu_.try_lock()) return false;
    wire::MutexLock lock(mu_, std::adopt_lock);
    std::forward<F>(f)(value_);
    return true;
  }

 private:
  // Moves the value out and `value` in by construction, so a value that can be moved but not
  // assigned (a channel's receiving end) fits too.
  T put_locked(T value) QEL_REQUIRES(mu_) {
    T held(std::move(value_));
    std::destroy_at(&value_);
    std::construct_at(&value_, std::move(value));
    return held;
  }

  mutable wire::Mutex mu_;
  T value_ QEL_GUARDED_BY(mu_);
};

}  // namespace qel::runtime
