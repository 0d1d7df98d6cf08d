// The QEL.MAP tab at 200 × 60 for 10 to 1,600 nodes. The layout is recomputed on every frame and
// its spreading is quadratic (120 passes over every pair of points), so the frame time grows with
// the square of the node count; the figure to watch is where it passes the 120 ms tick.
//
// BM_QelMapFrame draws the whole tab body (layout, edges, canvas, 200 mesh events, legend) into a
// blank cell buffer and diffs it against the frame before it; BM_QelMapLayout times the placement
// and spreading alone, BM_QelMapEdges the nearest-neighbour edges alone. The raw primitive beside
// them: clearing the buffer and diffing two blank frames.
//
// Each benchmark reports the 50th and 99th percentile of its iterations in µs (p50_us, p99_us).

#include "bench/frame_loop.hpp"
#include "drox/src/tabs/qel_map.hpp"
#include "drox/src/widgets/buffer.hpp"
#include "drox/src/widgets/diff.hpp"

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace {

using qel::drox::LogLine;
using qel::drox::tabs::NodeRow;
using namespace qel::drox::widgets;

constexpr Rect kArea{0, 0, 200, 60};
constexpr uint64_t kLocal = 0x40951007a62c43a5;

// The local node, then `n` − 1 nodes with spread RTTs, a quarter of them storage nodes and a few
// degraded or unreachable.
std::vector<NodeRow> map_rows(int64_t n) {
  std::vector<NodeRow> rows;
  qel::grivix::NodeView local;
  local.health = 0;
  local.report = qel::grivix::NodeReport{};
  local.report->caps = {"compute.daemon", "dataforts.blob.storage"};
  rows.emplace_back(kLocal, local);
  for (int64_t i = 1; i < n; ++i) {
    const uint64_t u = static_cast<uint64_t>(i);
    qel::grivix::NodeView node;
    node.rtt_ms = 1 + (u * 37) % 250;
    node.health = static_cast<uint8_t>(u % 17 == 0 ? 2 : u % 11 == 0 ? 1 : 0);
    node.report = qel::grivix::NodeReport{};
    node.report->caps = {u % 4 == 0 ? "dataforts.blob.storage" : "compute.daemon", fmt::format("host:h{}", u)};
    rows.emplace_back(0x1000 + u * 0x9E37, node);
  }
  return rows;
}

std::vector<LogLine> events() {
  std::vector<LogLine> logs(200);
  for (size_t i = 0; i < logs.size(); ++i) {
    logs[i].ts_ms = 1'000 * i;
    logs[i].level = 2;
    logs[i].message = fmt::format("daemon started on node {}", i);
    logs[i].daemon = 0x10000 + i;
  }
  return logs;
}

void BM_QelMapFrame(benchmark::State& state) {
  const std::vector<NodeRow> rows = map_rows(state.range(0));
  const std::vector<LogLine> logs = events();
  Buffer prev(kArea);
  qel::bench::run_frames(state, prev, [&](Buffer& next, size_t iteration) {
    qel::drox::tabs::render_qel_map_tab(next, kArea, rows, logs, iteration % rows.size());
  });
}

// Times `step` once per iteration and reports the percentiles.
template <typename Step>
void time_each(benchmark::State& state, Step&& step) {
  std::vector<double> us;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto out = step();
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    benchmark::DoNotOptimize(out.data());
  }
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

void BM_QelMapLayout(benchmark::State& state) {
  const std::vector<NodeRow> rows = map_rows(state.range(0));
  time_each(state, [&] { return qel::drox::tabs::map_layout(rows); });
}

void BM_QelMapEdges(benchmark::State& state) {
  const auto points = qel::drox::tabs::map_layout(map_rows(state.range(0)));
  time_each(state, [&] { return qel::drox::tabs::map_edges(points); });
}

void BM_RawBlankFrame(benchmark::State& state) {
  Buffer prev(kArea);
  qel::bench::run_frames(state, prev, [](Buffer&, size_t) {});
}

void node_counts(benchmark::internal::Benchmark* b) {
  for (int64_t n : {10, 50, 100, 200, 400, 500, 600, 700, 800, 1600}) b->Arg(n);
  b->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_QelMapFrame)->Apply(node_counts);
BENCHMARK(BM_QelMapLayout)->Apply(node_counts);
BENCHMARK(BM_QelMapEdges)->Apply(node_counts);
BENCHMARK(BM_RawBlankFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
