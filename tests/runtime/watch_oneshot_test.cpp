/*
 * Exercises three single-value primitives. The watch channel lets each receiver track the version
 * it last saw of one shared value. The oneshot channel carries one value from a sender consumed by
 * send to one receiver. OnceCell can be set once, and its waiters see the value. Closing is tested
 * by moving a sender or receiver into a braced variable so it is destroyed at the closing brace.
 * poll_now polls once outside a task and gives an empty result while pending.
 */
#include "src/runtime/once_cell.hpp"
#include "src/runtime/oneshot.hpp"
#include "src/runtime/runtime.hpp"
#include "src/runtime/watch.hpp"
#include "tests/support/runtime_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace qel::runtime {
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;
using test::CountingWaker;
using test::ManualRuntime;
using test::join_of;
using test::wait_until;

TEST(Watch, ReceiversSeeTheLatestValueAndItsVersion) {
  // The channel starts at version 0 with "a", which the first receiver already counts as seen.
  auto tx_rx = watch::channel<std::string>("a");
  auto& tx = tx_rx.first;
  auto& rx = tx_rx.second;
  EXPECT_EQ(tx.version(), 0u);
  EXPECT_FALSE(rx.changed().poll_now());  // the initial value counts as seen
  tx.send("b");
  tx.send("c");
  // Each send raises the version by one. Two sends give version 2, yet the receiver sees a single
  // change up to the latest value.
  EXPECT_EQ(tx.version(), 2u);
  EXPECT_TRUE(rx.has_changed());
  auto changed = rx.changed().poll_now();
  ASSERT_TRUE(changed && *changed);  // two sends, one change to see
  EXPECT_EQ(rx.seen_version(), 2u);
  EXPECT_FALSE(rx.changed().poll_now());
  EXPECT_EQ(rx.borrow(), "c");

  // A modifier returning false leaves the version alone. One returning true counts as a send, and
  // borrow_and_update both reads that value and marks it seen.
  EXPECT_FALSE(tx.send_if_modified([](std::string&) { return false; }));
  EXPECT_FALSE(rx.has_changed());
  EXPECT_TRUE(tx.send_if_modified([](std::string& s) { s += "!"; return true; }));
  EXPECT_EQ(rx.borrow_and_update(), "c!");
  EXPECT_FALSE(rx.has_changed());
}

TEST(Watch, ASubscriberSeesOnlyLaterChangesAndACopyKeepsWhatItsOriginalSaw) {
  auto tx_rx = watch::channel<int>(0);
  auto& tx = tx_rx.first;
  auto& rx = tx_rx.second;
  tx.send(1);
  // subscribe starts the new receiver at the current version 1, so it has nothing yet to see.
  auto late = tx.subscribe();
  EXPECT_FALSE(late.has_changed());
  // The copy starts from rx's seen version 0, then marks seen on its own without moving rx.
  auto copy = rx;
  EXPECT_TRUE(copy.has_changed());
  copy.mark_seen();
  EXPECT_TRUE(rx.has_changed());  // copies track their own version
  // rx, late and copy.
  EXPECT_EQ(tx.receiver_count(), 3u);
}

TEST(Watch, ClosedOnceTheSenderIsGoneAndTheLastVersionWasSeen) {
  auto tx_rx = watch::channel<int>(0);
  auto& tx = tx_rx.first;
  auto& rx = tx_rx.second;
  tx.send(5);
  { auto gone = std::move(tx); }
  // Dropping the sender closes the channel. The unseen version is still reported as a change
  // before the closed error, and the last value stays readable.
  EXPECT_TRUE(rx.is_closed());
  auto first = rx.changed().poll_now();
  ASSERT_TRUE(first && *first);  // the unseen send still counts
  auto second = rx.changed().poll_now();
  ASSERT_TRUE(second);
  ASSERT_FALSE(*second);
  EXPECT_EQ(second->error().text(), "watch sender gone");
  EXPECT_EQ(rx.borrow(), 5);
}

TEST(Watch, WakesEveryWaitingReceiverTask) {
  ManualRuntime m(4);
  auto tx_rx = watch::channel<int>(0);
  auto& tx = tx_rx.first;
  std::atomic<int> started{0};
  // Each task takes its own receiver by value. started counts tasks that began, not tasks parked
  // in changed().
  auto waiter = [](watch::Receiver<int> rx, std::atomic<int>* started) -> asio::awaitable<int> {
    ++*started;
    auto r = co_await rx.changed();
    co_return r ? rx.borrow() : -1;
  };
  std::vector<JoinHandle<int>> hs;
  // Every receiver subscribes before the send, so it has seen version 0. Even a task that reaches
  // changed() after the send reports the change.
  for (int i = 0; i < 4; ++i) hs.push_back(m.rt.spawn(waiter(tx.subscribe(), &started)));
  ASSERT_TRUE(wait_until([&] { return started.load() == 4; }));
  tx.send(9);
  for (auto& h : hs) {
    auto r = m.rt.block_on(join_of(h));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 9);
  }
}

TEST(Oneshot, DeliversTheValueAcrossTasks) {
  ManualRuntime m;
  auto tx_rx = oneshot::channel<std::string>();
  auto& tx = tx_rx.first;
  auto& rx = tx_rx.second;
  // The sender moves into the task and is consumed by send; recv on the test thread waits until
  // the task has run.
  auto h = m.rt.spawn([](oneshot::Sender<std::string> tx) -> asio::awaitable<void> {
    (void)std::move(tx).send("pong");
    co_return;
  }(std::move(tx)));
  auto r = m.rt.block_on(rx.recv());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "pong");
}

TEST(Oneshot, ClosedWhenTheSenderGoesWithoutSendingAndTheValueComesBackWhenTheReceiverIsGone) {
  {
    auto tx_rx = oneshot::channel<int>();
    auto& tx = tx_rx.first;
    auto& rx = tx_rx.second;
    // Before the sender goes, try_recv reports Empty, distinct from Closed.
    EXPECT_EQ(rx.try_recv().error().kind, oneshot::RecvError::Kind::Empty);
    { auto gone = std::move(tx); }
    auto r = rx.recv().poll_now();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->error().kind, oneshot::RecvError::Kind::Closed);
    EXPECT_EQ(r->error().text(), "oneshot sender gone");
  }
  {
    auto tx_rx = oneshot::channel<int>();
    auto& tx = tx_rx.first;
    auto& rx = tx_rx.second;
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    // With the receiver gone, the send fails and hands back the value it could not deliver.
    auto r = std::move(tx).send(3);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().value, 3);
  }
}

TEST(Oneshot, ACancelledReceiveLeavesTheValue) {
  auto tx_rx = oneshot::channel<int>();
  auto& tx = tx_rx.first;
  auto& rx = tx_rx.second;
  CountingWaker w;
  auto recv = rx.recv();
  // The first poll is pending and registers w; the send then wakes it exactly once.
  ASSERT_FALSE(recv.op()->poll(w));
  ASSERT_TRUE(std::move(tx).send(4));
  EXPECT_EQ(w.wakes(), 1);
  // Cancelling the receive after the wake takes nothing: the value stays for try_recv.
  recv.op()->cancel();
  EXPECT_EQ(*rx.try_recv(), 4);
}

TEST(Oneshot, ARequestWithATimeoutElapsesUnderTheManualClock) {
  ManualRuntime m;
  auto tx_rx = oneshot::channel<int>();
  auto& tx = tx_rx.first;
  auto& rx = tx_rx.second;
  // ask borrows rx, so the receiver must outlive the task; it does, since the task is joined
  // below.
  auto ask = [](oneshot::Receiver<int>& rx) -> asio::awaitable<Result<Result<int, oneshot::RecvError>, Elapsed>> {
    co_return co_await timeout(rx.recv(), 5s);
  };
  auto h = m.rt.spawn(ask(rx));
  ASSERT_TRUE(m.wait_timers(1));
  m.clock.advance(5s);
  auto r = m.rt.block_on(join_of(h));
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  ASSERT_TRUE(std::move(tx).send(1));  // a late reply is not lost to the timed-out receive
  EXPECT_EQ(*rx.try_recv(), 1);
}

TEST(OnceCell, IsSetOnceAndWaitersSeeTheValue) {
  ManualRuntime m;
  OnceCell<std::string> cell;
  EXPECT_EQ(cell.get(), nullptr);
  std::atomic<bool> started{false};
  auto waiter = [&]() -> asio::awaitable<std::string> {
    // The wait is taken before started is set, so the set below reaches a waiter that already
    // exists.
    auto w = cell.wait();
    started = true;
    co_return *co_await std::move(w);
  };
  auto h = m.rt.spawn(waiter());
  ASSERT_TRUE(wait_until([&] { return started.load(); }));
  // The first set wins and a later one is refused, leaving "node".
  EXPECT_TRUE(cell.set("node"));
  EXPECT_FALSE(cell.set("other"));
  ASSERT_NE(cell.get(), nullptr);
  EXPECT_EQ(*cell.get(), "node");
  auto r = m.rt.block_on(join_of(h));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "node");
  // A wait taken after the set is ready on its first poll.
  EXPECT_EQ(*cell.wait().poll_now().value(), "node");
}

TEST(OnceCell, ExactlyOneOfManyConcurrentSettersWins) {
  OnceCell<int> cell;
  std::atomic<int> wins{0};
  std::vector<std::thread> threads;
  // Eight threads race to set, and wins counts the calls that returned true.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      if (cell.set(i)) ++wins;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins.load(), 1);
  EXPECT_TRUE(cell.is_set());
}

}  // namespace
}  // namespace qel::runtime
