// A session's sealed data packets through acceptance and the inbound dispatcher, packet by packet
// on one thread: authentication, the replay window, the stamps, splitting the payload into its
// events and handing them to a branch. Each packet carries 8 events of 64 bytes. Reported: packets
// per second and heap allocations per packet (the event list at most, nothing per event), beside
// the bare AEAD open of the same packets in the same run. Packets arrive as the receive loop hands
// them on: copied into its receive buffer and parsed.
//
// Two frames: a packet off any stream (no stream accounting) and one on a stream (the accounting,
// then the session's held-packet count read once: the fast path of sessions without reordering).
// `BM_HeldCountLoad` is that load alone.

#include "bench/counting_allocator.hpp"
#include "src/adapter/qel/mesh/packet/inbound_dispatch.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "src/adapter/qel/mesh/packet/packet_acceptance.hpp"
#include "src/adapter/qel/mesh/packet/receive_buffer.hpp"
#include "src/adapter/qel/mesh/packet/receive_context.hpp"
#include "src/adapter/qel/mesh/core/subprotocol_ids.hpp"
#include "wire/src/packet_builder.hpp"

#include <asio/io_context.hpp>
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

using namespace qel;
using namespace qel::mesh;

constexpr uint64_t kSelf = 0x1000;
constexpr uint64_t kPeer = 0x2000;
constexpr uint64_t kSessionId = 0x5E55101D;
constexpr size_t kBatch = 4096;

class CountingBranch final : public InboundHandler {
 public:
  void handle(const InboundMessage& m, const PacketContext&) override {
    events += m.events.size();
    benchmark::DoNotOptimize(m.events.front().data());
  }
  uint64_t events = 0;
};

wire::SessionKeys keys(bool ours) {
  wire::SessionKeys k;
  for (size_t i = 0; i < 32; ++i) {
    (ours ? k.receive_key : k.send_key).data()[i] = static_cast<uint8_t>(0x40 + i);
    (ours ? k.send_key : k.receive_key).data()[i] = static_cast<uint8_t>(0x80 + i);
  }
  k.session_id = kSessionId;
  return k;
}

struct BenchSession {
  ManualClock clock;
  asio::io_context io;
  std::shared_ptr<NodeTables> tables = NodeTables::create(console_config(std::array<uint8_t, 32>{1}), kSelf, clock).value();
  const wire::PeerAddr from = wire::PeerAddr::direct(wire::SocketAddr::v4({10, 0, 0, 2}, 9000));
  std::shared_ptr<wire::PeerSession> ours = std::make_shared<wire::PeerSession>(keys(true), from, 1, false, 0, clock);
  wire::PeerSession theirs{keys(false), from, 1, false, 0, clock};
  std::shared_ptr<CountingBranch> branch = std::make_shared<CountingBranch>();
  ReceiveContext ctx;
  ReceiveBuffer buffer;
  std::vector<uint8_t> event = std::vector<uint8_t>(64, 0x5A);
  std::vector<std::vector<uint8_t>> batch;
  size_t next = kBatch;

  BenchSession() {
    ctx = ReceiveContext::from_tables(*tables, adapter::Transport::bind(io, wire::SocketAddr::v4({127, 0, 0, 1}, 0)).value());
    ctx.handlers.inbound[InboundBranch::CapabilityAnnouncement] = branch;
    batch.resize(kBatch);
  }

  // The next sealed packet (refilling the batch, untimed, when it is used up) copied into the
  // receive buffer, as the receive loop hands it on.
  wire::SharedBytes next_datagram(benchmark::State& state, uint64_t stream) {
    if (next == kBatch) {
      state.PauseTiming();
      const std::span<const uint8_t> events[8] = {event, event, event, event, event, event, event, event};
      for (auto& d : batch) {
        wire::PooledBuilder b = theirs.pool().acquire();
        const wire::SharedBytes built =
            wire::PacketBuilder::build_subprotocol(b, stream, 0, events, 0, kCapabilityAnnouncementSubprotocol);
        d.assign(built.span().begin(), built.span().end());
      }
      next = 0;
      state.ResumeTiming();
    }
    const std::vector<uint8_t>& d = batch[next++];
    auto room = buffer.writable();
    std::memcpy(room.data(), d.data(), d.size());
    return buffer.take(d.size());
  }
};

void report(benchmark::State& state, uint64_t allocations) {
  const double n = static_cast<double>(state.iterations());
  state.counters["allocs/pkt"] = static_cast<double>(allocations) / n;
  state.counters["pkts/s"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
}

// Baseline: parse and the bare AEAD open of the same packets.
void BM_AeadOpenOnly(benchmark::State& state) {
  BenchSession s;
  const wire::SessionKeys k = keys(true);
  uint64_t allocations = 0;
  for (auto _ : state) {
    wire::SharedBytes d = s.next_datagram(state, wire::kNoStream);
    g_counting = true;
    g_allocations = 0;
    auto parsed = wire::PacketHeader::parse(std::move(d), s.from);
    const uint64_t counter = wire::packet_field::counter.load(parsed->header_bytes.data());
    auto plain = wire::open_packet(k.receive_key.span(), s.ours->nonce_prefix(), counter,
                                   wire::packet_aad(parsed->header_bytes), std::move(parsed->payload));
    allocations += g_allocations;
    g_counting = false;
    if (!plain) state.SkipWithError("a packet did not open");
    benchmark::DoNotOptimize(plain->data());
  }
  report(state, allocations);
}
BENCHMARK(BM_AeadOpenOnly);

// Parse, accept and dispatch: `stream` 0 is off any stream, 1 on the announcement's own stream.
void BM_AcceptDispatch(benchmark::State& state) {
  BenchSession s;
  const uint64_t stream = state.range(0) == 0 ? wire::kNoStream : kCapabilityAnnouncementSubprotocol;
  uint64_t allocations = 0;
  for (auto _ : state) {
    wire::SharedBytes d = s.next_datagram(state, stream);
    g_counting = true;
    g_allocations = 0;
    auto parsed = wire::PacketHeader::parse(std::move(d), s.from);
    accept_data_packet(std::move(*parsed), kPeer, s.ours, s.ctx);
    allocations += g_allocations;
    g_counting = false;
  }
  if (s.branch->events != 8 * static_cast<uint64_t>(state.iterations())) state.SkipWithError("events went missing");
  report(state, allocations);
}
BENCHMARK(BM_AcceptDispatch)->Arg(0)->Arg(1);

// The release loop's gate: one load of the session's held-packet count.
void BM_HeldCountLoad(benchmark::State& state) {
  BenchSession s;
  for (auto _ : state) benchmark::DoNotOptimize(s.ours->streams().held_packet_count());
}
BENCHMARK(BM_HeldCountLoad);

}  // namespace
