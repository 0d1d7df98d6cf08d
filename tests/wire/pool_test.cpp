// The packet pool: per-thread LIFO cache, refills, the shared idle queue, re-keying, pruning,
// the shared nonce counter, and a steady state without allocation.

#include "tests/support/alloc_counter.hpp"
#include "tests/wire/session_fixture.hpp"
#include "wire/src/packet_builder.hpp"
#include "wire/src/packet_receive.hpp"
#include "wire/src/pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace qel::wire {
inline namespace QEL_TEST_LOCAL {

using testing::key_from;
using testing::loopback;
using testing::SessionPair;
using testing::text;

std::shared_ptr<PacketPool> make_pool(std::size_t size, uint64_t session_id = 0x1234) {
  return PacketPool::create(key_from(0).span(), session_id, size);
}

uint64_t counter_of(const SharedBytes& p) { return PacketHeader::decode(p.span().first<kHeaderLen>()).counter; }

TEST(PacketPool, TakeAndReturnOnOneThreadStayInTheThreadList) {
  auto pool = make_pool(20);
  EXPECT_EQ(pool->idle_count(), 0u) << "a new pool holds no state";
  const BuilderState* first = nullptr;
  {
    std::vector<PooledBuilder> held;
    for (int i = 0; i < 10; ++i) held.push_back(pool->acquire());  // each made fresh
    first = &held.back().state();
  }
  EXPECT_EQ(pool->thread_cached(), 10u);
  EXPECT_EQ(pool->idle_count(), 0u);
  for (int i = 0; i < 100; ++i) {
    auto b = pool->acquire();
    EXPECT_EQ(&b.state(), first) << "last in, first out";
  }
  EXPECT_EQ(pool->idle_count(), 0u) << "the shared queue is not touched";
  EXPECT_EQ(pool->thread_cached(), 10u);
}

// A session that only sends heartbeats makes no builder state: each heartbeat is its own 84 bytes,
// sealed under the pool's key with the pool's next counter.
TEST(PacketPool, HeartbeatsTakeNoBuilderState) {
  SessionPair s;
  const std::size_t cached = PacketPool::thread_cached_states();
  SharedBytes a = s.a.pool().build_heartbeat();
  SharedBytes b = s.a.pool().build_heartbeat();
  EXPECT_EQ(PacketPool::thread_cached_states(), cached);
  EXPECT_EQ(s.a.pool().idle_count(), 0u);
  ASSERT_EQ(a.size(), kHeartbeatLen);
  EXPECT_EQ(a.capacity(), kHeartbeatLen) << "not cut from a datagram-sized block";
  EXPECT_EQ(counter_of(a), 0u);
  EXPECT_EQ(counter_of(b), 1u);
  auto built = s.a.pool().acquire();
  EXPECT_EQ(counter_of(PacketBuilder::heartbeat(built)), 2u) << "builders draw from the same counter";
  for (const SharedBytes* hb : {&a, &b}) {
    auto parsed = PacketHeader::parse(SharedBytes::copy_of(hb->span()), loopback(1));
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(accept_heartbeat(s.b, *parsed, 1));
  }
}

TEST(PacketPool, OverflowGoesToTheQueueThenIsFreed) {
  auto pool = make_pool(2);
  std::vector<PooledBuilder> held;
  for (int i = 0; i < 19; ++i) held.push_back(pool->acquire());  // each made fresh
  EXPECT_EQ(pool->idle_count(), 0u);
  EXPECT_EQ(pool->thread_cached(), 0u);
  for (int i = 0; i < 16; ++i) held[i].release();
  EXPECT_EQ(pool->thread_cached(), 16u);
  held[16].release();  // the 17th goes to the queue
  EXPECT_EQ(pool->thread_cached(), 16u);
  EXPECT_EQ(pool->idle_count(), 1u);
  held[17].release();
  EXPECT_EQ(pool->idle_count(), 2u);
  held[18].release();  // queue full too: freed
  EXPECT_EQ(pool->idle_count(), 2u);
  EXPECT_EQ(pool->thread_cached(), 16u);
}

TEST(PacketPool, SizeOneGivesAFreshStateThatSharesTheCounter) {
  auto pool = make_pool(1);
  auto a = pool->acquire();
  auto b = pool->acquire();
  EXPECT_NE(&a.state(), &b.state());
  EXPECT_EQ(counter_of(PacketBuilder::build(a, 1, 0, {}, 0)), 0u);
  EXPECT_EQ(counter_of(PacketBuilder::build(b, 1, 0, {}, 0)), 1u);
  EXPECT_EQ(counter_of(PacketBuilder::build(a, 1, 0, {}, 0)), 2u);
}

TEST(PacketPool, StatesOfAnotherSessionAreRekeyedOnTheWayOutAndBack) {
  SessionPair s;
  auto held = s.a.pool().acquire();
  auto cached = s.a.pool().acquire();
  cached.release();  // keyed for the old session, waiting in this thread's list
  const uint64_t new_id = 0xAAAABBBBCCCCDDDDULL;
  s.a.pool().rekey(key_from(0x80).span(), new_id);
  EXPECT_EQ(held.state().session_id, testing::kFixedSessionId);
  held.release();  // re-keyed on the way back

  auto b = s.a.pool().acquire();
  EXPECT_EQ(b.state().session_id, new_id);
  EXPECT_EQ(b.state().nonce_prefix, session_fold(new_id));
  auto packet = PacketBuilder::build(b, 1, 0, {}, 0);
  const auto h = PacketHeader::decode(packet.span().first<kHeaderLen>());
  EXPECT_EQ(h.session_id, new_id);
  EXPECT_EQ(h.session_fold, session_fold(new_id));
  // It seals under the new key.
  const auto aad = packet_aad(packet.span().first<kHeaderLen>());
  EXPECT_TRUE(open_packet(key_from(0x80).span(), session_fold(new_id), h.counter, aad,
                          SharedBytes::copy_of(packet.span().subspan(kHeaderLen))));
  auto other = s.a.pool().acquire();
  EXPECT_EQ(other.state().session_id, new_id);
}

TEST(PacketPool, ADeadPoolLeavesTheThreadCacheAtTheNextPrune) {
  auto keeper = make_pool(4);
  { auto warm = keeper->acquire(); }
  {
    auto doomed = make_pool(4);
    auto b = doomed->acquire();
  }
  // The doomed pool's entry holds its states until this thread prunes.
  const std::size_t entries = PacketPool::thread_cache_entries();
  ASSERT_GE(entries, 2u);
  for (uint64_t i = 0; i < PacketPool::kPruneEvery; ++i) {
    auto b = keeper->acquire();  // two operations per round
  }
  EXPECT_LT(PacketPool::thread_cache_entries(), entries);
}

bool all_zero(const Secret<32>& key) {
  return std::all_of(key.span().begin(), key.span().end(), [](uint8_t b) { return b == 0; });
}

// Thousands of short sessions on one thread: the states their dead pools leave in the thread's
// cache stay few, and the key each of them held is wiped the moment its pool goes. The storm runs
// on a thread of its own, so no earlier test's states are in its cache.
TEST(PacketPool, AReconnectStormKeepsTheThreadCacheSmallAndNoDeadPoolsKeyReadable) {
  constexpr int kSessions = 2000;  // past the 4096 operations of the periodic prune
  constexpr std::size_t kPoolSize = 2;
  std::size_t most_states = 0, most_entries = 0;
  int readable = 0;
  std::thread storm([&] {
    for (int i = 0; i < kSessions; ++i) {
      auto pool = make_pool(kPoolSize, 1000 + static_cast<uint64_t>(i));
      std::shared_ptr<const Secret<32>> key;
      {
        auto a = pool->acquire();
        auto b = pool->acquire();
        (void)PacketBuilder::build(a, 1, 0, {}, 0);
        key = b.state().send_key;
      }
      if (all_zero(*key)) ADD_FAILURE() << "a live pool's key is all zero";
      pool.reset();
      if (!all_zero(*key)) ++readable;
      most_states = std::max(most_states, PacketPool::thread_cached_states());
      most_entries = std::max(most_entries, PacketPool::thread_cache_entries());
    }
  });
  storm.join();
  EXPECT_EQ(readable, 0) << "dead pools whose cached states kept a readable key, of " << kSessions;
  // Between operations the cache holds at most kPruneAfterDeaths dead pools (the last one died
  // after the thread's last operation), each with at most its whole pool of states.
  EXPECT_LE(most_entries, PacketPool::kPruneAfterDeaths);
  EXPECT_LE(most_states, PacketPool::kPruneAfterDeaths * kPoolSize);
}

// A pool that goes while another thread caches its states wipes their key at once; that thread's
// cache lets the states go within its next few operations once enough pools have gone.
TEST(PacketPool, AStateCachedByAnotherThreadLosesItsKeyWhenItsPoolGoes) {
  auto pool = make_pool(4);
  std::shared_ptr<const Secret<32>> key;
  std::size_t cached_before = 0, cached_after = 0;
  std::mutex mu;
  std::condition_variable cv;
  int step = 0;
  std::thread worker([&] {
    {
      auto b = pool->acquire();
      key = b.state().send_key;
    }
    cached_before = PacketPool::thread_cached_states();
    std::unique_lock lock(mu);
    step = 1;
    cv.notify_all();
    cv.wait(lock, [&] { return step == 2; });
    lock.unlock();
    auto keeper = make_pool(1);
    { auto b = keeper->acquire(); }
    cached_after = PacketPool::thread_cached_states();
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return step == 1; });
  }
  EXPECT_GE(cached_before, 1u);
  EXPECT_FALSE(all_zero(*key));
  pool.reset();
  EXPECT_TRUE(all_zero(*key)) << "the cached state's key outlived its pool";
  for (uint64_t i = 0; i < PacketPool::kPruneAfterDeaths; ++i) make_pool(1);
  {
    std::lock_guard lock(mu);
    step = 2;
  }
  cv.notify_all();
  worker.join();
  EXPECT_EQ(cached_after, 1u) << "only the live pool's state stays";
}

// A thread that sends once on each of many sessions keeps a bounded number of states: the pools
// it used least recently lose theirs, a pool it keeps using keeps its own.
TEST(PacketPool, AThreadCachesABoundedNumberOfStatesAndShedsTheLeastRecentlyUsed) {
  constexpr std::size_t kPools = PacketPool::kThreadStatesMax + 40;
  std::size_t most = 0;
  bool hot_kept = true, newest_kept = false, oldest_shed = false;
  std::thread worker([&] {
    auto hot = make_pool(4, 1);
    const BuilderState* hot_state = nullptr;
    {
      auto b = hot->acquire();
      hot_state = &b.state();
    }
    std::vector<std::shared_ptr<PacketPool>> pools;
    for (std::size_t i = 0; i < kPools; ++i) {
      pools.push_back(make_pool(4, 100 + i));
      { auto b = pools.back()->acquire(); }
      {
        auto b = hot->acquire();
        hot_kept = hot_kept && &b.state() == hot_state;
      }
      most = std::max(most, PacketPool::thread_cached_states());
    }
    newest_kept = pools.back()->thread_cached() == 1;
    oldest_shed = pools.front()->thread_cached() == 0;
  });
  worker.join();
  EXPECT_LE(most, PacketPool::kThreadStatesMax);
  EXPECT_TRUE(hot_kept) << "the pool in use kept the same state throughout";
  EXPECT_TRUE(newest_kept);
  EXPECT_TRUE(oldest_shed);
}

TEST(PacketPool, ReleaseTwiceReleasesOnce) {
  auto pool = make_pool(4);
  auto b = pool->acquire();
  const std::size_t before = pool->thread_cached();
  b.release();
  b.release();
  EXPECT_EQ(pool->thread_cached(), before + 1);
  EXPECT_FALSE(b.held());
}

TEST(PacketPool, BuildersOnManyThreadsNeverShareACounter) {
  auto pool = make_pool(8);
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::vector<uint64_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto b = pool->acquire();
        seen[t].push_back(counter_of(PacketBuilder::build(b, 1, i, {}, 0)));
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<uint64_t> all;
  for (const auto& v : seen) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(*all.rbegin(), static_cast<uint64_t>(kThreads * kEach - 1));
}

TEST(PacketPool, SteadyStateSealAndOpenAllocateNothing) {
  if (!qel::testing::AllocationCounter::available()) GTEST_SKIP() << "no counting allocator in this build";
  SessionPair s;
  std::vector<uint8_t> body(1000, 0x5A);
  std::span<const uint8_t> events[] = {body, text("tail")};
  constexpr int kRounds = 64;
  // The receive loop's buffers: one per datagram, made before counting.
  std::vector<SharedBytes> rx;
  for (int i = 0; i < kRounds; ++i) rx.push_back(SharedBytes::zeroed(kMaxPacketLen));
  {
    // Warm up: the thread list and its entry exist after the first round.
    auto b = s.a.pool().acquire();
    auto p = PacketBuilder::build(b, 1, 0, events, 0);
    ASSERT_TRUE(accept_data_packet(s.b, *PacketHeader::parse(SharedBytes::copy_of(p.span()), loopback(1)), 1));
  }
  const PeerAddr from = loopback(1);
  qel::testing::AllocationCounter allocs;
  std::size_t opened = 0;
  for (int i = 0; i < kRounds; ++i) {
    SharedBytes datagram;
    {
      auto b = s.a.pool().acquire();
      SharedBytes packet = PacketBuilder::build(b, 1, i + 1, events, 0);
      // "Send": copy into the receiver's buffer, then drop the packet.
      auto buf = rx[i].mutable_span();
      std::copy(packet.span().begin(), packet.span().end(), buf.begin());
      rx[i].truncate(packet.size());
      datagram = std::move(rx[i]);
    }
    auto parsed = PacketHeader::parse(std::move(datagram), from);
    if (!parsed) break;
    auto plain = accept_data_packet(s.b, std::move(*parsed), 2 + i);
    if (plain && plain->size() == 4 + 1000 + 4 + 4) ++opened;
  }
  const std::size_t count = allocs.count();
  EXPECT_EQ(opened, static_cast<std::size_t>(kRounds));
  EXPECT_EQ(count, 0u);
}

TEST(PacketPoolDeathTest, MisuseIsFatal) {
  EXPECT_DEATH(make_pool(0), "BUG: packet pool size must be at least 1");
  EXPECT_DEATH(
      {
        auto pool = make_pool(1);
        auto b = pool->acquire();
        b.release();
        (void)PacketBuilder::build(b, 1, 0, {}, 0);
      },
      "BUG: PooledBuilder used after drop");
  EXPECT_DEATH(
      {
        SessionPair s;
        PeerSession bad(testing::fixed_keys(false), loopback(1), 0, false, 0);
      },
      "BUG: packet pool size must be at least 1");
}

}  // namespace
}  // namespace qel::wire
