// Replay-window checks per packet counter.
#include "wire/src/crypto/replay_window.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

using qel::wire::ReplayWindow;

// Each counter one above the last: the shift-by-one path.
void BM_ReplayInOrder(benchmark::State& state) {
  ReplayWindow window;
  uint64_t c = 0;
  for (auto _ : state) benchmark::DoNotOptimize(window.check_and_update(c++));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReplayInOrder);

// Counters arriving out of order within the window: blocks of 64 whose odd counters come first,
// then the even ones late (bit tests), with a wide shift at each block start.
void BM_ReplayReordered(benchmark::State& state) {
  std::vector<uint64_t> pattern;
  for (uint64_t i = 1; i < 64; i += 2) pattern.push_back(i);
  for (uint64_t i = 0; i < 64; i += 2) pattern.push_back(i);
  ReplayWindow window;
  uint64_t base = 0;
  size_t k = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(window.check_and_update(base + pattern[k]));
    if (++k == pattern.size()) {
      k = 0;
      base += 64;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReplayReordered);

// Jumps of 700: the widest shifts that keep history.
void BM_ReplayWideShift(benchmark::State& state) {
  ReplayWindow window;
  uint64_t c = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(window.check_and_update(c));
    c += 700;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReplayWideShift);

// A replayed counter: refused after one bit test.
void BM_ReplayRefused(benchmark::State& state) {
  ReplayWindow window;
  for (uint64_t c = 0; c < 2000; ++c) window.check_and_update(c);
  for (auto _ : state) benchmark::DoNotOptimize(window.check_and_update(1500));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReplayRefused);

}  // namespace
