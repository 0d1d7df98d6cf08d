/*
 * Tests select and its variants. The winning branch's value arrives at its index in a variant, and
 * losing branches are withdrawn without taking anything. Unbiased select spreads its choice across
 * ready branches, select_biased prefers the earliest ready one, and select_any picks from a
 * vector. as_wait lets any awaitable, such as a socket receive, act as a branch.
 */
#include "src/runtime/mpsc.hpp"
#include "src/runtime/notify.hpp"
#include "src/runtime/runtime.hpp"
#include "src/runtime/time.hpp"
#include "tests/support/runtime_support.hpp"

#include <asio/buffer.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include <array>

namespace qel::runtime {
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;
using test::ManualRuntime;

TEST(Select, YieldsTheReadyBranchAtItsIndexAndWithdrawsTheOthers) {
  ManualRuntime m;
  auto tx_rx = mpsc::channel<int>(4);
  auto& tx = tx_rx.first;
  auto& rx = tx_rx.second;
  Notify n;
  // The stored permit makes the notified branch ready at once while the channel is empty, so
  // branch 1 wins.
  n.notify_one();
  auto body = [&]() -> asio::awaitable<std::variant<std::optional<int>, Unit>> {
    co_return co_await select(rx.recv(), n.notified());
  };
  auto r = m.rt.block_on(body());
  EXPECT_EQ(r.index(), 1u);
  // The withdrawn recv took nothing: an item sent now is there for the next one.
  ASSERT_TRUE(tx.try_send(5));
  // Only the receive is ready now, because the first round used up the notify permit.
  r = m.rt.block_on(body());
  ASSERT_EQ(r.index(), 0u);
  EXPECT_EQ(std::get<0>(r), 5);
}

// Two channels that are never empty: over many rounds each branch wins about half the time.
TEST(Select, IsNotStarvedOverManyRounds) {
  ManualRuntime m;
  constexpr int kRounds = 2000;
  // Each channel holds all kRounds items up front, so every branch is ready on every round and
  // only the select's choice decides the winner.
  auto tx_a_rx_a = mpsc::channel<int>(kRounds);
  auto& tx_a = tx_a_rx_a.first;
  auto& rx_a = tx_a_rx_a.second;
  auto tx_b_rx_b = mpsc::channel<int>(kRounds);
  auto& tx_b = tx_b_rx_b.first;
  auto& rx_b = tx_b_rx_b.second;
  auto tx_c_rx_c = mpsc::channel<int>(kRounds);
  auto& tx_c = tx_c_rx_c.first;
  auto& rx_c = tx_c_rx_c.second;
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_TRUE(tx_a.try_send(i));
    ASSERT_TRUE(tx_b.try_send(i));
    ASSERT_TRUE(tx_c.try_send(i));
  }
  auto body = [&]() -> asio::awaitable<std::array<int, 3>> {
    std::array<int, 3> wins{};
    for (int i = 0; i < kRounds; ++i) {
      auto r = co_await select(rx_a.recv(), rx_b.recv(), rx_c.recv());
      ++wins[r.index()];
    }
    co_return wins;
  };
  auto wins = m.rt.block_on(body());
  for (int w : wins) {
    // The tolerance is 200 around kRounds/3 = 666, so each count must fall strictly between 466
    // and 866; an order that always favoured one branch would fall outside it.
    EXPECT_GT(w, kRounds / 3 - 200);
    EXPECT_LT(w, kRounds / 3 + 200);
  }
  // Nothing lost: every item not taken is still queued, in order.
  EXPECT_EQ(rx_a.len() + rx_b.len() + rx_c.len(), size_t(3 * kRounds - kRounds));
  // Channel a hands out 0, 1, 2 in order, so after wins[0] receives from it the next queued item
  // is exactly wins[0].
  EXPECT_EQ(*rx_a.try_recv(), wins[0]);
}

TEST(Select, BiasedPrefersTheEarlierReadyBranch) {
  ManualRuntime m;
  Notify a, b;
  auto body = [&]() -> asio::awaitable<size_t> {
    size_t first_wins = 0;
    for (int i = 0; i < 100; ++i) {
      a.notify_one();
      b.notify_one();
      auto r = co_await select_biased(a.notified(), b.notified());
      first_wins += r.index() == 0;
      // Branch b also got a permit; awaiting it here empties it, so the next round starts with
      // both notifiers in the same state.
      if (r.index() == 0) co_await b.notified();  // take b's permit back out
    }
    co_return first_wins;
  };
  // Both branches are ready in every round, so all 100 rounds pick branch 0.
  EXPECT_EQ(m.rt.block_on(body()), 100u);
}

TEST(Select, AnyOverAVectorOfWaits) {
  ManualRuntime m;
  std::vector<std::unique_ptr<Notify>> ns;
  for (int i = 0; i < 5; ++i) ns.push_back(std::make_unique<Notify>());
  ns[3]->notify_one();
  auto body = [&]() -> asio::awaitable<size_t> {
    std::vector<Wait<void>> waits;
    for (auto& n : ns) waits.push_back(n->notified());
    // Only ns[3] holds a permit, so the winning index is 3 because no other wait is ready.
    auto [index, unit] = co_await select_any(std::move(waits));
    co_return index;
  };
  EXPECT_EQ(m.rt.block_on(body()), 3u);
}

// A socket receive as a select branch next to a shutdown notifier: the datagram arrives through
// it, and at shutdown the pending receive is aborted.
TEST(Select, AnyAwaitableAsABranchLikeASocketReceive) {
  ManualRuntime m;
  using asio::ip::udp;
  // Port 0 lets the system pick a free loopback port; local_endpoint later gives the actual
  // address that send_to targets.
  udp::socket rx_sock(m.rt.io_context(), udp::endpoint(asio::ip::address_v4::loopback(), 0));
  udp::socket tx_sock(m.rt.io_context(), udp::endpoint(asio::ip::address_v4::loopback(), 0));
  Notify shutdown;
  std::atomic<int> receiving{0};
  auto loop = [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> got;
    for (;;) {
      std::array<char, 64> buf{};
      udp::endpoint from;
      // The shutdown wait is created before receiving is bumped, so the notify_waiters that
      // follows the second count reaches it.
      auto stop = shutdown.notified();
      ++receiving;
      auto r = co_await select(as_wait(rx_sock.async_receive_from(asio::buffer(buf), from, asio::use_awaitable)),
                               std::move(stop));
      // When shutdown wins, the pending receive branch is withdrawn and the datagrams gathered so
      // far are returned.
      if (r.index() == 1) co_return got;
      // Branch 0 yields the byte count, so the string holds exactly the received bytes.
      got.emplace_back(buf.data(), std::get<0>(r));
    }
  };
  auto h = m.rt.spawn(loop());
  ASSERT_TRUE(test::wait_until([&] { return receiving.load() == 1; }));
  tx_sock.send_to(asio::buffer(std::string("ping")), rx_sock.local_endpoint());
  // A second count means the first datagram was recorded and the loop is receiving again.
  ASSERT_TRUE(test::wait_until([&] { return receiving.load() == 2; }));
  shutdown.notify_waiters();
  auto body = [&]() -> asio::awaitable<Result<std::vector<std::string>, JoinError>> { co_return co_await h.join(); };
  auto got = m.rt.block_on(body());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<std::string>{"ping"}));
}

}  // namespace
}  // namespace qel::runtime
