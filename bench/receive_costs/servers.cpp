// The request servers' branches (0x0A00 channel membership, 0x0A01 identity proofs, 0x0A02 subnet
// admission), each over one node's own tables with the table its packet could walk empty and at
// the limit the code sets. Replies go to sinks that drop them, so a run is the receive side only.
#include "bench/receive_costs/cost_case.hpp"
#include "src/adapter/qel/identity/derivation.hpp"
#include "src/adapter/qel/identity/entity_keypair.hpp"
#include "src/adapter/qel/mesh/core/entity_sources.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "src/adapter/qel/mesh/servers/admission_server.hpp"
#include "src/adapter/qel/mesh/servers/identity_server.hpp"
#include "src/adapter/qel/mesh/servers/membership_server.hpp"
#include "src/adapter/qel/subnet/admission_task.hpp"
#include "src/runtime/semaphore.hpp"
#include "tests/subnet/fixtures.hpp"
#include "wire/src/channel/membership.hpp"

#include <fmt/core.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qel::bench {
namespace {

using namespace qel::mesh;
using namespace std::chrono_literals;

constexpr uint64_t kSelf = 0x5E1F;
constexpr uint64_t kSender = 0xBEEF;
constexpr uint64_t kNowSecs = 1'700'000'000;
constexpr uint64_t kSessions = 16'384;  // max_sessions

class NullAcks final : public MembershipReplies {
 public:
  void send_ack(uint64_t, uint64_t, bool, std::optional<wire::MembershipRejectReason>) override {}
};
class NullIdentityReplies final : public IdentityReplies {
 public:
  void send(uint64_t, std::vector<uint8_t>) override {}
};
class NullAdmissionReplies final : public AdmissionReplies {
 public:
  asio::awaitable<bool> send(uint64_t, std::vector<uint8_t>) override { co_return false; }
};

// One node's tables on a manual clock.
struct NodeBase {
  explicit NodeBase(const std::function<void(MeshNodeConfig&)>& configure = {}) {
    clock.set_wall(WallTime(std::chrono::seconds(kNowSecs)));
    MeshNodeConfig config = console_config(std::array<uint8_t, 32>{7});
    if (configure) configure(config);
    tables = NodeTables::create(config, kSelf, clock).value();
  }
  void give_session(uint64_t peer, uint64_t session_id) {
    subnet::testing::install_session(*tables->sessions.table, peer, session_id);
  }

  ManualClock clock;
  std::shared_ptr<NodeTables> tables;
};

wire::ChannelName channel(std::string_view n) { return wire::validate_channel_name(n).value(); }

std::vector<uint8_t> subscribe(uint64_t request_id, std::string_view name,
                               std::optional<std::string> group = std::nullopt) {
  return wire::MembershipMessage{wire::MembershipMessage::Subscribe{request_id, channel(name), {}, std::move(group)}}
      .encode()
      .value();
}
std::vector<uint8_t> unsubscribe(uint64_t request_id, std::string_view name) {
  return wire::MembershipMessage{wire::MembershipMessage::Unsubscribe{request_id, channel(name)}}.encode().value();
}

// ---- 0x0A00 ----------------------------------------------------------------------------------

struct MembershipBase : NodeBase, CostFixture {
  explicit MembershipBase(const std::function<void(MeshNodeConfig&)>& configure = {}) : NodeBase(configure) {
    give_session(kSender, 0x5E55);  // an admitted Subscribe stays only while its sender holds one
    ctx = MembershipContext::of(*tables, std::make_shared<NullAcks>());
  }
  MembershipContext ctx;
};

// The sender holds `entries` channels and subscribes again to the last one it took: accepted.
struct RenewHeld : MembershipBase {
  explicit RenewHeld(uint64_t entries) {
    for (uint64_t i = 0; i < entries; ++i) handle_membership_event(ctx, kSender, subscribe(i, fmt::format("c{}", i)));
    event = subscribe(1, fmt::format("c{}", entries == 0 ? 0 : entries - 1));
  }
  void run(uint64_t) override { handle_membership_event(ctx, kSender, event); }
  std::vector<uint8_t> event;
};

// The sender holds `entries` channels and leaves one it never joined: accepted, nothing changes.
struct LeaveUnheld : MembershipBase {
  explicit LeaveUnheld(uint64_t entries) {
    for (uint64_t i = 0; i < entries; ++i) handle_membership_event(ctx, kSender, subscribe(i, fmt::format("c{}", i)));
    event = unsubscribe(1, "never");
  }
  void run(uint64_t) override { handle_membership_event(ctx, kSender, event); }
  std::vector<uint8_t> event;
};

// `entries` other peers sit in queue group "a" of channel "q"; the sender moves between its own
// groups "x" and "y" of that channel, one Subscribe a run.
struct MoveGroup : MembershipBase {
  explicit MoveGroup(uint64_t entries) {
    for (uint64_t p = 0; p < entries; ++p) ctx.channels.roster->insert(0x10000 + p, channel("q"), "a");
    events = {subscribe(1, "q", "x"), subscribe(2, "q", "y")};
    handle_membership_event(ctx, kSender, events[1]);
  }
  void run(uint64_t i) override { handle_membership_event(ctx, kSender, events[i & 1]); }
  std::vector<std::vector<uint8_t>> events;
};

// `entries` other peers sit in queue group "a" of channel "q"; the sender, in none of it,
// unsubscribes from "q".
struct LeaveCrowded : MembershipBase {
  explicit LeaveCrowded(uint64_t entries) {
    for (uint64_t p = 0; p < entries; ++p) ctx.channels.roster->insert(0x10000 + p, channel("q"), "a");
    event = unsubscribe(1, "q");
  }
  void run(uint64_t) override { handle_membership_event(ctx, kSender, event); }
  std::vector<uint8_t> event;
};

// A Subscribe refused (no config for the channel) from a peer the limiter has never struck,
// while `entries` other peers are inside their counting windows.
struct RefusedNewPeer : MembershipBase {
  explicit RefusedNewPeer(uint64_t entries) {
    ctx.channels.auth->mark_registry_installed();
    const MonoTime now = clock.now();
    for (uint64_t p = 0; p < entries; ++p) {
      record_membership_strike(0x1'0000'0000 + p, *ctx.requests.limiter, ctx.settings.limits, now);
    }
  }
  void run(uint64_t i) override {
    const uint64_t peer = 0x2'0000'0000 + i;
    handle_membership_event(ctx, peer, subscribe(i, "unknown"));
    ctx.requests.limiter->clear(peer);  // the empty table stays empty
  }
};

// A stream of refused Subscribes, one every 500 us (2,000 a second), each from a peer of its own:
// each is the limiter's newcomer. At the limit the limiter keeps a peer through its 60 s window:
// the stream fills it 500 us apart, then its entries can go one at a time as the stream runs on,
// each newcomer finding the table full. Empty, each peer's strikes are cleared after its refusal.
struct RefusedPeerStream : MembershipBase {
  explicit RefusedPeerStream(uint64_t entries) : empty(entries == 0) {
    ctx.channels.auth->mark_registry_installed();
    if (empty) return;
    // Up to the first entry's window end, and one step past it.
    const auto window = ctx.settings.limits.window.to_nanos();
    while (clock.now() - start <= window) refuse_next();
  }
  void run(uint64_t) override {
    const uint64_t peer = refuse_next();
    if (empty) ctx.requests.limiter->clear(peer);
  }
  uint64_t refuse_next() {
    clock.advance(500us);
    const uint64_t peer = 0x1'0000'0000 + next;
    handle_membership_event(ctx, peer, subscribe(next, "unknown"));
    ++next;
    return peer;
  }
  const bool empty;
  const MonoTime start = clock.now();
  uint64_t next = 0;
};

// A refusal of a new request of the sender while the reject cache holds `entries` live refusals.
struct RefusedCacheFull : MembershipBase {
  explicit RefusedCacheFull(uint64_t entries)
      : MembershipBase([](MeshNodeConfig& c) { c.membership_rate_limit = kMembershipLimiterOff; }) {
    ctx.channels.auth->mark_registry_installed();
    for (uint64_t p = 0; p < entries; ++p) {
      ctx.requests.reject_cache->remember(0x1'0000'0000 + p, 1, wire::MembershipRejectReason::UnknownChannel,
                                          clock.now(), ctx.settings.cache_lifetime);
    }
  }
  void run(uint64_t i) override { handle_membership_event(ctx, kSender, subscribe(0x100000 + i, "unknown")); }
};

// A stream of refused new requests, one every 2 ms (500 a second), each from a peer of its own.
// At the limit the reject cache keeps them 10 s: the stream fills it 2 ms apart, then its entries
// age out one at a time as the stream runs on, each refusal finding the cache full. Empty, they
// keep 2 ms, so a refusal finds at most the one before it.
struct RefusedStream : MembershipBase {
  explicit RefusedStream(uint64_t entries)
      : MembershipBase([entries](MeshNodeConfig& c) {
          c.membership_rate_limit = kMembershipLimiterOff;
          if (entries == 0) c.membership_cache_base = wire::Duration::from_millis(1);
        }) {
    ctx.channels.auth->mark_registry_installed();
    // Up to the first entry's age out, and one step past it.
    const auto lifetime = ctx.settings.cache_lifetime.to_nanos();
    while (clock.now() - start <= lifetime) refuse_next();
  }
  void run(uint64_t) override { refuse_next(); }
  void refuse_next() {
    clock.advance(2ms);
    handle_membership_event(ctx, 0x1'0000'0000 + next, subscribe(next, "unknown"));
    ++next;
  }
  const MonoTime start = clock.now();
  uint64_t next = 0;
};

// An Ack of a request the node is not waiting on, while `entries` requests wait.
struct AckUnknown : MembershipBase {
  explicit AckUnknown(uint64_t entries) {
    for (uint64_t r = 0; r < entries; ++r) held.push_back(ctx.requests.membership->expect(r, kSender));
    event = wire::MembershipMessage{wire::MembershipMessage::Ack{0x7FFF'FFFF, true, std::nullopt}}.encode().value();
  }
  void run(uint64_t) override { handle_membership_event(ctx, kSender, event); }
  std::vector<runtime::oneshot::Receiver<MembershipAnswer>> held;
  std::vector<uint8_t> event;
};

// ---- 0x0A01 ----------------------------------------------------------------------------------

struct IdentityBase : NodeBase, CostFixture {
  IdentityBase() {
    server = IdentityServer::create(*tables, self.entity_id(), std::make_shared<NullIdentityReplies>());
  }
  identity::EntityKeypair self = identity::EntityKeypair::from_signing_key(testing::key_of(0x51));
  std::shared_ptr<IdentityServer> server;
};

// A challenge request from a peer with a session and no challenge yet, while `entries` other
// peers hold live challenges.
struct ChallengeNewPeer : IdentityBase {
  explicit ChallengeNewPeer(uint64_t entries) {
    for (uint64_t p = 0; p < entries; ++p) {
      (void)tables->identity.challenges->issue(0x1'0000'0000 + p, 1, clock.now());
    }
    give_session(kSender, 0x5E55);
    event = identity::encode_identity_message(identity::ChallengeRequest{1});
  }
  void run(uint64_t) override {
    server->handle_event(kSender, event);
    tables->identity.challenges->remove_peer(kSender);  // the sender stays new
  }
  std::vector<uint8_t> event;
};

// A stream of challenge requests, one every 2 ms (500 a second), each from a new peer with a
// session. At the limit the table keeps a peer's challenge 30 s: the stream fills it 2 ms apart,
// then its peers' challenges expire one at a time as the stream runs on, each newcomer finding the
// table full. Empty, each newcomer's challenge is dropped after its request.
struct ChallengeStream : IdentityBase {
  explicit ChallengeStream(uint64_t entries) : empty(entries == 0) {
    event = identity::encode_identity_message(identity::ChallengeRequest{1});
    if (empty) return;
    // Up to the first challenge's expiry, and one step past it.
    while (clock.now() - start <= identity::kChallengeLifetime) {
      clock.advance(2ms);
      (void)tables->identity.challenges->issue(0x1'0000'0000 + filled++, 1, clock.now());
    }
  }
  void rearm(uint64_t runs) override {
    for (uint64_t peer : ready) tables->sessions.table->with_write(peer, [](auto& m, const auto& k) { m.erase(k); });
    ready.clear();
    for (uint64_t i = 0; i < runs; ++i) {
      ready.push_back(0x2'0000'0000 + next_peer++);
      give_session(ready.back(), 0x5E55);
    }
    at = 0;
  }
  void run(uint64_t) override {
    clock.advance(2ms);
    const uint64_t peer = ready[at++];
    server->handle_event(peer, event);
    if (empty) tables->identity.challenges->remove_peer(peer);
  }
  const bool empty;
  const MonoTime start = clock.now();
  uint64_t filled = 0;
  std::vector<uint64_t> ready;
  size_t at = 0;
  uint64_t next_peer = 0;
  std::vector<uint8_t> event;
};

// A valid proof from a peer not bound yet, while `entries` other peers are bound with sessions:
// the new binding brings the entity index in line.
struct ProofNewBinding : IdentityBase {
  explicit ProofNewBinding(uint64_t entries) {
    for (uint64_t p = 0; p < entries; ++p) {
      const uint64_t peer = 0x1'0000'0000 + p;
      give_session(peer, 0x9000'0000 + p);
      identity::EntityKeypair k = identity::EntityKeypair::from_signing_key(key_for(p));
      (void)tables->identity.bindings->bind_proven(peer, k.entity_id(), 0x9000'0000 + p);
    }
    refresh_entity_index(*tables->org_routing.entity_index, *tables->org_routing.record_index,
                         *tables->sessions.table, *tables->identity.bindings);
  }
  static wire::Ed25519SigningKey key_for(uint64_t n) {
    std::array<uint8_t, 32> seed{};
    for (size_t b = 0; b < 8; ++b) seed[b] = static_cast<uint8_t>(n >> (8 * b));
    seed[31] = 0xA5;
    return wire::Ed25519SigningKey::from_seed(seed);
  }
  void rearm(uint64_t runs) override {
    for (const Ready& r : ready) tables->sessions.table->with_write(r.peer, [](auto& m, const auto& k) { m.erase(k); });
    ready.clear();
    for (uint64_t i = 0; i < runs; ++i) {
      const identity::EntityKeypair k = identity::EntityKeypair::from_signing_key(key_for(next_key++));
      Ready r;
      r.peer = identity::derive_node_id(k.entity_id());
      const uint64_t session = 0x7000'0000 + next_key;
      give_session(r.peer, session);
      const identity::IdentityChallenge challenge = tables->identity.challenges->issue(r.peer, session, clock.now()).value();
      const wire::Ed25519Signature sig = identity::sign_identity_proof(k, self.entity_id(), session, challenge);
      r.event = identity::encode_identity_message(identity::ProofMessage{1, k.entity_id(), challenge, sig});
      ready.push_back(std::move(r));
    }
    at = 0;
  }
  void run(uint64_t) override {
    const Ready& r = ready[at++];
    server->handle_event(r.peer, r.event);
    tables->identity.bindings->unbind(r.peer);  // the table stays at its size
  }
  struct Ready {
    uint64_t peer = 0;
    std::vector<uint8_t> event;
  };
  std::vector<Ready> ready;
  size_t at = 0;
  uint64_t next_key = 0x100000;
};

// ---- 0x0A02 ----------------------------------------------------------------------------------

subnet::SubnetAuthority one_authority() {
  return subnet::testing::authority_of(subnet::testing::bytes32(0xA7), {testing::key_of(0xA8).public_key()});
}

// A challenge request (type 1) from a sender the admission rate limiter does not track, while it
// tracks `entries` senders that each used a token: the limiter is full, the request is dropped.
// The node's one admission permit is held, so a request that passes is dropped as busy.
struct AdmissionNewSender : NodeBase, CostFixture {
  explicit AdmissionNewSender(uint64_t entries) {
    server = AdmissionServer::create(*tables, identity::EntityId(testing::key_of(0x51).public_key()),
                                     tables->requests.topology_epoch, std::make_shared<NullAdmissionReplies>());
    permit.emplace(tables->requests.admission_permits->try_acquire(1).value());
    const uint64_t now_ns = static_cast<uint64_t>(clock.now().time_since_epoch().count());
    for (uint64_t p = 0; p < entries; ++p) (void)tables->subnets.admission_rate_limiter->try_acquire(0x1'0000'0000 + p, now_ns);
    event = subnet::encode_admission_message(subnet::AdmissionChallengeRequest{1});
    empty = entries == 0;
  }
  void run(uint64_t i) override {
    // A new sender each run. Below the limiter's capacity each one is tracked from then on: the
    // empty figure lets every bucket fill again before the table does, so that its newcomers find
    // them gone (one walk per 4,096 runs) instead of a full table.
    (void)server->handle_event(0x2'0000'0000 + i, event);
    if (empty && tables->subnets.admission_rate_limiter->tracked() + 1 >= tables->config.admission_rate_capacity) {
      clock.advance(10s);
    }
  }
  bool empty = false;
  std::shared_ptr<AdmissionServer> server;
  std::optional<runtime::SemaphorePermit> permit;
  std::vector<uint8_t> event;
};

// The admission task's answer to a challenge request of a requester without a challenge, while
// `entries` other requesters hold live admission challenges.
struct AdmissionChallenge : NodeBase, CostFixture {
  explicit AdmissionChallenge(uint64_t entries)
      : NodeBase([](MeshNodeConfig& c) { c.subnet_authorities = {one_authority()}; }) {
    for (uint64_t p = 0; p < entries; ++p) {
      (void)tables->subnets.admission_challenges->issue(0x1'0000'0000 + p, 1, clock.now());
    }
    give_session(kSender, 0x5E55);
    ctx = admission_context_of(*tables);
  }
  static std::shared_ptr<const subnet::AdmissionContext> admission_context_of(const NodeTables& t);
  void run(uint64_t) override {
    benchmark_sink(subnet::answer_admission_request(*ctx, kSender, subnet::AdmissionChallengeRequest{1}));
    tables->subnets.admission_challenges->remove_peer(kSender);
  }
  static void benchmark_sink(const subnet::AdmissionMessage& m) {
    static volatile size_t sink = 0;
    sink = sink + m.index();
  }
  std::shared_ptr<const subnet::AdmissionContext> ctx;
};

class BenchAdmissionNode final : public subnet::AdmissionNode {
 public:
  explicit BenchAdmissionNode(std::shared_ptr<SessionTable> sessions) : sessions_(std::move(sessions)) {}
  std::optional<uint64_t> session_id(uint64_t peer) const override {
    std::optional<uint64_t> id;
    sessions_->with_read(peer, [&](const SessionTableEntry& e) { id = e.session->session_id(); });
    return id;
  }
  bool bind_requester(uint64_t, const identity::EntityId&, uint64_t) override { return true; }
  void unbind_requester(uint64_t, uint64_t) override {}

 private:
  std::shared_ptr<SessionTable> sessions_;
};

class NullAdmissionSink final : public subnet::AdmissionMessageSink {
 public:
  asio::awaitable<bool> send(uint64_t, std::vector<uint8_t>) override { co_return false; }
  void deliver(uint64_t, const subnet::AdmissionMessage&) override {}
};

std::shared_ptr<const subnet::AdmissionContext> AdmissionChallenge::admission_context_of(const NodeTables& t) {
  auto ctx = std::make_shared<subnet::AdmissionContext>();
  ctx->self = identity::EntityId(testing::key_of(0x51).public_key());
  ctx->clock = t.clock;
  ctx->node = std::make_shared<BenchAdmissionNode>(t.sessions.table);
  ctx->topology_epoch = t.requests.topology_epoch;
  ctx->subnets = t.subnets;
  ctx->sink = std::make_shared<NullAdmissionSink>();
  return ctx;
}

// ---- a peer's departure ----------------------------------------------------------------------

// Not a receive branch: what the node does when a peer it holds subscriptions of is torn down (a
// peer that goes silent makes it). The peer held 4 channels with chains; `entries` other
// authorisations and chains are held for other peers.
struct Departure : NodeBase, CostFixture {
  explicit Departure(uint64_t entries) {
    const channel::ChannelTables& c = tables->channels;
    for (uint64_t i = 0; i < entries; ++i) {
      const uint64_t peer = 0x1'0000'0000 + i / 1024;
      const wire::ChannelName name = channel(fmt::format("c{}", i % 1024));
      c.guard->insert(peer, name);
      c.accepted_chains->insert(peer, channel::channel_hash(name.view()), channel::AcceptedChain{{}, 1});
    }
    for (int i = 0; i < 4; ++i) names.push_back(channel(fmt::format("d{}", i)));
  }
  void run(uint64_t) override {
    const channel::ChannelTables& c = tables->channels;
    for (const wire::ChannelName& name : names) {
      c.guard->insert(kSender, name);
      c.accepted_chains->insert(kSender, channel::channel_hash(name.view()), channel::AcceptedChain{{}, 1});
    }
    (void)c.guard->remove_origin(kSender);
    (void)c.accepted_chains->remove_peer(kSender);
  }
  std::vector<wire::ChannelName> names;
};

template <typename F>
std::function<std::unique_ptr<CostFixture>(uint64_t)> make() {
  return [](uint64_t entries) -> std::unique_ptr<CostFixture> { return std::make_unique<F>(entries); };
}

const RegisterCost kRenewHeld{{"0x0A00 Subscribe renewing a held channel", "the sender's subscriptions", 1'024,
                               make<RenewHeld>(), 1}};
const RegisterCost kLeaveUnheld{{"0x0A00 Unsubscribe of a channel not held", "the sender's subscriptions", 1'024,
                                 make<LeaveUnheld>()}};
const RegisterCost kMoveGroup{{"0x0A00 Subscribe moving queue groups", "members of the channel's groups",
                               kSessions, make<MoveGroup>()}};
const RegisterCost kLeaveCrowded{{"0x0A00 Unsubscribe from a grouped channel", "members of the channel's groups",
                                  kSessions, make<LeaveCrowded>()}};
const RegisterCost kRefusedNewPeer{{"0x0A00 Subscribe refused, new peer", "membership rate limiter (peers)",
                                    kMaxMembershipLimiterPeers, make<RefusedNewPeer>()}};
const RegisterCost kRefusedCacheFull{{"0x0A00 Subscribe refused, new request", "membership reject cache",
                                      kMembershipRejectCacheCapacity, make<RefusedCacheFull>()}};
const RegisterCost kRefusedStream{{"0x0A00 Subscribe refused, steady stream", "membership reject cache (aging out)",
                                   kMembershipRejectCacheCapacity, make<RefusedStream>()}};
const RegisterCost kRefusedPeerStream{{"0x0A00 Subscribe refused, new peers' stream",
                                       "membership rate limiter (going one by one)", kMaxMembershipLimiterPeers,
                                       make<RefusedPeerStream>()}};
const RegisterCost kAckUnknown{{"0x0A00 Ack", "pending membership requests", 4'096, make<AckUnknown>()}};
const RegisterCost kChallengeNewPeer{{"0x0A01 ChallengeRequest, new peer", "pending identity challenges (peers)",
                                      identity::kMaxChallengePeers, make<ChallengeNewPeer>()}};
const RegisterCost kChallengeStream{{"0x0A01 ChallengeRequest, new peers' stream",
                                     "pending identity challenges (expiring one by one)", identity::kMaxChallengePeers,
                                     make<ChallengeStream>()}};
const RegisterCost kProofNewBinding{{"0x0A01 Proof binding a new peer", "identity bindings (entity index)",
                                     kSessions, make<ProofNewBinding>()}};
const RegisterCost kAdmissionNewSender{{"0x0A02 request, new sender", "admission rate limiter (senders)", 4'096,
                                        make<AdmissionNewSender>()}};
const RegisterCost kDeparture{{"departure of a peer with 4 channels", "channel guard, chains (256 x 1024)", 262'144,
                                make<Departure>()}};
const RegisterCost kAdmissionChallenge{{"0x0A02 request's task: challenge", "pending admission challenges",
                                        identity::kMaxChallengePeers, make<AdmissionChallenge>()}};

}  // namespace
}  // namespace qel::bench
