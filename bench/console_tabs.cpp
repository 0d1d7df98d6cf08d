// One console frame per tab at 200 × 60 from a heavily filled state: 5,000 log lines, 2,000 audit
// rows (in the state and the AUDIT ring), 500 nodes, 2,000 daemons in 200 groups, 1,000 chains, 100 migrations, 5,000 qRPC calls
// and 5,000 blob chunks. Each iteration moves the tab's cursor, draws the whole frame into a
// blank cell buffer and diffs it against the frame before it into terminal bytes. The raw
// primitive beside them: clearing the buffer and diffing two blank frames.
//
// Each tab benchmark reports the 50th and 99th percentile of its iterations in µs (p50_us,
// p99_us) and the bytes written per frame.

#include "bench/frame_loop.hpp"
#include "drox/src/app.hpp"
#include "drox/src/widgets/buffer.hpp"
#include "drox/src/widgets/diff.hpp"

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using qel::drox::App;
using qel::drox::AppParts;
using qel::drox::Tab;
using namespace qel::drox::widgets;

constexpr Rect kArea{0, 0, 200, 60};
// Node ids start here and the 500 nodes take kLocal to kLocal + 499; filled_parts also sets this
// as the local node id, so the local node is the first of them.
constexpr uint64_t kLocal = 0x1000;

// Every value is derived from the loop index with modulo, so each run builds the same state.
qel::grivix::GrivixStateSnapshot filled_state() {
  namespace g = qel::grivix;
  g::GrivixStateSnapshot s;
  for (uint64_t i = 0; i < 500; ++i) {
    g::NodeView node;
    node.rtt_ms = i % 90;
    node.health = static_cast<uint8_t>(i % 3);
    node.maintenance = 0;
    g::NodeReport report;
    report.node = kLocal + i;
    report.cpu_1m = 0.25 * static_cast<double>(i % 8);
    // Memory is (i % 16) GiB used of 16 GiB, e.g. node 20 uses 4 GiB; disk is i GiB of 1,000 GiB,
    // because i stays below 500.
    report.memory = {.used = (i % 16) << 30, .total = uint64_t{16} << 30};
    report.disk = {.used = (i % 500) << 30, .total = uint64_t{1000} << 30};
    report.sat = static_cast<float>(i % 100) / 100.0F;
    // Every fourth node carries "datafort" as its third capability, the rest "edge".
    report.caps = {"compute", "gpu", i % 4 == 0 ? "datafort" : "edge"};
    node.report = report;
    s.nodes.emplace(kLocal + i, node);
  }
  for (uint64_t i = 0; i < 2000; ++i) {
    g::DaemonView d;
    // Names repeat every 200 daemons (daemon 205 is "svc-005"), which puts the 2,000 daemons in
    // 200 groups of 10.
    d.name = fmt::format("svc-{:03}", i % 200);
    // Every seventh daemon, i = 0, 7, 14 and so on, is left with no health value.
    if (i % 7 != 0) d.health = g::DaemonHealth{};
    d.host = kLocal + i % 500;
    d.since_ms = 1'000 * i;
    d.restart_count = static_cast<uint32_t>(i % 5);
    d.status = i % 9 == 0 ? g::kDaemonDown : g::kDaemonRunning;
    // The id 0x10000 + i keeps every key distinct even though names repeat, so no emplace is
    // dropped as a duplicate.
    s.daemons.emplace(g::DaemonKey{.name = d.name, .id = 0x10000 + i}, d);
  }
  for (uint64_t i = 0; i < 1000; ++i) {
    g::ChainView c;
    // Every eleventh chain is left without a leader.
    if (i % 11 != 0) c.leader = kLocal + i % 500;
    // Chain i gets i % 6 holders, 37 nodes apart; chain 3 gets kLocal + 3, + 40 and + 77. 37 × 5
    // stays under 500, so no holder repeats.
    for (uint64_t h = 0; h < i % 6; ++h) c.holders.push_back(kLocal + (i + 37 * h) % 500);
    std::sort(c.holders.begin(), c.holders.end());
    c.target = 3;
    s.chains.emplace(0x20000 + i, std::move(c));
  }
  std::vector<g::MigrationRow> migrations;
  for (uint64_t i = 0; i < 100; ++i) {
    // Origins 0x10000 + 20i match every twentieth daemon id. The source is node i and the target
    // node 499 − i, which never coincide for whole i.
    migrations.push_back({.daemon_origin = 0x10000 + i * 20, .source_node = kLocal + i, .target_node = kLocal + 499 - i,
                          .size = i << 20, .phase = static_cast<uint8_t>(i % 6),
                          .progress = static_cast<uint8_t>(i % 100), .retries = static_cast<uint32_t>(i % 4),
                          .phase_age_ms = 100 * i, .elapsed_ms = 1'000 * i});
  }
  s.migrations = g::SharedRows<g::MigrationRow>(std::move(migrations));
  // These 2,000 default rows fill the state's audit list; the AUDIT ring gets its own rows in
  // filled_parts.
  std::vector<g::AuditRow> audit(2000);
  s.audit = g::SharedRows<g::AuditRow>(std::move(audit));
  return s;
}

AppParts filled_parts() {
  AppParts parts;
  parts.state = std::make_shared<qel::grivix::PublishedSnapshot>();
  parts.state->publish(filled_state());
  parts.local_node_id = kLocal;
  parts.proc_root = "/nonexistent-proc";
  for (uint64_t i = 0; i < 5000; ++i) {
    // Each log line names one of the 2,000 daemon ids (i % 2000), on the local node.
    parts.rings.logs->push({.daemon = 0x10000 + i % 2000, .node = kLocal,
                            .message = fmt::format("request {} served in {} ms from the warm cache", i, i % 97),
                            .seq = i, .ts_ms = 1'000'000 + i, .level = static_cast<uint8_t>(i % 5)});
    qel::drox::RpcCallRow call;
    call.ts_ms = 1'000'000 + i;
    call.caller = kLocal + i % 500;
    // The callee is (7i) % 500, so call 100 runs from kLocal + 100 to kLocal + 200.
    call.callee = kLocal + (i * 7) % 500;
    call.method = fmt::format("svc-{:03}.lookup", i % 200);
    call.latency_ms = static_cast<uint32_t>(i % 1600);
    call.req_bytes = static_cast<uint32_t>(i % 4096);
    call.resp_bytes = static_cast<uint32_t>(i % 65536);
    parts.rings.rpc_calls->push(std::move(call));
  }
  // Sequence numbers run from 1 to 2,000.
  for (uint64_t i = 0; i < 2000; ++i) {
    qel::grivix::AuditRow row;
    row.seq = i + 1;
    row.ts_ms = 1'000'000 + i;
    parts.rings.audit->push(std::move(row));
  }
  std::vector<qel::drox::BlobRow> blobs;
  for (uint64_t i = 0; i < 5000; ++i) {
    // The hash is the 64-bit product printed as 64 hex digits, zero-padded; observed replicas run
    // from 0 to 3 against a target of 3.
    blobs.push_back({.size = i << 10, .adapter = "mesh", .hash = fmt::format("{:064x}", i * 0x9e3779b97f4a7c15ULL),
                     .replicas_observed = static_cast<uint32_t>(i % 4), .replicas_target = 3,
                     .first_seen_ms = 1'000 * i, .last_seen_ms = 2'000 * i, .ref_count = static_cast<uint32_t>(i % 3)});
  }
  // The blob ring takes the whole list in one replace, unlike the other rings, which are pushed
  // row by row.
  parts.rings.blobs->replace(std::move(blobs));
  return parts;
}

// Draws one frame per iteration after `step(app, iteration)` moved the cursor, diffed against the
// frame before it.
template <typename Step>
void run_tab(benchmark::State& state, Tab tab, Step&& step) {
  // The filled state is built here, once per benchmark and before run_frames.
  App app(filled_parts(), qel::Clock::system().now());
  app.tab = tab;
  // The first frame is diffed against this blank buffer; later frames are diffed against the frame
  // before.
  Buffer prev(kArea);
  qel::bench::run_frames(state, prev, [&](Buffer& buf, uint64_t i) {
    // The step moves the cursor before the render, so each frame draws the new position.
    step(app, i);
    app.render(buf);
  });
}

void BM_RawClearAndDiffBlank(benchmark::State& state) {
  Buffer prev(kArea);
  Buffer next(kArea);
  std::string out;
  for (auto _ : state) {
    // Clearing the output string keeps each iteration's bytes to one diff rather than a growing
    // total.
    next.reset();
    out.clear();
    append_diff(prev, next, out);
    benchmark::DoNotOptimize(out.data());
    // Passing the buffer keeps the reset from being optimised away.
    benchmark::DoNotOptimize(next);
  }
}
BENCHMARK(BM_RawClearAndDiffBlank)->Unit(benchmark::kMicrosecond);

void BM_TabNodes(benchmark::State& state) {
  // The cursor cycles over 501 positions, 0 to 500.
  run_tab(state, Tab::Nodes, [](App& app, uint64_t i) { app.nodes_cursor = i % 501; });
}
BENCHMARK(BM_TabNodes)->Unit(benchmark::kMicrosecond);

void BM_TabNodePage(benchmark::State& state) {
  // Each frame opens the page of another of the 500 nodes, in turn.
  run_tab(state, Tab::Nodes, [](App& app, uint64_t i) { app.open_node_page(kLocal + i % 500, std::nullopt); });
}
BENCHMARK(BM_TabNodePage)->Unit(benchmark::kMicrosecond);

void BM_TabLogs(benchmark::State& state) {
  // The step changes nothing, so every frame draws the same state.
  run_tab(state, Tab::Logs, [](App&, uint64_t) {});
}
BENCHMARK(BM_TabLogs)->Unit(benchmark::kMicrosecond);

void BM_TabAudit(benchmark::State& state) {
  run_tab(state, Tab::Audit, [](App&, uint64_t) {});
}
BENCHMARK(BM_TabAudit)->Unit(benchmark::kMicrosecond);

void BM_TabDaemons(benchmark::State& state) {
  run_tab(state, Tab::Daemons, [](App& app, uint64_t i) { app.daemons_cursor = i % 2000; });
}
BENCHMARK(BM_TabDaemons)->Unit(benchmark::kMicrosecond);

void BM_TabGroups(benchmark::State& state) {
  run_tab(state, Tab::Groups, [](App& app, uint64_t i) {
    // There are 200 groups, and each group has 10 members from the daemon naming in filled_state.
    app.group_cursor = i % 200;
    app.member_cursor = i % 10;
  });
}
BENCHMARK(BM_TabGroups)->Unit(benchmark::kMicrosecond);

void BM_TabDaemonPage(benchmark::State& state) {
  run_tab(state, Tab::Daemons, [](App& app, uint64_t i) {
    const auto& daemons = app.state().daemons;
    // This takes the (i mod 2,000)th entry in the daemon map's iteration order and opens its page
    // by id.
    auto it = std::next(daemons.begin(), static_cast<std::ptrdiff_t>(i % daemons.size()));
    app.open_daemon_page(it->first.id, it->second);
  });
}
BENCHMARK(BM_TabDaemonPage)->Unit(benchmark::kMicrosecond);

void BM_TabChains(benchmark::State& state) {
  run_tab(state, Tab::Chains, [](App& app, uint64_t i) { app.chains_cursor = i % 1000; });
}
BENCHMARK(BM_TabChains)->Unit(benchmark::kMicrosecond);

void BM_TabMigrations(benchmark::State& state) {
  run_tab(state, Tab::Migrations, [](App& app, uint64_t i) { app.migrations_cursor = i % 100; });
}
BENCHMARK(BM_TabMigrations)->Unit(benchmark::kMicrosecond);

void BM_TabDataforts(benchmark::State& state) {
  run_tab(state, Tab::Dataforts, [](App& app, uint64_t i) { app.dataforts_cursor = i % 126; });
}
BENCHMARK(BM_TabDataforts)->Unit(benchmark::kMicrosecond);

void BM_TabQrpc(benchmark::State& state) {
  run_tab(state, Tab::Qrpc, [](App&, uint64_t) {});
}
BENCHMARK(BM_TabQrpc)->Unit(benchmark::kMicrosecond);

void BM_TabBlobs(benchmark::State& state) {
  run_tab(state, Tab::Blobs, [](App& app, uint64_t i) { app.blobs_cursor = i % 5000; });
}
BENCHMARK(BM_TabBlobs)->Unit(benchmark::kMicrosecond);

}  // namespace
