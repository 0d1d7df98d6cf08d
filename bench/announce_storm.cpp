// A storm of announce triggers against one node with peers over loopback, under a manual clock:
// within one minimum announce interval (10 s) every trigger rebuilds and signs the node's record,
// but the peers get the first announcement at once and one deferred send at the interval's end,
// carrying the newest record: at most two announcements per peer per storm. Each peer is a plain
// UDP socket of its own that counts what reaches it.
// - BM_TriggerStorm/N: N triggers inside one interval, then the deferred send; per trigger time,
//   and the counters "sends_per_peer" (announcements each peer received) and "records" (records
//   built);
// - BM_BareSign: the raw primitive every trigger pays at least once, one Ed25519 signature over a
//   transcript the size of the node's announcement.
#include "src/adapter/qel/identity/entity_keypair.hpp"
#include "src/adapter/qel/mesh/core/config.hpp"
#include "src/adapter/qel/mesh/node/mesh_node.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "src/runtime/runtime.hpp"
#include "wire/src/bug.hpp"
#include "wire/src/crypto/ed25519.hpp"
#include "wire/src/mutex.hpp"

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qel::mesh {
namespace {

using namespace std::chrono_literals;

constexpr size_t kPeers = 8;
const wire::Duration kTtl = wire::Duration::from_secs(300);

// A UDP socket on 127.0.0.1 that counts the datagrams that reached it.
class Sink {
 public:
  Sink() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) bug("sink: bind failed");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Sink() { ::close(fd_); }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  wire::PeerAddr addr() const { return wire::PeerAddr::direct(wire::SocketAddr::v4({127, 0, 0, 1}, port_)); }
  // Reads what has arrived; the total so far.
  size_t drain() {
    std::array<uint8_t, 9000> buf{};
    while (::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT) >= 0) ++count_;
    return count_;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  size_t count_ = 0;
};

struct StormNode {
  ManualClock clock;
  runtime::Runtime rt{runtime::RuntimeOptions{1, 8, &clock}};
  std::shared_ptr<MeshNode> node;
  std::vector<std::unique_ptr<Sink>> sinks;

  StormNode() {
    MeshNodeConfig config = console_config(std::array<uint8_t, 32>{1});
    config.bind_addr = wire::SocketAddr::v4({127, 0, 0, 1}, 0);
    auto made = rt.block_on(MeshNode::create(identity::EntityKeypair::generate(), std::move(config)));
    if (!made) bug("storm: node: {}", made.error().text());
    node = std::move(*made);
    NodeTables& t = *node->tables();
    for (uint64_t i = 0; i < kPeers; ++i) {
      sinks.push_back(std::make_unique<Sink>());
      const wire::PeerAddr a = sinks.back()->addr();
      wire::SessionKeys keys;
      keys.session_id = 0x5000 + i;
      keys.send_key.data()[0] = static_cast<uint8_t>(i + 1);
      auto session = std::make_shared<wire::PeerSession>(keys, a, 4, false, unix_nanos(clock.wall()), clock);
      const uint64_t peer = 0x2000 + i;
      t.sessions.table->insert_or_assign(peer, SessionTableEntry{SessionRoute::direct(a), session, peer, {}, 0});
      t.sessions.address_index->insert_or_assign(a, peer);
    }
  }
  ~StormNode() {
    node->shutdown();
    node.reset();
    rt.shutdown();
  }

  uint64_t send_epoch() {
    behavior::AnnounceSendState& s = *node->tables()->capabilities.local.send;
    wire::MutexLock lock(s.mu);
    return s.send_epoch;
  }
  // Waits (real time, bounded) until every sink has received `n` datagrams; the smallest count.
  size_t wait_sinks(size_t n) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    for (;;) {
      size_t least = SIZE_MAX;
      for (auto& s : sinks) least = std::min(least, s->drain());
      if (least >= n || std::chrono::steady_clock::now() > until) return least;
      std::this_thread::sleep_for(1ms);
    }
  }
};

void BM_TriggerStorm(benchmark::State& state) {
  const auto triggers = static_cast<size_t>(state.range(0));
  size_t expected = 0;
  size_t records = 0;
  StormNode n;
  for (auto _ : state) {
    for (size_t i = 0; i < triggers; ++i) {
      auto done = n.rt.block_on(n.node->announce_capabilities(kTtl));
      if (!done) state.SkipWithError("an announce failed");
      n.clock.advance(std::chrono::milliseconds(9'000 / static_cast<int64_t>(triggers)));
    }
    records += triggers;
    state.PauseTiming();
    // The deferred send fires at the interval's end.
    const uint64_t before = n.send_epoch();
    n.clock.advance(1s);
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (n.send_epoch() == before && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    expected += 2;
    if (n.wait_sinks(expected) != expected) state.SkipWithError("a peer missed a send");
    n.clock.advance(20s);  // the next storm starts a fresh interval
    state.ResumeTiming();
  }
  size_t most = 0;
  for (auto& s : n.sinks) most = std::max(most, s->drain());
  state.counters["sends_per_peer_per_storm"] =
      static_cast<double>(most) / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
  state.counters["records"] = static_cast<double>(records);
  state.counters["per trigger"] = benchmark::Counter(static_cast<double>(records),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  if (most > expected) state.SkipWithError("more sends than one at once and one deferred per storm");
}
// Real time: the announces run on the node's runtime thread, not the calling one.
BENCHMARK(BM_TriggerStorm)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareSign(benchmark::State& state) {
  std::array<uint8_t, 32> seed{};
  seed.fill(0x5A);
  const wire::Ed25519SigningKey key = wire::Ed25519SigningKey::from_seed(seed);
  const std::string transcript(400, 'x');
  const std::span<const uint8_t> message{reinterpret_cast<const uint8_t*>(transcript.data()), transcript.size()};
  for (auto _ : state) benchmark::DoNotOptimize(key.sign(message));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_BareSign)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace qel::mesh
