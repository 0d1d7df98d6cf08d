/*
 * Tests Notify: a stored notify_one permit against notify_waiters, which reaches only waits that
 * already exist; first-come choice of the woken waiter; handing a notification on when the chosen
 * wait is cancelled; and wakes across runtime workers. Most checks poll wait operations by hand
 * with a CountingWaker, so wake counts can be asserted directly.
 */
#include "src/runtime/notify.hpp"
#include "src/runtime/runtime.hpp"
#include "tests/support/runtime_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace qel::runtime {
inline namespace QEL_TEST_LOCAL {

using test::CountingWaker;
using test::ManualRuntime;
using test::wait_until;

TEST(Notify, AWakeAllBeforeAnyoneWaitsReachesNobodyWhileANotifyOnePermitIsKept) {
  Notify wake_all;
  wake_all.notify_waiters();
  // With nobody waiting, notify_waiters stores nothing, so a later wait is not ready.
  EXPECT_FALSE(wake_all.notified().poll_now());

  Notify one;
  one.notify_one();
  one.notify_one();  // permits do not add up
  one.notify_waiters();
  EXPECT_TRUE(one.notified().poll_now());
  // The single stored permit was used up by the wait just before.
  EXPECT_FALSE(one.notified().poll_now());
}

TEST(Notify, WakeAllReachesEveryWaitCreatedBeforeItEvenIfNotYetAwaited) {
  Notify n;
  CountingWaker w1, w2;
  auto a = n.notified();
  auto b = n.notified();
  // created_early is never polled before the wake, yet it is still reached because it existed when
  // notify_waiters ran.
  auto created_early = n.notified();
  ASSERT_FALSE(a.op()->poll(w1));
  ASSERT_FALSE(b.op()->poll(w2));
  n.notify_waiters();
  auto created_late = n.notified();
  EXPECT_EQ(w1.wakes(), 1);
  EXPECT_EQ(w2.wakes(), 1);
  EXPECT_TRUE(a.poll_now());
  EXPECT_TRUE(b.poll_now());
  EXPECT_TRUE(created_early.poll_now());
  EXPECT_FALSE(created_late.poll_now());
}

TEST(Notify, NotifyOneWakesTheLongestWaitingOnly) {
  Notify n;
  CountingWaker w[3];
  std::vector<Wait<void>> waits;
  for (int i = 0; i < 3; ++i) {
    waits.push_back(n.notified());
    ASSERT_FALSE(waits[i].op()->poll(w[i]));
  }
  n.notify_one();
  EXPECT_EQ(w[0].wakes(), 1);
  EXPECT_EQ(w[1].wakes() + w[2].wakes(), 0);
  EXPECT_TRUE(waits[0].op()->poll(w[0]));
  // Only the first waiter was chosen; the others stay pending until another notify_one.
  EXPECT_FALSE(waits[1].op()->poll(w[1]));
  n.notify_one();
  EXPECT_EQ(w[1].wakes(), 1);
}

// notify_one chose a wait that is then cancelled (its task aborted, its select lost): the
// notification moves on to the next waiter, or back to the stored permit.
TEST(Notify, ACancelledChosenWaitHandsTheNotificationOn) {
  Notify n;
  CountingWaker w1, w2;
  auto first = n.notified();
  auto second = n.notified();
  ASSERT_FALSE(first.op()->poll(w1));
  ASSERT_FALSE(second.op()->poll(w2));
  n.notify_one();
  EXPECT_EQ(w1.wakes(), 1);
  first.op()->cancel();
  EXPECT_EQ(w2.wakes(), 1);
  EXPECT_TRUE(second.op()->poll(w2));

  auto lone = n.notified();
  ASSERT_FALSE(lone.op()->poll(w1));
  n.notify_one();
  lone.op()->cancel();
  // With no other waiter left, the cancelled wait's notification is stored and makes the next new
  // wait ready.
  EXPECT_TRUE(n.notified().poll_now());  // kept as the permit
}

TEST(Notify, WakesTasksSuspendedOnOtherWorkers) {
  ManualRuntime m(4);
  Notify n;
  std::atomic<int> started{0}, woke{0};
  auto waiter = [&]() -> asio::awaitable<void> {
    // The wait is created before started is bumped, so once all six count as started,
    // notify_waiters is sure to reach each of them.
    auto w = n.notified();
    ++started;
    co_await std::move(w);
    ++woke;
  };
  std::vector<JoinHandle<void>> hs;
  for (int i = 0; i < 6; ++i) hs.push_back(m.rt.spawn(waiter()));
  ASSERT_TRUE(wait_until([&] { return started.load() == 6; }));
  n.notify_waiters();
  EXPECT_TRUE(wait_until([&] { return woke.load() == 6; }));
}

}  // namespace
}  // namespace qel::runtime
