// Catch-up of a replicated channel between two nodes on loopback, against local append.
//
// Two nodes replicate one memory channel (heartbeat period 100 ms, the shortest allowed); once the
// follower follows the leader and agrees with it, the leader takes N events (in one batch) and the
// follower catches up through the mesh: each request asks for 262,144 bytes, each answer crosses
// as a run of frames the follower joins, and a follower brought forward asks again at once. The
// figures, for events of 64 bytes and of 4 KiB: catch-up events/s and MB/s; in the same run, the
// rate at which a memory channel takes the same events appended in batches of 64 (the follower
// writes the same format, so this is its ceiling); and `ratio`, catch-up over append (the goal is
// at least 0.5).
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


std::array<uint8_t, 32> bench_psk() {
  std::array<uint8_t, 32> psk{};
  for (size_t i = 0; i < psk.size(); ++i) psk[i] = static_cast<uint8_t>(0x5A + i);
  return psk;
}

std::vector<wire::SharedBytes> events(size_t n, size_t size) {
  std::vector<wire::SharedBytes> out;
  out.reserve(n);
  std::vector<uint8_t> body(size, 0xC3);
  for (size_t i = 0; i < n; ++i) {
    body[i % size] = static_cast<uint8_t>(i);
    out.push_back(wire::SharedBytes::copy_of(body));
  }
  return out;
}

// Seconds to append `payloads` to a fresh memory channel in batches of 64.
double append_seconds(const std::vector<wire::SharedBytes>& payloads) {
  auto f = RedexFile::create_memory(*wire::validate_channel_name("bench/append"), {});
  const auto t0 = std::chrono::steady_clock::now();
  for (size_t at = 0; at < payloads.size(); at += 64) {
    const size_t n = std::min<size_t>(64, payloads.size() - at);
    if (!f->append_persistent_batch(at, std::span(payloads).subspan(at, n)).ok()) bug("append failed");
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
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

// Arguments: the number of events and their size.
void BM_CatchUpOverTheMesh(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  const auto size = static_cast<size_t>(state.range(1));
  TwoNodes nodes;
  ReplicationConfig config;
  config.placement = PlacementStrategy::pinned_to({nodes.a->node_id(), nodes.b->node_id()});
  config.heartbeat_ms = 100;
  config.replication_budget_fraction = 1.0f;
  auto service_a = std::make_shared<ReplicationService>(nodes.a, nullptr);
  auto service_b = std::make_shared<ReplicationService>(nodes.b, nullptr);
  service_a->install();
  service_b->install();
  const std::vector<wire::SharedBytes> payloads = events(n, size);
  double seconds = 0;
  double append_s = 0;
  for (auto _ : state) {
    auto leader_file = memory_file();
    auto follower_file = memory_file();
    std::shared_ptr<ReplicationChannel> leader, follower;
    nodes.rt.block_on([&]() -> asio::awaitable<void> {
      leader = service_a->open(leader_file, config);
      follower = service_b->open(follower_file, config);
      co_await leader->start();
      co_await follower->start();
    }());
    // One leads, the other follows and agrees with it; then the leader takes the events.
    const auto settle = SteadyClock::now();
    auto* leading_file = &leader_file;
    auto* following_file = &follower_file;
    for (;;) {
      if (SteadyClock::now() - settle > 60s) bug("no leader agreed on");
      if (leader->role() == ReplicationRole::Leader && follower->runtime()->agreed_leader() == nodes.a->node_id()) break;
      if (follower->role() == ReplicationRole::Leader && leader->runtime()->agreed_leader() == nodes.b->node_id()) {
        std::swap(leading_file, following_file);
        break;
      }
      std::this_thread::sleep_for(1ms);
    }
    if (!(*leading_file)->append_persistent_batch(0, payloads).ok()) bug("append failed");
    const auto start = SteadyClock::now();
    while ((*following_file)->next_seq() < n) {
      if (SteadyClock::now() - start > 300s) {
        state.SkipWithError("catch-up stalled");
        break;
      }
      std::this_thread::sleep_for(200us);
    }
    seconds += std::chrono::duration<double>(SteadyClock::now() - start).count();
    const wire::ChannelId id = wire::channel_id_for(leader_file->name());
    service_a->close(id);
    service_b->close(id);
    // The same events appended locally, in this run.
    append_s += append_seconds(payloads);
  }
  const double total = static_cast<double>(n) * static_cast<double>(state.iterations());
  state.counters["events_per_s"] = total / seconds;
  state.counters["MB_per_s"] = total * static_cast<double>(size) / seconds / 1e6;
  state.counters["append_events_per_s"] = total / append_s;
  state.counters["append_MB_per_s"] = total * static_cast<double>(size) / append_s / 1e6;
  state.counters["ratio"] = append_s / seconds;
}
BENCHMARK(BM_CatchUpOverTheMesh)
    ->Args({400'000, 64})
    ->Args({8'000, 4096})
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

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
