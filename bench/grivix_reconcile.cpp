// One reconcile pass at 1,000 daemons and 100 nodes (200 chains led here with replica targets,
// every daemon with an intent, a few slow peers already avoided), next to a bare walk of the
// daemon table; and the executor's dispatch of ungated actions next to the SDK's own dispatch.
#include "src/adapter/qel/grivix/event_loop.hpp"
#include "src/adapter/qel/grivix/executor.hpp"
#include "src/adapter/qel/grivix/reconcile.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace {

using namespace qel;
using namespace qel::grivix;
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
      const DaemonKey key{"daemon-" + std::to_string(i), i};
      DaemonRecord& d = s.daemons[key];
      d.status = i % 5 ? kDaemonRunning : kDaemonDown;
      if (i % 10 == 0) d.lifecycle.body = DaemonLifecycleState::BackingOff{kT0 + seconds(2)};
      loop.daemon_intents[key] = i % 50 == 0;
      if (i % 7 == 0) loop.daemon_placements[key] = i % kNodes;
    }
    for (uint64_t n = 0; n < kNodes; ++n) {
      s.node_rtt[n] = wire::Duration::from_millis(n * 3);
      if (n * 3 > 250) s.avoid_list[n] = AvoidEntry{"rtt-degradation", kT0 + seconds(300)};
    }
    for (uint64_t c = 0; c < kChains; ++c) {
      s.chain_holders[c] = {c % kNodes, (c + 1) % kNodes, (c + 2) % kNodes};
      s.chain_leaders[c] = kLocal;
      loop.replica_targets[c] = static_cast<uint32_t>(c % 5);
      if (c % 3 == 0) loop.desired_local_replicas[c] = 0;
    }
  }
};

void BM_ReconcilePass(benchmark::State& st) {
  Fixture f;
  size_t actions = 0;
  for (auto _ : st) {
    auto out = reconcile(f.loop, kT0);
    actions = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  st.counters["actions"] = static_cast<double>(actions);
}
BENCHMARK(BM_ReconcilePass);

// Raw: one walk over the daemon table with a lookup of each intent.
void BM_RawDaemonTableWalk(benchmark::State& st) {
  Fixture f;
  for (auto _ : st) {
    uint64_t live = 0;
    for (const auto& [key, stop] : f.loop.daemon_intents) {
      const auto it = f.loop.state.daemons.find(key);
      live += (it != f.loop.state.daemons.end() && it->second.status != 0) ^ stop;
    }
    benchmark::DoNotOptimize(live);
  }
}
BENCHMARK(BM_RawDaemonTableWalk);

void BM_ExecutorDispatch(benchmark::State& st) {
  ManualClock clock{kT0, WallTime(seconds(1'767'225'600))};
  auto sdk = std::make_shared<GrivixDaemonSdk>(clock);
  auto [tx, rx] = runtime::mpsc::channel<QueuedAction>(1024);
  GrivixExecutor ex(std::make_shared<const GrivixConfig>(GrivixConfig::defaults(kLocal)), std::move(rx), sdk, clock);
  uint64_t id = 0;
  for (auto _ : st) {
    dispatch_action(ex, QueuedAction{GrivixAction{GrivixAction::StartDaemon{"daemon-1", 1}}, kT0, ++id}, 0);
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_ExecutorDispatch);

// Raw: the SDK's own dispatch of the same action.
void BM_RawSdkDispatch(benchmark::State& st) {
  ManualClock clock{kT0, WallTime(seconds(1'767'225'600))};
  GrivixDaemonSdk sdk(clock);
  for (auto _ : st) {
    auto r = sdk.dispatch(GrivixAction{GrivixAction::StartDaemon{"daemon-1", 1}});
    benchmark::DoNotOptimize(r);
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_RawSdkDispatch);

}  // namespace
