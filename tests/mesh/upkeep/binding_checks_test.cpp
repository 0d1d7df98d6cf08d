// Key bindings of nodes that hold no session last no longer than their capability-index entries:
// whichever way a node came to hold a binding without a session (a departure of a peer that lives
// on through others, a binding made on its session after its departure), the teardown pass after
// its last entry left the index (pushed out, or expired) unbinds it, and the entity index lets it
// go; while an entry of it stays, so does its binding. Made-up identities that a key holder keeps
// alive through its own second session cost the node no more than their index entries.
#include "src/adapter/qel/behavior/local_announcement.hpp"
#include "src/adapter/qel/identity/entity_keypair.hpp"
#include "src/adapter/qel/mesh/node/capability_announcement_branch.hpp"
#include "src/adapter/qel/mesh/node/contexts.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "src/adapter/qel/mesh/upkeep/binding_checks.hpp"
#include "src/adapter/qel/mesh/upkeep/dead_peer_teardown.hpp"
#include "src/adapter/qel/mesh/upkeep/peer_event_hook.hpp"
#include "tests/mesh/mesh_fixture.hpp"
#include "tests/mesh/upkeep_fixture.hpp"
#include "tests/support/mesh_kit.hpp"
#include "tests/support/session_pair.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using namespace test;
using namespace std::chrono_literals;
using qel::test::make_session_pair;
using qel::test::MeshKit;

constexpr uint64_t B = 0xB0;  // the key holder's other session, which relays its made-up identities
constexpr uint64_t G = 0xC0;  // another peer, relaying nodes of its own
constexpr uint64_t R = 0xD0;  // a peer relaying the genuine peer's announcement
constexpr uint64_t P = 0x50;  // a genuine peer that lives on through R
constexpr uint64_t kMadeUp = 0xF000;

class KeyBindingTest : public UpkeepNodeTest {
 protected:
  // `n`'s own signed announcement on its session (which binds its key), or a copy `via` brought,
  // noted as seen.
  void announce(uint64_t n, uint64_t version, uint64_t via, uint32_t ttl) {
    (void)apply(n, version, via, ttl);
    t->announcements.seen->insert(n, version, via == n, clock.now());
  }
  // One maintenance tick's teardown, nothing else moving.
  void pass() { (void)teardown_dead_peers(ctx, kRemoveAfter); }

  bool bound(uint64_t n) const { return t->identity.bindings->entity_of(n).has_value(); }
  bool indexed(uint64_t n) const { return t->capabilities.index->stored({0, n}).has_value(); }
  bool session(uint64_t n) const { return t->sessions.table->get(n).has_value(); }
};

// 200 made-up identities, each a session heard by heartbeat, its key bound by its own announcement,
// and a newer version of that announcement relayed by the key holder's other session B: when they
// fall silent the sweep finds each living on through others, and the teardown keeps what the node
// learnt of it. Then another peer's nodes push them out of an index of 64, and the rest expire: the
// bindings go with the entries, pass by pass, and the entity index lets them go too. A genuine peer
// that lives on through R keeps its binding while its entry stays, and loses it once it expires.
TEST_F(KeyBindingTest, MadeUpIdsRelayedByTheKeyHoldersOtherSessionLoseTheirBindingWithTheirEntry) {
  constexpr uint64_t kIds = 200;
  constexpr uint64_t kBound = 64;
  build(kBound);
  const std::set<uint64_t> talking = {B, G, R};
  for (const uint64_t n : talking) install(n, n);
  for (uint64_t i = 0; i < kIds; ++i) {
    install(kMadeUp + i, 0x1000 + i);
    heard(kMadeUp + i);
    announce(kMadeUp + i, 1, kMadeUp + i, 7200);
  }
  install(P, 0x50);
  heard(P);
  announce(P, 1, P, 86400);
  clock.advance(1s);
  for (uint64_t i = 0; i < kIds; ++i) announce(kMadeUp + i, 2, B, 7200);  // after their last heartbeat
  announce(P, 2, R, 86400);

  // Silent past the teardown: their sessions go, what the node learnt of them stays (relayed).
  ticks(kRemoveAfter + 60s, talking);
  const auto made_up = [&](auto pred) {
    uint64_t n = 0;
    for (uint64_t i = 0; i < kIds; ++i) n += pred(kMadeUp + i) ? 1 : 0;
    return n;
  };
  ASSERT_EQ(made_up([&](uint64_t n) { return session(n); }), 0u);
  ASSERT_EQ(made_up([&](uint64_t n) { return bound(n); }), kIds);
  ASSERT_EQ(made_up([&](uint64_t n) { return indexed(n); }), kIds);
  ASSERT_FALSE(session(P));
  ASSERT_TRUE(bound(P));

  // G relays nodes of its own; the index pushes the made-up ones out.
  for (uint64_t j = 0; j < 400; ++j) {
    behavior::CapabilityEntry e;
    e.node_id = 0x9'0000 + j;
    e.version = 1;
    e.ttl_secs = 7200;
    ASSERT_TRUE(t->capabilities.index->apply(std::move(e), behavior::kNoNodeLimit, G));
  }
  const uint64_t still_indexed = made_up([&](uint64_t n) { return indexed(n); });
  ASSERT_LT(still_indexed, kIds / 2) << "most were pushed out";
  EXPECT_LE(t->upkeep.binding_checks->waiting(), kIds) << "only bound nodes are noted";
  pass();
  EXPECT_EQ(t->upkeep.binding_checks->waiting(), 0u);
  for (uint64_t i = 0; i < kIds; ++i) {
    EXPECT_EQ(bound(kMadeUp + i), indexed(kMadeUp + i)) << i;
    if (!bound(kMadeUp + i)) {
      EXPECT_FALSE(t->announcements.seen->contains(kMadeUp + i, 2, false)) << i;
    }
  }
  EXPECT_TRUE(indexed(P));
  EXPECT_TRUE(bound(P)) << "a peer living on through others keeps its binding while its entry stays";
  EXPECT_EQ(t->org_routing.entity_index->bound_nodes(), t->identity.bindings->bindings().size());

  // Two hours on, the made-up ones' entries have expired, and their bindings go with them.
  clock.advance(2h);
  (void)t->capabilities.index->sweep_expired(clock.now());
  pass();
  EXPECT_EQ(made_up([&](uint64_t n) { return indexed(n) || bound(n); }), 0u);
  EXPECT_TRUE(bound(P));

  // 30 days on, so has the genuine peer's.
  clock.advance(24h * 30);
  (void)t->capabilities.index->sweep_expired(clock.now());
  pass();
  EXPECT_FALSE(indexed(P));
  EXPECT_FALSE(bound(P));
  EXPECT_EQ(t->identity.bindings->bindings().size(), 0u);
  EXPECT_EQ(t->org_routing.entity_index->bound_nodes(), 0u);
}

// Every way a peer comes to hold a key binding without a session: its binding stays while an entry
// of it does, and goes at the pass after its last entry left. A peer that holds a session when its
// entry leaves keeps its binding until that session goes; one relayed again meanwhile keeps it
// until its new entry leaves.
TEST_F(KeyBindingTest, EveryWayABindingOutlivesItsSessionEndsWithItsLastEntry) {
  enum class Way { SweptThenTornDown, Evicted, ProvenAfterItsDeparture, LeftWhileItsSessionStood, RelayedAgain };
  struct Case {
    const char* what;
    Way way;
  };
  const Case cases[] = {
      {"the sweep's departure of a peer that lives on, then the teardown", Way::SweptThenTornDown},
      {"evicted, living on", Way::Evicted},
      {"an identity proof on its session after its departure, a relayed copy, torn down",
       Way::ProvenAfterItsDeparture},
      {"its entry left while its session stood, the session goes later", Way::LeftWhileItsSessionStood},
      {"relayed again after its entry left, before the pass", Way::RelayedAgain},
  };
  const std::set<uint64_t> talking = {R};
  const auto leave = [&] { (void)t->capabilities.index->sweep_expired(clock.now() + 100h); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    build();
    install(R, R);
    install(P, 0x55);
    heard(P);
    if (c.way == Way::ProvenAfterItsDeparture) {
      ticks(120s, talking);  // found dead, nothing relayed: lost, everything goes
      ASSERT_FALSE(bound(P));
      ASSERT_TRUE(t->identity.bindings->bind_proven(P, identity::EntityKeypair::generate().entity_id(), 0x55));
    } else {
      announce(P, 1, P, 3600);
    }
    clock.advance(1s);
    announce(P, 2, R, 3600);  // after its last heartbeat: it lives on through R

    switch (c.way) {
      case Way::SweptThenTornDown:
      case Way::ProvenAfterItsDeparture: ticks(kRemoveAfter + 60s, talking); break;
      case Way::Evicted: ASSERT_EQ(evict_sessions(ctx, std::vector{SessionRef{P, 0x55}}), 1u); break;
      case Way::LeftWhileItsSessionStood:
      case Way::RelayedAgain: break;
    }
    if (c.way == Way::LeftWhileItsSessionStood) {
      leave();
      pass();
      EXPECT_TRUE(bound(P)) << "its session stands";
      ticks(kRemoveAfter + 60s, talking);
      EXPECT_FALSE(session(P));
      EXPECT_FALSE(bound(P)) << "its departure found no entry left of it";
      continue;
    }
    if (c.way == Way::RelayedAgain) {
      ASSERT_EQ(evict_sessions(ctx, std::vector{SessionRef{P, 0x55}}), 1u);
    }
    ASSERT_FALSE(session(P));
    ASSERT_TRUE(indexed(P));
    pass();
    EXPECT_TRUE(bound(P)) << "its entry stays";

    leave();
    if (c.way == Way::RelayedAgain) {
      announce(P, 3, R, 3600);
      pass();
      EXPECT_TRUE(bound(P)) << "indexed again before the pass";
      leave();
    }
    EXPECT_TRUE(bound(P)) << "until the next pass";
    pass();
    EXPECT_FALSE(bound(P));
    EXPECT_EQ(t->org_routing.entity_index->bound_nodes(), 0u);
    EXPECT_EQ(t->announcements.seen->nodes(), 0u) << "its seen announcements are forgotten: the next binds again";
  }
}

// The copy of a peer's own announcement handled as its session went binds a peer whose departure
// has run. With the index full of kept entries it refuses the copy, so no entry of the peer is ever
// there to leave: the pass unbinds it all the same. A copy whose sender holds its session is not
// noted.
TEST_F(KeyBindingTest, ACopyThatBindsAPeerWithoutASessionIsLookedAtByThePass) {
  MeshKit kit(1, {.configure = [](size_t, MeshNodeConfig& c) { c.capability_index_max_entries = 1; }});
  NodeTables& tables = *kit.node(0).tables();
  behavior::CapabilityEntry own;
  own.node_id = kit.id(0);
  own.version = 1;
  ASSERT_EQ(tables.capabilities.index->apply(own).value(), behavior::ApplyOutcome::Inserted);  // fills it
  const auto receive = [&](const identity::EntityKeypair& who) {
    behavior::LocalAnnouncementFields fields;
    fields.version = 1;
    fields.ttl = wire::Duration::from_secs(300);
    const std::string json = behavior::build_local_announcement(who, {}, fields, kit.clock().wall()).to_json();
    const std::vector<wire::SharedBytes> events{
        wire::SharedBytes::copy_of(std::span(reinterpret_cast<const uint8_t*>(json.data()), json.size()))};
    handle_capability_announcements(AnnouncementReceiver::of(tables), AnnouncementSendPath::of(tables, nullptr),
                                    who.node_id(), events, kit.clock());
  };
  const identity::EntityKeypair gone = identity::EntityKeypair::generate();
  const identity::EntityKeypair here = identity::EntityKeypair::generate();
  MeshKit::install_session(tables, here.node_id(), v4(9), make_session_pair(9).a);

  receive(gone);
  receive(here);
  ASSERT_TRUE(tables.identity.bindings->entity_of(gone.node_id())) << "bound as its session went";
  ASSERT_FALSE(tables.capabilities.index->stored({0, gone.node_id()})) << "the index had no room";
  EXPECT_EQ(tables.upkeep.binding_checks->waiting(), 1u);

  NodeRegistry reg;
  reg.get_or_create(kInstance);
  (void)teardown_dead_peers(TeardownContext::of(tables, kInstance, &reg), kRemoveAfter);
  EXPECT_FALSE(tables.identity.bindings->entity_of(gone.node_id()));
  EXPECT_TRUE(tables.identity.bindings->entity_of(here.node_id()));
}

// A pass looks at each noted node once, under one hold of the rebuild lock and with one refresh of
// the entity index for every batch of 256 whatever it unbinds, and keeps the nodes that hold a
// session or an entry (nothing of theirs is looked at twice: they are noted again when that goes).
TEST_F(KeyBindingTest, APassRefreshesTheEntityIndexOncePerBatchOfNodes) {
  build();
  constexpr uint64_t kNodes = 600;
  for (uint64_t i = 0; i < kNodes; ++i) {
    ASSERT_EQ(t->identity.bindings->bind_first(kMadeUp + i, identity::EntityKeypair::generate().entity_id()),
              identity::BindOutcome::Bound);
    t->upkeep.binding_checks->note(kMadeUp + i);
    t->upkeep.binding_checks->note(kMadeUp + i);
  }
  install(kMadeUp, 0x77);              // holds a session
  announce(kMadeUp + 1, 1, R, 3600);  // holds an entry
  EXPECT_EQ(t->upkeep.binding_checks->waiting(), kNodes);
  const uint64_t generation = t->org_routing.entity_index->generation();

  EXPECT_EQ(unbind_left_nodes(*t->upkeep.binding_checks, t->sessions, t->identity, t->org_routing,
                              *t->capabilities.index, {}),
            kNodes - 2);

  EXPECT_EQ(t->org_routing.entity_index->generation() - generation, (kNodes + 255) / 256);
  EXPECT_EQ(t->identity.bindings->bindings().size(), 2u);
  EXPECT_TRUE(bound(kMadeUp));
  EXPECT_TRUE(bound(kMadeUp + 1));
  EXPECT_EQ(t->upkeep.binding_checks->waiting(), 0u);
}

}  // namespace
}  // namespace qel::mesh
