/*
 * Tests the router's queues and its sending side. RouterQueues keeps one queue per stream plus a
 * local queue, refuses pushes past its capacity, and hands items out by weighted round-robin with
 * the local queue first. It also drops orphaned empty stream queues. Router and RouterPass take
 * items from those queues, group them by destination and hand each group to a SendBatchFn. Here
 * that function is a BatchSpy, which records every call and can cut a call short or fail it before
 * it reaches sendmmsg. The send loop is tested through claim_running, router_send_loop and stop,
 * in that order.
 */
#include "src/adapter/qel/router.hpp"

#include "src/runtime/runtime.hpp"
#include "tests/qel/loopback.hpp"
#include "tests/support/alloc_counter.hpp"
#include "tests/support/runtime_support.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <cerrno>
#include <map>
#include <mutex>
#include <thread>

namespace qel::adapter {
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;
using qel::test::wait_until;
using test::bytes_of;
using test::loopback_v4;
using test::Receiver;

// Default destination for items that the RouterQueues tests only push and dequeue and never send.
const wire::PeerAddr kNowhere = wire::PeerAddr::direct(wire::SocketAddr::v4({127, 0, 0, 1}, 9));

// Writes the tag into 8 bytes, least significant first, so a packet carries its own identity; tag
// 1000 (0x3E8) becomes E8 03 00 00 00 00 00 00.
RouterItem item(uint64_t tag, wire::PeerAddr to = kNowhere) {
  std::vector<uint8_t> v(8);
  for (int i = 0; i < 8; ++i) v[i] = static_cast<uint8_t>(tag >> (8 * i));
  return RouterItem{bytes_of(v), to};
}
// Reverses item(); the packet must hold at least 8 bytes.
uint64_t tag_of(std::span<const uint8_t> p) {
  uint64_t t = 0;
  for (int i = 0; i < 8; ++i) t |= uint64_t{p[i]} << (8 * i);
  return t;
}

// Pushes tags base to base+n-1 in order; a failed ASSERT returns only from this helper, and gtest
// then records the failure against the calling test.
void fill(RouterQueues& q, StreamQueue& s, uint64_t base, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    auto it = item(base + i);
    ASSERT_TRUE(q.push(s, it));
  }
}

// The expected shares are 16 per unit of weight, with weight 0 served like weight 1: weights 1 and
// 3 give 16 and 48, and 2 and 2 give 32 each. Three rounds of at most 64 take 192 of each stream's
// 500, so both stay busy throughout.
TEST(RouterQueues, ServesBusyStreamsByWeightEachRound) {
  struct Case {
    uint64_t w1, w2, per_round1, per_round2;
  };
  for (const Case& c : {Case{1, 3, 16, 48}, Case{0, 1, 16, 16}, Case{2, 2, 32, 32}}) {
    RouterQueues q(16, 1024);
    auto a = q.stream_queue(1, c.w1);
    auto b = q.stream_queue(2, c.w2);
    fill(q, *a, 1000, 500);
    fill(q, *b, 2000, 500);
    for (int round = 0; round < 3; ++round) {
      std::map<uint64_t, size_t> served;
      for (uint64_t i = 0; i < c.per_round1 + c.per_round2; ++i) {
        auto it = q.dequeue();
        ASSERT_TRUE(it);
        // Tags 1000 to 1499 divide to 1 and tags 2000 to 2499 to 2, which names the stream an item
        // came from.
        ++served[tag_of(it->packet) / 1000];
      }
      EXPECT_EQ(served[1], c.per_round1) << "weights " << c.w1 << "," << c.w2 << " round " << round;
      EXPECT_EQ(served[2], c.per_round2) << "weights " << c.w1 << "," << c.w2 << " round " << round;
    }
  }
}

// The local item is pushed last but comes out first, ahead of the stream's 100, 101, 102, which
// keep their push order.
TEST(RouterQueues, KeepsEachStreamsOrderAndServesTheLocalQueueFirst) {
  RouterQueues q(16, 64);
  auto s = q.stream_queue(7);
  fill(q, *s, 100, 3);
  auto local = item(1);
  ASSERT_TRUE(q.push_local(local));
  EXPECT_EQ(q.pending(), 4);
  std::vector<uint64_t> order;
  while (auto it = q.dequeue()) order.push_back(tag_of(it->packet));
  EXPECT_EQ(order, (std::vector<uint64_t>{1, 100, 101, 102}));
  EXPECT_EQ(q.pending(), 0);
}

// Capacity 2, the second constructor argument, is reached after two pushes. The refused push
// leaves the caller's item untouched, so it can be retried.
TEST(RouterQueues, AFullQueueRefusesAndTheItemStaysWithTheCaller) {
  RouterQueues q(16, 2);
  auto s = q.stream_queue(7);
  fill(q, *s, 0, 2);
  auto extra = item(99);
  EXPECT_FALSE(q.push(*s, extra));
  EXPECT_EQ(tag_of(extra.packet), 99u);
  EXPECT_EQ(q.full_refusals(), 1u);
  EXPECT_EQ(q.pending(), 2);
}

// Stream 2 is orphaned while empty and stream 3 while it holds a packet; both still count until
// clean-up. The successful dequeue plus 1023 empty ones make 1024, after which one rebuild leaves
// only the stream still held.
TEST(RouterQueues, AnOrphanedEmptyQueueGoesWithin1024Dequeues) {
  RouterQueues q(16, 8);
  auto kept = q.stream_queue(1);
  q.stream_queue(2);  // its stream let go of it at once
  auto busy = q.stream_queue(3);
  fill(q, *busy, 0, 1);
  busy.reset();  // orphaned, but it still holds a packet
  EXPECT_EQ(q.stream_count(), 3u);
  const uint64_t rebuilds = q.rebuild_count();
  ASSERT_TRUE(q.dequeue());  // takes stream 3's packet
  for (int i = 1; i < 1024; ++i) EXPECT_FALSE(q.dequeue());
  EXPECT_EQ(q.stream_count(), 1u);
  EXPECT_NE(q.find(1), nullptr);
  EXPECT_EQ(q.rebuild_count(), rebuilds + 1);
}

// Producer p runs stream p with weight p, so weights 0 to 3 are mixed. A producer that finds its
// queue full (capacity 256) yields and retries, so nothing is dropped. The consumer checks that
// each producer's indices arrive in sequence.
TEST(RouterQueues, ConcurrentProducersLoseAndDuplicateNothingAndKeepEachStreamsOrder) {
  constexpr int kProducers = 4;
  constexpr uint64_t kPerProducer = 4000;
  RouterQueues q(16, 256);
  std::atomic<int> done{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      // Each producer is a stream of its own (weights 0 to 3); odd tags also pass the local queue.
      auto s = q.stream_queue(static_cast<uint64_t>(p), static_cast<uint64_t>(p));
      for (uint64_t i = 0; i < kPerProducer; ++i) {
        auto it = item((static_cast<uint64_t>(p) << 32) | i);
        const bool local = p == 0 && i % 2 == 1;
        while (!(local ? q.push_local(it) : q.push(*s, it))) std::this_thread::yield();
      }
      done.fetch_add(1);
    });
  }
  // next holds the next expected index per producer; for producer 0 it counts even indices only,
  // and next_local_or_stream[0] counts the odd ones sent through the local queue.
  std::vector<uint64_t> next(kProducers, 0);
  std::vector<uint64_t> next_local_or_stream(kProducers, 0);
  uint64_t total = 0;
  bool in_order = true;
  while (total < kProducers * kPerProducer) {
    auto it = q.dequeue();
    if (!it) {
      // Stops early only when every producer has finished and nothing is pending, which guards
      // against spinning forever if an item was lost.
      if (done.load() == kProducers && q.pending() == 0) break;
      std::this_thread::yield();
      continue;
    }
    const uint64_t tag = tag_of(it->packet);
    const auto p = static_cast<size_t>(tag >> 32);
    const uint64_t i = tag & 0xffffffff;
    if (p == 0) {
      // Producer 0 splits over two queues: each half keeps its own order.
      auto& expect = (i % 2 == 1) ? next_local_or_stream[0] : next[0];
      // Within each half of producer 0, index i arrives as i/2 = 0, 1, 2, … because i/2 numbers
      // the evens and the odds separately.
      if (i / 2 != expect) in_order = false;
      ++expect;
    } else {
      if (i != next[p]) in_order = false;
      ++next[p];
    }
    ++total;
  }
  for (auto& t : producers) t.join();
  EXPECT_TRUE(in_order);
  EXPECT_EQ(total, kProducers * kPerProducer);
  EXPECT_FALSE(q.dequeue());
  EXPECT_EQ(q.pending(), 0);
}

// Streams created at once by several threads must all end up in the round-robin list: a stream
// left out would keep its packets until some later stream came or went. Every stream here stays
// alive and holds one packet, so nothing but the list can serve it; far fewer than 1024
// dequeues run, so no clean-up rebuilds the list behind the test's back.
TEST(RouterQueues, StreamsCreatedConcurrentlyAreAllServed) {
  constexpr int kThreads = 8, kTrials = 2000;
  std::unique_ptr<RouterQueues> q;
  std::vector<std::shared_ptr<StreamQueue>> held(kThreads);
  std::barrier start(kThreads + 1), created(kThreads + 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int trial = 0; trial < kTrials; ++trial) {
        start.arrive_and_wait();
        held[t] = q->stream_queue(static_cast<uint64_t>(t) + 1);
        auto it = item(static_cast<uint64_t>(t));
        EXPECT_TRUE(q->push(*held[t], it));
        created.arrive_and_wait();
      }
    });
  }
  int lost_trials = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    // Each trial gets a new RouterQueues with capacity 4. It is assigned before the start barrier
    // releases the workers, so they never see the previous one.
    q = std::make_unique<RouterQueues>(16, 4);
    start.arrive_and_wait();
    created.arrive_and_wait();
    int served = 0;
    while (q->dequeue()) ++served;
    if (served != kThreads) ++lost_trials;
    // Packets that were not served must still count as pending, so a stream left out of the list
    // shows here as well as in served.
    EXPECT_EQ(q->pending(), kThreads - served);
    // Releasing every stream before the next trial makes the next q start with no streams from the
    // last one.
    for (auto& h : held) h.reset();
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(lost_trials, 0) << "trials in which a stream's packet was never served, of " << kTrials;
}

// Records what the router hands to sendmmsg and passes it on to the kernel, within a limit per
// call.
struct BatchSpy {
  // Records the count and the destinations offered, then uses up one script entry. A negative
  // entry sets errno and returns -1 without reaching the kernel. A positive one caps how many
  // messages the real sendmmsg may take. An empty script passes everything through.
  SendBatchFn fn() {
    return [this](int fd, mmsghdr* msgs, unsigned count) {
      std::lock_guard lock(mu);
      calls.push_back(count);
      for (unsigned i = 0; i < count; ++i) {
        names.push_back(test::name_of(msgs[i].msg_hdr));
      }
      if (!script.empty()) {
        const int r = script.front();
        script.erase(script.begin());
        if (r < 0) {
          errno = -r;
          return -1;
        }
        // With 64 offered and an entry of 40, only the first 40 go to the kernel and the call
        // returns 40, which the router sees as a partial send.
        count = std::min<unsigned>(count, static_cast<unsigned>(r));
      }
      return ::sendmmsg(fd, msgs, count, 0);
    };
  }
  std::mutex mu;
  std::vector<unsigned> calls;
  std::vector<wire::SocketAddr> names;  // the destination of every message offered
  std::vector<uint16_t> ports() const {
    std::vector<uint16_t> out;
    for (const auto& n : names) out.push_back(n.port());
    return out;
  }
  std::vector<int> script;      // per call: n > 0 takes at most n messages, -e fails with errno e
};

class RouterTest : public ::testing::Test {
 protected:
  // Returns null if binding fails, so each test asserts on the result.
  std::shared_ptr<Transport> make_transport(const wire::SocketAddr& at) {
    auto t = Transport::bind(rt.io_context(), at);
    return t ? *t : nullptr;
  }
  // Stops at the first 2-second silence, so a short result shows the packets that never arrived.
  std::vector<uint64_t> receive(Receiver& r, size_t n) {
    std::vector<uint64_t> tags;
    while (tags.size() < n) {
      auto p = r.recv(2s);
      if (!p) break;
      tags.push_back(tag_of(*p));
    }
    return tags;
  }
  static std::vector<uint64_t> range(uint64_t from, uint64_t n) {
    std::vector<uint64_t> v;
    for (uint64_t i = 0; i < n; ++i) v.push_back(from + i);
    return v;
  }

  runtime::Runtime rt{runtime::RuntimeOptions{2, 1, nullptr}};
  BatchSpy spy;
};

// The tests of how a group leaves, run for an IPv4 and an IPv6 destination: the router's transport
// and a receiver, both on the family's loopback address (skipped where ::1 is not available).
class RouterFamilyTest : public RouterTest, public ::testing::WithParamInterface<test::IpFamily> {
 protected:
  void SetUp() override {
    // Member initialisers have already bound the transport and receiver by the time SetUp runs.
    // IPv6 failure means no ::1 and skips the test; IPv4 failure is an error.
    if (GetParam() == test::IpFamily::V6 && !(transport && rx.ok())) GTEST_SKIP() << "::1 is not available here";
    ASSERT_TRUE(transport && rx.ok());
  }

  std::shared_ptr<Transport> transport = make_transport(test::loopback(GetParam()));
  Receiver rx{test::loopback(GetParam())};
};

// 70 packets to one address leave as one call of 64 and one of 6, so 64 is the most a single call
// is given.
TEST_P(RouterFamilyTest, SeventyPacketsToOneReceiverLeaveInTwoCallsInOrder) {
  auto router = std::make_shared<Router>(transport, 16, 1024, spy.fn());
  auto s = router->queues().stream_queue(1);
  for (uint64_t i = 0; i < 70; ++i) {
    auto it = item(i, wire::PeerAddr::direct(rx.addr()));
    ASSERT_TRUE(router->queues().push(*s, it));
  }
  // Only the first claim succeeds; the second shows a router cannot have two send loops running.
  ASSERT_TRUE(router->claim_running());
  EXPECT_FALSE(router->claim_running());
  auto loop = rt.spawn(router_send_loop(router));
  EXPECT_EQ(receive(rx, 70), range(0, 70));
  router->stop();
  // Waits for the loop's task to end after stop(); join's result converts to true when the task
  // finished normally.
  ASSERT_TRUE(rt.block_on([](runtime::JoinHandle<void> h) -> asio::awaitable<bool> {
    co_return static_cast<bool>(co_await h.join());
  }(std::move(loop))));
  EXPECT_EQ(spy.calls, (std::vector<unsigned>{64, 6}));
  EXPECT_EQ(spy.names, std::vector<wire::SocketAddr>(70, rx.addr())) << "every message names the receiver";
  EXPECT_EQ(router->counters().send_calls.load(), 2u);
  EXPECT_EQ(router->counters().sent.load(), 70u);
  EXPECT_EQ(router->counters().failed.load(), 0u);
}

TEST_P(RouterFamilyTest, APartialBatchIsFollowedByACallForTheRest) {
  Router router(transport, 16, 1024, spy.fn());
  // The first call of 64 is cut to 40. The remaining 24 are offered again and fail with EINTR, and
  // are then offered a third time with the script empty.
  spy.script = {40, -EINTR};
  for (uint64_t i = 0; i < 64; ++i) {
    auto it = item(i, wire::PeerAddr::direct(rx.addr()));
    ASSERT_TRUE(router.queues().push_local(it));
  }
  RouterPass pass(router);
  EXPECT_EQ(pass.run(), 64u);
  EXPECT_EQ(spy.calls, (std::vector<unsigned>{64, 24, 24}));  // the interrupted call is repeated
  EXPECT_EQ(receive(rx, 64), range(0, 64));
  EXPECT_EQ(router.counters().sent.load(), 64u);
  // send_calls counts the interrupted call too, making three.
  EXPECT_EQ(router.counters().send_calls.load(), 3u);
}

TEST_P(RouterFamilyTest, AKernelErrorDiscardsTheRestOfTheChunkAndCountsIt) {
  Router router(transport, 16, 1024, spy.fn());
  // 10 of the first 30 are sent; the call for the other 20 fails with EPERM and is not repeated.
  spy.script = {10, -EPERM};
  for (uint64_t i = 0; i < 30; ++i) {
    auto it = item(i, wire::PeerAddr::direct(rx.addr()));
    ASSERT_TRUE(router.queues().push_local(it));
  }
  RouterPass pass(router);
  // run() still reports 30: it counts the items taken, including the 20 counted as failed.
  EXPECT_EQ(pass.run(), 30u);
  EXPECT_EQ(receive(rx, 10), range(0, 10));
  EXPECT_EQ(router.counters().sent.load(), 10u);
  EXPECT_EQ(router.counters().failed.load(), 20u);
}

INSTANTIATE_TEST_SUITE_P(Families, RouterFamilyTest, ::testing::Values(test::IpFamily::V4, test::IpFamily::V6),
                         test::FamilyName{});

TEST_F(RouterTest, GroupsByDestinationInOrderOfFirstAppearanceAndCountsRelays) {
  auto transport = make_transport(loopback_v4());
  ASSERT_TRUE(transport);
  Router router(transport, 16, 1024, spy.fn());
  Receiver a(loopback_v4()), b(loopback_v4());
  ASSERT_TRUE(a.ok() && b.ok());
  const auto to_a = wire::PeerAddr::direct(a.addr()), to_b = wire::PeerAddr::direct(b.addr());
  const auto relay = wire::PeerAddr::relay(a.addr(), 3);
  // Destinations in the order b, a, relay, b, a group into b's 1 and 4, then a's 2 and 5. The
  // relay item is never offered to sendmmsg and counts as unsent.
  const std::vector<std::pair<uint64_t, wire::PeerAddr>> order = {{1, to_b}, {2, to_a}, {3, relay}, {4, to_b}, {5, to_a}};
  for (const auto& [tag, to] : order) {
    auto it = item(tag, to);
    ASSERT_TRUE(router.queues().push_local(it));
  }
  RouterPass pass(router);
  EXPECT_EQ(pass.run(), 5u);
  EXPECT_EQ(spy.calls, (std::vector<unsigned>{2, 2}));
  EXPECT_EQ(spy.ports(), (std::vector<uint16_t>{b.addr().port(), b.addr().port(), a.addr().port(), a.addr().port()}));
  EXPECT_EQ(receive(b, 2), (std::vector<uint64_t>{1, 4}));
  EXPECT_EQ(receive(a, 2), (std::vector<uint64_t>{2, 5}));
  EXPECT_EQ(router.counters().unsent.load(), 1u);
}

TEST_F(RouterTest, LossInjectionDropsEveryNthPacketTaken) {
  auto transport = make_transport(loopback_v4());
  ASSERT_TRUE(transport);
  Router router(transport, 16, 1024, spy.fn());
  Receiver rx(loopback_v4());
  ASSERT_TRUE(rx.ok());
  // With period 4, the 4th, 8th and 12th packets taken are dropped, so 12 taken give 9 sent.
  router.set_loss_period(4);
  for (uint64_t i = 1; i <= 12; ++i) {
    auto it = item(i, wire::PeerAddr::direct(rx.addr()));
    ASSERT_TRUE(router.queues().push_local(it));
  }
  RouterPass pass(router);
  EXPECT_EQ(pass.run(), 9u);
  EXPECT_EQ(receive(rx, 9), (std::vector<uint64_t>{1, 2, 3, 5, 6, 7, 9, 10, 11}));
  EXPECT_EQ(router.counters().injected_losses.load(), 3u);
}

TEST_F(RouterTest, WithoutBatchingEachPacketIsOneSendAndRelaysAreNotSent) {
  auto transport = make_transport(loopback_v4());
  ASSERT_TRUE(transport);
  Router router(transport, 16, 1024, spy.fn());
  router.set_batching(false);
  Receiver rx(loopback_v4());
  ASSERT_TRUE(rx.ok());
  for (uint64_t i = 0; i < 3; ++i) {
    auto it = item(i, i == 1 ? wire::PeerAddr::relay(rx.addr(), 1) : wire::PeerAddr::direct(rx.addr()));
    ASSERT_TRUE(router.queues().push_local(it));
  }
  RouterPass pass(router);
  // Passes repeat until one takes nothing, so every queued item has been handled.
  while (pass.run() > 0) {
  }
  EXPECT_EQ(receive(rx, 2), (std::vector<uint64_t>{0, 2}));
  // Without batching the spy's function is never called, yet send_calls still counts one send per
  // direct packet.
  EXPECT_TRUE(spy.calls.empty());
  EXPECT_EQ(router.counters().send_calls.load(), 2u);
  EXPECT_EQ(router.counters().unsent.load(), 1u);
}

TEST_F(RouterTest, ABatchedPassAllocatesNothing) {
  if (!qel::testing::AllocationCounter::available()) GTEST_SKIP() << "no counting allocator in this build";
  auto transport = make_transport(loopback_v4());
  ASSERT_TRUE(transport);
  // No spy here: sends go through the router's default batch function.
  Router router(transport, 16, 1024);
  Receiver a(loopback_v4()), b(loopback_v4());
  ASSERT_TRUE(a.ok() && b.ok());
  auto s1 = router.queues().stream_queue(1);
  auto s2 = router.queues().stream_queue(2, 3);
  RouterPass pass(router);
  // Each round queues 40 per stream (80 in all); one pass takes 64 and the next the remaining 16.
  // The counter covers both passes, and 3 rounds give 240 sent.
  for (int round = 0; round < 3; ++round) {
    for (uint64_t i = 0; i < 40; ++i) {
      auto x = item(i, wire::PeerAddr::direct(a.addr()));
      auto y = item(i, wire::PeerAddr::direct(b.addr()));
      ASSERT_TRUE(router.queues().push(*s1, x));
      ASSERT_TRUE(router.queues().push(*s2, y));
    }
    qel::testing::AllocationCounter allocs;
    EXPECT_EQ(pass.run(), 64u);
    EXPECT_EQ(pass.run(), 16u);
    EXPECT_EQ(allocs.count(), 0u) << "round " << round;
  }
  EXPECT_EQ(router.counters().sent.load(), 240u);
}

TEST_F(RouterTest, TheLoopWakesOnAnEnqueueAndStopsWhenToldTo) {
  auto transport = make_transport(loopback_v4());
  ASSERT_TRUE(transport);
  auto router = std::make_shared<Router>(transport, 16, 1024);
  Receiver rx(loopback_v4());
  ASSERT_TRUE(rx.ok());
  ASSERT_TRUE(router->claim_running());
  auto loop = rt.spawn(router_send_loop(router));
  ASSERT_TRUE(qel::test::settle(rt));  // the loop waits for an enqueue
  // No timer is pending while the loop is idle, so only the enqueue below can wake it.
  ASSERT_TRUE(wait_until([&] { return rt.timers().pending() == 0; })) << "idle: no timer, only the enqueue wakes it";
  auto s = router->queues().stream_queue(4);
  auto it = item(8, wire::PeerAddr::direct(rx.addr()));
  ASSERT_TRUE(router->queues().push(*s, it));
  EXPECT_EQ(receive(rx, 1), (std::vector<uint64_t>{8}));
  router->stop();
  EXPECT_TRUE(wait_until([&] { return loop.is_finished(); }));
}

}  // namespace
}  // namespace qel::adapter
