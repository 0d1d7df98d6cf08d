// The node's peer tables on their hot paths: a heartbeat's `touch` and the packet path's
// `best_addr`, each next to a bare shared-mutex map lookup of the same key; the latency estimate
// in its common case (two point lookups) and in its fallback (a path search over a full link
// table of 40,000 edges), next to a bare walk of that table.
#include "src/adapter/qel/mesh/core/address_book.hpp"
#include "src/adapter/qel/mesh/core/peer_table.hpp"
#include "src/adapter/qel/mesh/routing/route_state.hpp"

#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace {

using namespace qel;
using namespace qel::mesh;

constexpr uint64_t kPeers = 1024;

const wire::PeerAddr kAddr = wire::PeerAddr::direct(wire::SocketAddr::v4({127, 0, 0, 1}, 9000));

PeerTable& peer_table() {
  static PeerTable t(PeerTableSettings{}, Clock::system());
  static bool filled = [] {
    for (uint64_t n = 0; n < kPeers; ++n) t.touch(n, kAddr, 1);
    return true;
  }();
  (void)filled;
  return t;
}

AddressBook& address_book() {
  static AddressBook b(0, Clock::system());
  static bool filled = [] {
    b.set_ttl_ns(90'000'000'000ULL);
    for (uint64_t n = 0; n < kPeers; ++n) {
      b.note_session_addr(n, kAddr);
      b.merge_route_candidate(n, kAddr, n + 1, 3);
    }
    return true;
  }();
  (void)filled;
  return b;
}

void BM_Touch(benchmark::State& state) {
  PeerTable& t = peer_table();
  uint64_t n = static_cast<uint64_t>(state.thread_index()) * 131;
  for (auto _ : state) {
    t.touch(n % kPeers, kAddr, 1);
    ++n;
  }
}
BENCHMARK(BM_Touch)->Threads(1)->Threads(8);

void BM_BestAddr(benchmark::State& state) {
  AddressBook& b = address_book();
  uint64_t n = static_cast<uint64_t>(state.thread_index()) * 131;
  for (auto _ : state) {
    benchmark::DoNotOptimize(b.best_addr(n % kPeers));
    ++n;
  }
}
BENCHMARK(BM_BestAddr)->Threads(1)->Threads(8);

// The floor: one std::hash lookup in one map behind one shared mutex (no sharding, no keyed hash).
struct RawMap {
  std::shared_mutex mu;
  std::unordered_map<uint64_t, wire::PeerAddr> map;
};
RawMap& raw_map() {
  static RawMap m;
  static bool filled = [] {
    for (uint64_t n = 0; n < kPeers; ++n) m.map.emplace(n, kAddr);
    return true;
  }();
  (void)filled;
  return m;
}

void BM_RawSharedMutexLookup(benchmark::State& state) {
  RawMap& m = raw_map();
  uint64_t n = static_cast<uint64_t>(state.thread_index()) * 131;
  for (auto _ : state) {
    std::shared_lock lock(m.mu);
    auto it = m.map.find(n % kPeers);
    benchmark::DoNotOptimize(it->second);
    ++n;
  }
}
BENCHMARK(BM_RawSharedMutexLookup)->Threads(1)->Threads(8);

// A full link table: node 1 is the local node; edges form a mesh of 4,000 nodes with 10 edges
// each, reachable from the local node through node 2.
std::unique_ptr<RouteState> full_route_state(bool direct_edges) {
  auto s = std::make_unique<RouteState>(NodeKey::from_node_id(1), Clock::system());
  constexpr uint64_t kNodes = 4000;
  s->links().upsert(NodeKey::from_node_id(1), NodeKey::from_node_id(2), 0);
  uint64_t added = 1;
  for (uint64_t a = 2; added < s->links().limit(); ++a) {
    for (uint64_t k = 1; k <= 10 && added < s->links().limit(); ++k) {
      const uint64_t from = 2 + (a % kNodes);
      const uint64_t to = 2 + ((a * 7 + k * 13) % kNodes);
      const auto before = s->links().count();
      s->links().upsert(NodeKey::from_node_id(from), NodeKey::from_node_id(to), 1000 * k);
      added += s->links().count() - before;
    }
  }
  if (direct_edges) {
    s->links().remove_link(NodeKey::from_node_id(1), NodeKey::from_node_id(2));
    s->links().upsert(NodeKey::from_node_id(1), NodeKey::from_node_id(9999), 0);
    s->links().upsert(NodeKey::from_node_id(9999), NodeKey::from_node_id(1), 20'000);
  }
  return s;
}

void BM_EstimateLatencyCommon(benchmark::State& state) {
  auto s = full_route_state(true);
  for (auto _ : state) benchmark::DoNotOptimize(estimate_latency(*s, 9999));
  state.counters["links"] = static_cast<double>(s->links().count());
}
BENCHMARK(BM_EstimateLatencyCommon);

void BM_EstimateLatencyFallback40k(benchmark::State& state) {
  auto s = full_route_state(false);
  const uint64_t target = 2 + 3999;  // far in the mesh
  for (auto _ : state) benchmark::DoNotOptimize(estimate_latency(*s, target));
  state.counters["links"] = static_cast<double>(s->links().count());
}
BENCHMARK(BM_EstimateLatencyFallback40k)->Unit(benchmark::kMicrosecond);

// The floor of the fallback: walking the 40,000 edges under their shard locks.
void BM_LinkTableWalk40k(benchmark::State& state) {
  auto s = full_route_state(false);
  for (auto _ : state) {
    uint64_t sum = 0;
    s->links().for_each([&](const LinkEntry& e) { sum += e.latency_us; });
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_LinkTableWalk40k)->Unit(benchmark::kMicrosecond);

}  // namespace
