// The cached wall clock against reading the real-time clock on every call.
#include "src/timestamp/timestamp.hpp"

#include <benchmark/benchmark.h>
#include <time.h>

namespace {

void BM_CachedNowNs(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(qel::cached_now_ns());
}
BENCHMARK(BM_CachedNowNs);

void BM_ClockGettimeRealtime(benchmark::State& state) {
  for (auto _ : state) {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    benchmark::DoNotOptimize(static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec));
  }
}
BENCHMARK(BM_ClockGettimeRealtime);

// The floor under the cache: its common path is one monotonic read.
void BM_ClockGettimeMonotonic(benchmark::State& state) {
  for (auto _ : state) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    benchmark::DoNotOptimize(ts);
  }
}
BENCHMARK(BM_ClockGettimeMonotonic);

}  // namespace
