// Daemon migration: reassembly of a 64 MiB snapshot from its 9,587 chunks, against copying the
// same chunks into one buffer allocated once (the raw primitive), with the allocations of the
// last chunk's accept counted (`join_allocs`, `join_MiB`: the join is one allocation of the
// snapshot's size); and whole migrations of a daemon with a 1, 4 and 16 MiB state between nodes
// on loopback (each node on a runtime of its own): between two nodes, the source on one and the
// target orchestrating on the other (`BM_MigrationLoopback`), and through a third node that
// orchestrates, in session with both (`BM_MigrationThroughOrchestrator`), against the same
// migration of 16 MiB among handlers called directly in memory and against a bare 16 MiB copy, in
// the same run. The nodes have heard each other announce before the first run, so migration
// messages travel on the reliable migration streams, which resend what a socket drops. The
// `...16MiBx20` variants run the 16 MiB migration 20 times and report how many completed
// (`completed`, of `runs`) and the time per MiB (`ms_per_MiB`); a migration that has not completed
// after 60 s counts as failed.
#include "bench/counting_allocator.hpp"

#include "src/adapter/qel/grivix/migration_install.hpp"
#include "src/adapter/qel/grivix/snapshot_reassembly.hpp"
#include "src/adapter/qel/identity/entity_keypair.hpp"
#include "src/adapter/qel/mesh/core/config.hpp"
#include "src/adapter/qel/mesh/core/peer_tag_lookup.hpp"
#include "src/adapter/qel/mesh/node/mesh_node.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "src/runtime/runtime.hpp"
#include "wire/src/bug.hpp"
#include "wire/src/crypto/ed25519.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <thread>
#include <tuple>
#include <vector>

namespace qel::grivix {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

constexpr std::size_t kChunk = lifecycle::kMaxSnapshotChunkSize;
constexpr std::size_t kReassembled = 64u << 20;
constexpr std::size_t kState = 16u << 20;

std::vector<Bytes> chunks_of(std::size_t total) {
  std::vector<Bytes> out;
  for (std::size_t at = 0; at < total; at += kChunk) {
    Bytes c(std::min(kChunk, total - at));
    for (std::size_t i = 0; i < c.size(); ++i) c[i] = static_cast<uint8_t>((at + i) * 31);
    out.push_back(std::move(c));
  }
  return out;
}

void BM_Reassembly64MiB(benchmark::State& state) {
  const std::vector<Bytes> chunks = chunks_of(kReassembled);
  const auto total = static_cast<uint32_t>(chunks.size());
  uint64_t join_allocs = 0;
  uint64_t join_bytes = 0;
  for (auto _ : state) {
    SnapshotReassemblyTable table(Clock::system());
    for (uint32_t i = 0; i + 1 < total; ++i) {
      if (!table.accept(1, 9, i, total, chunks[i])) bug("chunk refused");
    }
    g_allocations = 0;
    g_allocated_bytes = 0;
    g_counting = true;
    auto whole = table.accept(1, 9, total - 1, total, chunks.back());
    g_counting = false;
    if (!whole || !*whole || (*whole)->size() != kReassembled) bug("reassembly incomplete");
    join_allocs = g_allocations;
    join_bytes = g_allocated_bytes;
    benchmark::DoNotOptimize(whole);
  }
  // The last chunk's accept: its own copy and the join. A join that grew its buffer would show
  // about twice the snapshot here.
  state.counters["join_allocs"] = static_cast<double>(join_allocs);
  state.counters["join_MiB"] = static_cast<double>(join_bytes) / static_cast<double>(1u << 20);
  state.counters["chunks"] = static_cast<double>(total);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kReassembled));
}
BENCHMARK(BM_Reassembly64MiB)->Unit(benchmark::kMillisecond);

// The raw primitive: the same chunks copied into one buffer allocated once.
void BM_RawJoin64MiB(benchmark::State& state) {
  const std::vector<Bytes> chunks = chunks_of(kReassembled);
  for (auto _ : state) {
    std::vector<Bytes> held(chunks.begin(), chunks.end());  // what a reassembly keeps per chunk
    Bytes whole;
    whole.reserve(kReassembled);
    for (const Bytes& c : held) whole.insert(whole.end(), c.begin(), c.end());
    benchmark::DoNotOptimize(whole.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kReassembled));
}
BENCHMARK(BM_RawJoin64MiB)->Unit(benchmark::kMillisecond);

struct BlockProcess final : DaemonProcess {
  explicit BlockProcess(std::size_t n) : state(n, 0x3C) {}
  std::string name() const override { return "block"; }
  Result<std::optional<wire::SharedBytes>, DaemonError> snapshot() override {
    return std::optional<wire::SharedBytes>(wire::SharedBytes::copy_of(state));
  }
  Status<DaemonError> restore(wire::SharedBytes s) override {
    state.assign(s.span().begin(), s.span().end());
    return Unit{};
  }
  Bytes state;
};

identity::EntityKeypair daemon_key() {
  std::array<uint8_t, 32> seed{};
  seed.fill(0x5D);
  return identity::EntityKeypair::from_signing_key(wire::Ed25519SigningKey::from_seed(seed));
}

// Hosts the daemon, with a state of `size` bytes, on `registry` (source side).
void host_daemon(DaemonRegistry& registry, const identity::EntityKeypair& key, std::size_t size = kState) {
  const uint64_t x = key.origin_hash();
  if (!registry.register_host(std::make_shared<DaemonHost>(
          DaemonHost::Fields{key, std::make_unique<BlockProcess>(size), {}, {x, 0, 3, 0}, 3}))) {
    bug("register_host failed");
  }
}

void expect_factory(MigrationHandler& target, const identity::EntityKeypair& key, uint64_t principal) {
  target.target().table().register_factory(
      key.origin_hash(), DaemonFactoryRegistration{[] { return std::make_unique<BlockProcess>(0); }, key, principal});
}

// The same migration among two handlers called directly: the source on one, the target
// orchestrating on the other.
void BM_MigrationInMemory16MiB(benchmark::State& state) {
  const identity::EntityKeypair key = daemon_key();
  const uint64_t x = key.origin_hash();
  for (auto _ : state) {
    state.PauseTiming();
    MigrationHandlerConfig sc;
    sc.local_node = 1;
    sc.authorized_orchestrators = {AuthorizedOrchestrators::Mode::Listed, {2}};
    MigrationHandlerConfig tc;
    tc.local_node = 2;
    auto sr = std::make_shared<DaemonRegistry>(Clock::system());
    auto tr = std::make_shared<DaemonRegistry>(Clock::system());
    MigrationHandler source(sr, Clock::system(), sc);
    MigrationHandler target(tr, Clock::system(), tc);
    host_daemon(*sr, key);
    expect_factory(target, key, 2);
    state.ResumeTiming();
    target.add_record(x, 1, 2);
    std::deque<std::tuple<uint64_t, Bytes>> queue;  // (receiver, bytes); the sender is the other node
    queue.emplace_back(1, *lifecycle::MigrationMessage{lifecycle::MigrationMessage::TakeSnapshot{x, 2}}.encode());
    while (!queue.empty()) {
      auto [to, bytes] = std::move(queue.front());
      queue.pop_front();
      MigrationHandler& h = to == 1 ? source : target;
      for (auto& m : h.deliver(bytes, to == 1 ? 2 : 1)) queue.emplace_back(m.destination, std::move(m.bytes));
    }
    if (target.record(x) || !tr->get(x) || sr->get(x)) bug("in-memory migration incomplete");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kState));
}
BENCHMARK(BM_MigrationInMemory16MiB)->Unit(benchmark::kMillisecond);

std::array<uint8_t, 32> bench_psk() {
  std::array<uint8_t, 32> psk{};
  for (size_t i = 0; i < psk.size(); ++i) psk[i] = static_cast<uint8_t>(0x60 + i);
  return psk;
}

struct Side {
  runtime::Runtime rt{runtime::RuntimeOptions{.workers = 1}};
  std::shared_ptr<mesh::MeshNode> node;

  Side() {
    auto made = rt.block_on([]() -> asio::awaitable<mesh::MeshNode::CreateResult> {
      mesh::MeshNodeConfig config = mesh::console_config(bench_psk());
      config.bind_addr = wire::SocketAddr::v4({127, 0, 0, 1}, 0);
      config.recv_buffer_size = 4u << 20;
      config.send_buffer_size = 4u << 20;
      co_return co_await mesh::MeshNode::create(identity::EntityKeypair::generate(), std::move(config));
    }());
    if (!made) bug("node failed to build: {}", made.error().text());
    node = std::move(*made);
    rt.block_on([](std::shared_ptr<mesh::MeshNode> n) -> asio::awaitable<void> {
      n->start();
      co_return;
    }(node));
  }
  ~Side() {
    node->shutdown();
    node.reset();
    rt.shutdown();
  }
  uint64_t id() const { return node->node_id(); }
  template <typename F>
  void run(F f) {
    rt.block_on([](F body) -> asio::awaitable<void> {
      body();
      co_return;
    }(std::move(f)));
  }
  // Whether this node has heard `peer`'s announcement (until then it sends it datagrams).
  bool heard(const Side& peer) const {
    const auto tags = node->tables()->delivery.peer_tags->load();
    return tags && !tags->tags_of(peer.id()).empty();
  }
};

// `from` dials `to`; returns once both hold the session and have heard each other announce.
void join(Side& from, Side& to) {
  auto dialed = from.rt.block_on([](std::shared_ptr<mesh::MeshNode> n, std::array<uint8_t, 32> key, uint64_t peer,
                                    wire::PeerAddr addr)
                                     -> asio::awaitable<Result<mesh::SessionInstallResult, adapter::AdapterError>> {
    co_return co_await n->connect(key, peer, addr);
  }(from.node, to.node->noise_static().public_key, to.id(), wire::PeerAddr::direct(to.node->local_addr())));
  if (!dialed || !dialed->installed) bug("handshake failed");
  const auto t0 = SteadyClock::now();
  while (!to.node->tables()->sessions.table->get(from.id()) || !from.heard(to) || !to.heard(from)) {
    if (SteadyClock::now() - t0 > 10s) bug("the nodes never met");
    std::this_thread::sleep_for(1ms);
  }
}

// One node's part in the runs: a handler made anew for each.
struct Part {
  Side* side;
  std::shared_ptr<DaemonRegistry> registry;
  std::shared_ptr<MigrationHandler> handler;

  static Part make(Side& side, MigrationHandlerConfig config) {
    config.local_node = side.id();
    auto registry = std::make_shared<DaemonRegistry>(Clock::system());
    auto handler = std::make_shared<MigrationHandler>(registry, Clock::system(), std::move(config));
    side.run([&] { install_migration_handler(*side.node, handler); });
    return Part{&side, registry, handler};
  }
  void remove() {
    side->run([&] { remove_migration_handler(*side->node); });
  }
};

// Migrations of a daemon of `range(0)` bytes from `source` to `target`, orchestrated by
// `orchestrator` (which may be the target), each timed from its start until the target hosts the
// daemon, the source no longer does and the orchestrator's record is gone (60 s at most).
void run_migrations(benchmark::State& state, Side& source, Side& orchestrator, Side& target) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const identity::EntityKeypair key = daemon_key();
  const uint64_t x = key.origin_hash();
  uint64_t runs = 0;
  uint64_t completed = 0;
  double migrating_s = 0;
  const bool three = &orchestrator != &target;
  for (auto _ : state) {
    state.PauseTiming();
    MigrationHandlerConfig sc;
    sc.authorized_orchestrators = {AuthorizedOrchestrators::Mode::Listed, {orchestrator.id()}};
    Part s = Part::make(source, sc);
    Part t = Part::make(target, {});
    Part o = three ? Part::make(orchestrator, {}) : t;
    host_daemon(*s.registry, key, size);
    expect_factory(*t.handler, key, orchestrator.id());
    state.ResumeTiming();
    const auto start = SteadyClock::now();
    orchestrator.run([&] { begin_migration(*orchestrator.node, *o.handler, x, source.id(), target.id()); });
    const auto done = [&] { return !o.handler->record(x) && t.registry->get(x) && !s.registry->get(x); };
    while (!done()) {
      if (SteadyClock::now() - start > 60s) break;
      std::this_thread::sleep_for(100us);
    }
    const auto took = SteadyClock::now() - start;
    state.PauseTiming();
    ++runs;
    if (done()) {
      ++completed;
      migrating_s += std::chrono::duration<double>(took).count();
    }
    s.remove();
    t.remove();
    if (three) o.remove();
    state.ResumeTiming();
  }
  state.counters["runs"] = static_cast<double>(runs);
  state.counters["completed"] = static_cast<double>(completed);
  if (completed != 0) {
    state.counters["ms_per_MiB"] =
        migrating_s * 1000.0 / static_cast<double>(completed) / (static_cast<double>(size) / (1u << 20));
  }
  if (completed != runs) state.SkipWithError("a migration did not complete within 60 s");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

// Two nodes: the target orchestrates.
void BM_MigrationLoopback(benchmark::State& state) {
  Side source;
  Side target;
  join(source, target);
  run_migrations(state, source, target, target);
}
BENCHMARK(BM_MigrationLoopback)->Arg(1 << 20)->Arg(4 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MigrationLoopback)
    ->Name("BM_MigrationLoopback16MiBx20")
    ->Arg(16 << 20)
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Three nodes: a third orchestrates, in session with the source and the target (which pins it).
void BM_MigrationThroughOrchestrator(benchmark::State& state) {
  Side source;
  Side orchestrator;
  Side target;
  join(orchestrator, source);
  join(orchestrator, target);
  run_migrations(state, source, orchestrator, target);
}
BENCHMARK(BM_MigrationThroughOrchestrator)
    ->Arg(1 << 20)
    ->Arg(4 << 20)
    ->Arg(16 << 20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_MigrationThroughOrchestrator)
    ->Name("BM_MigrationThroughOrchestrator16MiBx20")
    ->Arg(16 << 20)
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Memcpy16MiB(benchmark::State& state) {
  const Bytes from(kState, 0x3C);
  Bytes to(kState);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), kState);
    benchmark::DoNotOptimize(to.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kState));
}
BENCHMARK(BM_Memcpy16MiB)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qel::grivix
