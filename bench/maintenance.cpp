// The maintenance tick against the number of sessions (100 and 1,000), each session with its
// peer-table entry, address-book candidates and links, next to the heartbeats alone (the sealing
// the tick cannot avoid): once with the datagrams built and dropped, once sent over loopback UDP.
// And the adjacency table's trim at the 8,193rd pair next to recording a report that trims nothing.
#include "src/adapter/qel/mesh/core/adjacency_table.hpp"
#include "src/adapter/qel/mesh/upkeep/maintenance.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "src/runtime/runtime.hpp"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

using namespace qel;
using namespace qel::mesh;

constexpr uint64_t kSelf = 0x1000;

wire::PeerAddr addr(uint32_t i) {
  return wire::PeerAddr::direct(wire::SocketAddr::v4(
      {127, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}, 9));
}

// Builds each heartbeat (sealed with the peer's session) and drops it with the record.
class DroppingSender final : public MaintenanceSender {
 public:
  asio::awaitable<void> send_heartbeat(const PeerListEntry& peer) override {
    benchmark::DoNotOptimize(peer.session->pool().build_heartbeat().data());
    co_return;
  }
  asio::awaitable<void> send_route_record(const PeerListEntry&, const wire::SharedBytes& record) override {
    benchmark::DoNotOptimize(record.data());
    co_return;
  }
};

struct BenchNode {
  ManualClock clock;
  runtime::Runtime rt{runtime::RuntimeOptions{1, 8, &clock}};
  std::shared_ptr<NodeTables> tables;
  NodeRegistry registry;
  MaintenanceContext ctx;

  BenchNode(size_t sessions, bool loopback) {
    MeshNodeConfig config = console_config(std::array<uint8_t, 32>{1});
    config.packet_pool_size = 4;
    tables = NodeTables::create(std::move(config), kSelf, clock).value();
    std::shared_ptr<MaintenanceSender> sender = std::make_shared<DroppingSender>();
    // Over loopback every peer is the same discarding socket of the node's own.
    std::optional<wire::PeerAddr> sink;
    if (loopback) {
      auto transport = adapter::Transport::bind(rt.io_context(), wire::SocketAddr::v4({127, 0, 0, 1}, 0)).value();
      sink = wire::PeerAddr::direct(transport->local_addr());
      sender = std::make_shared<TransportMaintenanceSender>(transport);
    }
    for (uint32_t i = 0; i < sessions; ++i) add_peer(0x2000 + i, sink.value_or(addr(i + 1)), 0x50000 + i);
    ctx = MaintenanceContext::of(*tables, 1, sender, {}, &registry);
  }
  ~BenchNode() { rt.shutdown(); }

  void add_peer(uint64_t peer, const wire::PeerAddr& a, uint64_t sid) {
    wire::SessionKeys keys;
    keys.session_id = sid;
    keys.send_key.data()[0] = static_cast<uint8_t>(peer);
    auto session = std::make_shared<wire::PeerSession>(keys, a, 4, false, unix_nanos(clock.wall()), clock);
    session->streams().get_or_create_stream(0x0C01);
    tables->sessions.table->insert_or_assign(peer, SessionTableEntry{SessionRoute::direct(a), session, peer, {}, 0});
    tables->sessions.session_ids->insert_or_assign(sid, peer);
    tables->sessions.address_index->insert_or_assign(a, peer);
    tables->addresses.book->note_session_addr(peer, a);
    tables->addresses.book->merge_route_candidate(peer + 0x100000, a, peer, 3);
    tables->liveness.peers->touch(peer, a, sid);
    tables->routes.state->links().upsert(NodeKey::from_node_id(kSelf), NodeKey::from_node_id(peer), 0);
    tables->routes.state->links().upsert(NodeKey::from_node_id(peer), NodeKey::from_node_id(peer + 0x100000), 0);
  }
};

void tick(benchmark::State& state, bool loopback) {
  const auto sessions = static_cast<size_t>(state.range(0));
  BenchNode node(sessions, loopback);
  for (auto _ : state) {
    const MaintenanceTickReport r = node.rt.block_on(maintenance_tick(node.ctx));
    benchmark::DoNotOptimize(r.peers_sent);
  }
  state.counters["sessions"] = static_cast<double>(sessions);
  state.counters["per session"] = benchmark::Counter(static_cast<double>(sessions) * static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_TickDroppingDatagrams(benchmark::State& state) { tick(state, false); }
BENCHMARK(BM_TickDroppingDatagrams)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_TickOverLoopback(benchmark::State& state) { tick(state, true); }
BENCHMARK(BM_TickOverLoopback)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Baseline: the heartbeats alone, one per session.
void BM_HeartbeatsAlone(benchmark::State& state) {
  const auto sessions = static_cast<size_t>(state.range(0));
  BenchNode node(sessions, false);
  std::vector<std::shared_ptr<wire::PeerSession>> all;
  node.tables->sessions.table->for_each([&](const auto&, const SessionTableEntry& e) { all.push_back(e.session); });
  for (auto _ : state) {
    for (const auto& s : all) benchmark::DoNotOptimize(s->pool().build_heartbeat().data());
  }
  state.counters["per session"] = benchmark::Counter(static_cast<double>(sessions) * static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_HeartbeatsAlone)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// The 8,193rd pair: the table is trimmed to the 6,144 most recently seen.
void BM_AdjacencyTrim(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto table = std::make_unique<AdjacencyTable>();
    for (uint64_t n = 0; n < AdjacencyTable::kTrimAbove; ++n) table->record(1, n + 10, 1);
    state.ResumeTiming();
    table->record(2, 1, 1);
    benchmark::DoNotOptimize(table->size());
    state.PauseTiming();
    table.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_AdjacencyTrim)->Unit(benchmark::kMicrosecond);

// Baseline: a report recorded into a full table below the trim threshold.
void BM_AdjacencyRecord(benchmark::State& state) {
  AdjacencyTable table;
  for (uint64_t n = 0; n < AdjacencyTable::kKeepAfterTrim; ++n) table.record(1, n + 10, 1);
  uint64_t sequence = 2;
  for (auto _ : state) {
    const uint64_t n = 10 + (sequence % 64);
    benchmark::DoNotOptimize(table.record(1, n, sequence));
    ++sequence;
  }
}
BENCHMARK(BM_AdjacencyRecord)->Unit(benchmark::kNanosecond);

}  // namespace
