// Arbitrary datagrams from arbitrary sources through the node's receive path: relay unwrapping
// and handling by kind, over a node with a few sessions, a relay server, a handshake inbox and,
// for some inputs, a transit grant. Nothing may crash, and the tables stay within their bounds.
//
// Input: byte 0 picks the source (a session's address, the relay server, a relay-form address or
// one made of bytes 1..6), byte 7 switches route-hop mode, the rest is the datagram.
//
// The first session (peer 0x2000 at 127.0.0.2:9000, session id 0x5000, receive key all zero) is
// installed afresh for every input, so a packet sealed for it (the seed generator makes some)
// opens and passes a replay window that has seen nothing, and the sealed path runs to delivery.

#include "fuzz/support/session_fixture.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "src/adapter/qel/mesh/packet/receive_context.hpp"
#include "src/adapter/qel/mesh/packet/receive_path.hpp"
#include "wire/src/codec/fixed.hpp"

#include <asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>

inline namespace QEL_TEST_LOCAL {

using namespace qel;
using namespace qel::mesh;

constexpr uint64_t kSelf = 0x1000;

class NullSink final : public DatagramSink {
 public:
  Result<size_t, adapter::IoError> send_now(std::span<const uint8_t> d, const wire::PeerAddr&) override {
    return d.size();
  }
};

wire::PeerAddr at(uint8_t last, uint16_t port) { return wire::PeerAddr::direct(wire::SocketAddr::v4({127, 0, 0, last}, port)); }

struct DatagramNode {
  ManualClock clock;
  asio::io_context io;
  std::shared_ptr<NodeTables> tables = NodeTables::create(console_config(std::array<uint8_t, 32>{1}), kSelf, clock).value();
  std::optional<runtime::mpsc::Receiver<RelayControlMessage>> relay_control;
  std::shared_ptr<RouteHopSettings> grant = std::make_shared<RouteHopSettings>();
  ReceiveContext ctx;

  DatagramNode() {
    for (uint8_t i = 0; i < 3; ++i) {
      (void)fuzzing::install_session(*tables, 0x2000 + i, at(static_cast<uint8_t>(2 + i), 9000), 0x5000 + i, clock);
    }
    auto [tx, rx] = runtime::mpsc::channel<RelayControlMessage>(16);
    relay_control.emplace(std::move(rx));
    tables->receive.relays->insert(wire::SocketAddr::v4({127, 0, 0, 9}, 7000), RelayServerEntry{std::move(tx)});
    tables->receive.inboxes->open(at(2, 9000));
    tables->addresses.book->merge_route_candidate(0x3000, at(3, 9000), 0x2001, 2);
    grant->grant = TransitGrant{};
    grant->gated = GatedSubnetList{};
    ctx = ReceiveContext::from_tables(*tables, adapter::Transport::bind(io, wire::SocketAddr::v4({127, 0, 0, 1}, 0)).value(),
                                      {});
    ctx.sink = std::make_shared<NullSink>();
  }
};

DatagramNode& node() {
  static DatagramNode* n = new DatagramNode();
  return *n;
}

}  // namespace QEL_TEST_LOCAL

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  DatagramNode& n = node();
  (void)fuzzing::install_session(*n.tables, 0x2000, at(2, 9000), 0x5000, n.clock);
  wire::PeerAddr source = at(2, 9000);
  switch (data[0] % 6) {
    case 0: source = at(2, 9000); break;
    case 1: source = at(3, 9000); break;
    case 2: source = at(4, 9000); break;
    case 3: source = wire::PeerAddr::direct(wire::SocketAddr::v4({127, 0, 0, 9}, 7000)); break;
    case 4: source = wire::PeerAddr::relay(wire::SocketAddr::v4({127, 0, 0, 9}, 7000), data[1]); break;
    default:
      source = wire::PeerAddr::direct(wire::SocketAddr::v4({data[1], data[2], data[3], data[4]},
                                                          static_cast<uint16_t>(data[5] | (data[6] << 8))));
  }
  n.tables->routes.route_hop->install((data[7] & 1) ? n.grant : nullptr);
  receive_datagram(wire::SharedBytes::copy_of({data + 8, size - 8}), source, n.ctx);
  while (n.relay_control->try_recv()) {
  }
  const RouteState& routes = *n.tables->routes.state;
  if (routes.seen().count() > routes.seen().capacity() + 1) __builtin_trap();
  if (n.tables->receive.inboxes->find(at(2, 9000))->size() > HandshakeInbox::kCapacity) __builtin_trap();
  return 0;
}
