// The node's receive path, datagram by datagram through `handle_datagram`: forwarding a routed
// datagram, applying a route record and re-flooding it to 8 peers, and finding a sealed packet's
// session by its session id among 1,000 and 10,000 sessions. Each reports heap allocations and
// bytes copied per datagram (sends go to a counting sink, so the figures are the handling's own).
// Datagrams arrive as the UDP receive loop hands them on: views of its receive buffer, each held
// by its handler alone. The baselines are the bare primitives under them: the receive copy the
// kernel makes, and one sharded-map lookup.

#include "bench/counting_allocator.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "src/adapter/qel/mesh/packet/receive_buffer.hpp"
#include "src/adapter/qel/mesh/packet/receive_context.hpp"
#include "src/adapter/qel/mesh/packet/receive_path.hpp"
#include "src/adapter/qel/mesh/routing/route_record.hpp"

#include <asio/io_context.hpp>
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <vector>

namespace {

using namespace qel;
using namespace qel::mesh;

constexpr uint64_t kSelf = 0x1000;

class CountingSink final : public DatagramSink {
 public:
  Result<size_t, adapter::IoError> send_now(std::span<const uint8_t> d, const wire::PeerAddr&) override {
    ++sent;
    if (expect_in_place && d.data() != expect_in_place) copied += d.size();
    return d.size();
  }
  uint64_t sent = 0;
  uint64_t copied = 0;
  const uint8_t* expect_in_place = nullptr;
};

class NullHandler final : public DataPacketHandler {
 public:
  void accept_data_packet(wire::ParsedPacket packet, uint64_t peer, const std::shared_ptr<wire::PeerSession>&,
                          const PacketContext&) override {
    benchmark::DoNotOptimize(packet.header_bytes[0]);
    benchmark::DoNotOptimize(peer);
  }
};

wire::PeerAddr addr(uint32_t i) {
  return wire::PeerAddr::direct(wire::SocketAddr::v4(
      {10, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}, 9000));
}

struct BenchNode {
  ManualClock clock;
  asio::io_context io;
  std::shared_ptr<NodeTables> tables;
  std::shared_ptr<CountingSink> sink = std::make_shared<CountingSink>();
  ReceiveContext ctx;

  explicit BenchNode(size_t sessions) {
    tables = NodeTables::create(console_config(std::array<uint8_t, 32>{1}), kSelf, clock).value();
    for (uint32_t i = 0; i < sessions; ++i) add_session(0x2000 + i, addr(i + 1), 0x50000 + i);
    tables->receive.handlers->install(ReceiveHandlers{nullptr, std::make_shared<NullHandler>()});
    ctx = ReceiveContext::from_tables(*tables,
                                      adapter::Transport::bind(io, wire::SocketAddr::v4({127, 0, 0, 1}, 0)).value());
    ctx.sink = sink;
  }
  void add_session(uint64_t peer, const wire::PeerAddr& a, uint64_t sid) {
    wire::SessionKeys keys;
    keys.session_id = sid;
    auto session = std::make_shared<wire::PeerSession>(keys, a, 1, false, 0, clock);
    tables->sessions.table->insert_or_assign(peer, SessionTableEntry{SessionRoute::direct(a), session, peer, {}, 0});
    tables->sessions.session_ids->insert_or_assign(sid, peer);
    tables->sessions.address_index->insert_or_assign(a, peer);
    tables->addresses.book->note_session_addr(peer, a);
  }
};

// What the receive loop does for each datagram: the kernel's copy into the receive buffer.
wire::SharedBytes receive(ReceiveBuffer& buffer, const std::vector<uint8_t>& datagram) {
  auto room = buffer.writable();
  std::memcpy(room.data(), datagram.data(), datagram.size());
  return buffer.take(datagram.size());
}

void report(benchmark::State& state, uint64_t allocations, uint64_t copied) {
  const double n = static_cast<double>(state.iterations());
  state.counters["allocs/dgram"] = static_cast<double>(allocations) / n;
  state.counters["copied B/dgram"] = static_cast<double>(copied) / n;
  state.counters["dgrams/s"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
}

// Baseline: the receive copy alone.
void BM_ReceiveCopyOnly(benchmark::State& state) {
  ReceiveBuffer buffer;
  const std::vector<uint8_t> datagram(static_cast<size_t>(state.range(0)), 0x5A);
  for (auto _ : state) {
    wire::SharedBytes d = receive(buffer, datagram);
    benchmark::DoNotOptimize(d.data());
  }
  state.counters["dgrams/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReceiveCopyOnly)->Arg(1200);

// A routed datagram from a session peer for a node reached through this one.
void BM_ForwardRouted(benchmark::State& state) {
  BenchNode node(4);
  node.tables->addresses.book->note_session_addr(0x9999, addr(3));
  std::vector<uint8_t> datagram(static_cast<size_t>(state.range(0)), 0x5A);
  wire::RouteHeader{8, 0, 0, 0, 1, 0x9999}.encode(std::span<uint8_t, wire::kRouteHeaderLen>(datagram.data(), 18));
  datagram[18] = 'E';
  datagram[19] = 'N';
  ReceiveBuffer buffer;
  const wire::PeerAddr from = addr(1);
  uint64_t allocations = 0;
  for (auto _ : state) {
    wire::SharedBytes d = receive(buffer, datagram);
    node.sink->expect_in_place = d.data();
    g_counting = true;
    g_allocations = 0;
    handle_datagram(std::move(d), from, node.ctx);
    allocations += g_allocations;
    g_counting = false;
  }
  if (node.sink->sent != static_cast<uint64_t>(state.iterations())) state.SkipWithError("not every datagram was forwarded");
  report(state, allocations, node.sink->copied);
}
BENCHMARK(BM_ForwardRouted)->Arg(1200);

// A route record from a peer, applied and re-flooded to the 8 other peers.
void BM_RouteRecordReflood8(benchmark::State& state) {
  BenchNode node(9);
  ReceiveBuffer buffer;
  const wire::PeerAddr from = addr(1);
  RouteRecord r;
  r.origin = NodeKey::from_node_id(0x7777);
  r.ttl = 3;
  uint64_t allocations = 0;
  uint64_t sequence = 0;
  std::vector<uint8_t> datagram(RouteRecord::kLen);
  for (auto _ : state) {
    if ((sequence & 0xFFFF) == 0xFFFF) {  // keep the seen table from filling: age it out
      state.PauseTiming();
      node.clock.advance(std::chrono::hours(1));
      node.tables->routes.state->sweep(std::chrono::minutes(1));
      state.ResumeTiming();
    }
    r.sequence = sequence++;
    r.encode(std::span<uint8_t, RouteRecord::kLen>(datagram.data(), RouteRecord::kLen));
    wire::SharedBytes d = receive(buffer, datagram);
    g_counting = true;
    g_allocations = 0;
    handle_datagram(std::move(d), from, node.ctx);
    allocations += g_allocations;
    g_counting = false;
  }
  state.counters["sends/dgram"] = static_cast<double>(node.sink->sent) / static_cast<double>(state.iterations());
  report(state, allocations, 0);
}
BENCHMARK(BM_RouteRecordReflood8);

// A sealed packet from an address no session has: found by its session id alone.
void BM_SessionLookupById(benchmark::State& state) {
  const auto sessions = static_cast<size_t>(state.range(0));
  BenchNode node(sessions);
  ReceiveBuffer buffer;
  std::vector<std::vector<uint8_t>> packets;
  for (size_t i = 0; i < 64; ++i) {
    wire::PacketHeader h;
    h.session_id = 0x50000 + (i * 7919) % sessions;
    std::vector<uint8_t> p(wire::kHeaderLen);
    h.encode(std::span<uint8_t, wire::kHeaderLen>(p.data(), wire::kHeaderLen));
    packets.push_back(std::move(p));
  }
  const wire::PeerAddr from = addr(0xFFFFFF);
  uint64_t allocations = 0;
  size_t i = 0;
  for (auto _ : state) {
    wire::SharedBytes d = receive(buffer, packets[i++ & 63]);
    g_counting = true;
    g_allocations = 0;
    handle_datagram(std::move(d), from, node.ctx);
    allocations += g_allocations;
    g_counting = false;
  }
  report(state, allocations, 0);
}
BENCHMARK(BM_SessionLookupById)->Arg(1'000)->Arg(10'000);

// Baseline: one lookup in a sharded map of that many entries.
void BM_ShardedMapLookup(benchmark::State& state) {
  const auto n = static_cast<uint64_t>(state.range(0));
  wire::ShardedMap<uint64_t, uint64_t> map;
  for (uint64_t i = 0; i < n; ++i) {
    map.update(i, [&](uint64_t*, std::optional<uint64_t>& add) {
      add = i;
      return 0;
    });
  }
  uint64_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(map.get((i++ * 7919) % n));
}
BENCHMARK(BM_ShardedMapLookup)->Arg(1'000)->Arg(10'000);

}  // namespace
