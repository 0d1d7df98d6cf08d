// Sensing records and tables under hostile or heavy load, each beside the raw primitive it costs:
// - decoding a message whose target declares 2^32 items (refused with no allocation) against
//   reading its varints with a bare record reader;
// - `SensingWindow::admit` of new streams with deactivation, so that inactive entries pile up and
//   are evicted in passes, against inserting the same keys into a bare hash map;
// - the replay guard's check that trims 8,193 entries to 6,144, against a bare nth_element over
//   8,193 (burned, touched) pairs.
#include "bench/counting_allocator.hpp"
#include "src/adapter/qel/behavior/sensing/message.hpp"
#include "src/adapter/qel/behavior/sensing/replay_guard.hpp"
#include "src/adapter/qel/behavior/sensing/window.hpp"
#include "wire/src/codec/record.hpp"
#include "wire/src/crypto/siphash.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <unordered_map>
#include <vector>

namespace {

using namespace qel::sensing;
using qel::MonoTime;

// Kind 1, node 7, empty name and constraints, a zero commitment, no durations, a Nodes target of
// 2^32 items, then filler.
std::vector<uint8_t> forged_message() {
  // Laid out in a buffer of its final size: g++ 12 at -O3 takes the growing inserts for an
  // overflow (-Warray-bounds), which stopped the Release build.
  const uint8_t head[] = {1, 7, 0, 0, 0x20};
  const uint8_t tail[] = {0, 0, 2, 0x80, 0x80, 0x80, 0x80, 0x10};
  std::vector<uint8_t> out(sizeof head + 32 + sizeof tail + 4000, 1);
  auto at = std::copy(std::begin(head), std::end(head), out.begin());
  at = std::fill_n(at, 32, uint8_t{0});
  std::copy(std::begin(tail), std::end(tail), at);
  return out;
}

void BM_DecodeForgedCount(benchmark::State& state) {
  const std::vector<uint8_t> event = forged_message();
  g_allocations = 0;
  g_counting = true;
  for (auto _ : state) benchmark::DoNotOptimize(SensingMessage::decode(event));
  g_counting = false;
  state.counters["allocs_per_decode"] =
      benchmark::Counter(static_cast<double>(g_allocations) / static_cast<double>(state.iterations()));
  if (g_allocations != 0) state.SkipWithError("the forged decode allocated");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeForgedCount);

void BM_DecodeForgedCountRawReader(benchmark::State& state) {
  const std::vector<uint8_t> event = forged_message();
  for (auto _ : state) {
    qel::wire::RecordReader r(event);
    for (int i = 0; i < 4; ++i) benchmark::DoNotOptimize(r.read_varint());
    benchmark::DoNotOptimize(r.read_raw(33));
    for (int i = 0; i < 3; ++i) benchmark::DoNotOptimize(r.read_varint());
    benchmark::DoNotOptimize(r.read_length(1));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeForgedCountRawReader);

SensingInterest interest(uint64_t n) {
  SensingInterest i;
  i.name = "stream-" + std::to_string(n);
  return i;
}

// New streams admitted and deactivated at once: the window keeps their entries (inactive) until a
// pass evicts 2,049 of them, so the cost per admit includes the amortised eviction.
void BM_WindowAdmitWithEviction(benchmark::State& state) {
  SensingWindow window(1, 1, Duration::from_millis(50));
  const MonoTime now{};
  uint64_t n = 0;
  for (auto _ : state) {
    const SensingInterest i = interest(n++);
    benchmark::DoNotOptimize(window.admit(i, Duration::from_secs(1), now));
    window.deactivate(sensing_interest_key(i), window.generation());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WindowAdmitWithEviction);

void BM_WindowAdmitRawMap(benchmark::State& state) {
  std::unordered_map<Key32, uint64_t, qel::wire::SipHasher> map;
  uint64_t n = 0;
  for (auto _ : state) {
    const SensingInterest i = interest(n++);
    map[sensing_interest_key(i)] = n;
    if (map.size() > SensingWindow::kEvictAbove) map.clear();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WindowAdmitRawMap);

Key32 key_of(uint64_t n) {
  Key32 k{};
  for (size_t i = 0; i < 8; ++i) k[i] = static_cast<uint8_t>(n >> (8 * i));
  return k;
}

// One check on a guard of 8,192 entries (10 burned): the 8,193rd entry trims it to 6,144.
void BM_GuardTrimAt8193(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    DeliveryReplayGuard guard;
    for (uint64_t i = 0; i < 10; ++i) {
      guard.check(i, key_of(0), 1, 1, key_of(1));
      guard.check(i, key_of(0), 1, 1, key_of(2));
    }
    for (uint64_t i = 10; i < 8192; ++i) guard.check(i, key_of(0), 1, 1, key_of(1));
    state.ResumeTiming();
    benchmark::DoNotOptimize(guard.check(8192, key_of(0), 1, 1, key_of(1)));
    state.PauseTiming();
    if (guard.size() != DeliveryReplayGuard::kTrimTo) state.SkipWithError("not trimmed");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_GuardTrimAt8193)->Unit(benchmark::kMicrosecond);

void BM_GuardTrimRawSelection(benchmark::State& state) {
  std::mt19937_64 rng(1);
  std::vector<std::pair<bool, uint64_t>> ranks(8193);
  for (uint64_t i = 0; i < ranks.size(); ++i) ranks[i] = {i < 10, i};
  for (auto _ : state) {
    state.PauseTiming();
    std::shuffle(ranks.begin(), ranks.end(), rng);
    state.ResumeTiming();
    std::nth_element(ranks.begin(), ranks.begin() + 2049, ranks.end());
    benchmark::DoNotOptimize(ranks.data());
  }
}
BENCHMARK(BM_GuardTrimRawSelection)->Unit(benchmark::kMicrosecond);

}  // namespace
