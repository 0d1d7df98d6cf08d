// The session layer's branches of the receive path: what a handshake, a heartbeat, a sealed
// packet's session match and a migration message cost the node, with the table each could walk
// empty and at the limit the code sets.
//
// Each handshake case answers first messages written beforehand (untimed, in `rearm`): the
// responder's checks, its answer and its install, as the receive path runs them on a routed
// handshake datagram, over a node's tables built without a node (no socket, no tasks; what the
// answer spawns is not run). The heartbeat and sealed-packet cases hand datagrams to
// `handle_datagram` as the receive loop does; the migration cases feed a restored daemon's
// buffered events as a 0x0500 BufferedEvents message does.
#include "bench/receive_costs/cost_case.hpp"

#include "src/adapter/qel/grivix/daemon_replay.hpp"
#include "src/adapter/qel/mesh/core/entity_sources.hpp"
#include "src/adapter/qel/mesh/node/latest_signed_announcements.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "src/adapter/qel/mesh/packet/receive_path.hpp"
#include "src/adapter/qel/mesh/routing/route_state.hpp"
#include "src/adapter/qel/mesh/sessions/announcement_replays.hpp"
#include "src/adapter/qel/mesh/sessions/handshake_completion.hpp"
#include "src/adapter/qel/mesh/sessions/handshake_datagram.hpp"
#include "src/adapter/qel/mesh/sessions/standby_switch.hpp"
#include "wire/src/bug.hpp"
#include "wire/src/codec/fixed.hpp"
#include "wire/src/crypto/noise_handshake.hpp"
#include "wire/src/packet_builder.hpp"
#include "wire/src/route.hpp"

#include <array>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace qel::bench {
namespace {

using namespace qel::mesh;
using namespace std::chrono_literals;
using wire::PeerAddr;
using wire::SocketAddr;

constexpr uint64_t kSelf = 0x7777'0000'0000'0001ull;
constexpr uint64_t kPeer = 0x1234'5678'9abc'0001ull;  // the peer each case's packets come from
constexpr uint64_t kOthers = 0x5000'0000'0000'0000ull;  // the ids that fill the tables
const std::array<uint8_t, 32> kPsk{0x42};

constexpr size_t kSessionLimit = SessionLimits{}.max_sessions;
constexpr size_t kAdjacencyLimit = AdjacencyTable::kTrimAbove;
constexpr size_t kStandbyLimit = StandbySessions::kCapacity;
constexpr size_t kProbeLimit = TakeoverProbes::kMaxProbes;
constexpr size_t kMigrationEventLimit = lifecycle::kMaxBufferedEvents;

void require(bool ok, const char* what) {
  if (!ok) bug("receive costs, sessions: {}", what);
}

PeerAddr addr_of(uint64_t i) {
  return PeerAddr::direct(SocketAddr::v4({10, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8),
                                          static_cast<uint8_t>(i)},
                                         static_cast<uint16_t>(9000 + (i >> 24))));
}
const PeerAddr kPeerAddr = PeerAddr::direct(SocketAddr::v4({192, 168, 7, 7}, 7000));

wire::SessionKey key_of(uint64_t seed, uint8_t salt) {
  std::array<uint8_t, 32> k{};
  wire::store_le(k.data(), seed);
  k[8] = salt;
  return wire::SessionKey(std::span<const uint8_t, 32>(k));
}

// The keys of session `id` at the node (`far` false) or at its peer.
wire::SessionKeys keys_of(uint64_t id, bool far = false) {
  wire::SessionKeys k;
  k.send_key = key_of(id, far ? 2 : 1);
  k.receive_key = key_of(id, far ? 1 : 2);
  k.route_hop_send_key = key_of(id, 3);
  k.route_hop_receive_key = key_of(id, 3);
  k.session_id = id;
  wire::store_le(k.handshake_hash.data(), id);
  return k;
}

std::array<uint8_t, 32> entity_of(uint64_t node) {
  std::array<uint8_t, 32> e{};
  wire::store_le(e.data(), node);
  e[31] = 0xE7;
  return e;
}

// A node's tables without a node, on a manual clock, with its handshake tables.
struct Node {
  explicit Node(bool sensing = false, size_t max_sessions = kSessionLimit) {
    clock.set_wall(WallTime(std::chrono::seconds(1'700'000'000)));
    MeshNodeConfig config = console_config(kPsk);
    config.packet_pool_size = 1;
    config.sensing_enabled = sensing;
    config.max_sessions = max_sessions;
    auto made = NodeTables::create(config, kSelf, clock);
    require(made.ok(), "node tables");
    tables = std::move(*made);
    keypair = std::make_shared<const wire::StaticKeypair>(wire::generate_static_keypair());
    hs = std::make_unique<HandshakeTables>(HandshakeTables::of(*tables, 1, keypair));
  }

  // A session of `peer` at `addr`, as the node holds one it answered.
  std::shared_ptr<wire::PeerSession> add_session(uint64_t peer, const PeerAddr& addr, uint64_t sid) {
    auto s = std::make_shared<wire::PeerSession>(keys_of(sid), addr, 1, false, unix_nanos(clock.wall()), clock);
    s->set_session_value(keys_of(sid).handshake_hash);
    tables->sessions.table->insert_or_assign(
        peer, SessionTableEntry{SessionRoute::direct(addr), s, peer, {}, 0, std::array<uint8_t, 32>{0xEE}});
    tables->sessions.session_ids->insert_or_assign(sid, peer);
    tables->sessions.address_index->insert_or_assign(addr, peer);
    tables->addresses.peer_addrs->insert_or_assign(peer, addr);
    tables->liveness.peers->note_session(peer, addr, sid);
    return s;
  }
  void bind(uint64_t peer) {
    require(tables->identity.bindings->bind_first(peer, identity::EntityId(entity_of(peer))) ==
                identity::BindOutcome::Bound,
            "binding");
  }
  void refresh_entities() {
    refresh_entity_index(*tables->org_routing.entity_index, *tables->org_routing.record_index, *tables->sessions.table,
                         *tables->identity.bindings);
  }

  ManualClock clock;
  std::shared_ptr<NodeTables> tables;
  std::shared_ptr<const wire::StaticKeypair> keypair;
  std::unique_ptr<HandshakeTables> hs;
};

// First messages of `initiator` to the node, written as its dial writes them.
struct FirstMessage {
  wire::SharedBytes datagram;
  wire::RouteHeader route;
  std::span<const uint8_t> message() const { return datagram.span().subspan(kHandshakeDatagramOverhead); }
};

FirstMessage first_message(const Node& node, uint64_t initiator) {
  auto init = wire::NoiseHandshake::initiator(kPsk, node.keypair->public_key, wire::handshake_prologue(initiator, kSelf));
  require(init.ok(), "initiator");
  auto m1 = init->write_message(handshake_payload(initiator));
  require(m1.ok(), "first message");
  FirstMessage out{handshake_datagram(initiator, kSelf, *m1), {}};
  out.route = *wire::RouteHeader::parse(out.datagram.span());
  return out;
}

// ---- handshakes ---------------------------------------------------------------------------------

enum class Filled : uint8_t { Bindings, Adjacency, Standbys };

// The peer handshakes again and again: each first message replaces its session (the one before
// stands by). `filled` names the table held at `entries`; with `Standbys`, the peers take turns
// (one more than the table holds), so that each install keeps a stand-by for a peer without one.
class DialsAgain final : public CostFixture {
 public:
  DialsAgain(Filled filled, uint64_t entries) {
    const uint64_t peers = filled == Filled::Standbys ? entries + 1 : 1;
    for (uint64_t i = 0; i < peers; ++i) {
      const uint64_t p = kPeer + i;
      node_.add_session(p, i == 0 ? kPeerAddr : addr_of(i), 0xA000'0000 + i);
      peers_.push_back(p);
    }
    if (filled == Filled::Bindings) {
      node_.bind(kPeer);
      for (uint64_t i = 0; i < entries; ++i) {
        node_.add_session(kOthers + i, addr_of(0x100000 + i), 0xB000'0000 + i);
        node_.bind(kOthers + i);
      }
    }
    if (filled == Filled::Standbys) {
      // Every peer but the first stands by already, the holds ending in turn: each install then
      // finds the table full and a stand-by of its own to keep.
      for (uint64_t i = 1; i < peers; ++i) {
        auto s = std::make_shared<wire::PeerSession>(keys_of(0xD000'0000 + i), addr_of(i), 1, false,
                                                     unix_nanos(node_.clock.wall()), node_.clock);
        node_.tables->sessions.standby->keep(
            StandbySession{.peer = peers_[i],
                           .entry = SessionTableEntry{SessionRoute::direct(addr_of(i)), s, peers_[i], {}, 0, std::nullopt},
                           .newer = false,
                           .current_session_id = 0xA000'0000 + i,
                           .current_receipts = 0,
                           .current_since = node_.clock.now(),
                           .switched_at = std::nullopt,
                           .until = node_.clock.now() + 1s + Nanos(static_cast<int64_t>(i))},
            node_.clock.now());
      }
      require(node_.tables->sessions.standby->size() == entries, "stand-bys");
    }
    if (filled == Filled::Adjacency) {
      for (uint64_t i = 0; i < entries; ++i) node_.tables->upkeep.adjacency->record(kOthers + i / 8, i, 1);
    }
    node_.refresh_entities();
  }
  void rearm(uint64_t runs) override {
    messages_.clear();
    for (uint64_t i = 0; i < runs; ++i) messages_.push_back(first_message(node_, peers_[(next_ + i) % peers_.size()]));
    at_ = 0;
  }
  void run(uint64_t) override {
    const FirstMessage& m = messages_[at_++];
    const uint64_t peer = peers_[next_++ % peers_.size()];
    auto answer = answer_handshake(m.message(), m.route, peer == kPeer ? kPeerAddr : addr_of(peer - kPeer), *node_.hs);
    require(answer.has_value(), "the node answered no first message");
    answer->guard.disarm();
  }

 private:
  Node node_;
  std::vector<uint64_t> peers_;
  std::vector<FirstMessage> messages_;
  size_t at_ = 0;
  uint64_t next_ = 0;
};

// A first message in the name of a peer whose session looks live (proven and heard): the node
// would probe that session, with the probe table holding `entries` running probes of other peers.
class InALivePeersName final : public CostFixture {
 public:
  explicit InALivePeersName(uint64_t entries) {
    const auto s = node_.add_session(kPeer, kPeerAddr, 0xA000'0000);
    require(node_.tables->identity.bindings->bind_proven(kPeer, identity::EntityId(entity_of(kPeer)), s->session_id()),
            "proof");
    const uint64_t now_ns = unix_nanos(node_.clock.wall());
    for (uint64_t i = 0; i < entries; ++i) {
      auto other = std::make_shared<wire::PeerSession>(keys_of(0xC000'0000 + i), addr_of(i), 1, false, now_ns, node_.clock);
      const SessionTableEntry e{SessionRoute::direct(addr_of(i)), other, kOthers + i, {}, 0, std::nullopt};
      node_.tables->connect.probes->judge(kOthers + i, e, now_ns, std::nullopt);
    }
  }
  void rearm(uint64_t runs) override {
    messages_.clear();
    for (uint64_t i = 0; i < runs; ++i) messages_.push_back(first_message(node_, kPeer));
    at_ = 0;
  }
  void run(uint64_t) override {
    const FirstMessage& m = messages_[at_++];
    std::optional<ProbeStart> probe;
    auto answer = answer_handshake(m.message(), m.route, addr_of(0xFFFFFF), *node_.hs, &probe);
    require(!answer.has_value(), "a live session was replaced");
  }

 private:
  Node node_;
  std::vector<FirstMessage> messages_;
  size_t at_ = 0;
};

// First messages of ever new node ids, none vouched, from ever new addresses, with the node at its
// session bound: each newcomer evicts the oldest session. `filled` names the table held at
// `entries`: the sessions the bound notes (up to the default bound), or, with a bound of 64
// sessions, the link table or the adjacency reports of other nodes (an evicted peer's are looked
// for in them).
enum class AtTheBound : uint8_t { Sessions, Links, Reports };

class NewcomerAtTheBound final : public CostFixture {
 public:
  NewcomerAtTheBound(AtTheBound filled, uint64_t entries)
      : node_(false, filled == AtTheBound::Sessions ? kSessionLimit : kSmallBound) {
    const uint64_t sessions = filled == AtTheBound::Sessions ? entries : kSmallBound;
    for (uint64_t i = 0; i < sessions; ++i) {
      auto g = install_session(node_.hs->install, kOthers + i, addr_of(i), 0, keys_of(0xB000'0000 + i),
                               std::array<uint8_t, 32>{0xEE});
      require(g.has_value(), "a session at the bound");
      g->disarm();
    }
    if (filled == AtTheBound::Links) {
      for (uint64_t i = 0; i < entries; ++i) {
        node_.tables->routes.state->links().upsert(NodeKey::from_node_id(kReporters + i % 64),
                                                   NodeKey::from_node_id(0x9000'0000 + i), 1);
      }
      require(node_.tables->routes.state->links().count() == entries, "links");
    }
    if (filled == AtTheBound::Reports) {
      for (uint64_t i = 0; i < entries; ++i) node_.tables->upkeep.adjacency->record(kReporters + i % 64, i, 1);
    }
  }
  void rearm(uint64_t runs) override {
    messages_.clear();
    for (uint64_t i = 0; i < runs; ++i) messages_.push_back(first_message(node_, kPeer + next_ + i));
    at_ = 0;
  }
  void run(uint64_t) override {
    const FirstMessage& m = messages_[at_++];
    const uint64_t n = next_++;
    auto answer = answer_handshake(m.message(), m.route, addr_of(0x800000 + n), *node_.hs);
    require(answer.has_value(), "the node answered no newcomer");
    answer->guard.disarm();
  }

 private:
  static constexpr uint64_t kSmallBound = 64;
  static constexpr uint64_t kReporters = 0x9100'0000;  // other nodes, which stay
  Node node_;
  std::vector<FirstMessage> messages_;
  size_t at_ = 0;
  uint64_t next_ = 0;
};

// What a direct handshake's follow-up makes the node do with the announcements it holds: the
// replay to the new peer, two passes over every fresh entry (their JSON, then a send each; the
// sends are not counted here). Replays run in turn (`AnnouncementReplays`), so many at a time: a
// handshake of a new peer while they all run only waits its turn. Measured in a flood: each run is
// one more peer's handshake; a replay that starts runs its two passes in that run and then holds
// its place (it lasts seconds, through many handshakes of a flood).
class HeldAnnouncementsReplayed final : public CostFixture {
 public:
  explicit HeldAnnouncementsReplayed(uint64_t entries) : table_(kLatestSignedCapacity) {
    now_ = WallTime(std::chrono::seconds(1'700'000'000));
    for (uint64_t i = 0; i < entries; ++i) {
      behavior::CapabilityAnnouncement a;
      a.node_id = kOthers + i;
      a.version = 1;
      a.timestamp_ns = 1'700'000'000'000'000'000ull;
      a.ttl_secs = 3600;
      a.signature = wire::Ed25519Signature{};
      require(table_.offer(a), "announcement");
    }
  }
  void run(uint64_t i) override {
    if (!replays_.request(kPeer + i)) return;  // its turn comes later
    for (int pass = 0; pass < 2; ++pass) {
      const auto texts = table_.fresh_json(kPeer + i, now_);
      sent_ += texts.size();
    }
  }

 private:
  LatestSignedAnnouncements table_;
  AnnouncementReplays replays_;
  WallTime now_;
  uint64_t sent_ = 0;
};

// ---- heartbeats and sealed packets ----------------------------------------------------------------

ReceiveContext context_of(const Node& node) { return ReceiveContext::from_tables(*node.tables, nullptr); }

// Heartbeats of `session_id`'s far side with counters from `first` on.
std::vector<wire::SharedBytes> heartbeats(uint64_t session_id, uint64_t first, uint64_t count) {
  std::vector<wire::SharedBytes> out;
  out.reserve(count);
  const wire::SessionKeys far = keys_of(session_id, true);
  for (uint64_t i = 0; i < count; ++i) {
    out.push_back(wire::PacketBuilder::heartbeat(far.send_key.span(), session_id, first + i));
  }
  return out;
}

// Heartbeats on one session of the peer, from the peer's address, one a run.
class HeartbeatRuns : public CostFixture {
 public:
  void rearm(uint64_t runs) override {
    beats_ = heartbeats(beat_sid_, counter_, runs);
    counter_ += runs;
    at_ = 0;
  }
  void run(uint64_t) override { handle_datagram(std::move(beats_[at_++]), kPeerAddr, *ctx_); }

 protected:
  explicit HeartbeatRuns(uint64_t beat_sid) : beat_sid_(beat_sid) {}
  Node node_;
  std::unique_ptr<ReceiveContext> ctx_;

 private:
  uint64_t beat_sid_;
  std::vector<wire::SharedBytes> beats_;
  size_t at_ = 0;
  uint64_t counter_ = 1;
};

// Heartbeats on the peer's current session, with `entries` other sessions held.
class HeartbeatCurrent final : public HeartbeatRuns {
 public:
  explicit HeartbeatCurrent(uint64_t entries) : HeartbeatRuns(kSid) {
    node_.add_session(kPeer, kPeerAddr, kSid);
    for (uint64_t i = 0; i < entries; ++i) node_.add_session(kOthers + i, addr_of(i), 0xB000'0000 + i);
    ctx_ = std::make_unique<ReceiveContext>(context_of(node_));
  }

 private:
  static constexpr uint64_t kSid = 0xA000'0000;
};

// Heartbeats on the peer's stand-by session, which its current session (heard since) keeps out,
// with `entries` other stand-bys held.
class HeartbeatStandby final : public HeartbeatRuns {
 public:
  explicit HeartbeatStandby(uint64_t entries) : HeartbeatRuns(kStandby) {
    const auto current = node_.add_session(kPeer, kPeerAddr, kCurrent);
    const MonoTime until = node_.clock.now() + std::chrono::hours(24 * 365);
    auto standby = std::make_shared<wire::PeerSession>(keys_of(kStandby), kPeerAddr, 1, false,
                                                       unix_nanos(node_.clock.wall()), node_.clock);
    keep(kPeer, standby, *current, until);
    current->stamp_receive(unix_nanos(node_.clock.wall()));  // the peer uses its current session
    // The table holds `entries` stand-bys in all, the peer's among them.
    for (uint64_t i = 0; i + 1 < entries; ++i) {
      const auto other = std::make_shared<wire::PeerSession>(keys_of(0xC000'0000 + i), addr_of(i), 1, false,
                                                             unix_nanos(node_.clock.wall()), node_.clock);
      keep(kOthers + i, other, *other, until);
    }
    require(node_.tables->sessions.standby->size() == std::max<uint64_t>(entries, 1), "stand-bys");
    ReceiveContext ctx = context_of(node_);
    ctx.handlers.handshake = std::make_shared<SessionHandshakes>(*node_.hs);
    ctx_ = std::make_unique<ReceiveContext>(std::move(ctx));
  }

 private:
  void keep(uint64_t peer, std::shared_ptr<wire::PeerSession> s, const wire::PeerSession& current, MonoTime until) {
    node_.tables->sessions.standby->keep(
        StandbySession{.peer = peer,
                       .entry = SessionTableEntry{SessionRoute::direct(kPeerAddr), std::move(s), peer, {}, 0, std::nullopt},
                       .newer = false,
                       .current_session_id = current.session_id(),
                       .current_receipts = current.receipts(),
                       .current_since = node_.clock.now(),
                       .switched_at = std::nullopt,
                       .until = until},
        node_.clock.now());
  }

  static constexpr uint64_t kCurrent = 0xA000'0001;
  static constexpr uint64_t kStandby = 0xA000'0002;
};

// A heartbeat on the peer's stand-by that puts it back (each run the other of its two sessions),
// with `entries` other bound peers holding sessions: the switch rewrites the peer's entry and the
// indexes that follow it.
class StandbyPutBack final : public CostFixture {
 public:
  explicit StandbyPutBack(uint64_t entries) {
    const auto current = node_.add_session(kPeer, kPeerAddr, kFirst);
    node_.bind(kPeer);
    for (uint64_t i = 0; i < entries; ++i) {
      node_.add_session(kOthers + i, addr_of(i), 0xB000'0000 + i);
      node_.bind(kOthers + i);
    }
    node_.refresh_entities();
    auto second = std::make_shared<wire::PeerSession>(keys_of(kSecond), kPeerAddr, 1, false,
                                                      unix_nanos(node_.clock.wall()), node_.clock);
    node_.tables->sessions.standby->keep(
        StandbySession{.peer = kPeer,
                       .entry = SessionTableEntry{SessionRoute::direct(kPeerAddr), second, kPeer, {}, 0, std::nullopt},
                       .newer = false,
                       .current_session_id = kFirst,
                       .current_receipts = current->receipts(),
                       .current_since = node_.clock.now(),
                       .switched_at = std::nullopt,
                       .until = node_.clock.now() + std::chrono::hours(24 * 365 * 10)},
        node_.clock.now());
    HandshakeTables hs = *node_.hs;
    hs.install.settings.heartbeat_interval = wire::Duration::from_millis(100);
    hs.install.settings.liveness_interval = wire::Duration::from_secs(1);
    ReceiveContext ctx = context_of(node_);
    ctx.handlers.handshake = std::make_shared<SessionHandshakes>(std::move(hs));
    ctx_ = std::make_unique<ReceiveContext>(std::move(ctx));
  }
  void rearm(uint64_t runs) override {
    beats_.clear();
    for (uint64_t i = 0; i < runs; ++i) {
      const uint64_t sid = (done_ + i) % 2 == 0 ? kSecond : kFirst;
      beats_.push_back(heartbeats(sid, counter_ + i, 1).front());
    }
    counter_ += runs;
    at_ = 0;
  }
  void run(uint64_t) override {
    node_.clock.advance(2s);
    const uint64_t sid = done_++ % 2 == 0 ? kSecond : kFirst;
    handle_datagram(std::move(beats_[at_++]), kPeerAddr, *ctx_);
    uint64_t now = 0;
    node_.tables->sessions.table->with_read(kPeer, [&](const SessionTableEntry& e) { now = e.session->session_id(); });
    require(now == sid, "the stand-by was not put back");
  }

 private:
  static constexpr uint64_t kFirst = 0xA000'0001;
  static constexpr uint64_t kSecond = 0xA000'0002;
  Node node_;
  std::unique_ptr<ReceiveContext> ctx_;
  std::vector<wire::SharedBytes> beats_;
  size_t at_ = 0;
  uint64_t counter_ = 1;
  uint64_t done_ = 0;
};

// The session of a sealed packet from an address the address index does not know (the peer's
// address moved), with `entries` other sessions held.
class SealedMatch final : public CostFixture {
 public:
  explicit SealedMatch(uint64_t entries) {
    node_.add_session(kPeer, kPeerAddr, kSid);
    for (uint64_t i = 0; i < entries; ++i) node_.add_session(kOthers + i, addr_of(i), 0xB000'0000 + i);
    ctx_ = std::make_unique<ReceiveContext>(context_of(node_));
  }
  void run(uint64_t) override {
    const auto m = match_sealed_session(addr_of(0xFFFFFF), kSid, *ctx_);
    require(m.has_value(), "no session matched");
  }

 private:
  static constexpr uint64_t kSid = 0xA000'0000;
  Node node_;
  std::unique_ptr<ReceiveContext> ctx_;
};

// A sealed packet with the handshake flag ("EN", not routed): it goes to the handshake inbox of
// its source, with `entries` inboxes open for other addresses.
class HandshakeToInbox final : public CostFixture {
 public:
  explicit HandshakeToInbox(uint64_t entries) {
    for (uint64_t i = 0; i < entries; ++i) node_.tables->receive.inboxes->open(addr_of(i));
    inbox_ = node_.tables->receive.inboxes->open(kPeerAddr);
    ctx_ = std::make_unique<ReceiveContext>(context_of(node_));
    const FirstMessage m = first_message(node_, kPeer);
    const std::span<const uint8_t> sealed = m.datagram.span().subspan(wire::kRouteHeaderLen);
    packet_ = std::vector<uint8_t>(sealed.begin(), sealed.end());
  }
  void run(uint64_t) override {
    handle_datagram(wire::SharedBytes::copy_of(packet_), kPeerAddr, *ctx_);
    (void)inbox_->pop();
  }

 private:
  Node node_;
  std::shared_ptr<HandshakeInbox> inbox_;
  std::unique_ptr<ReceiveContext> ctx_;
  std::vector<uint8_t> packet_;
};

// ---- migration ------------------------------------------------------------------------------------

// Emits one payload per event, or fails every event.
struct EmittingProcess final : grivix::DaemonProcess {
  explicit EmittingProcess(bool fails) : fails_(fails) {}
  std::string name() const override { return "bench"; }
  Result<std::optional<wire::SharedBytes>, grivix::DaemonError> snapshot() override {
    return std::optional<wire::SharedBytes>{};
  }
  Status<grivix::DaemonError> restore(wire::SharedBytes) override { return Unit{}; }
  Result<std::vector<wire::SharedBytes>, grivix::DaemonError> process(const lifecycle::CausalEvent&) override {
    if (fails_) return grivix::DaemonError::process_failed("refused");
    return std::vector<wire::SharedBytes>{out_};
  }
  bool fails_;
  wire::SharedBytes out_ = wire::SharedBytes::copy_of(std::array<uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8});
};

// BufferedEvents for a daemon restored here: each run buffers the next event and replays it.
// `fails`: the daemon fails the first event due, with `entries` events buffered behind it; else it
// emits for each event, having observed `entries` origins before.
class BufferedEvents final : public CostFixture {
 public:
  BufferedEvents(bool fails, uint64_t entries) : fails_(fails) {
    const auto key = identity::EntityKeypair::generate();
    origin_ = key.origin_hash();
    grivix::DaemonHost::Fields fields{key, std::make_unique<EmittingProcess>(fails), {}, {origin_, 0, 0, 0}, 0};
    if (!fails) {
      for (uint64_t i = 0; i < entries; ++i) fields.replay.observed.emplace(kOthers + i, 1);
    }
    require(registry_.register_host(std::make_shared<grivix::DaemonHost>(std::move(fields))).ok(), "daemon");
    entry_.daemon_origin = origin_;
    entry_.replayed_through = 0;
    if (fails) {
      std::vector<lifecycle::CausalEvent> behind;
      for (uint64_t i = 0; i + 1 < entries; ++i) behind.push_back(event(2 + i));  // with the one due: `entries`
      require(grivix::buffer_incoming_events(entry_, std::move(behind)).ok(), "buffer");
    }
  }
  void run(uint64_t) override {
    if (fails_) {
      // The event due again (as a message that resends it would), then the replay.
      (void)grivix::buffer_incoming_events(entry_, {event(1)});
      (void)grivix::replay_buffered_events(registry_, entry_);
      return;
    }
    (void)grivix::buffer_incoming_events(entry_, {event(++seq_)});
    require(grivix::replay_buffered_events(registry_, entry_).ok(), "replay");
  }

 private:
  lifecycle::CausalEvent event(uint64_t seq) const {
    return lifecycle::CausalEvent{payload_, lifecycle::CausalLink{0x2222, 0, seq, 0}, 0};
  }

  bool fails_;
  ManualClock clock_;
  grivix::DaemonRegistry registry_{clock_};
  grivix::IncomingMigration entry_;
  uint64_t origin_ = 0;
  uint64_t seq_ = 0;
  wire::SharedBytes payload_ = wire::SharedBytes::copy_of(std::array<uint8_t, 4>{9, 9, 9, 9});
};

// ---- the cases --------------------------------------------------------------------------------------

template <typename F, typename... Args>
std::function<std::unique_ptr<CostFixture>(uint64_t)> make(Args... args) {
  return [=](uint64_t entries) { return std::make_unique<F>(args..., entries); };
}

const RegisterCost kDialsAgainBindings({"RT handshake: the peer dials again", "identity bindings (entity index)",
                                        kSessionLimit, make<DialsAgain>(Filled::Bindings)});
const RegisterCost kDialsAgainAdjacency({"RT handshake: the peer dials again", "adjacency reports held",
                                         kAdjacencyLimit, make<DialsAgain>(Filled::Adjacency)});
const RegisterCost kDialsAgainStandbys({"RT handshake: the peer dials again", "stand-by sessions", kStandbyLimit,
                                        make<DialsAgain>(Filled::Standbys)});
const RegisterCost kLivePeer({"RT handshake: in a live peer's name", "takeover probes", kProbeLimit,
                              make<InALivePeersName>()});
const RegisterCost kNewcomer({"RT handshake: a newcomer at the bound", "sessions (the bound's notes)", kSessionLimit,
                              make<NewcomerAtTheBound>(AtTheBound::Sessions)});
const RegisterCost kNewcomerLinks({"RT handshake: a newcomer at the bound", "links (an evicted peer's)",
                                   LinkTable::kDefaultLimit, make<NewcomerAtTheBound>(AtTheBound::Links)});
const RegisterCost kNewcomerReports({"RT handshake: a newcomer at the bound", "adjacency reports held",
                                     kAdjacencyLimit, make<NewcomerAtTheBound>(AtTheBound::Reports)});
const RegisterCost kReplay({"RT handshake: held announcements replayed", "latest signed announcements",
                            kLatestSignedCapacity, make<HeldAnnouncementsReplayed>()});
const RegisterCost kHeartbeat({"EN heartbeat: current session", "sessions, peer table", kSessionLimit,
                               make<HeartbeatCurrent>()});
const RegisterCost kHeartbeatStandby({"EN heartbeat: stand-by session", "stand-by sessions", kStandbyLimit,
                                      make<HeartbeatStandby>()});
const RegisterCost kPutBack({"EN heartbeat: stand-by put back", "identity bindings (entity index)", kSessionLimit,
                             make<StandbyPutBack>()});
const RegisterCost kMatch({"EN data packet: session match", "sessions (address, id indexes)", kSessionLimit,
                           make<SealedMatch>()});
const RegisterCost kInbox({"EN handshake payload: inbox", "handshake inboxes", kSessionLimit, make<HandshakeToInbox>()});
const RegisterCost kEmits({"0x0500 BufferedEvents: daemon emits", "origins the daemon observed", kMigrationEventLimit,
                           make<BufferedEvents>(false)});
const RegisterCost kFails({"0x0500 BufferedEvents: daemon fails", "events buffered behind it", kMigrationEventLimit,
                           make<BufferedEvents>(true)});

}  // namespace
}  // namespace qel::bench
