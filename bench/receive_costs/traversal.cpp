// The address-exchange branches: 0x0D00 observed-address probes and replies, 0x0D01 traversal
// signalling, each through the node's own handler over its tables, with the table the message
// could walk empty and at its limit. Answers are spawned sends on a one-worker runtime (to
// loopback addresses nothing listens on); a run is what the receive task spends.
#include "bench/receive_costs/cost_case.hpp"
#include "src/adapter/qel/behavior/capability_index.hpp"
#include "src/adapter/qel/mesh/core/subprotocol_ids.hpp"
#include "src/adapter/qel/mesh/node/capability_announcement_hooks.hpp"
#include "src/adapter/qel/mesh/node/nat_probe_loop.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "src/adapter/qel/mesh/traversal/observed_address.hpp"
#include "src/adapter/qel/mesh/traversal/pending_entries.hpp"
#include "src/adapter/qel/mesh/traversal/traversal.hpp"
#include "src/adapter/qel/mesh/traversal/traversal_message.hpp"
#include "src/adapter/qel/transport.hpp"
#include "src/runtime/runtime.hpp"
#include "tests/subnet/fixtures.hpp"

#include <array>
#include <chrono>
#include <memory>
#include <vector>

namespace qel::bench {
namespace {

using namespace qel::mesh;
using namespace std::chrono_literals;

constexpr uint64_t kSelf = 0x0D00'0001;
constexpr uint64_t kSender = 0x0D00'0002;
constexpr uint64_t kOther = 0x0D00'0003;
constexpr uint64_t kSessions = 16'384;  // max_sessions
constexpr uint64_t kCrowd = 0x1'0000'0000;
const wire::SocketAddr kPeerAt = wire::SocketAddr::v4({127, 0, 0, 2}, 9000);  // where fixture sessions sit

struct AddressExchange : CostFixture {
  AddressExchange() {
    clock.set_wall(WallTime(std::chrono::seconds(1'700'000'000)));
    tables = NodeTables::create(console_config(std::array<uint8_t, 32>{3}), kSelf, clock).value();
    transport = adapter::Transport::bind(rt.io_context(), wire::SocketAddr::v4({127, 0, 0, 1}, 0)).value();
    give_session(kSender);
    give_session(kOther);
  }
  void give_session(uint64_t peer) { subnet::testing::install_session(*tables->sessions.table, peer, peer); }
  // Sessions for `count` other peers.
  void crowd(uint64_t count) {
    for (uint64_t p = 0; p < count; ++p) give_session(kCrowd + p);
  }
  void deliver(InboundHandler& handler, uint16_t subprotocol, const wire::SharedBytes& event) {
    wire::PacketHeader header;
    header.subprotocol = subprotocol;
    header.stream_id = subprotocol;
    const wire::PeerAddr source = wire::PeerAddr::direct(kPeerAt);
    const std::shared_ptr<wire::PeerSession> session;
    events.assign(1, event);
    handler.handle(InboundMessage{header, source, kSender, session, events},
                   PacketContext{kSelf, clock, transport});
  }

  runtime::Runtime rt{runtime::RuntimeOptions{.workers = 1}};
  ManualClock clock;
  std::shared_ptr<NodeTables> tables;
  std::shared_ptr<adapter::Transport> transport;
  InboundEvents events;
};

// A probe request from a peer with a session, among `entries` sessions: answered.
struct ProbeRequest : AddressExchange {
  explicit ProbeRequest(uint64_t entries) {
    crowd(entries);
    handler = observed_address_handler(nat_context(*tables, transport));
  }
  void run(uint64_t) override { deliver(*handler, kObservedAddressSubprotocol, wire::SharedBytes()); }
  std::shared_ptr<InboundHandler> handler;
};

// A probe reply from a peer this node did not probe, while `entries` other probes wait.
struct ProbeReply : AddressExchange {
  explicit ProbeReply(uint64_t entries) {
    for (uint64_t p = 0; p < entries; ++p) {
      auto [tx, rx] = runtime::oneshot::channel<wire::SocketAddr>();
      (void)replace_entry(*tables->nat.probes, kCrowd + p, PendingProbe{p, std::move(tx)});
      waiting.push_back(std::move(rx));
    }
    handler = observed_address_handler(nat_context(*tables, transport));
    reply = encode_observed_address(kPeerAt);
  }
  void run(uint64_t) override { deliver(*handler, kObservedAddressSubprotocol, reply); }
  std::shared_ptr<InboundHandler> handler;
  std::vector<runtime::oneshot::Receiver<wire::SocketAddr>> waiting;
  wire::SharedBytes reply;
};

struct TraversalBase : AddressExchange {
  TraversalBase() {
    tables->connect.announcements->install(std::make_shared<CapabilityAnnouncementHooks>(*tables));
    handler = traversal_handler(traversal_context(*tables, transport));
  }
  // `node` announced that it is reachable at `at`.
  void announce(uint64_t node, wire::SocketAddr at) {
    behavior::CapabilityEntry e;
    e.node_id = node;
    e.version = 1;
    e.reflex_addr = at;
    (void)tables->capabilities.index->apply(std::move(e));
  }
  std::shared_ptr<InboundHandler> handler;
};

// A punch request for a target that announced its address and has a session, from a requester
// in a fresh rate window each run, while `entries` other requesters have windows open and as
// many nodes have announced addresses: both sides are introduced.
struct PunchRequestCase : TraversalBase {
  explicit PunchRequestCase(uint64_t entries) {
    for (uint64_t p = 0; p < entries; ++p) {
      (void)traversal_rate_allow(*tables->traversal.request_windows, kCrowd + p, kTraversalRateWindow,
                                 kMaxRequestsPerWindow, clock.now());
      announce(kCrowd + p, kPeerAt);
    }
    announce(kOther, kPeerAt);
    request = encode_traversal_message(PunchRequest{kOther, 1, wire::SocketAddr::v4({127, 0, 0, 2}, 4000)});
  }
  void run(uint64_t) override {
    clock.advance(kTraversalRateWindow);
    deliver(*handler, kTraversalSubprotocol, request);
  }
  wire::SharedBytes request;
};

// An unsolicited introduction of a node this node knows no address of, while `entries` other
// introducers have windows open: refused.
struct UnsolicitedIntroduction : TraversalBase {
  explicit UnsolicitedIntroduction(uint64_t entries) {
    for (uint64_t p = 0; p < entries; ++p) {
      (void)traversal_rate_allow(*tables->traversal.introduction_windows, kCrowd + p, kTraversalRateWindow,
                                 kMaxIntroductionsPerWindow, clock.now());
    }
    intro = encode_traversal_message(Introduction{0x0D00'0099, kPeerAt, 0});
  }
  void run(uint64_t) override { deliver(*handler, kTraversalSubprotocol, intro); }
  wire::SharedBytes intro;
};

// A confirmation from the peer that heard a punch, for a destination with a session, among
// `entries` sessions: relayed.
struct RelayConfirmation : TraversalBase {
  explicit RelayConfirmation(uint64_t entries) {
    crowd(entries);
    confirmation = encode_traversal_message(PunchConfirmation{kSender, kOther, 0});
  }
  void run(uint64_t) override { deliver(*handler, kTraversalSubprotocol, confirmation); }
  wire::SharedBytes confirmation;
};

// A refusal that matches no request of this node, while it waits on `entries` requests.
struct UnmatchedRefusal : TraversalBase {
  explicit UnmatchedRefusal(uint64_t entries) {
    for (uint64_t p = 0; p < entries; ++p) {
      auto [tx, rx] = runtime::oneshot::channel<TraversalAnswer>();
      (void)replace_entry(*tables->traversal.requests, kCrowd + p, PendingTraversal{kSender, 1, std::move(tx)});
      waiting.push_back(std::move(rx));
    }
    refusal = encode_traversal_message(PunchRefusal{0x0D00'0099, 1, RefusalReason::OverRate});
  }
  void run(uint64_t) override { deliver(*handler, kTraversalSubprotocol, refusal); }
  std::vector<runtime::oneshot::Receiver<TraversalAnswer>> waiting;
  wire::SharedBytes refusal;
};

template <typename F>
std::function<std::unique_ptr<CostFixture>(uint64_t)> make() {
  return [](uint64_t entries) -> std::unique_ptr<CostFixture> { return std::make_unique<F>(entries); };
}

const RegisterCost kProbeRequest{{"0x0D00 probe request", "sessions", kSessions, make<ProbeRequest>()}};
const RegisterCost kProbeReply{{"0x0D00 probe reply, not asked", "pending probes", kSessions, make<ProbeReply>()}};
const RegisterCost kPunchRequest{{"0x0D01 punch request (introducer)", "request windows, announced addresses",
                                  kSessions, make<PunchRequestCase>()}};
const RegisterCost kIntroduction{{"0x0D01 unsolicited introduction", "introduction windows", kSessions,
                                  make<UnsolicitedIntroduction>()}};
const RegisterCost kConfirmation{{"0x0D01 confirmation to relay", "sessions", kSessions, make<RelayConfirmation>()}};
const RegisterCost kRefusal{{"0x0D01 refusal, not asked", "pending traversal requests", kSessions,
                             make<UnmatchedRefusal>()}};

}  // namespace
}  // namespace qel::bench
