// The checked mutex types: a scoped lock holds its mutex until it is released or destroyed, can
// be released and taken again (so a condition variable waits on it), and a reader lock shares.
#include "wire/src/mutex.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

namespace qel::wire {
inline namespace QEL_TEST_LOCAL {

// Whether another thread could take the mutex at this moment (exclusively, or shared).
template <bool kShared = false, typename M>
bool free_elsewhere(M& mu) {
  bool got = false;
  std::thread([&] {
    if constexpr (kShared) {
      if (mu.try_lock_shared()) {
        mu.unlock_shared();
        got = true;
      }
    } else if (mu.try_lock()) {
      mu.unlock();
      got = true;
    }
  }).join();
  return got;
}

TEST(CheckedMutex, AScopedLockHoldsUntilReleasedOrDestroyed) {
  Mutex mu;
  {
    MutexLock lock(mu);
    EXPECT_FALSE(free_elsewhere(mu));
    lock.unlock();
    EXPECT_TRUE(free_elsewhere(mu));
    lock.lock();
    EXPECT_FALSE(free_elsewhere(mu));
  }
  EXPECT_TRUE(free_elsewhere(mu));  // the destructor released it
  {
    MutexLock lock(mu);
    lock.unlock();  // released early: the destructor leaves the mutex alone
  }
  EXPECT_TRUE(free_elsewhere(mu));
}

TEST(CheckedMutex, AConditionVariableWaitsOnTheScopedLock) {
  Mutex mu;
  std::condition_variable_any changed;
  bool ready = false;
  std::thread setter([&] {
    MutexLock lock(mu);
    ready = true;
    changed.notify_all();
  });
  {
    MutexLock lock(mu);
    changed.wait(lock, [&] { return ready; });
    EXPECT_TRUE(ready);
  }
  setter.join();
}

TEST(CheckedSharedMutex, ReadersShareAndAWriterExcludes) {
  SharedMutex mu;
  {
    ReaderLock reader(mu);
    EXPECT_TRUE(free_elsewhere<true>(mu));
    EXPECT_FALSE(free_elsewhere(mu));
  }
  {
    MutexLock writer(mu);
    EXPECT_FALSE(free_elsewhere<true>(mu));
  }
  EXPECT_TRUE(free_elsewhere(mu));
}

}  // namespace
}  // namespace qel::wire
