// The peer-down hook: a departed peer leaves every table the node keeps about it, nodes cut off by
// its departure lose their subscriptions and deliveries, and a peer nobody knows changes nothing.
#include "src/adapter/qel/identity/derivation.hpp"
#include "src/adapter/qel/identity/entity_keypair.hpp"
#include "src/adapter/qel/mesh/node/contexts.hpp"
#include "src/adapter/qel/mesh/node/mesh_node.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "src/adapter/qel/mesh/upkeep/dead_peer_teardown.hpp"
#include "src/adapter/qel/mesh/upkeep/peer_event_hook.hpp"
#include "tests/mesh/mesh_fixture.hpp"
#include "tests/mesh/session_state_fixture.hpp"
#include "tests/support/runtime_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using namespace test;
using sensing::DeliveryRegistration;
using sensing::SensingKey;

constexpr uint64_t kSelf = 0x1111;
constexpr uint64_t P = 0x50;  // the departing peer
constexpr uint64_t Q = 0x70;  // a bystander with state of its own

wire::ChannelName channel(std::string_view n) { return wire::validate_channel_name(n).value(); }

std::array<uint8_t, 32> per_peer_key(uint64_t node, uint8_t tag) {
  std::array<uint8_t, 32> k{};
  for (size_t i = 0; i < 8; ++i) k[i] = static_cast<uint8_t>(node >> (8 * i));
  k[31] = tag;
  return k;
}

void install_session(SessionTable& table, uint64_t n, SessionRoute route, uint64_t session_id) {
  wire::SessionKeys keys;
  keys.session_id = session_id;
  auto s = std::make_shared<wire::PeerSession>(keys, route.addr, 4, false, 0);
  table.update(n, [&](SessionTableEntry* e, std::optional<SessionTableEntry>& ins) {
    SessionTableEntry entry{route, s, n, {}, 0};
    if (e) *e = entry; else ins = entry;
    return 0;
  });
}

template <typename Map, typename K, typename V>
void put(Map& map, const K& k, const V& v) {
  map.update(k, [&](V* e, std::optional<V>& ins) {
    if (e) *e = v; else ins = v;
    return 0;
  });
}

class PeerEventHookTest : public ::testing::Test {
 protected:
  void build(bool sensing, bool adjacency = true) {
    MeshNodeConfig config = console_config(std::array<uint8_t, 32>{7});
    config.sensing_enabled = sensing;
    config.accept_adjacency_reports = adjacency;
    auto made = NodeTables::create(std::move(config), kSelf, clock_, PeerHookCell::forwarder(cell_));
    ASSERT_TRUE(made) << made.error().text();
    t_ = std::move(*made);
    hook_ = make_peer_event_hook(peer_event_hook_state(*t_, [this](uint64_t p) { reported_.push_back(p); }));
    cell_->install(hook_);
  }

  void down(uint64_t peer, uint64_t session_id = 0, uint64_t incarnation = 0) {
    hook_(PeerEvent{peer, session_id, incarnation, v4(5), PeerEvent::Kind::Down});
  }

  // A peer with a session at `addr` that the address index maps back to it.
  void connect(uint64_t n, const PeerAddr& addr, uint64_t session_id) {
    install_session(*t_->sessions.table, n, SessionRoute::direct(addr), session_id);
    put(*t_->sessions.address_index, addr, n);
    put(*t_->addresses.peer_addrs, n, addr);
  }

  // One entry of the node per scope.
  void add_capabilities(uint64_t node, std::vector<uint64_t> scopes) {
    for (uint64_t scope : scopes) {
      behavior::CapabilityEntry e;
      e.scope = scope;
      e.node_id = node;
      e.version = 1;
      e.tags = {"edge"};
      ASSERT_TRUE(t_->capabilities.index->apply(std::move(e)));
    }
  }

  uint64_t capability_generation() const { return t_->capabilities.generation->borrow(); }

  ManualClock clock_;
  std::shared_ptr<PeerHookCell> cell_ = std::make_shared<PeerHookCell>();
  std::shared_ptr<NodeTables> t_;
  PeerHook hook_;
  std::vector<uint64_t> reported_;
};

// ---- everything the node keeps about the departed peer ----

TEST_F(PeerEventHookTest, TheDepartedPeerLeavesEveryTableAndBystandersKeepTheirState) {
  build(false);
  const NodeKey self = NodeKey::from_node_id(kSelf);
  connect(P, v4(5), 55);
  connect(Q, v4(7), 77);
  t_->addresses.book->note_session_addr(P, v4(5));
  t_->addresses.book->note_session_addr(Q, v4(7));
  t_->addresses.book->note_secondary_addr(0x60, v4(6), P);  // reached through P only

  t_->channels.roster->subscribe(P, channel("alpha"), 1);
  t_->channels.roster->join_group(P, channel("beta"), "g", 2);
  t_->channels.roster->subscribe(Q, channel("alpha"), 3);
  t_->channels.guard->insert(P, channel("alpha"));
  t_->channels.guard->insert(P, channel("beta"));
  t_->channels.guard->insert(Q, channel("alpha"));
  t_->channels.accepted_chains->insert(P, channel::channel_hash("beta"), channel::AcceptedChain{{}, 5});
  t_->channels.accepted_chains->insert(Q, channel::channel_hash("alpha"), channel::AcceptedChain{{}, 6});

  for (uint64_t n : {P, Q}) {
    put(*t_->subnets.peer_subnets, n, uint32_t{3});
    put(*t_->subnets.admitted, n, subnet::SubnetAdmission{.requester_node_id = n});
    ASSERT_TRUE(t_->subnets.admission_challenges->issue(n, 1, clock_.now()));
    ASSERT_TRUE(t_->identity.challenges->issue(n, 1, clock_.now()));
    put(*t_->sessions.per_peer, per_peer_key(n, 1), uint8_t{1});
    t_->routes.state->links().upsert(self, NodeKey::from_node_id(n), 100);
  }
  const auto p_entity = identity::EntityKeypair::generate().entity_id();
  const auto q_entity = identity::EntityKeypair::generate().entity_id();
  ASSERT_TRUE(t_->identity.bindings->bind_proven(P, p_entity, 55));
  ASSERT_TRUE(t_->identity.bindings->bind_proven(Q, q_entity, 77));
  add_capabilities(P, {0, 2});
  add_capabilities(Q, {0});
  const uint64_t entity_generation = t_->org_routing.entity_index->generation();
  const uint64_t store_generation = t_->capabilities.index->generation();

  down(P, 55);

  // Addresses: candidates through P withdrawn, the bystander's kept.
  EXPECT_FALSE(t_->addresses.book->best_addr(0x60));
  EXPECT_EQ(t_->addresses.book->best_addr(Q), v4(7));
  // Channels: roster membership and guard entries of P gone, emptied channels dropped.
  EXPECT_FALSE(t_->channels.roster->has_peer(P));
  ASSERT_TRUE(t_->channels.roster->entry("alpha"));
  EXPECT_FALSE(t_->channels.roster->entry("alpha")->has_subscriber(P));
  EXPECT_TRUE(t_->channels.roster->entry("alpha")->has_subscriber(Q));
  EXPECT_FALSE(t_->channels.roster->entry("beta"));
  EXPECT_FALSE(t_->channels.guard->contains(P, "alpha"));
  EXPECT_FALSE(t_->channels.guard->contains(P, "beta"));
  EXPECT_TRUE(t_->channels.guard->contains(Q, "alpha"));
  EXPECT_FALSE(t_->channels.accepted_chains->get(P, channel::channel_hash("beta")));
  EXPECT_TRUE(t_->channels.accepted_chains->get(Q, channel::channel_hash("alpha")));
  // Per-peer protocol state.
  EXPECT_FALSE(t_->subnets.peer_subnets->get(P));
  EXPECT_FALSE(t_->subnets.admitted->get(P));
  EXPECT_EQ(t_->subnets.admission_challenges->peers(), 1u);
  EXPECT_EQ(t_->identity.challenges->peers(), 1u);
  EXPECT_TRUE(t_->subnets.peer_subnets->get(Q));
  EXPECT_TRUE(t_->subnets.admitted->get(Q));
  EXPECT_FALSE(t_->sessions.per_peer->get(per_peer_key(P, 1)));
  EXPECT_TRUE(t_->sessions.per_peer->get(per_peer_key(Q, 1)));
  // Identity: binding, proof session and origin gone; the entity index rebuilt without P.
  EXPECT_FALSE(t_->identity.bindings->entity_of(P));
  EXPECT_FALSE(t_->identity.bindings->proof_session(P));
  EXPECT_FALSE(t_->identity.bindings->node_of_origin(identity::derive_origin_hash(p_entity)));
  EXPECT_EQ(t_->identity.bindings->node_of_origin(identity::derive_origin_hash(q_entity)), Q);
  EXPECT_GT(t_->org_routing.entity_index->generation(), entity_generation);
  // Capabilities: P's entries removed from the index (and its postings), Q's stay.
  EXPECT_FALSE(t_->capabilities.index->stored({0, P}));
  EXPECT_FALSE(t_->capabilities.index->stored({2, P}));
  EXPECT_TRUE(t_->capabilities.index->stored({0, Q}));
  EXPECT_EQ(t_->capabilities.index->posted(behavior::PostingMap::Tag, "edge"),
            (std::vector<behavior::CapabilityEntryKey>{{0, Q}}));
  EXPECT_EQ(t_->capabilities.index->stats()->removed.load(), 2u);
  EXPECT_EQ(t_->capabilities.index->stats()->live.load(), 1u);
  EXPECT_EQ(t_->capabilities.index->generation(), store_generation + 1);
  // Link, departure and adjacency report.
  EXPECT_FALSE(t_->routes.state->links().get(self, NodeKey::from_node_id(P)));
  EXPECT_TRUE(t_->routes.state->links().get(self, NodeKey::from_node_id(Q)));
  EXPECT_TRUE(t_->sessions.departures->get(P));
  EXPECT_EQ(reported_, std::vector<uint64_t>{P});
}

TEST_F(PeerEventHookTest, APeerNoTableKnowsOnlyTakesADepartureAndAReport) {
  for (bool sensing : {false, true}) {
    SCOPED_TRACE(sensing);
    reported_.clear();
    build(sensing);
    connect(Q, v4(7), 77);
    t_->addresses.book->note_session_addr(Q, v4(7));
    t_->channels.roster->subscribe(Q, channel("alpha"), 3);
    ASSERT_TRUE(t_->identity.bindings->bind_proven(Q, identity::EntityKeypair::generate().entity_id(), 77));
    add_capabilities(Q, {0});
    const uint64_t entity_generation = t_->org_routing.entity_index->generation();
    const uint64_t store_generation = t_->capabilities.index->generation();
    const uint64_t generation = capability_generation();

    down(P);

    EXPECT_EQ(t_->addresses.book->best_addr(Q), v4(7));
    EXPECT_TRUE(t_->channels.roster->has_peer(Q));
    EXPECT_EQ(t_->org_routing.entity_index->generation(), entity_generation);
    EXPECT_EQ(t_->capabilities.index->generation(), store_generation);
    EXPECT_EQ(t_->capabilities.index->size(), 1u);
    EXPECT_EQ(t_->sessions.departures->size(), 1u);
    EXPECT_EQ(reported_, std::vector<uint64_t>{P});
    EXPECT_EQ(capability_generation(), generation + (sensing ? 1 : 0));
  }
}

TEST_F(PeerEventHookTest, WithoutAdjacencyReportsTheLinkGoesButNothingIsReported) {
  build(false, /*adjacency=*/false);
  const NodeKey self = NodeKey::from_node_id(kSelf);
  t_->routes.state->links().upsert(self, NodeKey::from_node_id(P), 100);
  down(P);
  EXPECT_TRUE(reported_.empty());
  EXPECT_FALSE(t_->routes.state->links().get(self, NodeKey::from_node_id(P)));
}

TEST_F(PeerEventHookTest, AnEventOfAnotherSessionLeavesTheAddressBookAlone) {
  build(false);
  connect(P, v4(5), 55);
  t_->addresses.book->note_secondary_addr(0x60, v4(6), P);
  down(P, /*session_id=*/56);  // P is already back on a new session
  EXPECT_EQ(t_->addresses.book->best_addr(0x60), v4(6));
}

// ---- events of a run that is gone; what a removal leaves behind ----

// P holds session 55 (dialled with a key, or accepted as responder) and has announced version 9
// with key k1 and an address; it has a binding, a roster entry and a seen announcement. The sweep
// has declared it dead unless it was heard again. An event of a run that is gone removes nothing;
// of a run that lives on (an announcement of it another peer relayed, taken after its last
// heartbeat), what the node learnt of it stays and its session's state goes; of the current run,
// its own announcement on the session after its last heartbeat included, everything goes and a way
// back is noted.
TEST_F(PeerEventHookTest, AnEventOfARunThatIsGoneRemovesNothingAndACurrentOneLeavesAWayBack) {
  enum class Takes { Nothing, Session, All };
  enum class Late { None, Relayed, Own };  // an announcement taken after P's last heartbeat, and who brought it
  const std::array<uint8_t, 32> k1 = per_peer_key(P, 1);
  const std::array<uint8_t, 32> k2 = per_peer_key(P, 2);
  const wire::SocketAddr announced_at = wire::SocketAddr::v4({127, 0, 0, 1}, 4100);
  struct Case {
    const char* what;
    uint64_t event_session;
    bool heard_again;  // a heartbeat after the sweep made P alive again
    std::array<uint8_t, 32> dialled_key;
    Late late;
    Takes takes;
  };
  const std::array<uint8_t, 32> unknown{};
  using enum Late;
  const Case cases[] = {
      {"the current run", 55, false, k1, None, Takes::All},
      {"a responder's session, key unknown", 55, false, unknown, None, Takes::All},
      {"another session is current", 54, false, k1, None, Takes::Nothing},
      {"heard again since the sweep", 55, true, k1, None, Takes::Nothing},
      {"the peer now announces another key", 55, false, k2, None, Takes::Nothing},
      {"relayed after its last heartbeat", 55, false, k1, Relayed, Takes::Session},
      {"its own on the session after its last heartbeat", 55, false, k1, Own, Takes::All},
      {"its own after its last heartbeat, a responder's session", 55, false, unknown, Own, Takes::All},
      {"relayed after its last heartbeat, another session is current", 54, false, k1, Relayed, Takes::Nothing},
      {"relayed after its last heartbeat, now with another key", 55, false, k2, Relayed, Takes::Nothing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reported_.clear();
    build(false);
    connect(P, v4(5), 55);
    t_->sessions.table->with_write(P, [&](SessionTable::Map& m, const SessionTable::Key& key) {
      m.at(key).remote_static = c.dialled_key;
    });
    const auto announce = [&](uint64_t version, uint64_t via) {
      behavior::CapabilityEntry e;
      e.node_id = P;
      e.version = version;
      e.noise_pubkey = k1;
      e.reflex_addr = announced_at;
      ASSERT_TRUE(t_->capabilities.index->apply(std::move(e), behavior::kNoNodeLimit, via));
    };
    announce(9, P);
    const auto entity = identity::EntityKeypair::generate().entity_id();
    ASSERT_EQ(t_->identity.bindings->bind_first(P, entity), identity::BindOutcome::Bound);
    t_->announcements.seen->insert(P, 9, true, clock_.now());
    t_->channels.roster->subscribe(P, channel("alpha"), 1);
    clock_.advance(std::chrono::seconds(1));
    t_->liveness.peers->touch(P, v4(5), 55);  // its last heartbeat
    if (!c.heard_again) {
      cell_->install(PeerHook{});  // the call below is the one under test
      clock_.advance(std::chrono::seconds(100));
      t_->liveness.peers->sweep_liveness();
      ASSERT_EQ(t_->liveness.peers->get(P)->state, PeerState::Dead);
    }
    if (c.late != None) announce(10, c.late == Relayed ? Q : P);  // taken after its last heartbeat

    down(P, c.event_session);

    const bool all = c.takes == Takes::All;
    const bool session = c.takes != Takes::Nothing;
    EXPECT_EQ(!t_->capabilities.index->stored({0, P}).has_value(), all);
    EXPECT_EQ(!t_->identity.bindings->entity_of(P).has_value(), all);
    EXPECT_EQ(!t_->channels.roster->has_peer(P), session);
    EXPECT_EQ(reported_.size(), session ? 1u : 0u);
    EXPECT_EQ(t_->sessions.departures->get(P).has_value(), session);
    // A removal forgets the announcements seen of P, so the same version is taken again.
    EXPECT_EQ(!t_->announcements.seen->contains(P, 9, true), all);
    const std::optional<WayBackEntry> way = t_->connect.way_back->get(P);
    ASSERT_EQ(way.has_value(), all);
    if (way) {
      EXPECT_EQ(way->addr, wire::PeerAddr::direct(announced_at)) << "the announced address first";
      EXPECT_EQ(way->key, c.dialled_key == unknown ? k1 : c.dialled_key) << "the dialled key, else the announced";
      EXPECT_FALSE(way->told);
    }
  }
}

// What the node holds of a peer: its capability entry's version, its key binding, its roster entry
// and its latest seen announcement.
struct Held {
  std::optional<uint64_t> version;
  bool bound = false;
  bool rostered = false;
  bool seen = false;
  bool operator==(const Held&) const = default;
  friend void PrintTo(const Held& h, std::ostream* os) {
    *os << "{version " << (h.version ? std::to_string(*h.version) : "none") << ", bound " << h.bound << ", rostered "
        << h.rostered << ", seen " << h.seen << "}";
  }
};

// A session the session bound takes away runs the hook as the sweep's departure does, once for
// one departure: the session's state goes whatever came before, and of a run that lives on what
// the node learnt of it stays. P holds session 55, dialled with its key k1; it was heard by
// heartbeat (unless it has no peer-table entry) and has announced version 9 itself, is bound to a
// key and holds a channel. Then, in order: the sweep declares it dead; a heartbeat (on the same
// session) makes it alive again; a newer announcement of it is indexed: relayed by another node,
// its own on the session, or relayed with another Noise key (it restarted elsewhere); the bound
// evicts its session.
TEST_F(PeerEventHookTest, AnEvictionIsOneDepartureAndKeepsOnlyWhatTheNodeLearntOfARunThatLivesOn) {
  enum class Step { Sweep, Heartbeat, HeardThroughOthers, AnnouncedItself, RestartedElsewhere, AnotherKeyItself, Evict };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    bool entry = true;  // P has a peer-table entry (heard by heartbeat)
    size_t reports;     // adjacency reports requested for P: one per departure
    // What the node learnt of P just before the eviction (capability entry, binding, seen
    // announcement) stays; else none of it is left. Its roster entry never stays.
    bool kept;
  };
  using enum Step;
  qel::test::ManualRuntime rt;
  const Case cases[] = {
      {"evicted while alive", {Evict}, true, 1, false},
      {"evicted while alive, heard through others since its last heartbeat",
       {HeardThroughOthers, Evict},
       true,
       1,
       true},
      {"heard through others before its last heartbeat, evicted",
       {HeardThroughOthers, Heartbeat, Evict},
       true,
       1,
       false},
      {"the sweep, then evicted", {Sweep, Evict}, true, 1, false},
      {"the sweep, heard through others, evicted", {Sweep, HeardThroughOthers, Evict}, true, 1, true},
      {"evicted, then the sweep", {Evict, Sweep}, true, 1, false},
      {"the sweep, heard through others, heard again, evicted",
       {Sweep, HeardThroughOthers, Heartbeat, Evict},
       true,
       2,
       false},
      {"the sweep, heard again, heard through others, evicted",
       {Sweep, Heartbeat, HeardThroughOthers, Evict},
       true,
       2,
       true},
      {"no peer-table entry, heard through others, evicted", {HeardThroughOthers, Evict}, false, 1, false},
      {"announced itself since its last heartbeat, evicted", {AnnouncedItself, Evict}, true, 1, false},
      {"the sweep, announced itself, evicted", {Sweep, AnnouncedItself, Evict}, true, 1, false},
      {"heard through others, then announced itself, evicted",
       {HeardThroughOthers, AnnouncedItself, Evict},
       true,
       1,
       false},
      {"restarted elsewhere, evicted", {RestartedElsewhere, Evict}, true, 1, true},
      {"restarted elsewhere before its last heartbeat, evicted", {RestartedElsewhere, Heartbeat, Evict}, true, 1, true},
      {"no peer-table entry, restarted elsewhere, evicted", {RestartedElsewhere, Evict}, false, 1, true},
      {"the sweep, restarted elsewhere, evicted", {Sweep, RestartedElsewhere, Evict}, true, 1, true},
      {"announced another key itself, evicted", {AnotherKeyItself, Evict}, true, 1, false},
      {"no peer-table entry, announced another key itself, evicted", {AnotherKeyItself, Evict}, false, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reported_.clear();
    build(false);
    connect(P, v4(5), 55);
    t_->sessions.table->with_write(P, [&](SessionTable::Map& m, const SessionTable::Key& key) {
      m.at(key).remote_static = per_peer_key(P, 1);
    });
    uint64_t version = 9;
    const auto announce = [&](uint64_t via, uint8_t key) {
      behavior::CapabilityEntry e;
      e.node_id = P;
      e.version = version;
      e.ttl_secs = 3600;
      e.noise_pubkey = per_peer_key(P, key);
      ASSERT_TRUE(t_->capabilities.index->apply(std::move(e), behavior::kNoNodeLimit, via));
      t_->announcements.seen->insert(P, version, false, clock_.now());
    };
    announce(P, 1);
    ASSERT_EQ(t_->identity.bindings->bind_first(P, identity::EntityKeypair::generate().entity_id()),
              identity::BindOutcome::Bound);
    t_->channels.roster->subscribe(P, channel("alpha"), 1);
    t_->channels.guard->insert(P, channel("alpha"));
    if (c.entry) {
      t_->liveness.peers->note_session(P, v4(5), 55);  // as the install notes it
      clock_.advance(1s);
      t_->liveness.peers->touch(P, v4(5), 55);
    }
    const auto held = [&] {
      const std::optional<behavior::StoredCapabilityEntry> e = t_->capabilities.index->stored({0, P});
      return Held{e ? std::optional(e->entry.version) : std::nullopt, t_->identity.bindings->entity_of(P).has_value(),
                  t_->channels.roster->has_peer(P), t_->announcements.seen->contains(P, version, false)};
    };
    Held before_eviction;
    for (const Step step : c.steps) {
      clock_.advance(1s);
      switch (step) {
        case Sweep:
          clock_.advance(100s);
          t_->liveness.peers->sweep_liveness();
          break;
        case Heartbeat:
          // A revival runs the peer-up hook, which spawns on the calling thread's runtime.
          rt.rt.block_on([&]() -> asio::awaitable<void> {
            t_->liveness.peers->touch(P, v4(5), 55);
            co_return;
          }());
          break;
        case HeardThroughOthers:
        case AnnouncedItself:
        case RestartedElsewhere:
        case AnotherKeyItself:
          ++version;
          announce(step == HeardThroughOthers || step == RestartedElsewhere ? Q : P,
                   step == RestartedElsewhere || step == AnotherKeyItself ? 2 : 1);
          break;
        case Evict:
          before_eviction = held();
          ASSERT_EQ(evict_sessions(TeardownContext::of(*t_, 1), std::vector{SessionRef{P, 55}}), 1u);
          break;
      }
    }
    EXPECT_EQ(reported_.size(), c.reports) << "adjacency reports requested";
    EXPECT_EQ(t_->sessions.departures->get(P).has_value(), c.reports > 0);
    if (c.kept) {
      EXPECT_EQ(before_eviction.version, version) << "its latest announcement was indexed";
      EXPECT_EQ(held(), (Held{before_eviction.version, before_eviction.bound, false, before_eviction.seen}));
    } else {
      EXPECT_EQ(held(), Held{});
    }
    EXPECT_FALSE(t_->channels.guard->contains(P, "alpha")) << "the session's state goes whatever came before";
    EXPECT_FALSE(t_->sessions.table->get(P)) << "the session goes whatever the hook did";
    EXPECT_FALSE(t_->liveness.peers->get(P)) << "and the peer-table entry with it";
  }
}

// A departure of a peer that lives on (an announcement of it relayed by others indexed after its
// last heartbeat here, or, for a session the node takes away, one relayed with another Noise key
// than the session's) takes everything of the session lost, once, as any departure does: its
// session state, the candidates at its session address and through it, its direct link, one
// departure and one adjacency report. What the node learnt of the run that lives on stays: its
// capability entry, its key binding, the announcements seen of it; no way back is noted. So
// whether the sweep declared it dead or the bound evicted it while alive.
TEST_F(PeerEventHookTest, ADepartureOfAPeerThatLivesOnTakesEverythingOfItsSessionOnce) {
  constexpr uint64_t E = 0xE;  // reached only through P
  constexpr uint64_t F = 0xF;  // a primary at P's session address
  const NodeKey self = NodeKey::from_node_id(kSelf);
  enum class Way { Swept, Evicted, EvictedRestartedElsewhere };
  for (const Way way : {Way::Swept, Way::Evicted, Way::EvictedRestartedElsewhere}) {
    SCOPED_TRACE(way == Way::Swept     ? "declared dead by the sweep"
                 : way == Way::Evicted ? "evicted by the bound while alive"
                                       : "evicted by the bound, announced since with another key");
    const bool evicted = way != Way::Swept;
    const bool restarted = way == Way::EvictedRestartedElsewhere;
    reported_.clear();
    build(false);
    connect(P, v4(5), 55);
    t_->sessions.table->with_write(P, [&](SessionTable::Map& m, const SessionTable::Key& key) {
      m.at(key).remote_static = per_peer_key(P, 1);
    });
    t_->addresses.book->note_session_addr(P, v4(5));
    t_->addresses.book->note_secondary_addr(E, v4(9), P);
    t_->addresses.book->offer_ranked_addr(F, v4(5), 3);
    t_->routes.state->links().upsert(self, NodeKey::from_node_id(P), 100);
    const auto entity = identity::EntityKeypair::generate().entity_id();
    ASSERT_TRUE(t_->identity.bindings->bind_proven(P, entity, 55));
    give_session_state(*t_, P, 55, clock_.now());
    t_->liveness.peers->note_session(P, v4(5), 55);  // as the install notes it
    clock_.advance(1s);
    const auto relayed = [&] {
      behavior::CapabilityEntry announced;
      announced.node_id = P;
      announced.version = 10;
      announced.ttl_secs = 3600;
      announced.noise_pubkey = per_peer_key(P, restarted ? 2 : 1);
      ASSERT_TRUE(t_->capabilities.index->apply(std::move(announced), behavior::kNoNodeLimit, uint64_t{Q}));
      t_->announcements.seen->insert(P, 10, false, clock_.now());
    };
    if (restarted) relayed();  // before its last heartbeat: only its key tells it restarted
    clock_.advance(1s);
    t_->liveness.peers->touch(P, v4(5), 55);  // its last heartbeat
    clock_.advance(1s);
    if (!restarted) relayed();

    if (evicted) {
      ASSERT_EQ(evict_sessions(TeardownContext::of(*t_, 1), std::vector{SessionRef{P, 55}}), 1u);
      (void)teardown_dead_peers(TeardownContext::of(*t_, 1), Nanos::max());  // withdraws its candidates
    } else {
      clock_.advance(100s);
      ASSERT_EQ(t_->liveness.peers->sweep_liveness().declared_dead, 1u);
    }

    EXPECT_EQ(session_state_left(*t_, P), std::vector<std::string>{});
    EXPECT_FALSE(t_->addresses.book->best_addr(P));
    EXPECT_FALSE(t_->addresses.book->best_addr(E));
    EXPECT_FALSE(t_->addresses.book->best_addr(F));
    EXPECT_FALSE(t_->routes.state->links().get(self, NodeKey::from_node_id(P)));
    EXPECT_EQ(t_->sessions.departures->size(), 1u);
    EXPECT_EQ(reported_, std::vector<uint64_t>{P});

    const std::optional<behavior::StoredCapabilityEntry> kept = t_->capabilities.index->stored({0, P});
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->entry.version, 10u);
    EXPECT_EQ(t_->identity.bindings->entity_of(P), entity);
    EXPECT_TRUE(t_->announcements.seen->contains(P, 10, false));
    EXPECT_FALSE(t_->connect.way_back->get(P));
  }
}

// Only a vouched peer (bound to a key by a verified announcement or an identity proof) with a key
// to dial it by enters the way back; a node id nobody vouched for (a holder of the mesh key can
// open a session under any) leaves nothing there.
TEST_F(PeerEventHookTest, OnlyAVouchedPeerWithAKeyEntersTheWayBack) {
  const std::array<uint8_t, 32> k1 = per_peer_key(P, 1);
  const std::array<uint8_t, 32> k2 = per_peer_key(P, 2);
  enum class Vouched { No, Announced, Proven };
  struct Case {
    const char* what;
    Vouched vouched;
    std::optional<std::array<uint8_t, 32>> dialled;    // the session's remote static key
    std::optional<std::array<uint8_t, 32>> announced;  // the Noise key in its capability entry
    std::optional<std::array<uint8_t, 32>> expected;   // the way back's key; none: no entry
  };
  const Case cases[] = {
      {"a responder's session under a made-up id", Vouched::No, std::nullopt, std::nullopt, std::nullopt},
      {"dialled, never vouched", Vouched::No, k1, std::nullopt, std::nullopt},
      {"announced without a key, a responder's session", Vouched::Announced, std::nullopt, std::nullopt, std::nullopt},
      {"announced with a key, a responder's session", Vouched::Announced, std::nullopt, k2, k2},
      {"proven, a responder's session", Vouched::Proven, std::nullopt, std::nullopt, std::nullopt},
      {"proven and dialled", Vouched::Proven, k1, std::nullopt, k1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    build(false);
    connect(P, v4(5), 55);
    if (c.dialled) {
      t_->sessions.table->with_write(P, [&](SessionTable::Map& m, const SessionTable::Key& key) {
        m.at(key).remote_static = *c.dialled;
      });
    }
    if (c.announced) {
      behavior::CapabilityEntry e;
      e.node_id = P;
      e.version = 1;
      e.noise_pubkey = *c.announced;
      ASSERT_TRUE(t_->capabilities.index->apply(std::move(e)));
    }
    const auto entity = identity::EntityKeypair::generate().entity_id();
    if (c.vouched == Vouched::Announced) {
      ASSERT_EQ(t_->identity.bindings->bind_first(P, entity), identity::BindOutcome::Bound);
    } else if (c.vouched == Vouched::Proven) {
      ASSERT_TRUE(t_->identity.bindings->bind_proven(P, entity, 55));
    }

    down(P, 55);

    EXPECT_FALSE(t_->capabilities.index->stored({0, P}).has_value()) << "removed whatever the way back keeps";
    const std::optional<WayBackEntry> way = t_->connect.way_back->get(P);
    ASSERT_EQ(way.has_value(), c.expected.has_value());
    if (way) {
      EXPECT_EQ(way->key, c.expected);
      EXPECT_EQ(way->addr, v4(5)) << "nothing announced: its session's address";
    }
  }
}

// A flood of sessions under made-up ids, each reported lost, after a real peer was lost: the way
// back keeps the real peer alone, and the seen announcements hold what they held.
TEST_F(PeerEventHookTest, LostSessionsOfMadeUpIdsPushNoRealLostPeerOutAndLeaveNoTrace) {
  build(false);
  connect(P, v4(5), 55);
  behavior::CapabilityEntry e;
  e.node_id = P;
  e.version = 1;
  e.noise_pubkey = per_peer_key(P, 1);
  ASSERT_TRUE(t_->capabilities.index->apply(std::move(e)));
  ASSERT_EQ(t_->identity.bindings->bind_first(P, identity::EntityKeypair::generate().entity_id()),
            identity::BindOutcome::Bound);
  t_->announcements.seen->insert(P, 1, true, clock_.now());
  t_->announcements.seen->insert(Q, 4, false, clock_.now());
  down(P, 55);
  ASSERT_TRUE(t_->connect.way_back->get(P));
  ASSERT_EQ(t_->announcements.seen->nodes(), 1u) << "Q's entry; P's were forgotten";

  const size_t flood = 2 * WayBackTable::kLostCapacity;
  for (uint64_t i = 0; i < flood; ++i) {
    const uint64_t made_up = 0xF100'0000'0000'0000ull + i;
    connect(made_up, v4(static_cast<uint8_t>(1 + i % 200), static_cast<uint16_t>(10'000 + i)), 1'000 + i);
    down(made_up, 1'000 + i);
  }
  EXPECT_EQ(t_->connect.way_back->lost_size(), 1u);
  ASSERT_TRUE(t_->connect.way_back->get(P));
  EXPECT_EQ(t_->connect.way_back->get(P)->key, per_peer_key(P, 1));
  EXPECT_EQ(t_->announcements.seen->nodes(), 1u);
  EXPECT_EQ(t_->announcements.seen->size(), 1u);
}

// Made-up ids that each open a session, heartbeat once, announce themselves on it (which binds
// their key) and fall silent: the sweep finds each dead and its own announcement proves nothing,
// so its key binding goes; the teardown then takes its session and peer-table entry. Nothing of
// them is left to grow the binding table.
TEST_F(PeerEventHookTest, MadeUpIdsThatAnnounceThemselvesAndFallSilentLeaveNoBinding) {
  build(false);
  const TeardownContext ctx = TeardownContext::of(*t_, 1);
  constexpr size_t kIds = 64;
  for (size_t i = 0; i < kIds; ++i) {
    const uint64_t id = 0x9000 + i;
    const uint64_t sid = 1000 + i;
    const PeerAddr addr = v4(static_cast<uint8_t>(20 + i));
    connect(id, addr, sid);
    t_->liveness.peers->note_session(id, addr, sid);
    clock_.advance(1s);
    t_->liveness.peers->touch(id, addr, sid);  // its only heartbeat
    clock_.advance(1s);
    // Its own signed announcement on the session, after that heartbeat.
    ASSERT_EQ(t_->identity.bindings->bind_first(id, identity::EntityKeypair::generate().entity_id()),
              identity::BindOutcome::Bound);
    behavior::CapabilityEntry e;
    e.node_id = id;
    e.version = 1;
    e.ttl_secs = 3600;
    ASSERT_TRUE(t_->capabilities.index->apply(std::move(e), behavior::kNoNodeLimit, id));
    clock_.advance(100s);
    ASSERT_EQ(t_->liveness.peers->sweep_liveness().declared_dead, 1u);
    clock_.advance(100s);
    (void)teardown_dead_peers(ctx, std::chrono::seconds(30));
    ASSERT_FALSE(t_->sessions.table->get(id)) << "its session went";
    ASSERT_FALSE(t_->liveness.peers->get(id)) << "its peer-table entry went";
  }
  EXPECT_EQ(t_->identity.bindings->bindings().size(), 0u);
  EXPECT_EQ(t_->capabilities.index->size(), 0u);
  EXPECT_EQ(reported_.size(), kIds);
}

// ---- nodes cut off by the departure ----

TEST_F(PeerEventHookTest, NodesCutOffByTheDepartureLoseSubscriptionsAndDeliveriesWithReasonZero) {
  constexpr uint64_t A = 0xA;  // preferred address is P's session address, though it has a session too
  constexpr uint64_t B = 0xB;  // preferred address elsewhere
  constexpr uint64_t C = 0xC;  // no address in the book, a live direct session
  constexpr uint64_t D = 0xD;  // no address in the book, no session: cut off though it never used P
  struct Case {
    uint64_t node;
    bool ended;
  };
  const std::vector<Case> cases = {{P, true}, {A, true}, {B, false}, {C, false}, {D, true}};

  for (bool sensing : {true, false}) {
    SCOPED_TRACE(sensing);
    build(sensing);
    connect(P, v4(5), 55);
    connect(A, v4(10), 10);
    connect(C, v4(12), 12);
    t_->addresses.book->note_secondary_addr(A, v4(5), P);
    t_->addresses.book->note_session_addr(B, v4(11));
    const auto lease = [&] { return sensing::ContinuityRecord::fresh(wire::Duration::from_secs(1), 3, clock_.now()); };
    t_->sensing.delivery->with([&](sensing::SensingDeliveryState& state) {
      for (const auto& c : cases) state.upstream.emplace(SensingKey{.name = "s", .node = c.node}, lease());
    });
    t_->sensing.install_relay({}, 16, 3);
    t_->sensing.relay->with([&](std::optional<sensing::RelayState>& relay) {
      for (const auto& c : cases) {
        relay->deliveries.registrations[SensingKey{.name = "d", .node = c.node}] = DeliveryRegistration{.continuity = lease()};
      }
    });

    down(P);

    const auto upstream =
        t_->sensing.delivery->with([](const sensing::SensingDeliveryState& state) { return state.upstream; });
    const auto registrations = t_->sensing.relay->with(
        [](const std::optional<sensing::RelayState>& relay) { return relay->deliveries.registrations; });
    for (const auto& c : cases) {
      SCOPED_TRACE(c.node);
      const bool ended = sensing && c.ended;
      const auto& sub = upstream.at(SensingKey{.name = "s", .node = c.node});
      EXPECT_EQ(sub.state == sensing::ContinuityState::EpochChanged, ended);
      EXPECT_EQ(sub.reason, ended ? 0 : sensing::kNoReason);
      const auto& reg = registrations.at(SensingKey{.name = "d", .node = c.node});
      EXPECT_EQ(reg.continuity.state == sensing::ContinuityState::EpochChanged, ended);
      EXPECT_EQ(reg.continuity.reason, ended ? 0 : sensing::kNoReason);
    }
  }
}

TEST_F(PeerEventHookTest, WithoutARelayStateOnlyTheNodesOwnTablesAreTouched) {
  build(true);
  t_->sensing.delivery->with([&](sensing::SensingDeliveryState& state) {
    state.upstream.emplace(SensingKey{.name = "s", .node = P},
                           sensing::ContinuityRecord::fresh(wire::Duration::from_secs(1), 3, clock_.now()));
  });
  down(P);
  EXPECT_FALSE(t_->sensing.relay->installed());
  t_->sensing.delivery->with([](const sensing::SensingDeliveryState& state) {
    EXPECT_EQ(state.upstream.begin()->second.state, sensing::ContinuityState::EpochChanged);
  });
}

// ---- sensing subscriptions of the departed peer ----

class SensingDrainTest : public PeerEventHookTest {
 protected:
  static SensingKey key(std::string name, uint64_t node, sensing::Key32 k = {}) {
    return SensingKey{.name = std::move(name), .interest_key = k, .node = node};
  }
  // Subscribes for `interval_ms` with a lease of a minute from now.
  void subscribe(sensing::SensingTable& table, const SensingKey& k, sensing::SensingSubscriber who,
                 uint64_t interval_ms) {
    const auto out = table.upsert_subscription(k, who, wire::Duration::from_millis(interval_ms),
                                               wire::Duration::from_secs(60), {}, clock_.now());
    ASSERT_EQ(out.kind, sensing::UpsertOutcome::Kind::Accepted);
  }
  void subscribe(sensing::SharedSensingTable& table, const SensingKey& k, sensing::SensingSubscriber who,
                 uint64_t interval_ms) {
    table.with([&](sensing::SensingTable& t) { subscribe(t, k, who, interval_ms); });
  }
  // A copy of the node's subscription table, taken under its lock.
  static sensing::SensingTable copy_of(sensing::SharedSensingTable& table) {
    return table.with([](const sensing::SensingTable& t) { return t; });
  }
  static sensing::SensingSubscriber peer(uint64_t n) { return sensing::SensingSubscriber::peer(n); }
  static sensing::IntervalChange set_ms(uint64_t v) { return sensing::IntervalChange::set(wire::Duration::from_millis(v)); }
};

TEST_F(SensingDrainTest, TheNodesSensingTableLosesThePeerAndItsRelaysAndChangedStreamsAreRequeued) {
  MeshNodeConfig config = console_config(std::array<uint8_t, 32>{7});
  config.sensing_enabled = true;
  auto made = NodeTables::create(std::move(config), kSelf, clock_);
  ASSERT_TRUE(made);
  auto t = *made;
  std::vector<sensing::StreamChange> requeued;
  PeerHook hook = make_peer_event_hook(
      peer_event_hook_state(*t, {}, [&](const sensing::StreamChange& d) { requeued.push_back(d); }));
  auto& shared = *t->sensing.table;
  subscribe(shared, key("a", 9), peer(P), 1000);  // interval 1 s -> 5 s
  subscribe(shared, key("a", 9), peer(Q), 5000);
  subscribe(shared, key("b", 9), peer(P), 1000);  // gone
  subscribe(shared, key("c", 9), peer(P), 5000);  // stays 1 s
  subscribe(shared, key("c", 9), peer(Q), 1000);
  // This node relays "r" towards P, which serves it: the relay goes with P. Q's stream of the same
  // interest served by 9 keeps its relay.
  const sensing::Key32 r{4};
  subscribe(shared, key("r", P, r), sensing::SensingSubscriber::relay(), 2000);
  subscribe(shared, key("r", 9, r), sensing::SensingSubscriber::relay(), 2000);

  hook(PeerEvent{P, 0, 0, v4(5), PeerEvent::Kind::Down});
  const sensing::SensingTable table = copy_of(shared);

  std::sort(requeued.begin(), requeued.end(), [](const auto& x, const auto& y) { return x.key.name < y.key.name; });
  const std::vector<sensing::StreamChange> expected = {
      {key("a", 9), set_ms(5000)},
      {key("b", 9), sensing::IntervalChange::cleared()},
      {key("r", P, r), sensing::IntervalChange::cleared()},
  };
  EXPECT_EQ(requeued, expected);
  EXPECT_FALSE(table.entries().contains(key("b", 9)));
  EXPECT_FALSE(table.entries().contains(key("r", P, r)));
  EXPECT_TRUE(table.entries().contains(key("r", 9, r)));
  EXPECT_EQ(table.entries().at(key("c", 9)).subscribers.size(), 1u);
  EXPECT_EQ(table.held_by(peer(P)), 0u);
  EXPECT_FALSE(table.index().contains(peer(P)));
  EXPECT_EQ(table.held_by(peer(Q)), 2u);
  EXPECT_EQ(table.held_by(sensing::SensingSubscriber::relay()), 1u);
}

TEST_F(SensingDrainTest, TheRelaysDeliveryTableKeepsWhatOthersStillWantAndDropsTheRest) {
  build(true);
  t_->sensing.install_relay({}, 64, 3);
  const sensing::Key32 k{1};
  auto at = [&](std::string name, uint64_t node) { return SensingKey{std::move(name), k, node}; };
  auto reg = [&](uint64_t interval_ms) {
    return DeliveryRegistration{
        .continuity = sensing::ContinuityRecord::fresh(wire::Duration::from_millis(interval_ms), 3, clock_.now())};
  };
  t_->sensing.relay->with([&](std::optional<sensing::RelayState>& slot) {
    sensing::RelayState& relay = *slot;
    sensing::DeliveryTable& d = relay.deliveries;
    auto controlled = [&](std::string name, std::vector<uint64_t> active) {
      relay.interests[{name, k}] = sensing::ControlledInterest{.active = std::move(active)};
    };
    auto pace = [&](const SensingKey& key, uint64_t who) {
      d.states.emplace(sensing::StreamSubscriber{key, peer(who)}, sensing::SubscriberDeliveryState::fresh(clock_.now()));
    };
    // "d" at 0x21: P and Q subscribe; P's leaving moves the interval from 1 s to 5 s.
    subscribe(d.subscriptions, at("d", 0x21), peer(P), 1000);
    subscribe(d.subscriptions, at("d", 0x21), peer(Q), 5000);
    d.registrations[at("d", 0x21)] = reg(1000);
    pace(at("d", 0x21), P);  // its subscription is gone afterwards
    // "d" at 0x22: only P; gone, but the interest lives on through 0x21.
    subscribe(d.subscriptions, at("d", 0x22), peer(P), 1000);
    d.registrations[at("d", 0x22)] = reg(1000);
    pace(at("d", 0x22), P);
    controlled("d", {0x21, 0x22});
    // "e" at 0x23: only P; gone with its interest.
    subscribe(d.subscriptions, at("e", 0x23), peer(P), 1000);
    d.registrations[at("e", 0x23)] = reg(1000);
    controlled("e", {0x23});
    // "g" at 0x25: the interval stays Q's 1 s, so its registration is not touched.
    subscribe(d.subscriptions, at("g", 0x25), peer(P), 5000);
    subscribe(d.subscriptions, at("g", 0x25), peer(Q), 1000);
    d.registrations[at("g", 0x25)] = reg(7000);
    pace(at("g", 0x25), Q);
  });

  // The node itself relays "d" at 0x21 and "e" at 0x23 upstream.
  auto& shared = *t_->sensing.table;
  subscribe(shared, at("d", 0x21), sensing::SensingSubscriber::relay(), 1000);
  subscribe(shared, at("e", 0x23), sensing::SensingSubscriber::relay(), 1000);
  t_->sensing.delivery->with([&](sensing::SensingDeliveryState& state) {
    state.upstream.emplace(at("d", 0x21), reg(1000).continuity);
  });

  down(P);

  t_->sensing.relay->with([&](const std::optional<sensing::RelayState>& slot) {
    const sensing::RelayState& relay = *slot;
    const sensing::DeliveryTable& d = relay.deliveries;
    EXPECT_EQ(d.registrations.at(at("d", 0x21)).continuity.interval, wire::Duration::from_millis(5000));
    EXPECT_FALSE(d.registrations.contains(at("d", 0x22)));
    EXPECT_FALSE(d.registrations.contains(at("e", 0x23)));
    EXPECT_EQ(d.registrations.at(at("g", 0x25)).continuity.interval, wire::Duration::from_millis(7000));
    EXPECT_TRUE(relay.interests.contains({"d", k}));
    EXPECT_FALSE(relay.interests.contains({"e", k}));
    EXPECT_FALSE(d.states.contains(sensing::StreamSubscriber{at("d", 0x21), peer(P)}));
    EXPECT_FALSE(d.states.contains(sensing::StreamSubscriber{at("d", 0x22), peer(P)}));
    EXPECT_TRUE(d.states.contains(sensing::StreamSubscriber{at("g", 0x25), peer(Q)}));
  });

  // The node's own relay subscription follows: refreshed at 5 s (its upstream lease with it), and
  // withdrawn where nobody downstream is left.
  const sensing::SensingTable table = copy_of(shared);
  const auto relay_sub = table.subscriber_entry(at("d", 0x21), sensing::SensingSubscriber::relay());
  ASSERT_TRUE(relay_sub);
  EXPECT_EQ(relay_sub->interval, wire::Duration::from_millis(5000));
  EXPECT_EQ(relay_sub->ttl, t_->config.sensing_interval_cap);
  t_->sensing.delivery->with([&](const sensing::SensingDeliveryState& state) {
    EXPECT_EQ(state.upstream.at(at("d", 0x21)).interval, wire::Duration::from_millis(5000));
  });
  EXPECT_FALSE(table.entries().contains(at("e", 0x23)));
}

// ---- the departure table ----

// ---- a session the node takes away itself (the session bound's eviction) ----

// The hook runs for an evicted session though the install left the peer's entry alive: its
// sensing subscriptions and what it served go at once; which other nodes the departure cut off
// (reached at its session address, or with no address and no session), and the address-book
// candidates through it, are seen to at the next teardown pass, not in the handshake that evicted
// it, with the same answers.
TEST_F(SensingDrainTest, AnEvictedSessionEndsThePeersOwnAtOnceAndTheNodesCutOffAtTheNextTeardown) {
  constexpr uint64_t A = 0xA;  // reached through P (its preferred address), with a live session of its own
  constexpr uint64_t B = 0xB;  // preferred address elsewhere
  constexpr uint64_t C = 0xC;  // no address in the book, a live direct session
  constexpr uint64_t D = 0xD;  // no address in the book, no session
  constexpr uint64_t E = 0xE;  // reached only through P
  struct Case {
    uint64_t node;
    bool at_once;
    bool at_teardown;
  };
  const std::vector<Case> cases = {
      {P, true, true}, {A, false, true}, {B, false, false}, {C, false, false}, {D, false, true}, {E, false, true}};
  build(true);
  connect(P, v4(5), 55);
  connect(A, v4(10), 10);
  connect(C, v4(12), 12);
  t_->liveness.peers->note_session(P, v4(5), 55);  // as the install notes it: alive
  t_->addresses.book->note_secondary_addr(A, v4(5), P);
  t_->addresses.book->note_secondary_addr(E, v4(5), P);
  t_->addresses.book->note_session_addr(B, v4(11));
  t_->sensing.install_relay({}, 16, 3);
  const auto lease = [&] { return sensing::ContinuityRecord::fresh(wire::Duration::from_secs(1), 3, clock_.now()); };
  t_->sensing.delivery->with([&](sensing::SensingDeliveryState& state) {
    for (const auto& c : cases) state.upstream.emplace(SensingKey{.name = "s", .node = c.node}, lease());
  });
  t_->sensing.relay->with([&](std::optional<sensing::RelayState>& relay) {
    for (const auto& c : cases) {
      relay->deliveries.registrations[SensingKey{.name = "d", .node = c.node}] = DeliveryRegistration{.continuity = lease()};
    }
  });
  subscribe(*t_->sensing.table, key("a", 9), peer(P), 1000);
  const auto ended = [&](uint64_t node) {
    const bool lease_ended = t_->sensing.delivery->with([&](const sensing::SensingDeliveryState& state) {
      return state.upstream.at(SensingKey{.name = "s", .node = node}).state == sensing::ContinuityState::EpochChanged;
    });
    const bool delivery_ended = t_->sensing.relay->with([&](const std::optional<sensing::RelayState>& relay) {
      return relay->deliveries.registrations.at(SensingKey{.name = "d", .node = node}).continuity.state ==
             sensing::ContinuityState::EpochChanged;
    });
    EXPECT_EQ(lease_ended, delivery_ended) << node;
    return lease_ended;
  };

  ASSERT_EQ(evict_sessions(TeardownContext::of(*t_, 1), std::vector{SessionRef{P, 55}}), 1u);
  EXPECT_FALSE(copy_of(*t_->sensing.table).entries().contains(key("a", 9))) << "the peer's subscription drained";
  EXPECT_EQ(t_->upkeep.cut_offs->tested(), 0u) << "no serving node tested in the handshake's path";
  EXPECT_EQ(t_->upkeep.cut_offs->waiting(), 1u);
  for (const auto& c : cases) EXPECT_EQ(ended(c.node), c.at_once) << c.node;
  EXPECT_EQ(t_->addresses.book->best_addr(E), v4(5)) << "the book is not walked in the handshake's path";

  (void)teardown_dead_peers(TeardownContext::of(*t_, 1), Nanos::max());  // tears nothing down
  EXPECT_EQ(t_->upkeep.cut_offs->waiting(), 0u);
  EXPECT_EQ(t_->upkeep.cut_offs->tested(), cases.size()) << "one walk of the serving nodes";
  for (const auto& c : cases) EXPECT_EQ(ended(c.node), c.at_teardown) << c.node;
  EXPECT_FALSE(t_->addresses.book->best_addr(E)) << "the way through P is withdrawn";
  EXPECT_FALSE(t_->addresses.book->best_addr(A));
  EXPECT_EQ(t_->addresses.book->best_addr(B), v4(11));
}

// A peer whose sessions the bound takes twice between two teardown passes, at two addresses, has
// the address-book candidates of both withdrawn at the pass: its own at each address, the nodes
// reached through it, and other nodes' at either address. Back with a session by the pass, it
// keeps what it holds.
TEST_F(PeerEventHookTest, APeerEvictedTwiceBetweenPassesLosesTheCandidatesOfBothSessions) {
  constexpr uint64_t E = 0xE;  // reached only through P
  constexpr uint64_t F = 0xF;  // a primary at P's first session address
  constexpr uint64_t G = 0x6;  // a primary at P's second session address
  for (const bool back : {false, true}) {
    SCOPED_TRACE(back ? "back with a session by the pass" : "gone at the pass");
    build(false);
    const auto session = [&](const PeerAddr& at, uint64_t sid) {
      connect(P, at, sid);
      t_->liveness.peers->note_session(P, at, sid);
      t_->addresses.book->note_session_addr(P, at);
    };
    t_->addresses.book->note_secondary_addr(E, v4(5), P);
    t_->addresses.book->offer_ranked_addr(F, v4(5), 3);
    t_->addresses.book->offer_ranked_addr(G, v4(6), 3);
    session(v4(5), 55);
    ASSERT_EQ(evict_sessions(TeardownContext::of(*t_, 1), std::vector{SessionRef{P, 55}}), 1u);
    session(v4(6), 56);
    ASSERT_EQ(evict_sessions(TeardownContext::of(*t_, 1), std::vector{SessionRef{P, 56}}), 1u);
    ASSERT_EQ(t_->upkeep.cut_offs->waiting(), 2u);
    ASSERT_EQ(t_->addresses.book->best_addr(P), v4(6)) << "not walked for in the handshakes";
    if (back) session(v4(7), 57);

    (void)teardown_dead_peers(TeardownContext::of(*t_, 1), Nanos::max());  // tears nothing down

    EXPECT_EQ(t_->upkeep.cut_offs->waiting(), 0u);
    if (back) {
      EXPECT_EQ(t_->addresses.book->best_addr(P), v4(7));
      EXPECT_EQ(t_->addresses.book->best_addr(E), v4(5));
      EXPECT_EQ(t_->addresses.book->best_addr(G), v4(6));
    } else {
      EXPECT_FALSE(t_->addresses.book->best_addr(P)) << "the candidate of its last session";
      EXPECT_FALSE(t_->addresses.book->best_addr(E));
      EXPECT_FALSE(t_->addresses.book->best_addr(F));
      EXPECT_FALSE(t_->addresses.book->best_addr(G));
    }
  }
}

// Departures between two passes that name one address, or one node, again cost the pass's
// withdrawals what one does: each candidate is looked at once, and all of them go. A node taken
// again and again at one address (a holder of the mesh key re-dialling under one id), or many
// made-up ids from one address, left candidates there once.
TEST_F(PeerEventHookTest, DeparturesAtOneAddressLookAtEachCandidateOnce) {
  constexpr size_t kDepartures = 5;
  constexpr uint64_t kThrough = 0x700;  // nodes reached through the departed ones
  constexpr uint64_t kAt = 0x800;       // nodes with a primary at the address
  constexpr size_t kEach = 8;
  for (const bool one_node : {true, false}) {
    SCOPED_TRACE(one_node ? "one node, evicted again and again" : "made-up ids, one eviction each");
    build(false);
    std::vector<uint64_t> departed;
    for (size_t i = 0; i < kDepartures; ++i) departed.push_back(one_node ? P : P + 1 + i);
    for (size_t i = 0; i < kEach; ++i) {
      t_->addresses.book->note_secondary_addr(kThrough + i, v4(9), departed[i % kDepartures]);
      t_->addresses.book->offer_ranked_addr(kAt + i, v4(5), 3);
    }
    for (size_t i = 0; i < kDepartures; ++i) {
      connect(departed[i], v4(5), 100 + i);
      t_->addresses.book->note_session_addr(departed[i], v4(5));
      ASSERT_EQ(evict_sessions(TeardownContext::of(*t_, 1), std::vector{SessionRef{departed[i], 100 + i}}), 1u);
    }
    ASSERT_EQ(t_->upkeep.cut_offs->waiting(), kDepartures);
    const uint64_t before = t_->addresses.resolver->withdraw_checks();

    (void)teardown_dead_peers(TeardownContext::of(*t_, 1), Nanos::max());  // tears nothing down

    const size_t departed_nodes = one_node ? 1 : kDepartures;
    EXPECT_EQ(t_->addresses.resolver->withdraw_checks() - before, 2 * kEach + departed_nodes)
        << "each candidate once";
    for (size_t i = 0; i < kEach; ++i) {
      EXPECT_FALSE(t_->addresses.book->best_addr(kThrough + i)) << i;
      EXPECT_FALSE(t_->addresses.book->best_addr(kAt + i)) << i;
    }
    for (const uint64_t n : departed) EXPECT_FALSE(t_->addresses.book->best_addr(n)) << n;
  }
}

// A batch checked at once (4,096 evictions waiting) runs in the hook of the last one, while its
// session still stands: that session's address and its candidates count as the departed ones.
TEST_F(SensingDrainTest, ADeferredCheckRunWhileTheSessionStandsTreatsItAsGone) {
  constexpr uint64_t E = 0xE;  // reached only through P
  build(true);
  connect(P, v4(5), 55);
  t_->liveness.peers->note_session(P, v4(5), 55);
  t_->addresses.book->note_secondary_addr(E, v4(5), P);
  t_->sensing.delivery->with([&](sensing::SensingDeliveryState& state) {
    state.upstream.emplace(SensingKey{.name = "s", .node = E},
                           sensing::ContinuityRecord::fresh(wire::Duration::from_secs(1), 3, clock_.now()));
  });
  hook_(PeerEvent{P, 55, 0, v4(5), PeerEvent::Kind::Down, true});
  ASSERT_EQ(t_->upkeep.cut_offs->waiting(), 1u);
  ASSERT_TRUE(t_->sessions.table->get(P)) << "the session stands";
  t_->upkeep.cut_offs->run();
  t_->sensing.delivery->with([&](const sensing::SensingDeliveryState& state) {
    EXPECT_EQ(state.upstream.at(SensingKey{.name = "s", .node = E}).state, sensing::ContinuityState::EpochChanged);
  });
  EXPECT_FALSE(t_->addresses.book->best_addr(E));

  // A sweep's event for a peer whose entry is alive still removes nothing, as before.
  connect(Q, v4(6), 66);
  t_->liveness.peers->note_session(Q, v4(6), 66);
  subscribe(*t_->sensing.table, key("q", 9), peer(Q), 1000);
  hook_(PeerEvent{Q, 66, 0, v4(6), PeerEvent::Kind::Down});
  EXPECT_TRUE(copy_of(*t_->sensing.table).entries().contains(key("q", 9)));
  EXPECT_EQ(t_->upkeep.cut_offs->waiting(), 0u);
}

// With every sensing table at its limit, evicting sessions tests no serving node, looks at the
// evicted peers' own streams and pacing states only, and the teardown that follows walks the
// serving nodes once for all of them.
TEST_F(SensingDrainTest, EvictionsAtTheTablesLimitsLookOnlyAtTheirOwnAndTheTeardownWalksOnce) {
  constexpr uint64_t kServing = 4096;  // serving nodes of received streams and of relayed ones
  constexpr uint64_t kFirst = 0x1000;
  constexpr uint64_t kSubscriber = 0x900;  // downstream subscribers that stay
  const uint64_t peers[] = {P, P + 1, P + 2};
  build(true);
  t_->sensing.install_relay({}, kServing, 3);
  const auto lease = [&] { return sensing::ContinuityRecord::fresh(wire::Duration::from_secs(1), 3, clock_.now()); };
  t_->sensing.delivery->with([&](sensing::SensingDeliveryState& state) {
    for (uint64_t i = 0; i < kServing; ++i) state.upstream.emplace(SensingKey{.name = "s", .node = kFirst + i}, lease());
  });
  t_->sensing.relay->with([&](std::optional<sensing::RelayState>& relay) {
    for (uint64_t i = 0; i < kServing; ++i) {
      const auto out = relay->deliveries.register_subscriber(key("d", kFirst + i), peer(kSubscriber),
                                                             wire::Duration::from_secs(1), {},
                                                             wire::Duration::from_secs(60), clock_.now());
      ASSERT_EQ(out.upsert.kind, sensing::UpsertOutcome::Kind::Accepted);
    }
  });
  // The node's own table, other peers at their limit each.
  const uint64_t per_peer = t_->config.sensing_peer_limit;
  for (uint64_t i = 0; i < kServing; ++i) {
    subscribe(*t_->sensing.table, key("n", kFirst + i), peer(kSubscriber + i / per_peer), 1000);
  }
  for (size_t i = 0; i < std::size(peers); ++i) {
    connect(peers[i], v4(static_cast<uint8_t>(20 + i)), 0x70 + i);
    t_->liveness.peers->note_session(peers[i], v4(static_cast<uint8_t>(20 + i)), 0x70 + i);
    // Each evicted peer holds two streams downstream of the relay and one of the node's.
    t_->sensing.relay->with([&](std::optional<sensing::RelayState>& relay) {
      for (uint64_t s = 0; s < 2; ++s) {
        (void)relay->deliveries.register_subscriber(key("d", kFirst + s), peer(peers[i]), wire::Duration::from_secs(1),
                                                    {}, wire::Duration::from_secs(60), clock_.now());
      }
    });
    subscribe(*t_->sensing.table, key("n", kFirst), peer(peers[i]), 1000);
  }
  const auto visits = [&] {
    const uint64_t table = t_->sensing.table->with([](const sensing::SensingTable& t) { return t.visited(); });
    return t_->sensing.relay->with([&](const std::optional<sensing::RelayState>& relay) {
      return table + relay->deliveries.subscriptions.visited() + relay->deliveries.states_visited;
    });
  };

  const uint64_t before = visits();
  for (size_t i = 0; i < std::size(peers); ++i) {
    ASSERT_EQ(evict_sessions(TeardownContext::of(*t_, 1), std::vector{SessionRef{peers[i], 0x70 + i}}), 1u);
  }
  EXPECT_EQ(t_->upkeep.cut_offs->tested(), 0u);
  // Per peer: its stream of the node's table found and drained (2), its two relayed streams found,
  // drained (4) and their pacing states pruned (the subscriber's that stays, and its own: 4).
  EXPECT_LE(visits() - before, std::size(peers) * 16) << "the evicted peers' own streams only";
  t_->sensing.relay->with([&](const std::optional<sensing::RelayState>& relay) {
    EXPECT_EQ(relay->deliveries.states.size(), kServing) << "the evicted peers' pacing states went";
  });

  (void)teardown_dead_peers(TeardownContext::of(*t_, 1), Nanos::max());  // tears nothing down
  EXPECT_EQ(t_->upkeep.cut_offs->tested(), kServing) << "the serving nodes once, for the three departures";
}

TEST(DepartureTable, AFullTableIsEmptiedBeforeTheNextDepartureIsStored) {
  DepartureTable table;
  for (uint64_t n = 1; n <= 4096; ++n) table.record(n);
  ASSERT_EQ(table.size(), 4096u);
  EXPECT_EQ(table.floor(), 0u);

  const uint64_t seq = table.record(P + 100'000);

  EXPECT_EQ(table.size(), 1u);
  EXPECT_EQ(table.floor(), 4097u);
  EXPECT_EQ(seq, 4098u);
  EXPECT_EQ(table.get(P + 100'000), 4098u);
  EXPECT_FALSE(table.get(1));
}

TEST(DepartureTable, ADepartingAgainOverwritesTheSequence) {
  DepartureTable table;
  table.record(P);
  table.record(Q);
  table.record(P);
  EXPECT_EQ(table.size(), 2u);
  EXPECT_EQ(table.get(P), 3u);
}

// ---- wired into a constructed node ----

TEST(PeerEventHookWiring, TheNodesLivenessSweepRunsTheHookForADeadPeer) {
  qel::test::ManualRuntime rt;
  auto made = rt.rt.block_on(MeshNode::create(identity::EntityKeypair::generate(),
                                              console_config(std::array<uint8_t, 32>{0x5a})));
  ASSERT_TRUE(made) << made.error().text();
  std::shared_ptr<MeshNode> node = *made;
  NodeTables& t = *node->tables();
  const NodeKey self = NodeKey::from_node_id(t.node_id);
  t.routes.state->links().upsert(self, NodeKey::from_node_id(P), 100);
  t.channels.roster->subscribe(P, channel("alpha"), 1);

  t.liveness.peers->touch(P, v4(5), 55);
  rt.clock.advance(t.config.liveness_interval.to_nanos() * 3);
  EXPECT_EQ(t.liveness.peers->sweep_liveness().declared_dead, 1u);

  EXPECT_FALSE(t.routes.state->links().get(self, NodeKey::from_node_id(P)));
  EXPECT_FALSE(t.channels.roster->has_peer(P));
  EXPECT_TRUE(t.sessions.departures->get(P));
  node->shutdown();
}

// The sweep reports P's silent session lost while P, restarted, installs a new session in its
// place, announces itself and subscribes on it (on other workers, while the hook runs, after it
// judged the run lost): the new session's channel membership, key binding and fresh capability
// entry stay. P already had its Ack and sent its announcement: nothing would bring them back.
TEST_F(SensingDrainTest, ASessionInstalledWhileTheHookRunsKeepsWhatIsMadeOnIt) {
  MeshNodeConfig config = console_config(std::array<uint8_t, 32>{7});
  config.sensing_enabled = true;
  auto made = NodeTables::create(std::move(config), kSelf, clock_);
  ASSERT_TRUE(made);
  t_ = *made;
  const auto entity = identity::EntityKeypair::generate().entity_id();
  bool installed = false;
  PeerHook hook = make_peer_event_hook(peer_event_hook_state(*t_, {}, [&](const sensing::StreamChange&) {
    if (std::exchange(installed, true)) return;
    // P's restarted run: a new session in place of 55, its announcement and a Subscribe on it.
    connect(P, v4(6), 66);
    behavior::CapabilityEntry e;
    e.node_id = P;
    e.version = 2;
    e.tags = {"edge"};
    ASSERT_TRUE(t_->capabilities.index->apply(std::move(e), behavior::kNoNodeLimit, P));
    ASSERT_EQ(t_->identity.bindings->bind_first(P, entity), identity::BindOutcome::Bound);
    t_->channels.roster->subscribe(P, channel("alpha"), 66);
  }));
  connect(P, v4(5), 55);
  subscribe(*t_->sensing.table, key("a", 9), peer(P), 1000);

  hook(PeerEvent{P, 55, 0, v4(5), PeerEvent::Kind::Down});  // the sweep's report of session 55

  ASSERT_TRUE(installed);
  ASSERT_EQ(t_->sessions.table->get(P)->session->session_id(), 66u);
  EXPECT_TRUE(t_->channels.roster->has_peer(P)) << "the Subscribe made on session 66";
  EXPECT_TRUE(t_->identity.bindings->entity_of(P)) << "the binding its announcement on session 66 made";
  EXPECT_TRUE(t_->capabilities.index->stored({0, P})) << "its fresh entry";
}

}  // namespace
}  // namespace qel::mesh
