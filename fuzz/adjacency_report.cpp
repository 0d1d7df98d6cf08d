// Adjacency reports (0x0C01) from session peers and from nodes without a session, about any node:
// the receive branch over a node with sessions, candidates through them, links that repairs can
// find and sensing switched on. Nothing may crash, the adjacency table stays within 8,192 pairs,
// at most 64 repairs run, and the link table within its limit.
//
// Input, repeated to its end: a u8 (bits 0-2 pick the sender: sessions 0 to 2, then nodes without
// a session; bits 5-7 move the clock by that many quarter seconds) and a piece (u16 length, then
// the event's bytes).

#include "fuzz/support/fuzz_input.hpp"
#include "fuzz/support/session_fixture.hpp"
#include "src/adapter/qel/mesh/upkeep/adjacency_report.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "src/runtime/runtime.hpp"
#include "wire/src/bug.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

inline namespace QEL_TEST_LOCAL {

using namespace qel;
using namespace qel::mesh;

constexpr uint64_t kSelf = 0x1000;
constexpr uint64_t kSession = 0x2000;    // sessions 0x2000 .. 0x2002
constexpr uint64_t kNeighbour = 0x3000;  // nodes reached through them

class NullReportSender final : public AdjacencyReportSender {
 public:
  asio::awaitable<bool> send_report(const PeerListEntry&, std::span<const uint8_t, AdjacencyReportLayout::kLen>) override {
    co_return true;
  }
};

wire::PeerAddr at(uint8_t last) { return wire::PeerAddr::direct(wire::SocketAddr::v4({127, 0, 0, last}, 9000)); }
NodeKey key(uint64_t id) { return NodeKey::from_node_id(id); }

struct AdjacencyNode {
  ManualClock clock;
  runtime::Runtime rt{runtime::RuntimeOptions{1, 2, &clock}};
  std::shared_ptr<NodeTables> tables;
  AdjacencyContext ctx;

  AdjacencyNode() {
    MeshNodeConfig config = console_config(std::array<uint8_t, 32>{1});
    config.sensing_enabled = true;
    config.packet_pool_size = 1;
    tables = NodeTables::create(std::move(config), kSelf, clock).value();
    for (uint8_t i = 0; i < 3; ++i) add_session(kSession + i, at(static_cast<uint8_t>(2 + i)), 0x5000 + i);
    ctx = AdjacencyContext::of(*tables, std::make_shared<NullReportSender>());
  }

  void add_session(uint64_t peer, const wire::PeerAddr& addr, uint64_t sid) {
    (void)fuzzing::install_session(*tables, peer, addr, sid, clock);
    tables->addresses.peer_addrs->insert_or_assign(peer, addr);
    tables->liveness.peers->touch(peer, addr, sid);
    tables->routes.state->links().upsert(key(kSelf), key(peer), 0);
  }

  // What reports take away, put back before every input: each neighbour reached through one
  // session, and another way to it through the next.
  void refill() {
    for (uint64_t i = 0; i < 3; ++i) {
      const uint64_t n = kNeighbour + i;
      tables->addresses.book->merge_route_candidate(n, at(static_cast<uint8_t>(2 + i)), kSession + i, 3);
      tables->routes.state->links().upsert(key(kSession + i), key(n), 0);
      tables->routes.state->links().upsert(key(kSession + (i + 1) % 3), key(n), 0);
    }
    tables->sensing.delivery->with([&](sensing::SensingDeliveryState& state) {
      auto& upstream = state.upstream;
      if (upstream.size() < 64) {
        const sensing::SensingKey k{"s" + std::to_string(upstream.size()), sensing::Key32{}, kNeighbour};
        upstream.emplace(k, sensing::ContinuityRecord::fresh(wire::Duration::from_secs(1), 3, clock.now()));
      }
    });
  }

  void drain_repairs() {
    while (tables->upkeep.repairs->load() != 0) std::this_thread::yield();
  }
};

AdjacencyNode& node() {
  static AdjacencyNode* n = new AdjacencyNode();
  return *n;
}

}  // namespace QEL_TEST_LOCAL

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  AdjacencyNode& n = node();
  n.refill();
  qel::fuzzing::FuzzInput in(data, size);
  while (!in.empty()) {
    const uint8_t op = in.u8();
    const auto event = in.piece();
    n.clock.advance(std::chrono::milliseconds(250) * (op >> 5));
    const uint64_t sender = (op & 7) < 3 ? kSession + (op & 7) : kNeighbour + (op & 7);
    (void)receive_adjacency_report(n.ctx, sender, event);
    if (n.tables->upkeep.repairs->load() > kMaxPathRepairs) qel::bug("more path repairs than the limit");
  }
  n.drain_repairs();
  if (n.tables->upkeep.adjacency->size() > AdjacencyTable::kTrimAbove) qel::bug("adjacency table past its bound");
  if (n.tables->routes.state->links().count() > n.tables->routes.state->links().limit() + 1) {
    qel::bug("link table past its limit");
  }
  return 0;
}
