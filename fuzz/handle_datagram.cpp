// Arbitrary datagrams from arbitrary sources through the node's receive path: relay unwrapping
// and handling by kind, over a node with a few sessions, a relay server, a handshake inbox and,
// for some inputs, a transit grant. Nothing may crash, and the tables stay within their bounds.
//
// Input: byte 0 picks the source (a session's address, the relay server, a relay-form address or
// one made of bytes 1..6), byte 7 switches route-hop mode, the rest is the datagram.
//
// The first session (peer 0x2000 at 127.0.0.2:9000, session id 0x5000, receive key all zero)
// starts every input as new, so a packet sealed for it (the seed generator makes some) opens and
// passes a replay window that has seen nothing, and the sealed path runs to delivery. It is
// installed afresh only after an input that may have changed it (see `first_session_untouched`):
// most datagrams are refused before they reach a session, and building one costs more than they.

#include "fuzz/support/at_input_end.hpp"
#include "fuzz/support/session_fixture.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "src/adapter/qel/mesh/packet/receive_context.hpp"
#include "src/adapter/qel/mesh/packet/receive_path.hpp"
#include "wire/src/codec/fixed.hpp"
#include "wire/src/route.hpp"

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
  std::shared_ptr<wire::PeerSession> first;  // peer 0x2000's session
  ReceiveContext ctx;

  DatagramNode() {
    for (uint8_t i = 0; i < 3; ++i) {
      auto session = fuzzing::install_session(*tables, 0x2000 + i, at(static_cast<uint8_t>(2 + i), 9000), 0x5000 + i, clock);
      if (i == 0) first = std::move(session);
    }
    auto [tx, rx] = runtime::mpsc::channel<RelayControlMessage>(16);
    relay_control.emplace(std::move(rx));
    tables->receive.relays->insert(wire::SocketAddr::v4({127, 0, 0, 9}, 7000), RelayServerEntry{std::move(tx)});
    tables->receive.inboxes->open(at(2, 9000));
    tables->addresses.book->merge_route_candidate(0x3000, at(3, 9000), 0x2001, 2);
    grant->grant = TransitGrant{};
    grant->gated = GatedSubnetList{};
    ctx = ReceiveContext::from_tables(*tables, adapter::Transport::bind(io, wire::SocketAddr::v4({127, 0, 0, 1}, 0)).value());
    ctx.sink = std::make_shared<NullSink>();
  }
};

constexpr uint64_t kFirstPeer = 0x2000;
constexpr uint64_t kFirstSession = 0x5000;

// Whether the first session and its table entries are still as `install_session` left them: no
// packet, heartbeat or route-hop frame got through it (its receive stamps, which start at 0, and
// its route-hop window are untouched), it is not closed, and the tables still map its peer, id
// and address to it. The input's route-hop mode and datagram tell whether a route-hop
// frame could have been checked against it: a frame's sequence 0 leaves the window's highest at
// 0, so such an input counts as a change.
bool first_session_untouched(DatagramNode& n, const std::shared_ptr<wire::PeerSession>& session, bool route_hop_frame) {
  if (!session || route_hop_frame || session->last_receive_ns() != 0 || session->activity_ns() != 0 ||
      session->route_hop_window().highest() != 0 || session->closed()) {
    return false;
  }
  const auto entry = n.tables->sessions.table->get(kFirstPeer);
  return entry && entry->session == session && entry->mark == 0 &&
         n.tables->sessions.session_ids->get(kFirstSession) == kFirstPeer &&
         n.tables->sessions.address_index->get(at(2, 9000)) == kFirstPeer;
}

DatagramNode& node() {
  static DatagramNode* n = new DatagramNode();
  return *n;
}

}  // namespace QEL_TEST_LOCAL

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  DatagramNode& n = node();
  // Whether this input may check a route-hop frame against a session; the first session is made
  // new for the next input as this one ends, when this one may have changed it.
  const bool route_hop_frame = (data[7] & 1) && size - 8 >= wire::kRouteHopOverhead &&
                               wire::route_hop_field::magic.load(data + 8) == wire::kRouteHopMagic;
  const fuzzing::AtInputEnd ready{[&] {
    if (!first_session_untouched(n, n.first, route_hop_frame)) {
      n.first = fuzzing::install_session(*n.tables, kFirstPeer, at(2, 9000), kFirstSession, n.clock);
    }
  }};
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
