// The published Grivix snapshot at 1,000 daemons and 100 nodes (with 200 chains, full journals and
// a full action log): building it from the event loop's record, a reader's clone of it, and a
// reader's load of the shared pointer; next to the raw primitives a reader would otherwise pay:
// copying the state itself, and a bare atomic shared-pointer load.
#include "src/adapter/qel/grivix/event_loop.hpp"
#include "src/adapter/qel/grivix/state_snapshot.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

namespace {

using namespace qel;
using namespace qel::grivix;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr uint64_t kLocal = 0x10;
constexpr uint64_t kDaemons = 1000;
constexpr uint64_t kNodes = 100;
constexpr uint64_t kChains = 200;

const MonoTime kT0{seconds(10'000)};

struct Fixture {
  ManualClock clock{kT0, WallTime(seconds(1'767'225'600))};
  GrivixEventLoop loop{GrivixConfig::defaults(kLocal), clock, 1};

  Fixture() {
    GrivixState& s = loop.state;
    s.now = kT0;
    for (uint64_t i = 0; i < kDaemons; ++i) {
      DaemonRecord& d = s.daemons[{"daemon-" + std::to_string(i), i}];
      d.started_at = kT0 - seconds(i);
      d.status = i % 5 ? kDaemonRunning : kDaemonDown;
      d.crashed_at = kT0 - seconds(1);
      d.restart_count = static_cast<uint32_t>(i % 7);
      if (i % 10 == 0) d.lifecycle.body = DaemonLifecycleState::BackingOff{kT0 + seconds(2)};
    }
    for (uint64_t n = 0; n < kNodes; ++n) {
      s.node_rtt[n] = wire::Duration::from_millis(n);
      s.node_health[n] = 1;
      s.node_maintenance[n] = 0;
      NodeReport report;
      report.node = n;
      report.cpu_1m = 0.5;
      report.version = "0.37.0";
      report.caps = {"gpu", "ssd"};
      s.node_reports[n] = report;
    }
    for (uint64_t c = 0; c < kChains; ++c) {
      s.chain_holders[c] = {c % kNodes, (c + 1) % kNodes, (c + 2) % kNodes};
      s.chain_leaders[c] = c % kNodes;
      loop.replica_targets[c] = 3;
    }
    QueuedAction queued;
    queued.action.body = GrivixAction::DropReplica{};
    for (uint64_t i = 0; i < GrivixConfig{}.action_capacity; ++i) {
      std::get<GrivixAction::DropReplica>(queued.action.body).chain = i;
      queued.stamped_at = kT0 - milliseconds(i);
      queued.action_id = i + 1;
      s.action_log.push_back(queued);
    }
    for (uint64_t i = 0; i < GrivixJournals::kAuditCap; ++i) {
      loop.journals.append_admin_audit(AdminEvent{AdminEvent::Cordon{i}}, {1}, AuditOutcome::accepted());
    }
    for (uint64_t i = 0; i < GrivixJournals::kLogCap; ++i) loop.journals.append_log_line(i, "daemon said something", 2);
    for (uint64_t i = 0; i < FailureList::kCap; ++i) loop.journals.record_failure("kill-migration:1", "no-op");
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_SnapshotBuild(benchmark::State& st) {
  Fixture& f = fixture();
  for (auto _ : st) {
    GrivixStateSnapshot snap = f.loop.build_snapshot(kT0 + milliseconds(250));
    benchmark::DoNotOptimize(snap.daemons.size());
  }
}
BENCHMARK(BM_SnapshotBuild);

void BM_SnapshotBuildAndPublish(benchmark::State& st) {
  Fixture& f = fixture();
  PublishedSnapshot published;
  for (auto _ : st) published.publish(f.loop.build_snapshot(kT0 + milliseconds(250)));
}
BENCHMARK(BM_SnapshotBuildAndPublish);

// A reader that needs a copy of its own: the maps are copied, the row lists shared.
void BM_SnapshotClone(benchmark::State& st) {
  PublishedSnapshot published;
  published.publish(fixture().loop.build_snapshot(kT0));
  for (auto _ : st) {
    GrivixStateSnapshot copy = published.clone();
    benchmark::DoNotOptimize(copy.daemons.size());
  }
}
BENCHMARK(BM_SnapshotClone);

// A reader that only looks: one shared-pointer load.
void BM_SnapshotLoad(benchmark::State& st) {
  PublishedSnapshot published;
  published.publish(fixture().loop.build_snapshot(kT0));
  for (auto _ : st) {
    auto snap = published.load();
    benchmark::DoNotOptimize(snap->daemons.size());
  }
}
BENCHMARK(BM_SnapshotLoad);

// Raw: what a reader would pay copying the loop's state instead (journals not included).
void BM_RawStateCopy(benchmark::State& st) {
  const GrivixState& state = fixture().loop.state;
  for (auto _ : st) {
    GrivixState copy = state;
    benchmark::DoNotOptimize(copy.daemons.size());
  }
}
BENCHMARK(BM_RawStateCopy);

// Raw: a bare atomic shared-pointer load.
void BM_RawAtomicSharedPtrLoad(benchmark::State& st) {
  std::atomic<std::shared_ptr<const int>> p{std::make_shared<const int>(1)};
  for (auto _ : st) {
    auto v = p.load(std::memory_order_acquire);
    benchmark::DoNotOptimize(*v);
  }
}
BENCHMARK(BM_RawAtomicSharedPtrLoad);

}  // namespace
