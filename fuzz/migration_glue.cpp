// The node's 0x0500 glue between received migration events and its migration handler, driven
// through its public entry points (`deliver_migration`, `originate_migration_message(s)`) over a
// node's tables with sessions to two peers (the second one's address blocked) and none to a third.
// The handler is a script: each call reads what it answers from the input, so mutation explores
// the answer queue (messages for this node re-entering, for peers, for nodes without a session)
// and its re-entry limit; without a handler, the node answers decodable snapshot requests with the
// unsupported-migration failure.
//
// Input, repeated to its end:
//   u8 op     bit 0: a handler is installed; bits 1-2: the sender (this node, peer 1, the blocked
//             peer 2, node 3 without a session); bits 3-4: 0 or 1 deliver events, 2 originate one
//             message, 3 originate a list; bits 5-7: events or messages, 1 to 8
//   then per event (or originated message) a piece: its bytes (for originate, the first byte
//   picks its destination as the handler's answers do, the rest are its bytes)
// The handler, per call: u8 answer (bit 7: an error; bits 0-2: that many messages), then a
// destination byte per message (0: this node, 1: peer 1, 2: peer 2, 3: node 3, else the caller).
//
// Checked: one event calls the handler at most 1 + 32 times; nothing goes to a node without a
// session or to a blocked address; within one event (or one originated list) each peer gets its
// messages in one batch, a prefix of what the handler answered for it, in order; without a
// handler only MigrationFailed (reason 2, the request's daemon) goes back to the sender, one per
// snapshot request or snapshot-ready message that decodes.
#include "fuzz/support/delivery_node.hpp"
#include "fuzz/support/session_fixture.hpp"
#include "src/adapter/qel/behavior/lifecycle/migration_message.hpp"
#include "src/adapter/qel/mesh/delivery/migration_delivery.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <variant>
#include <vector>

inline namespace QEL_TEST_LOCAL {

using namespace qel;
using namespace qel::mesh;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kPeer1 = 0x3001;
constexpr uint64_t kPeer2 = 0x3002;  // its address is blocked
constexpr uint64_t kNoSession = 0x3003;
constexpr size_t kMaxCallsPerEvent = 1 + kMigrationLocalReentryLimit;

wire::PeerAddr glue_peer_addr(uint64_t peer) {
  return wire::PeerAddr::direct(wire::SocketAddr::v4({127, 0, 0, static_cast<uint8_t>(peer & 0xFF)}, 9000));
}

uint64_t glue_node_of(uint8_t pick, uint64_t caller) {
  switch (pick) {
    case 0: return fuzzing::kDeliverySelf;
    case 1: return kPeer1;
    case 2: return kPeer2;
    case 3: return kNoSession;
    default: return caller;
  }
}

// Answers from the input; records what it answered, per destination, in order.
struct ScriptedHandler final : MigrationHandler {
  Result<std::vector<lifecycle::OutboundMessage>, lifecycle::MigrationError> handle_migration_message(
      std::span<const uint8_t>, uint64_t sender) override {
    ++calls;
    const uint8_t answer = in->u8();
    if (answer & 0x80) return Err{lifecycle::MigrationError::of(lifecycle::MigrationError::Kind::WrongPhase)};
    std::vector<lifecycle::OutboundMessage> out;
    for (uint8_t i = 0; i < (answer & 7); ++i) {
      const uint64_t to = glue_node_of(in->u8(), sender);
      Bytes bytes{static_cast<uint8_t>(made), static_cast<uint8_t>(made >> 8), static_cast<uint8_t>(made >> 16)};
      ++made;
      answered[to].push_back(bytes);
      out.push_back(lifecycle::OutboundMessage{std::move(bytes), to});
    }
    return out;
  }
  fuzzing::FuzzInput* in = nullptr;
  size_t calls = 0;
  uint32_t made = 0;
  std::map<uint64_t, std::vector<Bytes>> answered;
};

struct RecordingOutlet final : MigrationOutlet {
  void send(std::shared_ptr<wire::PeerSession> session, const wire::PeerAddr& to, Bytes message) override {
    batches.push_back({session, to, {std::move(message)}});
  }
  void send_all(std::shared_ptr<wire::PeerSession> session, const wire::PeerAddr& to,
                std::vector<Bytes> messages) override {
    batches.push_back({session, to, std::move(messages)});
  }
  struct Batch {
    std::shared_ptr<wire::PeerSession> session;
    wire::PeerAddr to;
    std::vector<Bytes> messages;
  };
  std::vector<Batch> batches;
};

struct GlueNode {
  fuzzing::DeliveryNode node;
  std::map<const wire::PeerSession*, uint64_t> peers;
  std::shared_ptr<ScriptedHandler> handler = std::make_shared<ScriptedHandler>();
  DeliveryRefs refs = node.refs;

  GlueNode() {
    for (uint64_t peer : {kPeer1, kPeer2}) {
      auto session = fuzzing::install_session(*node.tables, peer, glue_peer_addr(peer), 0x6000 + (peer & 0xFF), node.clock);
      peers[session.get()] = peer;
    }
    node.tables->addresses.blocked->insert(glue_peer_addr(kPeer2));
  }

  // The peer a batch went to, checked against its session.
  uint64_t receiver(const RecordingOutlet::Batch& b) const {
    const auto it = peers.find(b.session.get());
    if (it == peers.end() || it->second == kPeer2 || !(b.to == glue_peer_addr(it->second))) __builtin_trap();
    return it->second;
  }

  // Each peer got one batch, a prefix of what the handler answered for it, in order.
  void check_batches(const RecordingOutlet& outlet) const {
    std::map<uint64_t, size_t> seen;
    for (const auto& b : outlet.batches) {
      const uint64_t to = receiver(b);
      if (seen[to]++ != 0) __builtin_trap();
      const auto it = handler->answered.find(to);
      if (it == handler->answered.end() || b.messages.size() > it->second.size()) __builtin_trap();
      for (size_t i = 0; i < b.messages.size(); ++i) {
        if (b.messages[i] != it->second[i]) __builtin_trap();
      }
    }
  }

  // Without a handler: one failure per decodable snapshot request or ready message, to the sender.
  void check_unsupported(const RecordingOutlet& outlet, const std::vector<wire::SharedBytes>& events,
                         uint64_t sender) const {
    using lifecycle::MigrationMessage;
    std::vector<uint64_t> origins;
    for (const auto& e : events) {
      const auto m = MigrationMessage::decode(e.span());
      if (m && (std::holds_alternative<MigrationMessage::TakeSnapshot>(m->body) ||
                std::holds_alternative<MigrationMessage::SnapshotReady>(m->body))) {
        origins.push_back(m->daemon_origin());
      }
    }
    const bool reachable = sender == kPeer1;
    if (outlet.batches.size() != (reachable ? origins.size() : 0)) __builtin_trap();
    for (size_t i = 0; i < outlet.batches.size(); ++i) {
      const auto& b = outlet.batches[i];
      if (receiver(b) != sender || b.messages.size() != 1) __builtin_trap();
      const auto failed = MigrationMessage::decode(b.messages[0]);
      if (!failed) __builtin_trap();
      const auto* f = std::get_if<MigrationMessage::MigrationFailed>(&failed->body);
      if (!f || f->daemon_origin != origins[i] ||
          f->reason.code != lifecycle::MigrationFailureReason::Code::Unsupported) {
        __builtin_trap();
      }
    }
  }
};

}  // namespace QEL_TEST_LOCAL

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static GlueNode* shared = new GlueNode();
  GlueNode& g = *shared;
  fuzzing::FuzzInput in(data, size);
  g.handler->in = &in;
  for (int step = 0; step < 32 && !in.empty(); ++step) {
    const uint8_t op = in.u8();
    const bool installed = op & 1;
    const uint64_t sender = glue_node_of(static_cast<uint8_t>((op >> 1) & 3), fuzzing::kDeliverySelf);
    const uint8_t mode = (op >> 3) & 3;
    const size_t count = 1 + (op >> 5);
    g.node.tables->delivery.migration->store(installed ? std::shared_ptr<MigrationHandler>(g.handler) : nullptr);
    std::vector<wire::SharedBytes> events;
    for (size_t i = 0; i < count; ++i) events.push_back(wire::SharedBytes::copy_of(in.piece()));

    RecordingOutlet outlet;
    if (mode < 2) {
      // Event by event, as the glue works them off, so each one's batches are checked alone.
      for (const auto& event : events) {
        g.handler->calls = 0;
        g.handler->answered.clear();
        outlet.batches.clear();
        deliver_migration(std::span<const wire::SharedBytes>(&event, 1), sender, g.refs, outlet);
        if (g.handler->calls > (installed ? kMaxCallsPerEvent : 0)) __builtin_trap();
        if (installed) {
          g.check_batches(outlet);
        } else {
          g.check_unsupported(outlet, {event}, sender);
        }
      }
      continue;
    }
    g.handler->calls = 0;
    g.handler->answered.clear();
    std::vector<lifecycle::OutboundMessage> messages;
    for (const auto& e : events) {
      const auto span = e.span();
      const uint64_t to = glue_node_of(span.empty() ? 0 : span[0], fuzzing::kDeliverySelf);
      Bytes bytes(span.begin() + (span.empty() ? 0 : 1), span.end());
      if (to != fuzzing::kDeliverySelf) g.handler->answered[to].push_back(bytes);
      messages.push_back(lifecycle::OutboundMessage{std::move(bytes), to});
    }
    if (mode == 2) {
      const bool left = originate_migration_message(messages[0].destination, messages[0].bytes, g.refs, outlet);
      if (messages[0].destination == kPeer1 && !left) __builtin_trap();
      if ((messages[0].destination == kPeer2 || messages[0].destination == kNoSession) && left) __builtin_trap();
      if (messages[0].destination != fuzzing::kDeliverySelf) g.check_batches(outlet);
    } else {
      (void)originate_migration_messages(std::move(messages), g.refs, outlet);
      if (g.handler->calls > events.size() * kMaxCallsPerEvent) __builtin_trap();
      // The originated messages come first in each batch; the handler's answers may follow.
      std::map<uint64_t, size_t> seen;
      for (const auto& b : outlet.batches) {
        if (seen[g.receiver(b)]++ != 0) __builtin_trap();
      }
    }
  }
  g.handler->in = nullptr;
  return 0;
}
