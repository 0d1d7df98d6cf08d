// The observed-address (0x0D00) and traversal (0x0D01) branches over a node with three sessions
// (the first two of which announced a reflexive address, so this node can introduce them to each
// other): probe requests and replies, punch requests, introductions, confirmations and refusals
// from session peers and from a node without a session, with pending probes and traversal requests
// registered by the input. Nothing may crash; the pending-probe map holds at most one probe per
// peer, target punches stay within their limit and the punch waiters within the punches started.
//
// Input, repeated to its end:
//   u8 op    bit 0: the branch (0x0D00 or 0x0D01); bits 1-2: the sender (sessions 0 to 2, 3 a node
//            without one); bit 3: register a pending probe of the sender first; bit 4: register a
//            pending traversal request and confirmation with the sender as introducer, for the
//            node of bits 1-2 of the next byte; bits 5-7: move the clock by that many 250 ms
//   u8 n     the number of events (at most 3), then n pieces (u16 length, the event's bytes)
// At the end of each input the clock moves 11 s (in 250 ms steps while a punch runs), so every
// punch and rate window of it ends.

#include "fuzz/support/fuzz_input.hpp"
#include "fuzz/support/session_fixture.hpp"
#include "fuzz/support/worker_settle.hpp"
#include "src/adapter/qel/mesh/core/announcement_hooks.hpp"
#include "src/adapter/qel/mesh/node/nat_probe_loop.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "src/adapter/qel/mesh/core/subprotocol_ids.hpp"
#include "src/adapter/qel/mesh/traversal/observed_address.hpp"
#include "src/adapter/qel/mesh/traversal/pending_entries.hpp"
#include "src/adapter/qel/mesh/traversal/traversal.hpp"
#include "src/runtime/oneshot.hpp"
#include "src/runtime/runtime.hpp"
#include "wire/src/bug.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

inline namespace QEL_TEST_LOCAL {

using namespace qel;
using namespace qel::mesh;

constexpr uint64_t kExchangeSelf = 0x1000;
constexpr uint64_t kExchangeSession = 0x2000;  // sessions 0x2000 .. 0x2002
constexpr uint64_t kExchangeStranger = 0x4000;

// Sessions 0 and 1 announced a reflexive address on the loopback host; session 2 none.
struct AnnouncedAddresses final : PeerAnnouncementHooks {
  std::optional<wire::SocketAddr> peer_announced_addr(uint64_t peer) const override {
    if (peer != kExchangeSession && peer != kExchangeSession + 1) return std::nullopt;
    return wire::SocketAddr::v4({127, 0, 0, 1}, static_cast<uint16_t>(7000 + (peer - kExchangeSession)));
  }
};

struct ExchangeNode {
  ManualClock clock;
  runtime::Runtime rt{runtime::RuntimeOptions{1, 2, &clock}};
  std::shared_ptr<NodeTables> tables;
  std::shared_ptr<adapter::Transport> transport;
  std::shared_ptr<InboundHandler> observed;
  std::shared_ptr<InboundHandler> traversal;

  ExchangeNode() {
    MeshNodeConfig config = console_config(std::array<uint8_t, 32>{1});
    config.packet_pool_size = 1;
    tables = NodeTables::create(std::move(config), kExchangeSelf, clock).value();
    transport = adapter::Transport::bind(rt.io_context(), wire::SocketAddr::v4({127, 0, 0, 1}, 0)).value();
    // Every session's address is the node's own socket, which nothing reads: sends go nowhere.
    const wire::PeerAddr self = wire::PeerAddr::direct(transport->local_addr());
    for (uint64_t i = 0; i < 3; ++i) {
      (void)fuzzing::install_session(*tables, kExchangeSession + i, self, 0x5000 + i, clock);
      tables->addresses.peer_addrs->insert_or_assign(kExchangeSession + i, self);
    }
    tables->connect.announcements->install(std::make_shared<AnnouncedAddresses>());
    observed = observed_address_handler(nat_context(*tables, transport));
    traversal = traversal_handler(traversal_context(*tables, transport));
  }

  uint64_t sender(uint8_t bits) const { return (bits & 3) < 3 ? kExchangeSession + (bits & 3) : kExchangeStranger; }

  void settle() { fuzzing::settle(rt); }
};

ExchangeNode& exchange_node() {
  static ExchangeNode* n = new ExchangeNode();
  return *n;
}

asio::awaitable<void> run_input(ExchangeNode& n, std::span<const uint8_t> data) {
  fuzzing::FuzzInput in(data);
  // Receivers of the waits the input registered: alive until its end.
  std::vector<runtime::oneshot::Receiver<wire::SocketAddr>> probes;
  std::vector<runtime::oneshot::Receiver<TraversalAnswer>> answers;
  std::vector<runtime::oneshot::Receiver<PunchConfirmation>> confirmations;
  while (!in.empty()) {
    const uint8_t op = in.u8();
    const uint64_t sender = n.sender(static_cast<uint8_t>(op >> 1));
    n.clock.advance(std::chrono::milliseconds(250) * (op >> 5));
    if (op & 8) {
      auto [tx, rx] = runtime::oneshot::channel<wire::SocketAddr>();
      (void)replace_entry(*n.tables->nat.probes, sender, PendingProbe{1, std::move(tx)});
      probes.push_back(std::move(rx));
    }
    if (op & 16) {
      const uint64_t target = n.sender(in.u8());
      auto [atx, arx] = runtime::oneshot::channel<TraversalAnswer>();
      auto [ctx, crx] = runtime::oneshot::channel<PunchConfirmation>();
      (void)replace_entry(*n.tables->traversal.requests, target, PendingTraversal{sender, 1, std::move(atx)});
      (void)replace_entry(*n.tables->traversal.confirmations, target, PendingConfirmation{sender, std::move(ctx)});
      answers.push_back(std::move(arx));
      confirmations.push_back(std::move(crx));
    }
    InboundEvents events;
    const uint8_t count = in.u8() % 4;
    for (uint8_t i = 0; i < count; ++i) events.push_back(wire::SharedBytes::copy_of(in.piece()));
    if (events.empty()) continue;
    wire::PacketHeader header;
    header.subprotocol = (op & 1) ? kTraversalSubprotocol : kObservedAddressSubprotocol;
    header.event_count = count;
    std::shared_ptr<wire::PeerSession> session;
    n.tables->sessions.table->with_read(sender, [&](const SessionTableEntry& e) { session = e.session; });
    const wire::PeerAddr source = wire::PeerAddr::direct(n.transport->local_addr());
    const InboundMessage message{header, source, sender, session, events};
    const PacketContext packet{kExchangeSelf, n.clock, n.transport};
    ((op & 1) ? n.traversal : n.observed)->handle(message, packet);
    if (n.tables->nat.probes->size() > 4) bug("more pending probes than peers");
    if (n.tables->traversal.punches_in_flight->load() > kMaxTargetPunches) bug("target punches past their limit");
  }
  co_return;
}

}  // namespace QEL_TEST_LOCAL

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  ExchangeNode& n = exchange_node();
  n.rt.block_on(run_input(n, std::span<const uint8_t>(data, size)));
  n.settle();
  // Time runs in steps while a punch is under way; with none, the rest of the 11 s at once.
  for (int i = 0; i < 44; ++i) {
    if (n.tables->traversal.punches_in_flight->load() == 0 && n.tables->receive.punch_waiters->size() == 0) {
      n.clock.advance(std::chrono::milliseconds(250) * (44 - i));
      n.settle();
      break;
    }
    n.clock.advance(std::chrono::milliseconds(250));
    n.settle();
  }
  if (n.tables->receive.punch_waiters->size() > n.tables->traversal.counters->punches_started.load()) {
    qel::bug("more punch waiters than punches");
  }
  fuzzing::settle_input_end(n.rt);
  return 0;
}
