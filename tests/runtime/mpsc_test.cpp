#include "src/runtime/mpsc.hpp"
#include "src/runtime/notify.hpp"
#include "src/runtime/runtime.hpp"
#include "src/runtime/time.hpp"
#include "tests/support/runtime_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace qel::runtime {
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;
using test::CountingWaker;
using test::ManualRuntime;
using test::join_of;
using test::wait_until;

TEST(Mpsc, TrySendRefusesWhenFullAndHandsTheItemBack) {
  auto tx_rx = mpsc::channel<std::unique_ptr<int>>(2);
  auto& tx = tx_rx.first;
  auto& rx = tx_rx.second;
  EXPECT_TRUE(tx.try_send(std::make_unique<int>(1)));
  EXPECT_TRUE(tx.try_send(std::make_unique<int>(2)));
  auto full = tx.try_send(std::make_unique<int>(3));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind, mpsc::TrySendError<std::unique_ptr<int>>::Kind::Full);
  EXPECT_EQ(full.error().text(), "channel full");
  EXPECT_EQ(*full.error().value, 3);
  EXPECT_EQ(**rx.try_recv(), 1);
  EXPECT_TRUE(tx.try_send(std::make_unique<int>(3)));  // room again
  EXPECT_EQ(**rx.try_recv(), 2);
  EXPECT_EQ(**rx.try_recv(), 3);
  EXPECT_EQ(rx.try_recv().error().kind, mpsc::TryRecvError::Kind::Empty);
}

TEST(Mpsc, AWaitingSenderIsWokenWhenRoomFrees) {
  auto tx_rx = mpsc::channel<int>(1);
  auto& tx = tx_rx.first;
  auto& rx = tx_rx.second;
  ASSERT_TRUE(tx.try_send(1));
  CountingWaker w;
  auto send = tx.send(2);
  ASSERT_FALSE(send.op()->poll(w));
  EXPECT_EQ(w.wakes(), 0);
  EXPECT_EQ(*rx.try_recv(), 1);
  EXPECT_EQ(w.wakes(), 1);
  auto sent = send.op()->poll(w);
  ASSERT_TRUE(sent);
  EXPECT_TRUE(*sent);
  EXPECT_EQ(*rx.try_recv(), 2);
}

TEST(Mpsc, ItemsFromManyTasksArriveOnceEachAndInEachSendersOrder) {
  ManualRuntime m(4);
  auto tx_rx = mpsc::channel<int>(2);
  auto& tx = tx_rx.first;
  auto& rx = tx_rx.second;
  constexpr int kProducers = 4, kEach = 500;
  std::vector<JoinHandle<void>> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.push_back(m.rt.spawn([](mpsc::Sender<int> tx, int p) -> asio::awaitable<void> {
      for (int i = 0; i < kEach; ++i) {
        auto r = co_await tx.send(p * kEach + i);
        if (!r) throw std::runtime_error("send failed");
      }
    }(tx, p)));
  }
  { auto drop = std::move(tx); }
  auto consume = [&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> got;
    while (auto v = co_await rx.recv()) got.push_back(*v);
    co_return got;
  };
  auto got = m.rt.block_on(consume());  // ends once every producer is gone
  ASSERT_EQ(got.size(), size_t(kProducers * kEach));
  std::vector<int> last(kProducers, -1);
  for (int v : got) {
    EXPECT_GT(v, last[v / kEach]);  // each producer's items in its order
    last[v / kEach] = v;
  }
  for (auto& h : producers) EXPECT_TRUE(m.rt.block_on(join_of(h)));
}

TEST(Mpsc, APermitHoldsASlotUntilUsedOrDropped) {
  auto tx_rx = mpsc::channel<int>(1);
  auto& tx = tx_rx.first;
  auto& rx = tx_rx.second;
  {
    auto permit = tx.try_reserve();
    ASSERT_TRUE(permit);
    EXPECT_EQ(tx.try_send(1).error().kind, mpsc::TrySendError<int>::Kind::Full);
    EXPECT_EQ(tx.try_reserve().error(), mpsc::ReserveError{mpsc::ReserveError::Kind::Full});
  }
  ASSERT_TRUE(tx.try_send(1));
  EXPECT_EQ(*rx.try_recv(), 1);
  auto permit = tx.try_reserve();
  ASSERT_TRUE(permit);
  std::move(*permit).send(2);
  EXPECT_EQ(*rx.try_recv(), 2);
  EXPECT_TRUE(tx.try_send(3));
}

// `reserve` waits for room like `send`. As a select branch that loses, or under a timeout that
// elapses, it is withdrawn holding no slot; once room frees it yields a permit that holds one.
TEST(MpscReserve, WaitsForRoomInsideSelectAndTimeout) {
  ManualRuntime m;
  auto tx_rx = mpsc::channel<int>(1);
  auto& tx = tx_rx.first;
  auto& rx = tx_rx.second;
  ASSERT_TRUE(tx.try_send(1));

  Notify other;
  other.notify_one();  // ready while the channel is full
  auto reserve_or_other = [&]() -> asio::awaitable<size_t> {
    auto r = co_await select(tx.reserve(), other.notified());
    if (r.index() == 0) {
      auto permit = std::move(std::get<0>(r));
      if (!permit) throw std::runtime_error(permit.error().text());
      std::move(*permit).send(2);
    }
    co_return r.index();
  };
  EXPECT_EQ(m.rt.block_on(reserve_or_other()), 1u);
  EXPECT_EQ(*rx.try_recv(), 1);
  ASSERT_TRUE(tx.try_send(3)) << "the withdrawn reserve kept a slot";

  // The reserve waits in the select until the receiver frees the slot, then sends through it.
  auto h = m.rt.spawn(reserve_or_other());
  ASSERT_TRUE(test::settle(m.rt));
  EXPECT_FALSE(h.is_finished());
  EXPECT_EQ(*rx.try_recv(), 3);
  auto won = m.rt.block_on(join_of(h));
  ASSERT_TRUE(won);
  EXPECT_EQ(*won, 0u);
  EXPECT_EQ(*rx.try_recv(), 2);

  // Under a timeout: it elapses on a full channel without holding a slot, and yields a permit
  // when there is room.
  ASSERT_TRUE(tx.try_send(4));
  auto reserve_within = [&](Nanos limit) -> asio::awaitable<Result<Result<mpsc::Permit<int>, mpsc::ReserveError>, Elapsed>> {
    co_return co_await timeout(tx.reserve(), limit);
  };
  auto elapsing = m.rt.spawn(reserve_within(1s));
  ASSERT_TRUE(m.wait_timers(1));
  m.clock.advance(1s);
  auto elapsed = m.rt.block_on(join_of(elapsing));
  ASSERT_TRUE(elapsed);
  ASSERT_FALSE(*elapsed);
  EXPECT_EQ(*rx.try_recv(), 4);
  auto within = m.rt.block_on(reserve_within(1s));
  ASSERT_TRUE(within);
  ASSERT_TRUE(*within);
  EXPECT_EQ(tx.try_send(5).error().kind, mpsc::TrySendError<int>::Kind::Full) << "the permit holds the slot";
  std::move(**within).send(6);
  EXPECT_EQ(*rx.try_recv(), 6);

  // A reserve waiting on a full channel fails once the receiver closes.
  ASSERT_TRUE(tx.try_send(7));
  auto refused = m.rt.spawn(reserve_within(1h));
  ASSERT_TRUE(m.wait_timers(1));
  rx.close();
  auto closed = m.rt.block_on(join_of(refused));
  ASSERT_TRUE(closed && *closed);
  ASSERT_FALSE(**closed);
  EXPECT_EQ((*closed)->error(), mpsc::ReserveError{mpsc::ReserveError::Kind::Closed});
}

// A permit is an ordinary move-only handle: assigning one over another gives the overwritten
// one's slot back.
TEST(MpscReserve, AssigningAPermitReleasesTheSlotItReplaces) {
  auto tx_rx = mpsc::channel<int>(2);
  auto& tx = tx_rx.first;
  auto& rx = tx_rx.second;
  auto a = tx.try_reserve();
  auto b = tx.try_reserve();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(tx.try_reserve().error().kind, mpsc::ReserveError::Kind::Full);
  *a = std::move(*b);
  auto c = tx.try_reserve();
  ASSERT_TRUE(c) << "the replaced permit's slot came back";
  std::move(*a).send(1);
  std::move(*c).send(2);
  EXPECT_EQ(*rx.try_recv(), 1);
  EXPECT_EQ(*rx.try_recv(), 2);
}

TEST(Mpsc, ClosingRefusesSendsButKeepsWhatWasQueued) {
  ManualRuntime m;
  auto tx_rx = mpsc::channel<int>(2);
  auto& tx = tx_rx.first;
  auto& rx = tx_rx.second;
  ASSERT_TRUE(tx.try_send(1));
  auto permit = tx.try_reserve();
  ASSERT_TRUE(permit);
  CountingWaker w;
  auto waiting = tx.send(9);
  ASSERT_FALSE(waiting.op()->poll(w));
  rx.close();
  EXPECT_EQ(w.wakes(), 1);
  auto refused = waiting.op()->poll(w);
  ASSERT_TRUE(refused);
  ASSERT_FALSE(*refused);
  EXPECT_EQ(refused->error().value, 9);
  EXPECT_EQ(refused->error().text(), "channel closed");
  auto closed = tx.try_send(5);
  EXPECT_EQ(closed.error().kind, mpsc::TrySendError<int>::Kind::Closed);
  EXPECT_EQ(closed.error().value, 5);
  EXPECT_TRUE(tx.is_closed());

  std::move(*permit).send(2);  // reserved before the close: still delivered
  auto drain = [&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> got;
    while (auto v = co_await rx.recv()) got.push_back(*v);
    co_return got;
  };
  EXPECT_EQ(m.rt.block_on(drain()), (std::vector<int>{1, 2}));
  EXPECT_EQ(rx.try_recv().error().kind, mpsc::TryRecvError::Kind::Disconnected);
}

TEST(Mpsc, TheReceiverSeesTheEndOnceEverySenderIsGone) {
  ManualRuntime m;
  auto tx_rx = mpsc::channel<int>(4);
  auto& tx = tx_rx.first;
  auto& rx = tx_rx.second;
  auto tx2 = tx;
  ASSERT_TRUE(tx.try_send(1));
  auto recv_all = [&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> got;
    while (auto v = co_await rx.recv()) got.push_back(*v);
    co_return got;
  };
  auto h = m.rt.spawn(recv_all());
  { auto gone = std::move(tx); }
  ASSERT_TRUE(tx2.try_send(2));
  EXPECT_FALSE(h.is_finished());
  { auto gone = std::move(tx2); }
  auto got = m.rt.block_on(join_of(h));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<int>{1, 2}));
}

// The failure mode to rule out: a receive that is cancelled (here by a timeout, repeatedly) loses
// an item, or leaves the channel refusing sends while it is empty.
TEST(MpscCancellation, TimedOutReceivesLoseNothingAndLeaveTheChannelUsable) {
  ManualRuntime m;
  auto tx_rx = mpsc::channel<int>(1);
  auto& tx = tx_rx.first;
  auto& rx = tx_rx.second;
  auto body = [&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> got;
    for (int i = 0; i < 50; ++i) {
      auto r = co_await timeout(rx.recv(), 0s);  // due at once: the receive is withdrawn
      if (r && *r) got.push_back(**r);
      // Empty after the cancelled receive: the channel must take an item at once.
      if (!tx.try_send(i)) throw std::runtime_error("channel refused a send while empty");
      auto v = co_await rx.recv();
      got.push_back(*v);
    }
    co_return got;
  };
  auto got = m.rt.block_on(body());
  ASSERT_EQ(got.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(got[i], i);
}

// An item arrives and wakes the receiver, but the receive is cancelled before it runs again:
// the item stays for the next receive.
TEST(MpscCancellation, AReceiveCancelledAfterItsWakeLeavesTheItemQueued) {
  auto tx_rx = mpsc::channel<int>(2);
  auto& tx = tx_rx.first;
  auto& rx = tx_rx.second;
  CountingWaker w;
  auto recv = rx.recv();
  ASSERT_FALSE(recv.op()->poll(w));
  ASSERT_TRUE(tx.try_send(7));
  EXPECT_EQ(w.wakes(), 1);
  recv.op()->cancel();
  EXPECT_EQ(*rx.try_recv(), 7);
}

// A sender that was given the freed slot is cancelled before it used it: the slot goes to the
// next waiting sender, and nothing ends up refusing.
TEST(MpscCancellation, ACancelledSenderHandsItsSlotOnAndAnAbortedOneHoldsNone) {
  ManualRuntime m;
  auto tx_rx = mpsc::channel<int>(1);
  auto& tx = tx_rx.first;
  auto& rx = tx_rx.second;
  ASSERT_TRUE(tx.try_send(0));
  CountingWaker wa, wb;
  auto a = tx.send(1);
  auto b = tx.send(2);
  ASSERT_FALSE(a.op()->poll(wa));
  ASSERT_FALSE(b.op()->poll(wb));
  EXPECT_EQ(*rx.try_recv(), 0);
  EXPECT_EQ(wa.wakes(), 1);
  a.op()->cancel();
  EXPECT_EQ(wb.wakes(), 1);
  ASSERT_TRUE(b.op()->poll(wb));
  EXPECT_EQ(*rx.try_recv(), 2);

  // A task stuck in send is aborted: once the queued item is received, the slot is free.
  ASSERT_TRUE(tx.try_send(3));
  std::atomic<bool> sending{false};
  auto stuck = m.rt.spawn([](mpsc::Sender<int> tx, std::atomic<bool>* sending) -> asio::awaitable<void> {
    auto send = tx.send(4);
    *sending = true;
    (void)co_await std::move(send);
  }(tx, &sending));
  ASSERT_TRUE(wait_until([&] { return sending.load(); }));
  stuck.abort();
  EXPECT_EQ(m.rt.block_on(join_of(stuck)).error().kind, JoinError::Kind::Aborted);
  EXPECT_EQ(*rx.try_recv(), 3);
  EXPECT_TRUE(tx.try_send(5));
  EXPECT_EQ(*rx.try_recv(), 5);
}

// Producers on several threads, a consumer whose receive loses a select to a notifier that fires
// constantly: every item arrives exactly once.
TEST(MpscCancellation, ReceivesThatLoseSelectsUnderLoadLoseNoItem) {
  Runtime rt(RuntimeOptions{4, 1, nullptr});
  constexpr int kProducers = 4, kEach = 2000;
  auto tx_rx = mpsc::channel<int>(8);
  auto& tx = tx_rx.first;
  auto& rx = tx_rx.second;
  Notify noise;
  std::atomic<bool> stop_noise{false};
  std::thread noisy([&] {
    while (!stop_noise) {
      noise.notify_waiters();
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p, tx = tx] () mutable {
      for (int i = 0; i < kEach; ++i) {
        int v = p * kEach + i;
        for (;;) {
          auto r = tx.try_send(v);
          if (r) break;
          std::this_thread::yield();
        }
      }
    });
  }
  { auto drop = std::move(tx); }
  auto consume = [&]() -> asio::awaitable<std::pair<std::vector<int>, int>> {
    std::vector<int> got;
    int lost_rounds = 0;
    for (;;) {
      auto r = co_await select(rx.recv(), noise.notified());
      if (r.index() == 1) {
        ++lost_rounds;
        continue;
      }
      auto& v = std::get<0>(r);
      if (!v) break;
      got.push_back(*v);
    }
    co_return std::make_pair(std::move(got), lost_rounds);
  };
  auto [got, lost_rounds] = rt.block_on(consume());
  stop_noise = true;
  noisy.join();
  for (auto& t : producers) t.join();
  std::vector<int> count(kProducers * kEach, 0);
  for (int v : got) ++count[v];
  int wrong = 0;
  for (int c : count) wrong += c != 1;
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(got.size(), size_t(kProducers * kEach));
  EXPECT_GT(lost_rounds, 0);  // the receive did lose selects
}

}  // namespace
}  // namespace qel::runtime
