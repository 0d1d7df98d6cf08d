// Re-planning relayed sensing interests, each beside the raw primitive it costs:
// - building the sensing candidates of a name over a capability index of 1,000 and 10,000 nodes
//   (one in ten offering the name, every node bound and a peer) against one bare pass over the
//   index's entries under its read lock, comparing each tag text with the name;
// - an announcement burst: one trigger every simulated millisecond for every relayed name, with
//   the deferred evaluations running on the runtime as the manual clock moves; the counters give
//   the plans made per name per 100 ms (the gate allows two) against the triggers per name. The
//   raw primitive is the gate's own decision per name.
#include "src/adapter/qel/mesh/sensing/sensing_candidates.hpp"
#include "src/adapter/qel/mesh/sensing/sensing_evaluation.hpp"
#include "src/runtime/runtime.hpp"
#include "tests/support/sensing_receiver.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace qel;
using namespace std::chrono_literals;
using wire::Duration;

void fill_index(test::SensingReceiver& node, size_t nodes) {
  for (uint64_t n = 1; n <= nodes; ++n) {
    behavior::CapabilityEntry e;
    e.node_id = 0x1000 + n;
    e.version = 1;
    e.tags = {n % 10 == 0 ? "temp" : "rain", "room=a", "kind=t"};
    (void)node.tables->capabilities.index->apply(std::move(e));
    sensing::Key32 key{};
    for (size_t b = 0; b < 8; ++b) key[b] = static_cast<uint8_t>((0x1000 + n) >> (8 * b));
    (void)node.tables->identity.bindings->bind_first(0x1000 + n, identity::EntityId(key));
    node.tables->liveness.peers->touch(0x1000 + n, wire::PeerAddr::direct(wire::SocketAddr::v4({127, 0, 0, 1}, 9000)), n);
  }
}

void BM_CandidatesBuilt(benchmark::State& state) {
  test::SensingReceiver node;
  fill_index(node, static_cast<size_t>(state.range(0)));
  const mesh::SensingLocalView view = mesh::sensing_local_view(node.ctx);
  size_t found = 0;
  for (auto _ : state) {
    const auto candidates = mesh::build_sensing_candidates("temp", view);
    found = candidates.size();
    benchmark::DoNotOptimize(candidates.data());
  }
  state.counters["candidates"] = static_cast<double>(found);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CandidatesBuilt)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_BareIndexPass(benchmark::State& state) {
  test::SensingReceiver node;
  fill_index(node, static_cast<size_t>(state.range(0)));
  const behavior::CapabilityEntryTable& table = *node.tables->capabilities.index->table();
  for (auto _ : state) {
    size_t matching = 0;
    std::shared_lock lock(table.lock);
    for (const auto& [key, stored] : table.entries) {
      for (const std::string& t : stored.entry.tags) matching += t == "temp";
    }
    benchmark::DoNotOptimize(matching);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BareIndexPass)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// A relay with `names` relayed interests, each served by the relay itself (its plans never change,
// so nothing is sent).
void relay_names(test::SensingReceiver& node, size_t names) {
  node.tables->sensing.install_relay(sensing::SensingController{}, 64, 3);
  node.tables->sensing.relay->with([&](std::optional<sensing::RelayState>& relay) {
    for (size_t i = 0; i < names; ++i) test::relay_interest(*relay, node.id(), "name" + std::to_string(i));
  });
}

void BM_AnnouncementBurst(benchmark::State& state) {
  const auto names = static_cast<size_t>(state.range(0));
  ManualClock clock;
  runtime::Runtime rt(runtime::RuntimeOptions{.workers = 1, .max_blocking_threads = 8, .clock = &clock});
  test::SensingReceiver node;
  node.ctx.clock = &clock;
  relay_names(node, names);
  for (auto _ : state) {
    mesh::schedule_sensing_evaluation(node.ctx, clock.now());
    clock.advance(1ms);
  }
  // The last deferred evaluations fire once the window has passed.
  clock.advance(200ms);
  const auto& stats = node.stats();
  for (uint64_t seen = UINT64_MAX; seen != stats.plans_run.load();) {
    seen = stats.plans_run.load();
    std::this_thread::sleep_for(20ms);
  }
  const double windows = static_cast<double>(state.iterations()) / 100.0 + 1.0;
  const double plans_per_name = static_cast<double>(stats.plans_run.load()) / static_cast<double>(names);
  state.counters["triggers_per_name"] = static_cast<double>(state.iterations());
  state.counters["plans_per_name"] = plans_per_name;
  state.counters["plans_per_name_per_100ms"] = plans_per_name / windows;
  if (plans_per_name / windows > 2.0) state.SkipWithError("more than two plans per name per window");
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AnnouncementBurst)->Arg(1)->Arg(16)->Unit(benchmark::kMicrosecond);

void BM_BareGateDecision(benchmark::State& state) {
  const auto names = static_cast<size_t>(state.range(0));
  sensing::EvaluationGate gate;
  std::vector<sensing::Key32> keys;
  for (size_t i = 0; i < names; ++i) keys.push_back(sensing::EvaluationGate::key_of("name" + std::to_string(i)));
  MonoTime t{};
  for (auto _ : state) {
    for (const auto& k : keys) benchmark::DoNotOptimize(gate.decide(k, t));
    t += 1ms;
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BareGateDecision)->Arg(1)->Arg(16)->Unit(benchmark::kMicrosecond);

}  // namespace
