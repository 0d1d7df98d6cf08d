// Catch-up of a replicated channel between two nodes on loopback.
//
// A leader holds N events of 100 bytes in a memory channel; a follower with an empty channel
// catches up through the mesh (heartbeat period 100 ms, the shortest allowed). Figures: events/s
// and MB/s of the catch-up, and beside them, in the same run, the rate at which the same channel
// takes appends (one batch of N into a memory file) and the rate of one sync read plus encode on
// the leader. The protocol pulls one batch per heartbeat period and a batch fills at most one
// sealed packet (8,104 bytes), so catch-up runs at about 8 KB per period whatever the budget.
//
// The token bucket alone: bytes granted per simulated second to normal requests of one packet's
// batch, for budget fractions 0.01, 0.1 and 1.0, against f × 125 MB/s.
#include "src/adapter/qel/identity/entity_keypair.hpp"
#include "src/adapter/qel/mesh/core/config.hpp"
#include "src/adapter/qel/mesh/node/mesh_node.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "src/adapter/qel/redex/replication_codec.hpp"
#include "src/adapter/qel/redex/replication_service.hpp"
#include "src/adapter/qel/redex/token_bucket.hpp"
#include "src/runtime/coroutine_frames.hpp"
#include "src/runtime/runtime.hpp"
#include "wire/src/bug.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qel::redex {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr size_t kEventSize = 100;

std::array<uint8_t, 32> bench_psk() {
  std::array<uint8_t, 32> psk{};
  for (size_t i = 0; i < psk.size(); ++i) psk[i] = static_cast<uint8_t>(0x5A + i);
  return psk;
}

std::vector<wire::SharedBytes> events(size_t n) {
  std::vector<wire::SharedBytes> out;
  out.reserve(n);
  const std::vector<uint8_t> body(kEventSize, 0xC3);
  for (size_t i = 0; i < n; ++i) out.push_back(wire::SharedBytes::copy_of(body));
  return out;
}

std::shared_ptr<RedexFile> memory_file() {
  return RedexFile::create_memory(*wire::validate_channel_name("bench/replicated"), {});
}

struct TwoNodes {
  runtime::Runtime rt{runtime::RuntimeOptions{.workers = 2}};
  std::shared_ptr<mesh::MeshNode> a;
  std::shared_ptr<mesh::MeshNode> b;

  TwoNodes() {
    for (auto* node : {&a, &b}) {
      auto made = rt.block_on([]() -> asio::awaitable<mesh::MeshNode::CreateResult> {
        mesh::MeshNodeConfig config = mesh::console_config(bench_psk());
        config.bind_addr = wire::SocketAddr::v4({127, 0, 0, 1}, 0);
        co_return co_await mesh::MeshNode::create(identity::EntityKeypair::generate(), std::move(config));
      }());
      if (!made) bug("node failed to build: {}", made.error().text());
      *node = std::move(*made);
      rt.block_on([n = *node]() -> asio::awaitable<void> {
        n->start();
        co_return;
      }());
    }
    auto dialed = rt.block_on([this]() -> asio::awaitable<Result<mesh::SessionInstallResult, adapter::AdapterError>> {
      co_return co_await a->connect(b->noise_static().public_key, b->node_id(), wire::PeerAddr::direct(b->local_addr()));
    }());
    if (!dialed || !dialed->installed) bug("handshake failed");
    // Replication sends only to peers whose heartbeats were heard.
    const auto deadline = SteadyClock::now() + 30s;
    while (!(a->tables()->liveness.peers->get(b->node_id()) && b->tables()->liveness.peers->get(a->node_id()))) {
      if (SteadyClock::now() > deadline) bug("peers never heard each other");
      std::this_thread::sleep_for(10ms);
    }
  }
  ~TwoNodes() {
    a->shutdown();
    b->shutdown();
    a.reset();
    b.reset();
    rt.shutdown();
  }
};

void BM_CatchUpOverTheMesh(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  TwoNodes nodes;
  ReplicationConfig config;
  config.placement = PlacementStrategy::pinned_to({nodes.a->node_id(), nodes.b->node_id()});
  config.heartbeat_ms = 100;
  config.replication_budget_fraction = 1.0f;
  auto service_a = std::make_shared<ReplicationService>(nodes.a, nullptr);
  auto service_b = std::make_shared<ReplicationService>(nodes.b, nullptr);
  service_a->install();
  service_b->install();
  double seconds = 0;
  for (auto _ : state) {
    auto leader_file = memory_file();
    auto follower_file = memory_file();
    (void)leader_file->append_persistent_batch(0, events(n));
    std::shared_ptr<ReplicationChannel> leader, follower;
    nodes.rt.block_on([&]() -> asio::awaitable<void> {
      leader = service_a->open(leader_file, config);
      follower = service_b->open(follower_file, config);
      co_await leader->start();
      co_await follower->start();
    }());
    const auto start = SteadyClock::now();
    while (follower_file->next_seq() < n) {
      if (SteadyClock::now() - start > 120s) {
        state.SkipWithError("catch-up stalled");
        break;
      }
      std::this_thread::sleep_for(1ms);
    }
    seconds += std::chrono::duration<double>(SteadyClock::now() - start).count();
    const wire::ChannelId id = wire::channel_id_for(leader_file->name());
    service_a->close(id);
    service_b->close(id);
  }
  const double total = static_cast<double>(n) * static_cast<double>(state.iterations());
  state.counters["events_per_s"] = total / seconds;
  state.counters["MB_per_s"] = total * kEventSize / seconds / 1e6;

  // The same channel's append rate, and the leader's read + encode of one batch, in this run.
  const auto t0 = SteadyClock::now();
  auto f = memory_file();
  (void)f->append_persistent_batch(0, events(n));
  const double append_s = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  state.counters["append_events_per_s"] = static_cast<double>(n) / append_s;
  const auto t1 = SteadyClock::now();
  size_t read = 0;
  for (uint64_t since = 0; since < n;) {
    auto answer = f->read_sync_range(SyncRequest{wire::channel_id_for(f->name()), since, 1, 8041, 0},
                                     wire::channel_id_for(f->name()));
    auto* r = std::get_if<SyncResponse>(&answer);
    if (!r || r->entries.empty()) break;
    benchmark::DoNotOptimize(encode_sync_response(*r));
    since += r->entries.size();
    read += r->entries.size();
  }
  const double read_s = std::chrono::duration<double>(SteadyClock::now() - t1).count();
  state.counters["serve_events_per_s"] = static_cast<double>(read) / read_s;
}
BENCHMARK(BM_CatchUpOverTheMesh)->Arg(2'000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TokenBucketRate(benchmark::State& state) {
  const float f = static_cast<float>(state.range(0)) / 100.0f;
  constexpr uint64_t kBatch = 8104;
  double granted = 0;
  double simulated = 0;
  for (auto _ : state) {
    MonoTime now{};
    TokenBucket b = TokenBucket::create(f, now);
    b.tokens = 0;  // from empty: the refill rate alone
    for (int i = 0; i < 100'000; ++i) {
      now += 50us;
      if (b.try_acquire(kBatch, 0, now, 0.25f)) granted += kBatch;
    }
    simulated += 100'000 * 50e-6;
  }
  state.counters["granted_MB_per_simulated_s"] = granted / simulated / 1e6;
  state.counters["f_x_125MB"] = f * 125.0;
}
BENCHMARK(BM_TokenBucketRate)->Arg(1)->Arg(10)->Arg(100);

}  // namespace
}  // namespace qel::redex
