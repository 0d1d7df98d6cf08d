// Reservations racing on one stream from eight threads: credit is never overdrawn, no two
// reservations that are kept share a sequence number, and every number handed out is kept or, given
// back behind a later one, filled (it goes out empty): none is left that no packet carries. Bounded
// iterations; the assertions hold for every interleaving.
#include "wire/src/reliability/stream_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <numeric>
#include <thread>
#include <vector>

namespace qel::wire {
inline namespace QEL_TEST_LOCAL {

TEST(StreamCreditStress, EightThreadsNeverOverdrawOrShareASequence) {
  constexpr int kThreads = 8;
  constexpr int kIterations = 20000;
  constexpr uint32_t kWindow = 100'000;
  constexpr uint64_t kSession = 1;
  constexpr uint64_t kStream = 9;

  ManualClock clock;
  auto table = std::make_shared<StreamTable>(kSession, false, clock);
  const uint64_t generation = table->open_stream_entry(kStream, true, 1, kWindow);
  auto entry = table->find_stream(kStream);

  struct PerThread {
    std::vector<uint64_t> kept;
    uint64_t kept_bytes = 0;
    uint64_t refused = 0;
    uint64_t unexpected = 0;
    uint64_t starts = 0;
  };
  std::array<PerThread, kThreads> results;
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      PerThread& out = results[static_cast<size_t>(t)];
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      for (int i = 0; i < kIterations; ++i) {
        const uint32_t bytes = 1 + static_cast<uint32_t>((i * 7 + t) % 50);
        auto r = reserve_stream_credit(table, kStream, kSession, generation, bytes, 1, true);
        if (!r.ok()) {
          ++(r.error() == ReserveStatus::kNotEnoughCredit ? out.refused : out.unexpected);
          continue;
        }
        if (r->start) ++out.starts;
        if ((i + t) % 3 == 0) {
          release_stream_credit(r->guard);  // given back: its number may be handed out again
        } else {
          r->guard.disarm();
          out.kept.push_back(r->first_sequence);
          out.kept_bytes += bytes;
        }
      }
    });
  }
  go.store(true, std::memory_order_release);
  for (auto& th : threads) th.join();

  std::vector<uint64_t> kept;
  uint64_t kept_bytes = 0, refused = 0, unexpected = 0, starts = 0;
  for (const PerThread& r : results) {
    kept.insert(kept.end(), r.kept.begin(), r.kept.end());
    kept_bytes += r.kept_bytes;
    refused += r.refused;
    unexpected += r.unexpected;
    starts += r.starts;
  }
  EXPECT_EQ(unexpected, 0u);
  EXPECT_EQ(starts, 1u);
  // The kept demand far exceeds the window, so the credit must have run out.
  EXPECT_GT(refused, 0u);
  EXPECT_EQ(entry->credit_stalls(), refused);
  // A filled number keeps the 84 bytes of its empty packet charged (as debt where its reservation
  // was charged less and no credit was left).
  const uint64_t filled = entry->filled_sequences();
  const uint64_t fill_bytes = filled * StreamEntry::kFillCharge;
  EXPECT_LE(kept_bytes, kWindow);
  EXPECT_EQ(uint64_t{entry->credit_available()} + kept_bytes + fill_bytes, kWindow + entry->credit_debt());
  EXPECT_EQ(entry->bytes_sent(), kept_bytes + fill_bytes);
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(std::adjacent_find(kept.begin(), kept.end()), kept.end()) << "a sequence was handed out twice";
  ASSERT_FALSE(kept.empty());
  EXPECT_LT(kept.back(), entry->next_sequence());
  EXPECT_EQ(entry->next_sequence(), kept.size() + filled) << "a number was left that no packet carries";
  // The filled numbers are the rest, each once.
  std::vector<uint64_t> numbers = kept;
  entry->with_mode([&](ReliabilityMode& m) {
    for (const SentPacket& p : m.collect_due(false)) numbers.push_back(p.sequence);
  });
  std::sort(numbers.begin(), numbers.end());
  std::vector<uint64_t> all(entry->next_sequence());
  std::iota(all.begin(), all.end(), uint64_t{0});
  EXPECT_EQ(numbers, all);
}

// Senders, a receive path and the maintenance work (closing, reopening, sweeping) on one table at
// once: nothing is used after removal and the held-packet count matches what is held.
TEST(StreamCreditStress, ClosingAndSweepingWhileOthersSendAndHold) {
  constexpr uint64_t kSession = 2;
  constexpr uint64_t kStreams = 16;
  constexpr int kRounds = 3000;
  ManualClock clock;
  auto table = std::make_shared<StreamTable>(kSession, true, clock);
  for (uint64_t id = 0; id < kStreams; ++id) table->open_stream_entry(id, true, 1, 4096);

  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      for (int i = 0; i < kRounds; ++i) {
        const uint64_t id = static_cast<uint64_t>(i * 5 + t) % kStreams;
        auto e = table->find_stream(id);
        if (!e) continue;
        auto r = reserve_stream_credit(table, id, kSession, e->generation(), 64, 2, true);
        if (r.ok() && i % 2 == 0) r->guard.disarm();
      }
    });
  }
  threads.emplace_back([&] {  // receive path
    const PeerAddr source = PeerAddr::direct(SocketAddr::v4({127, 0, 0, 1}, 1));
    while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
    for (int i = 0; i < kRounds; ++i) {
      auto e = table->get_or_create_stream(static_cast<uint64_t>(i) % kStreams);
      e->with_mode([&](ReliabilityMode& m) { return m.on_receive(static_cast<uint64_t>(i % 7) + 1); });
      PacketHeader h;
      h.sequence = static_cast<uint64_t>(i % 11) + 1;
      table->hold_packet(*e, DecryptedPacket{h, source, SharedBytes::zeroed(static_cast<size_t>(i % 5))});
      if (i % 3 == 0) {
        while (table->take_ready_packet(*e, static_cast<uint64_t>(i % 13))) {
        }
      }
    }
  });
  threads.emplace_back([&] {  // maintenance
    while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
    for (int i = 0; i < kRounds; ++i) {
      const uint64_t id = static_cast<uint64_t>(i * 3) % kStreams;
      if (auto e = table->find_stream(id)) table->close_stream(id, kSession, e->generation());
      table->open_stream_entry(id, i % 2 == 0, 1, 4096);
      if (i % 10 == 0) table->sweep_idle_streams(StreamTable::kUnboundedTimeout, kStreams / 2);
      table->was_recently_closed(id);
      table->take_pending_resets();
    }
  });
  go.store(true, std::memory_order_release);
  for (auto& th : threads) th.join();

  uint64_t still_held = 0;
  for (uint64_t id = 0; id < kStreams; ++id) {
    auto e = table->find_stream(id);
    if (!e) continue;
    while (table->take_ready_packet(*e, ~uint64_t{0})) ++still_held;
    EXPECT_EQ(e->held_bytes(), 0u);
  }
  EXPECT_EQ(table->held_packet_count(), 0u) << "after taking " << still_held << " packets";
  EXPECT_LE(table->stream_count(), kStreams);
}

}  // namespace
}  // namespace qel::wire
