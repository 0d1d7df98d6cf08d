#pragma once
// The console benchmarks' frame loop: draw a frame into a blank cell buffer, diff it against the
// frame before it into terminal bytes, and report the percentiles of the frame times.

#include "drox/src/widgets/buffer.hpp"
#include "drox/src/widgets/diff.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace qel::bench {

// Runs one frame per iteration: `draw(buffer, iteration)` fills the blank buffer, which is then
// diffed against the frame before it. Reports the percentiles and the last frame's bytes.
template <typename Draw>
void run_frames(benchmark::State& state, drox::widgets::Buffer& prev, Draw&& draw) {
  drox::widgets::Buffer next(prev.area());
  std::string out;
  std::vector<double> us;
  size_t iteration = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    next.reset();
    draw(next, iteration);
    out.clear();
    append_diff(prev, next, out);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    benchmark::DoNotOptimize(out.data());
    std::swap(prev, next);
    ++iteration;
  }
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  state.counters["bytes"] = static_cast<double>(out.size());
}

}  // namespace qel::bench
