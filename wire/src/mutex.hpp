#pragma once
// The mutex types the tree locks with: `std::mutex` and `std::shared_mutex` with clang's capability
// attribute, so a member marked `QEL_GUARDED_BY(mu)` is checked by `-Wthread-safety` (`make lint`)
// wherever it is read or written. Lock them through the scoped locks below; the analysis does not
// see through `std::lock_guard` or `std::unique_lock`.
//
//   wire::Mutex mu;
//   int count QEL_GUARDED_BY(mu) = 0;
//   { wire::MutexLock lock(mu); ++count; }
//
// A scoped lock can be released and taken again (`unlock`, `lock`), so a
// `std::condition_variable_any` waits on it directly. Under g++ the attributes vanish and the
// types cost what the standard ones cost.

#include "wire/src/thread_annotations.hpp"

#include <mutex>
#include <shared_mutex>

namespace qel::wire {

class QEL_CAPABILITY("mutex") Mutex {
 public:
  void lock() QEL_ACQUIRE() { mu_.lock(); }
  void unlock() QEL_RELEASE() { mu_.unlock(); }
  bool try_lock() QEL_TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  std::mutex mu_;
};

class QEL_CAPABILITY("mutex") SharedMutex {
 public:
  void lock() QEL_ACQUIRE() { mu_.lock(); }
  void unlock() QEL_RELEASE() { mu_.unlock(); }
  bool try_lock() QEL_TRY_ACQUIRE(true) { return mu_.try_lock(); }
  void lock_shared() QEL_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() QEL_RELEASE_SHARED() { mu_.unlock_shared(); }
  bool try_lock_shared() QEL_TRY_ACQUIRE_SHARED(true) { return mu_.try_lock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds `M` (a `Mutex`, or a `SharedMutex` exclusively) from construction to destruction, except
// between an `unlock` and the next `lock`. To lock only when free:
//
//   if (!mu.try_lock()) return;
//   wire::MutexLock lock(mu, std::adopt_lock);
template <typename M>
class QEL_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(M& mu) QEL_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  // Takes over `mu`, already held by the caller (after a successful `try_lock`).
  MutexLock(M& mu, std::adopt_lock_t) QEL_REQUIRES(mu) : mu_(mu) {}
  ~MutexLock() QEL_RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void lock() QEL_ACQUIRE() {
    mu_.lock();
    held_ = true;
  }
  void unlock() QEL_RELEASE() {
    held_ = false;
    mu_.unlock();
  }

 private:
  M& mu_;
  bool held_ = true;
};

template <typename M>
MutexLock(M&) -> MutexLock<M>;

// Holds a `SharedMutex` shared from construction to destruction.
class QEL_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) QEL_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() QEL_RELEASE_GENERIC() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace qel::wire
