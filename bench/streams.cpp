// Stream credit and reliability costs, each beside the raw operation it builds on so that the
// figures read as ratios on a noisy machine.
#include "wire/src/reliability/reliability_mode.hpp"
#include "wire/src/reliability/stream_table.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <random>
#include <vector>

namespace qel::wire {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kSession = 7;
constexpr uint64_t kStream = 42;

// One table and one stream shared by every thread of a run.
struct SharedStream {
  ManualClock clock;
  std::shared_ptr<StreamTable> table = std::make_shared<StreamTable>(kSession, false, clock);
  uint64_t generation = table->open_stream_entry(kStream, true, 1, 1 << 20);
};

SharedStream& shared_stream() {
  static SharedStream* s = new SharedStream();
  return *s;
}

// The raw primitive: the same atomic work (credit compare-and-swap, bytes sent, sequence
// fetch-and-add, then the give-back) on bare atomics, without lookup, guard or lock.
struct RawCredit {
  std::atomic<uint32_t> credit{1 << 20};
  std::atomic<uint64_t> sent{0};
  std::atomic<uint64_t> sequence{0};
};

RawCredit& raw_credit() {
  static RawCredit* r = new RawCredit();
  return *r;
}

void BM_RawCreditAtomics(benchmark::State& state) {
  RawCredit& r = raw_credit();
  for (auto _ : state) {
    uint32_t c = r.credit.load(std::memory_order_acquire);
    while (c >= 1200 && !r.credit.compare_exchange_weak(c, c - 1200, std::memory_order_acq_rel)) {
    }
    r.sent.fetch_add(1200, std::memory_order_acq_rel);
    uint64_t first = r.sequence.fetch_add(1, std::memory_order_acq_rel);
    benchmark::DoNotOptimize(first);
    r.credit.fetch_add(1200, std::memory_order_acq_rel);
    r.sent.fetch_sub(1200, std::memory_order_acq_rel);
    uint64_t expected = first + 1;
    r.sequence.compare_exchange_strong(expected, first, std::memory_order_acq_rel);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawCreditAtomics)->Threads(1)->Threads(8)->UseRealTime();

void BM_ReserveRelease(benchmark::State& state) {
  SharedStream& s = shared_stream();
  for (auto _ : state) {
    auto r = reserve_stream_credit(s.table, kStream, kSession, s.generation, 1200, 1, true);
    benchmark::DoNotOptimize(r.ok());
  }  // released as the guard goes
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReserveRelease)->Threads(1)->Threads(8)->UseRealTime();

// Heavy reordering: every block of 32 sequences arrives in a fixed random order, so up to 16
// ranges are held ahead of the position at once.
std::vector<uint64_t> reordered_sequences(size_t count) {
  std::vector<uint64_t> seq(count);
  for (size_t i = 0; i < count; ++i) seq[i] = i;
  std::mt19937_64 rng(12345);
  for (size_t block = 0; block + 32 <= count; block += 32) {
    std::shuffle(seq.begin() + static_cast<ptrdiff_t>(block), seq.begin() + static_cast<ptrdiff_t>(block + 32), rng);
  }
  return seq;
}

void receive_bench(benchmark::State& state, bool reorder) {
  constexpr size_t kCount = 1 << 16;
  const std::vector<uint64_t> order = reorder ? reordered_sequences(kCount) : reordered_sequences(0);
  ManualClock clock;
  ReliableMode mode(16384, clock);
  uint64_t base = 0;
  size_t i = 0;
  uint64_t accepted = 0;
  for (auto _ : state) {
    const uint64_t s = base + (reorder ? order[i] : i);
    accepted += mode.on_receive(s) ? 1 : 0;
    if (++i == kCount) {
      i = 0;
      base += kCount;
    }
  }
  benchmark::DoNotOptimize(accepted);
  if (accepted != static_cast<uint64_t>(state.iterations())) state.SkipWithError("a packet was refused");
  state.SetItemsProcessed(state.iterations());
}

void BM_OnReceiveInOrder(benchmark::State& state) { receive_bench(state, false); }
void BM_OnReceiveReordered(benchmark::State& state) { receive_bench(state, true); }
BENCHMARK(BM_OnReceiveInOrder);
BENCHMARK(BM_OnReceiveReordered);

constexpr uint64_t kInFlight = 16384;

std::unique_ptr<ReliableMode> full_mode(const Clock& clock) {
  auto mode = std::make_unique<ReliableMode>(kInFlight, clock);
  const SharedBytes bytes = SharedBytes::zeroed(1200);
  for (uint64_t s = 0; s < kInFlight; ++s) mode->on_send(SentPacket{s, kStream, bytes, 1, 0x01});
  return mode;
}

// The raw primitive: one pass over 16,384 records of the same shape comparing their send times.
void BM_RawScan16k(benchmark::State& state) {
  struct Record {
    MonoTime sent_at;
    SentPacket packet;
    uint8_t retransmissions;
  };
  ManualClock clock;
  std::deque<Record> records;
  for (uint64_t s = 0; s < kInFlight; ++s) records.push_back({clock.now(), SentPacket{s, kStream, {}, 0, 0x01}, 0});
  for (auto _ : state) {
    const MonoTime now = clock.now();
    size_t due = 0;
    for (const Record& r : records) due += (now - r.sent_at > 50ms) ? 1 : 0;
    benchmark::DoNotOptimize(due);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kInFlight));
}
BENCHMARK(BM_RawScan16k);

// collect_due over 16,384 records of which none is due.
void BM_CollectDueNoneDue16k(benchmark::State& state) {
  ManualClock clock;
  auto mode = full_mode(clock);
  for (auto _ : state) {
    auto due = mode->collect_due(false);
    benchmark::DoNotOptimize(due.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kInFlight));
}
BENCHMARK(BM_CollectDueNoneDue16k);

// collect_due over 16,384 records that are all due: every packet is handed back for resending.
void BM_CollectDueAllDue16k(benchmark::State& state) {
  ManualClock clock;
  auto mode = full_mode(clock);
  int rounds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (++rounds == 7) {  // before the records run out of retransmissions
      mode = full_mode(clock);
      rounds = 1;
    }
    clock.advance(3s);
    state.ResumeTiming();
    auto due = mode->collect_due(false);
    if (due.size() != kInFlight) state.SkipWithError("not every record was due");
    benchmark::DoNotOptimize(due.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kInFlight));
}
BENCHMARK(BM_CollectDueAllDue16k);

}  // namespace
}  // namespace qel::wire
