// The teardown of peers gone for good: a dead peer whose session stayed silent past 30 liveness
// intervals leaves every table; a replaced session, a peer without a session and a saturated
// limit keep what they keep.
#include "src/adapter/qel/behavior/capability_index.hpp"
#include "src/adapter/qel/identity/entity_keypair.hpp"
#include "src/adapter/qel/mesh/upkeep/dead_peer_teardown.hpp"
#include "src/adapter/qel/mesh/node/capability_announcement_hooks.hpp"
#include "src/adapter/qel/mesh/node/contexts.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "src/adapter/qel/mesh/upkeep/peer_event_hook.hpp"
#include "tests/mesh/area_groups.hpp"
#include "tests/mesh/mesh_fixture.hpp"
#include "tests/mesh/upkeep_fixture.hpp"
#include "tests/mesh/session_state_fixture.hpp"
#include "tests/support/mesh_kit.hpp"
#include "tests/support/runtime_support.hpp"
#include "tests/support/session_install.hpp"
#include "tests/support/session_pair.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using namespace test;

constexpr uint64_t kSelf = 1;
constexpr uint64_t P = 0x50;  // falls silent
constexpr uint64_t Q = 0x70;  // a bystander that keeps talking
constexpr uint64_t kInstance = 9;
constexpr Nanos kRemoveAfter = 900s;

NodeKey key(uint64_t id) { return NodeKey::from_node_id(id); }

class TeardownTest : public ::testing::Test {
 protected:
  TeardownTest() { registry.get_or_create(kInstance); }

  // A session with `n` at `addr`, not yet heard by heartbeat.
  std::shared_ptr<wire::PeerSession> install(uint64_t n, const PeerAddr& addr, uint64_t sid) {
    return qel::test::install_session(ctx.sessions, ctx.addresses, clock, config, n, SessionRoute::direct(addr),
                                      qel::test::make_session_pair(sid).a);
  }
  std::shared_ptr<wire::PeerSession> connect(uint64_t n, const PeerAddr& addr, uint64_t sid) {
    auto s = install(n, addr, sid);
    ctx.liveness.peers->touch(n, addr, sid);
    return s;
  }
  // Every per-peer entry the node can hold about `n`.
  void fill_per_peer(uint64_t n, uint64_t sid) {
    ctx.upkeep.hints->note(n, 1, clock.now());
    ASSERT_TRUE(ctx.identity.challenges->issue(n, sid, clock.now()));
    ASSERT_TRUE(ctx.subnets.admission_challenges->issue(n, sid, clock.now()));
    ctx.routes.route_hop->admissions().insert_or_assign(peer_admission_key(n, sid), PeerAdmissionRecord{});
    ASSERT_TRUE(ctx.identity.bindings->bind_proven(n, identity::EntityKeypair::generate().entity_id(), sid));
    ctx.upkeep.adjacency->record(n, 0x99, 1);
    ctx.upkeep.adjacency->record(0x98, n, 1);  // another reporter's report about n
    ctx.routes.state->links().upsert(key(kSelf), key(n), 0);
    ctx.routes.state->links().upsert(key(n), key(0x99), 0);
    ctx.ack_ranges->insert_or_assign(n, AckRangesAnswer{true, clock.now()});
    ctx.stream_restart->insert_or_assign(n, 77);
    ctx.reconnect->record_failure(kSelf, n);
  }
  // Q stays alive: a heartbeat and an authenticated receipt.
  void q_talks() {
    ctx.liveness.peers->touch(Q, v4(7), 77);
    q_session->stamp_receive(unix_nanos(clock.wall()));
  }
  // Moves the clock by `d` in steps of one liveness interval, Q talking at each, then sweeps.
  TeardownReport pass(Nanos d) {
    for (Nanos done{0}; done < d;) {
      const Nanos step = std::min<Nanos>(30s, d - done);
      clock.advance(step);
      done += step;
      q_talks();
    }
    ctx.liveness.peers->sweep_liveness();
    return teardown_dead_peers(ctx, kRemoveAfter);
  }

  ManualClock clock;
  NodeRegistry registry;
  MeshNodeConfig config = console_config(std::array<uint8_t, 32>{7});
  TeardownContext ctx = teardown_context(config, kSelf, clock, kInstance, &registry);
  std::shared_ptr<wire::PeerSession> q_session;
};

TEST_F(TeardownTest, ADeadPeerSilentPastThirtyIntervalsLeavesEveryTable) {
  const auto p_session = connect(P, v4(5), 55);
  q_session = connect(Q, v4(7), 77);
  fill_per_peer(P, 55);
  fill_per_peer(Q, 77);

  EXPECT_EQ(pass(kRemoveAfter), TeardownReport{}) << "dead, but silent for exactly the limit";
  ASSERT_EQ(ctx.liveness.peers->get(P)->state, PeerState::Dead);
  EXPECT_TRUE(ctx.sessions.table->get(P));

  EXPECT_EQ(pass(1s), (TeardownReport{1, 1}));
  EXPECT_FALSE(ctx.sessions.table->get(P));
  EXPECT_FALSE(ctx.sessions.address_index->get(v4(5)));
  EXPECT_FALSE(ctx.addresses.peer_addrs->get(P));
  EXPECT_FALSE(ctx.sessions.session_ids->get(55));
  EXPECT_FALSE(ctx.upkeep.hints->get(P));
  EXPECT_FALSE(ctx.identity.challenges->remove_peer(P)) << "its challenges were gone already";
  EXPECT_FALSE(ctx.subnets.admission_challenges->remove_peer(P));
  EXPECT_FALSE(ctx.routes.route_hop->admissions().get(peer_admission_key(P, 55)));
  EXPECT_FALSE(ctx.identity.bindings->proof_session(P));
  EXPECT_FALSE(ctx.upkeep.adjacency->get(P, 0x99));
  EXPECT_TRUE(ctx.upkeep.adjacency->get(0x98, P)) << "a report about P is its reporter's";
  EXPECT_FALSE(ctx.routes.state->links().get(key(kSelf), key(P)));
  EXPECT_FALSE(ctx.routes.state->links().get(key(P), key(0x99)));
  EXPECT_FALSE(ctx.liveness.peers->get(P));
  EXPECT_FALSE(ctx.ack_ranges->get(P));
  EXPECT_FALSE(ctx.stream_restart->get(P));
  EXPECT_FALSE(ctx.reconnect->get(P));
  EXPECT_TRUE(p_session->closed());
  // The session's calls were told: a watch event for it.
  const auto entry = registry.get(kInstance);
  std::lock_guard lock(entry->mutex);
  EXPECT_TRUE(entry->recent_events.contains(pelorin::WatchEvent{P, 55, std::nullopt}));

  // The bystander keeps everything.
  EXPECT_TRUE(ctx.sessions.table->get(Q));
  EXPECT_EQ(ctx.sessions.address_index->get(v4(7)), Q);
  EXPECT_EQ(ctx.sessions.session_ids->get(77), Q);
  EXPECT_TRUE(ctx.upkeep.hints->get(Q));
  EXPECT_TRUE(ctx.routes.route_hop->admissions().get(peer_admission_key(Q, 77)));
  EXPECT_EQ(ctx.identity.bindings->proof_session(Q), 77u);
  EXPECT_TRUE(ctx.upkeep.adjacency->get(Q, 0x99));
  EXPECT_TRUE(ctx.routes.state->links().get(key(Q), key(0x99)));
  EXPECT_EQ(ctx.liveness.peers->get(Q)->state, PeerState::Alive);
  EXPECT_TRUE(ctx.ack_ranges->get(Q));
  EXPECT_TRUE(ctx.stream_restart->get(Q));
  EXPECT_TRUE(ctx.reconnect->get(Q));
}

TEST_F(TeardownTest, ASessionNeverHeardAfterItsInstallIsTornDownOnTheSameSchedule) {
  // Installed, and never a heartbeat: the peer table has no entry for P.
  const auto p_session = install(P, v4(5), 55);
  q_session = connect(Q, v4(7), 77);
  fill_per_peer(P, 55);
  ASSERT_FALSE(ctx.liveness.peers->get(P));

  EXPECT_EQ(pass(kRemoveAfter), TeardownReport{}) << "silent since its install for exactly the limit";
  EXPECT_TRUE(ctx.sessions.table->get(P));
  EXPECT_EQ(pass(1s), (TeardownReport{1, 0}));
  EXPECT_FALSE(ctx.sessions.table->get(P));
  EXPECT_FALSE(ctx.sessions.address_index->get(v4(5)));
  EXPECT_FALSE(ctx.sessions.session_ids->get(55));
  EXPECT_FALSE(ctx.addresses.peer_addrs->get(P));
  EXPECT_FALSE(ctx.identity.bindings->proof_session(P));
  EXPECT_FALSE(ctx.upkeep.adjacency->get(P, 0x99));
  EXPECT_FALSE(ctx.routes.state->links().get(key(kSelf), key(P)));
  EXPECT_FALSE(ctx.ack_ranges->get(P));
  EXPECT_FALSE(ctx.stream_restart->get(P));
  EXPECT_FALSE(ctx.reconnect->get(P));
  EXPECT_TRUE(p_session->closed());
  EXPECT_TRUE(ctx.sessions.table->get(Q));
}

// A session the session bound evicts goes at once; what the peer left in the tables that are
// walked to be cleaned (its reports, its links) goes with the next teardown, in the same walk as
// the teardown's own peers, unless the peer holds a session again by then; or at once, for the
// whole batch, once `EvictedPeers::kBatch` evicted peers wait.
TEST_F(TeardownTest, AnEvictedPeersReportsAndLinksGoWithTheNextTeardown) {
  const auto p_session = install(P, v4(5), 55);
  q_session = connect(Q, v4(7), 77);
  fill_per_peer(P, 55);
  fill_per_peer(Q, 77);
  ASSERT_EQ(evict_sessions(ctx, std::vector{SessionRef{P, 55}}), 1u);
  EXPECT_FALSE(ctx.sessions.table->get(P));
  EXPECT_FALSE(ctx.sessions.session_ids->get(55));
  EXPECT_TRUE(p_session->closed());
  EXPECT_TRUE(ctx.upkeep.adjacency->get(P, 0x99)) << "not walked for on the evicting handshake";
  EXPECT_TRUE(ctx.routes.state->links().get(key(P), key(0x99)));
  EXPECT_EQ(ctx.sessions.evicted->size(), 1u);

  EXPECT_EQ(pass(1s), TeardownReport{}) << "no session of its own torn down";
  EXPECT_FALSE(ctx.upkeep.adjacency->get(P, 0x99));
  EXPECT_FALSE(ctx.routes.state->links().get(key(kSelf), key(P)));
  EXPECT_FALSE(ctx.routes.state->links().get(key(P), key(0x99)));
  EXPECT_FALSE(ctx.ack_ranges->get(P));
  EXPECT_FALSE(ctx.reconnect->get(P));
  EXPECT_EQ(ctx.sessions.evicted->size(), 0u);
  EXPECT_TRUE(ctx.upkeep.adjacency->get(Q, 0x99)) << "the bystander keeps its own";
  EXPECT_TRUE(ctx.routes.state->links().get(key(Q), key(0x99)));

  // Back with a session before the teardown: what it holds stays.
  install(P, v4(5), 56);
  ctx.upkeep.adjacency->record(P, 0x99, 2);
  ASSERT_EQ(evict_sessions(ctx, std::vector{SessionRef{P, 56}}), 1u);
  install(P, v4(5), 57);
  EXPECT_EQ(pass(1s), TeardownReport{});
  EXPECT_TRUE(ctx.upkeep.adjacency->get(P, 0x99));

  // A full batch is forgotten at once.
  for (uint64_t n = 0; n < EvictedPeers::kBatch; ++n) {
    const uint64_t peer = 0x10000 + n;
    install(peer, v4(static_cast<uint8_t>(10 + n % 200)), 0x20000 + n);
    ctx.upkeep.adjacency->record(peer, 0x99, 1);
    ASSERT_EQ(evict_sessions(ctx, std::vector{SessionRef{peer, 0x20000 + n}}), 1u);
  }
  EXPECT_EQ(ctx.sessions.evicted->size(), 0u);
  EXPECT_FALSE(ctx.upkeep.adjacency->get(0x10000, 0x99));
  EXPECT_FALSE(ctx.upkeep.adjacency->get(0x10000 + EvictedPeers::kBatch - 1, 0x99));
}

// Many sessions go in one pass at a cost that grows with their number: the entity index is
// rebuilt once per batch of 256, not once per session.
TEST_F(TeardownTest, ManySessionsGoInBatchesOfOneEntityIndexRebuildEach) {
  constexpr uint64_t kSessions = 1000;
  for (uint64_t n = 0; n < kSessions; ++n) install(0x10000 + n, v4(static_cast<uint8_t>(10 + n % 200)), 0x20000 + n);
  q_session = connect(Q, v4(7), 77);
  const uint64_t before = ctx.org_routing.entity_index->generation();
  EXPECT_EQ(pass(kRemoveAfter + 1s).sessions_removed, kSessions);
  EXPECT_EQ(ctx.org_routing.entity_index->generation() - before, (kSessions + 255) / 256);
  EXPECT_EQ(ctx.sessions.table->size(), 1u);
  EXPECT_EQ(ctx.sessions.session_ids->size(), 1u);
  EXPECT_TRUE(ctx.sessions.table->get(Q));
}

TEST_F(TeardownTest, ASessionHeardAfterItsInstallButNeverByHeartbeatStaysWhileItTalks) {
  const auto p_session = install(P, v4(5), 55);
  q_session = connect(Q, v4(7), 77);
  clock.advance(kRemoveAfter - 10s);
  p_session->stamp_receive(unix_nanos(clock.wall()));  // a packet passed authentication
  EXPECT_EQ(pass(20s), TeardownReport{});
  EXPECT_TRUE(ctx.sessions.table->get(P));
}

TEST_F(TeardownTest, AnAddressOrSessionIdNowNamingAnotherPeerStays) {
  connect(P, v4(5), 55);
  q_session = connect(Q, v4(7), 77);
  // The address and the session id were taken over by other peers meanwhile.
  ctx.sessions.address_index->insert_or_assign(v4(5), uint64_t{0x60});
  ctx.sessions.session_ids->insert_or_assign(55, uint64_t{0x60});
  ctx.addresses.peer_addrs->insert_or_assign(P, v4(6));
  pass(kRemoveAfter + 1s);
  EXPECT_FALSE(ctx.sessions.table->get(P));
  EXPECT_EQ(ctx.sessions.address_index->get(v4(5)), 0x60u);
  EXPECT_EQ(ctx.sessions.session_ids->get(55), 0x60u);
  EXPECT_EQ(ctx.addresses.peer_addrs->get(P), v4(6)) << "it holds another address than the removed session's";
}

TEST_F(TeardownTest, AFreshSessionForTheDeadPeerStaysAndSoDoesItsEntry) {
  connect(P, v4(5), 55);
  q_session = connect(Q, v4(7), 77);
  pass(kRemoveAfter - 10s);
  ASSERT_EQ(ctx.liveness.peers->get(P)->state, PeerState::Dead);
  // A new session came, but no heartbeat on it yet.
  install(P, v4(6), 56);
  EXPECT_EQ(pass(20s), TeardownReport{});
  EXPECT_EQ(ctx.sessions.table->get(P)->session->session_id(), 56u);
  EXPECT_TRUE(ctx.liveness.peers->get(P));
}

TEST_F(TeardownTest, APeerEntryRecordingAnotherSessionStaysWhenTheSessionGoes) {
  connect(P, v4(5), 55);
  q_session = connect(Q, v4(7), 77);
  // P's last heartbeat named a session the table no longer holds.
  ctx.liveness.peers->touch(P, v4(5), 54);
  EXPECT_EQ(pass(kRemoveAfter + 1s), (TeardownReport{1, 0}));
  EXPECT_FALSE(ctx.sessions.table->get(P));
  EXPECT_TRUE(ctx.liveness.peers->get(P));
}

TEST_F(TeardownTest, ADeadPeerWithoutASessionIsNotTornDownButLeavesThePeerTableWhenLongSilent) {
  q_session = connect(Q, v4(7), 77);
  ctx.liveness.peers->touch(P, v4(5), 0);
  ctx.upkeep.hints->note(P, 1, clock.now());
  ctx.upkeep.adjacency->record(P, 0x99, 1);
  EXPECT_EQ(pass(kRemoveAfter), TeardownReport{});
  EXPECT_EQ(ctx.liveness.peers->get(P)->state, PeerState::Dead);
  EXPECT_EQ(pass(1s), (TeardownReport{0, 1}));
  EXPECT_FALSE(ctx.liveness.peers->get(P));
  EXPECT_FALSE(ctx.upkeep.adjacency->get(P, 0x99));
  EXPECT_EQ(ctx.liveness.peers->size(), 1u);
}

TEST_F(TeardownTest, ASaturatedLimitNeverTearsDown) {
  connect(P, v4(5), 55);
  q_session = connect(Q, v4(7), 77);
  pass(kRemoveAfter + 1s);
  ASSERT_TRUE(ctx.sessions.table->get(Q));
  ctx.liveness.peers->touch(Q, v4(7), 77);
  clock.advance(std::chrono::hours(24 * 365));
  ctx.liveness.peers->sweep_liveness();
  EXPECT_EQ(teardown_dead_peers(ctx, Nanos::max()), TeardownReport{});
  EXPECT_TRUE(ctx.sessions.table->get(Q));
  EXPECT_TRUE(ctx.liveness.peers->get(Q));
}

// The node's own peer-down hook in its peer table, sensing on, and the announcement hooks the
// connect scheduler dials from.
class LostPeerTeardownTest : public TeardownTest {
 protected:
  LostPeerTeardownTest() { build(); }

  // The node's tables anew, its hook installed in their peer table's cell.
  void build() {
    config.sensing_enabled = true;
    cell = std::make_shared<PeerHookCell>();
    t = NodeTables::create(config, kSelf, clock, PeerHookCell::forwarder(cell)).value();
    hook = make_peer_event_hook(peer_event_hook_state(*t));
    cell->install(hook);
    t->connect.announcements->install(std::make_shared<CapabilityAnnouncementHooks>(*t));
    ctx = TeardownContext::of(*t, kInstance, &registry);
  }

  std::shared_ptr<PeerHookCell> cell;
  PeerHook hook;
  std::shared_ptr<NodeTables> t;

  // What the node learns of a peer besides its session: its announcement (an address and a Noise
  // key, so the scheduler would dial it), its key binding, a channel subscription and a sensing
  // subscription.
  void learn(uint64_t n, uint64_t sid, const PeerAddr& addr) {
    behavior::CapabilityEntry e;
    e.node_id = n;
    e.version = 1;
    e.reflex_addr = addr.socket_addr();
    // The key it announces is the one its session was dialled with (a responder's session knows none).
    e.noise_pubkey = std::array<uint8_t, 32>{static_cast<uint8_t>(n)};
    if (const auto session = t->sessions.table->get(n); session && !session->remote_static_unknown()) {
      e.noise_pubkey = session->remote_static;
    }
    ASSERT_TRUE(t->capabilities.index->apply(std::move(e)));
    ASSERT_TRUE(t->identity.bindings->bind_proven(n, identity::EntityKeypair::generate().entity_id(), sid));
    t->channels.roster->subscribe(n, wire::validate_channel_name("alpha").value(), sid);
    const auto out = t->sensing.table->upsert_subscription(
        sensing::SensingKey{.name = "temp", .interest_key = {}, .node = kSelf}, sensing::SensingSubscriber::peer(n),
        wire::Duration::from_secs(1), wire::Duration::from_secs(3600), {}, clock.now());
    ASSERT_EQ(out.kind, sensing::UpsertOutcome::Kind::Accepted);
  }
  std::vector<uint64_t> dialable() const { return t->connect.announcements->get()->dialable_peers(); }
  // A node `peer` relays to the capability index.
  void relay(uint64_t peer, uint64_t node) {
    behavior::CapabilityEntry e;
    e.node_id = node;
    e.version = 1;
    ASSERT_TRUE(t->capabilities.index->apply(std::move(e), behavior::kNoNodeLimit, peer));
  }
  // Whether the share of the index's room of what `peer` relayed is in the departed pool; nothing
  // when it holds none.
  std::optional<bool> share_departed(uint64_t peer) const { return test::share_departed(*t->capabilities.index, peer); }
  bool known(uint64_t n) const {
    return t->capabilities.index->stored({0, n}) || t->identity.bindings->entity_of(n) ||
           t->channels.roster->has_peer(n) || t->sensing.table->held_by(sensing::SensingSubscriber::peer(n)) != 0;
  }
};

TEST_F(LostPeerTeardownTest, APeerTornDownBeforeItsFirstHeartbeatLeavesWhatItsPeerHookRemoves) {
  const auto p_session = qel::test::MeshKit::install_session(*t, P, v4(5), qel::test::make_session_pair(55).a);
  q_session = connect(Q, v4(7), 77);
  learn(P, 55, v4(5));
  learn(Q, 77, v4(7));
  ASSERT_FALSE(t->liveness.peers->get(P)) << "never heard by heartbeat";
  ASSERT_TRUE(known(P));
  std::vector<uint64_t> both = dialable();
  std::sort(both.begin(), both.end());
  ASSERT_EQ(both, (std::vector<uint64_t>{P, Q}));

  EXPECT_EQ(pass(kRemoveAfter + 1s), (TeardownReport{1, 0}));
  EXPECT_FALSE(t->sessions.table->get(P));
  // Its capability entry, key binding, roster and sensing entries are gone, as for a peer that
  // died after heartbeats; nothing is left to dial it at.
  EXPECT_FALSE(t->capabilities.index->stored({0, P}));
  EXPECT_FALSE(t->identity.bindings->entity_of(P));
  EXPECT_FALSE(t->channels.roster->has_peer(P));
  EXPECT_EQ(t->sensing.table->held_by(sensing::SensingSubscriber::peer(P)), 0u);
  EXPECT_TRUE(t->sessions.departures->get(P));
  EXPECT_EQ(dialable(), std::vector<uint64_t>{Q});
  // The bystander keeps all of it.
  EXPECT_TRUE(t->capabilities.index->stored({0, Q}));
  EXPECT_TRUE(t->identity.bindings->entity_of(Q));
  EXPECT_TRUE(t->channels.roster->has_peer(Q));
  EXPECT_EQ(t->sensing.table->held_by(sensing::SensingSubscriber::peer(Q)), 1u);
}

TEST_F(LostPeerTeardownTest, BothWaysOfLosingAPeerRunTheSameHook) {
  // P is heard by heartbeat and dies; R is never heard. Each loses the same tables, once.
  constexpr uint64_t R = 0x60;
  connect(P, v4(5), 55);
  qel::test::MeshKit::install_session(*t, R, v4(6), qel::test::make_session_pair(66).a);
  q_session = connect(Q, v4(7), 77);
  for (uint64_t n : {P, R}) learn(n, n == P ? 55 : 66, n == P ? v4(5) : v4(6));
  learn(Q, 77, v4(7));
  pass(kRemoveAfter + 1s);
  for (uint64_t n : {P, R}) {
    EXPECT_FALSE(t->sessions.table->get(n)) << n;
    EXPECT_FALSE(known(n)) << n;
    EXPECT_TRUE(t->sessions.departures->get(n)) << n;
  }
  EXPECT_TRUE(known(Q));
}

// What a peer makes on its session after its departure was reported (the sweep found it silent
// and the hook ran, though its data still comes; or the teardown's hook ran just before the
// session went) goes when the node removes that session, whichever way: evicted by the bound,
// torn down as dead, torn down never heard by heartbeat. It stays while the session stands, and
// once the peer holds another session. The departure is reported once in every case. The nodes it
// relayed to the capability index join the departed pool, which gives up room first, with its
// departure, though the session still stands, and whatever comes of the session; they leave it once
// the peer gains another session, or relays again holding one.
TEST_F(LostPeerTeardownTest, WhatAPeerMadeOnItsSessionAfterItsDepartureGoesWithTheSession) {
  enum class Then { Evicted, TornDown, Stands, EvictedOnceBackOnAnother };
  struct Case {
    const char* what;
    bool heard;  // by heartbeat: the sweep reports its departure; else the teardown does
    Then then;
    bool goes;
  };
  const Case cases[] = {
      {"declared dead, then evicted", true, Then::Evicted, true},
      {"declared dead, then torn down", true, Then::TornDown, true},
      {"declared dead, its session stands", true, Then::Stands, false},
      {"declared dead, back on another session, the old one evicted", true, Then::EvictedOnceBackOnAnother, false},
      {"never heard by heartbeat, made while the teardown's hook ran", false, Then::TornDown, true},
  };
  const std::vector<std::string> all = {"roster",      "guard",           "accepted chains",
                                        "peer subnets", "admitted",        "admission challenges",
                                        "identity challenges", "per-peer entries"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    build();
    q_session = connect(Q, v4(7), 77);
    size_t downs = 0;
    cell->install([&](const PeerEvent& e) {
      ++downs;
      hook(e);
      // A Subscribe and the rest, handled on the session just after its departure was reported.
      if (e.node_id == P) give_session_state(*t, P, 55, clock.now());
    });
    if (c.heard) {
      connect(P, v4(5), 55);
    } else {
      qel::test::MeshKit::install_session(*t, P, v4(5), qel::test::make_session_pair(55).a);
    }
    relay(P, 0x1001);
    relay(P, 0x1002);
    relay(Q, 0x2001);
    if (c.heard) {
      pass(100s);
      ASSERT_EQ(t->liveness.peers->get(P)->state, PeerState::Dead);
      ASSERT_EQ(downs, 1u);
      ASSERT_TRUE(t->sessions.table->get(P)) << "its session stands until the teardown";
      EXPECT_EQ(share_departed(P), true) << "with its departure, the session still standing";
    }

    switch (c.then) {
      case Then::Evicted: ASSERT_EQ(evict_sessions(ctx, std::vector{SessionRef{P, 55}}), 1u); break;
      case Then::TornDown: ASSERT_EQ(pass(kRemoveAfter + 1s).sessions_removed, 1u); break;
      case Then::Stands: break;
      case Then::EvictedOnceBackOnAnother:
        qel::test::MeshKit::install_session(*t, P, v4(6), qel::test::make_session_pair(56).a);
        ASSERT_EQ(evict_sessions(ctx, std::vector{SessionRef{P, 55}}), 0u);
        break;
    }

    EXPECT_EQ(downs, 1u) << "one departure";
    EXPECT_EQ(t->sessions.departures->get(P), 1u);
    EXPECT_EQ(session_state_left(*t, P), c.goes ? std::vector<std::string>{} : all);
    EXPECT_EQ(share_departed(P), c.then != Then::EvictedOnceBackOnAnother) << "back only on another session";
    EXPECT_EQ(share_departed(Q), false);
    if (t->sessions.table->get(P)) {
      relay(P, 0x1003);
      EXPECT_EQ(share_departed(P), false) << "it relays again holding a session";
    }
  }
}

// What the node learns of a peer on its session after the sweep reported its departure (the peer's
// own announcement binding its key, or an identity proof) has no later hook run to remove it: it
// goes when the node removes that session, torn down or evicted, unless another peer brought a
// copy of the peer's announcement (the peer lives on through others). The bystander keeps its own.
TEST_F(LostPeerTeardownTest, WhatTheNodeLearntOfAPeerAfterItsDepartureGoesWithItsSession) {
  enum class Learnt { OwnAnnouncement, RelayedToo, IdentityProof, Nothing };
  enum class Then { TornDown, Evicted };
  struct Case {
    const char* what;
    Learnt learnt;
    Then then;
    bool goes;
  };
  using enum Learnt;
  using enum Then;
  const Case cases[] = {
      {"its own announcement, torn down", OwnAnnouncement, TornDown, true},
      {"its own announcement, evicted", OwnAnnouncement, Evicted, true},
      {"its own announcement, then a copy another peer brought, torn down", RelayedToo, TornDown, false},
      {"its own announcement, then a copy another peer brought, evicted", RelayedToo, Evicted, false},
      {"never announced, an identity proof, torn down", IdentityProof, TornDown, true},
      {"never announced, an identity proof, evicted", IdentityProof, Evicted, true},
      {"never announced, nothing learnt, torn down", Nothing, TornDown, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    build();
    q_session = connect(Q, v4(7), 77);
    learn(Q, 77, v4(7));
    size_t downs = 0;
    cell->install([&](const PeerEvent& e) {
      if (e.node_id == P) ++downs;
      hook(e);
    });
    connect(P, v4(5), 55);
    pass(100s);
    ASSERT_EQ(t->liveness.peers->get(P)->state, PeerState::Dead);
    ASSERT_EQ(downs, 1u);
    ASSERT_TRUE(t->sessions.table->get(P)) << "its session stands until the node removes it";

    // On the standing session, after its departure was reported.
    const auto announce = [&](uint64_t version, uint64_t via) {
      behavior::CapabilityEntry e;
      e.node_id = P;
      e.version = version;
      e.reflex_addr = v4(5).socket_addr();
      e.noise_pubkey = std::array<uint8_t, 32>{static_cast<uint8_t>(P)};
      ASSERT_TRUE(t->capabilities.index->apply(std::move(e), behavior::kNoNodeLimit, via));
      t->announcements.seen->insert(P, version, via == P, clock.now());
    };
    const auto entity = identity::EntityKeypair::generate().entity_id();
    switch (c.learnt) {
      case RelayedToo:
      case OwnAnnouncement:
        announce(2, P);
        ASSERT_EQ(t->identity.bindings->bind_first(P, entity), identity::BindOutcome::Bound);
        if (c.learnt == RelayedToo) announce(3, Q);
        break;
      case IdentityProof: ASSERT_TRUE(t->identity.bindings->bind_proven(P, entity, 55)); break;
      case Nothing: break;
    }

    switch (c.then) {
      case TornDown: ASSERT_EQ(pass(kRemoveAfter + 1s).sessions_removed, 1u); break;
      case Evicted: ASSERT_EQ(evict_sessions(ctx, std::vector{SessionRef{P, 55}}), 1u); break;
    }

    EXPECT_EQ(downs, 1u) << "one departure";
    EXPECT_FALSE(t->sessions.table->get(P));
    const bool bound = c.learnt != Nothing && !c.goes;
    const bool announced = (c.learnt == OwnAnnouncement || c.learnt == RelayedToo) && !c.goes;
    EXPECT_EQ(t->identity.bindings->entity_of(P).has_value(), bound);
    EXPECT_EQ(t->capabilities.index->stored({0, P}).has_value(), announced);
    EXPECT_EQ(t->announcements.seen->contains(P, 2, true), announced);
    EXPECT_TRUE(known(Q));
    EXPECT_TRUE(t->identity.bindings->entity_of(Q));
  }
}

// A session whose peer has no peer-table entry (never heard by heartbeat) taken away by two paths
// at once (the teardown of a session silent since its install, and the session bound's eviction):
// its loss is reported once, whichever path comes first and whether the other comes while the
// first reports it or after; so too when the eviction comes twice.
TEST_F(LostPeerTeardownTest, TwoPathsTakingOneSessionAtOnceReportItsLossOnce) {
  enum class Path { Teardown, Evict };
  struct Case {
    const char* what;
    std::vector<Path> paths;
    std::optional<Path> while_reported;  // the path that comes while the first one reports
    bool heard;                          // the peer was heard by heartbeat (it has an entry)
    size_t downs;
  };
  using enum Path;
  const Case cases[] = {
      {"the eviction while the teardown reports it", {Teardown}, Evict, false, 1},
      {"the teardown while the eviction reports it", {Evict}, Teardown, false, 1},
      {"evicted twice at once", {Evict}, Evict, false, 1},
      {"the teardown, then the eviction", {Teardown, Evict}, std::nullopt, false, 1},
      {"the eviction, then the teardown", {Evict, Teardown}, std::nullopt, false, 1},
      {"the teardown twice", {Teardown, Teardown}, std::nullopt, false, 1},
      {"heard by heartbeat, evicted twice at once", {Evict}, Evict, true, 1},
      {"never taken", {}, std::nullopt, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    build();
    qel::test::MeshKit::install_session(*t, P, v4(5), qel::test::make_session_pair(55).a);
    if (c.heard) t->liveness.peers->touch(P, v4(5), 55);
    ASSERT_EQ(t->liveness.peers->get(P).has_value(), c.heard);
    clock.advance(kRemoveAfter + 1s);  // silent since its install past the limit
    const auto take = [&](Path path) {
      if (path == Teardown) {
        (void)teardown_dead_peers(ctx, kRemoveAfter);
      } else {
        (void)evict_sessions(ctx, std::vector{SessionRef{P, 55}});
      }
    };
    size_t downs = 0;
    bool came = false;
    cell->install([&](const PeerEvent& e) {
      ++downs;
      hook(e);
      if (c.while_reported && !std::exchange(came, true)) take(*c.while_reported);
    });

    for (const Path path : c.paths) take(path);

    EXPECT_EQ(downs, c.downs);
    EXPECT_EQ(t->sessions.departures->get(P), c.downs == 0 ? std::nullopt : std::optional<uint64_t>(1));
    EXPECT_EQ(t->sessions.table->get(P).has_value(), c.paths.empty());
  }
}

// A departure the sweep judges a replaced run (P, found silent on session 55, announces in a copy
// another node relayed a Noise key other than the one 55 was dialled with: the connect scheduler is
// to dial that key) is reported once, in full, when the node takes the session away, unless a
// session of P replaced it by then: torn down, over two passes, evicted, evicted while the
// teardown reports it (the peer table's own tests take an eviction while the sweep's report is
// held), after P restarted once more. A replacement heard before the teardown, or P heard
// again on 55, leaves nothing to report; one after the teardown changes nothing. A replacement
// installed on the dead entry that never speaks is reported when the teardown takes it; one that
// is heard and falls silent in turn, when the sweep finds it so. Counted: the
// departures sequenced, the adjacency reports, the resolver's withdrawals (of the candidates at
// P's address and through it), and P's sensing subscription drained.
TEST_F(LostPeerTeardownTest, AReplacedRunWhoseReplacementNeverComesDepartsOnceWhenItsSessionGoes) {
  enum class Step { Sweep, Pass, EarlyPass, PassEvicting, Evict, Replace, ReplaceUnheard, FallsSilent, RestartsAgain, HeardAgain };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    bool departs;
  };
  using enum Step;
  const Case cases[] = {
      {"never replaced, torn down", {Sweep, Pass}, true},
      {"never replaced, torn down at the second pass", {Sweep, EarlyPass, Pass, Pass}, true},
      {"replaced before the teardown", {Sweep, Replace, Pass}, false},
      {"replaced after the teardown", {Sweep, Pass, Replace, Pass}, true},
      {"heard again on its session", {Sweep, HeardAgain, Pass}, false},
      {"evicted before the teardown", {Sweep, Evict, Pass}, true},
      {"evicted while the teardown reports it", {Sweep, PassEvicting}, true},
      {"restarted once more, torn down", {Sweep, RestartsAgain, Pass}, true},
      {"replaced by a session never heard, torn down", {Sweep, ReplaceUnheard, Pass, Pass}, true},
      {"replaced, heard, then silent in turn", {Sweep, Replace, FallsSilent, Pass}, true},
  };
  constexpr uint64_t E = 0xE;  // reached through P
  const std::array<uint8_t, 32> announced_key{0xAA};
  qel::test::ManualRuntime rt;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    build();
    size_t reports = 0;
    hook = make_peer_event_hook(peer_event_hook_state(*t, [&](uint64_t n) { reports += n == P ? 1 : 0; }));
    bool evict_in_hook = false;
    cell->install([&](const PeerEvent& e) {
      hook(e);
      if (e.node_id == P && std::exchange(evict_in_hook, false)) {
        EXPECT_EQ(evict_sessions(ctx, std::vector{SessionRef{P, 55}}), 1u);
      }
    });
    q_session = connect(Q, v4(7), 77);
    connect(P, v4(5), 55);
    t->addresses.book->note_secondary_addr(E, v4(9), P);
    const auto sensing_held = [&] { return t->sensing.table->held_by(sensing::SensingSubscriber::peer(P)); };
    ASSERT_EQ(t->sensing.table
                  ->upsert_subscription(sensing::SensingKey{.name = "temp", .interest_key = {}, .node = kSelf},
                                        sensing::SensingSubscriber::peer(P), wire::Duration::from_secs(1),
                                        wire::Duration::from_secs(3600), {}, clock.now())
                  .kind,
              sensing::UpsertOutcome::Kind::Accepted);
    // Restarted elsewhere: its new key, relayed by Q.
    behavior::CapabilityEntry e;
    e.node_id = P;
    e.version = 2;
    e.ttl_secs = 86400;
    e.noise_pubkey = announced_key;
    ASSERT_TRUE(t->capabilities.index->apply(std::move(e), behavior::kNoNodeLimit, Q));
    std::shared_ptr<wire::PeerSession> p_talks;  // P's session, once it talks again

    const auto pass_with_p = [&](Nanos d) {
      for (Nanos done{0}; done < d;) {
        const Nanos step = std::min<Nanos>(30s, d - done);
        clock.advance(step);
        done += step;
        q_talks();
        if (p_talks) {
          ctx.liveness.peers->touch(P, v4(5), p_talks->session_id());
          p_talks->stamp_receive(unix_nanos(clock.wall()));
        }
      }
      ctx.liveness.peers->sweep_liveness();
      (void)teardown_dead_peers(ctx, kRemoveAfter);
    };
    for (const Step step : c.steps) {
      switch (step) {
        case Sweep:
          pass_with_p(100s);
          ASSERT_EQ(t->liveness.peers->declared_dead(), 1u);
          break;
        case Pass: pass_with_p(kRemoveAfter); break;
        case EarlyPass: pass_with_p(kRemoveAfter - 300s); break;
        case PassEvicting:
          evict_in_hook = true;
          pass_with_p(kRemoveAfter);
          break;
        case Evict: ASSERT_EQ(evict_sessions(ctx, std::vector{SessionRef{P, 55}}), 1u); break;
        case Replace:
        case ReplaceUnheard: {
          // The connect scheduler's dial of the announced key, and (not when unheard) a heartbeat
          // on it.
          wire::SessionKeys keys = qel::test::make_session_pair(56).a;
          keys.remote_static = announced_key;
          const auto replacement = qel::test::MeshKit::install_session(*t, P, v4(5), keys);
          t->liveness.peers->note_session(P, v4(5), 56);
          if (step == ReplaceUnheard) break;
          p_talks = replacement;
          rt.rt.block_on([&]() -> asio::awaitable<void> {  // a revival runs the peer-up hook
            t->liveness.peers->touch(P, v4(5), 56);
            co_return;
          }());
          break;
        }
        case FallsSilent:
          p_talks.reset();
          pass_with_p(100s);
          ASSERT_EQ(t->liveness.peers->declared_dead(), 2u);
          break;
        case RestartsAgain: {
          behavior::CapabilityEntry again;
          again.node_id = P;
          again.version = 3;
          again.ttl_secs = 86400;
          again.noise_pubkey = std::array<uint8_t, 32>{0xBB};
          ASSERT_TRUE(t->capabilities.index->apply(std::move(again), behavior::kNoNodeLimit, Q));
          break;
        }
        case HeardAgain:
          p_talks = t->sessions.table->get(P)->session;
          rt.rt.block_on([&]() -> asio::awaitable<void> {
            t->liveness.peers->touch(P, v4(5), 55);
            co_return;
          }());
          break;
      }
    }

    EXPECT_EQ(t->sessions.departures->get(P), c.departs ? std::optional<uint64_t>(1) : std::nullopt)
        << "one departure sequenced";
    EXPECT_EQ(reports, c.departs ? 1u : 0u) << "adjacency reports";
    EXPECT_EQ(t->addresses.resolver->downs_applied(), c.departs ? 1u : 0u) << "the resolver's peer-down";
    EXPECT_EQ(sensing_held(), c.departs ? 0u : 1u) << "the sensing drain";
    EXPECT_EQ(t->sessions.table->get(P).has_value(), !c.departs || p_talks != nullptr);
  }
}

// What the node learnt of a peer that holds no session goes under the rebuild lock that a session
// install takes first, all of it: a session of the peer installed meanwhile, whose announcement is
// indexed, cannot lose its fresh entry (and the marks of its announcement) to removals that run
// after the lock is let go. Seen from the last removal: the lock is still held there.
TEST_F(LostPeerTeardownTest, WhatTheNodeLearntOfARemovedPeerGoesWhileTheRebuildLockIsHeld) {
  connect(P, v4(5), 55);
  learn(P, 55, v4(5));
  std::optional<bool> lock_free;
  const auto forget = ctx.forget_announcements;
  ctx.forget_announcements = [&](uint64_t n) {
    if (n == P && !lock_free) {
      std::unique_lock lock(t->org_routing.entity_index->rebuild_lock(), std::try_to_lock);
      lock_free = lock.owns_lock();
    }
    if (forget) forget(n);
  };
  ASSERT_EQ(evict_sessions(ctx, std::vector{SessionRef{P, 55}}), 1u);
  ASSERT_TRUE(lock_free.has_value()) << "what the node learnt of P went";
  EXPECT_FALSE(*lock_free) << "a session install could run between the check and the removals";
}

}  // namespace
}  // namespace qel::mesh
