// Installing a session after a handshake: the keep-or-replace rules, every table an install
// writes, and the rollback when the reply cannot be sent.
#include "src/adapter/qel/mesh/core/entity_sources.hpp"
#include "src/adapter/qel/mesh/sessions/inbound_install.hpp"
#include "tests/mesh/area_groups.hpp"
#include "tests/mesh/mesh_fixture.hpp"
#include "tests/mesh/per_peer_key.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>

namespace qel::mesh {
// Every test drives installs for the single peer P into tables built by the fixture, with no real
// handshake or socket.
inline namespace QEL_TEST_LOCAL {

using namespace test;

constexpr uint64_t kNode = 0x1000;
constexpr uint64_t kInstance = 42;
constexpr uint64_t P = 0x2a05;

using Key = std::array<uint8_t, 32>;

// Gives a key with all 32 bytes set to b, so that ephemerals and handshake hashes are easy to tell
// apart in the tests.
Key filled(uint8_t b) {
  Key k{};
  k.fill(b);
  return k;
}

// The handshake hash is the session id's low byte repeated, so a test can identify the installed
// session by comparing session_value() with filled(id).
wire::SessionKeys keys_for(uint64_t session_id, Key remote_static = {}) {
  wire::SessionKeys k;
  k.session_id = session_id;
  k.remote_static = remote_static;
  k.handshake_hash = filled(static_cast<uint8_t>(session_id));
  return k;
}


class InboundInstallTest : public ::testing::Test {
 protected:
  InboundInstallTest() {
    MeshNodeConfig config = console_config(std::array<uint8_t, 32>{7});
    config.packet_pool_size = 2;
    clock.set_wall(WallTime(std::chrono::seconds(1'700'000'000)));
    t = install_tables(config, kNode, clock, kInstance);
  }

  // Wraps install_session for P. hops 0 gives a direct route (the relayed test passes 2). An empty
  // result means the existing session was kept, which KeepsOrReplacesTheExistingSession checks as
  // !second == kept.
  std::optional<InstallGuard> install(uint64_t id, Key remote = {}, std::optional<EphemeralKey> eph = filled(0xE1),
                                      PeerAddr from = v4(5), uint8_t hops = 0) {
    // Each call goes through keys_for, so the id picks both the session id and the handshake hash.
    return install_session(t, P, from, hops, keys_for(id, remote), eph);
  }

  // Gives nullptr when P has no table entry; current_id() then gives 0, which no test uses as a
  // real id.
  std::shared_ptr<wire::PeerSession> session() const {
    auto e = t.sessions.table->get(P);
    return e ? e->session : nullptr;
  }
  uint64_t current_id() const {
    auto s = session();
    return s ? s->session_id() : 0;
  }

  ManualClock clock;
  InstallTables t;
};

TEST_F(InboundInstallTest, AFirstInstallWritesEveryTable) {
  // Entries for P and for a bystander 0x99 are seeded, so the checks below show the install purges
  // only P's.
  t.sessions.per_peer->insert_or_assign(per_peer_key(P, 1), 1);
  t.sessions.per_peer->insert_or_assign(per_peer_key(0x99, 1), 1);
  t.adjacency->record(P, 0x77, 40);
  t.adjacency->record(0x99, 0x77, 40);
  auto g = install(11, {}, filled(0xE1), v4(5));
  ASSERT_TRUE(g);
  // Disarming keeps the install; a guard released while still armed rolls it back, as
  // RollbackPutsAReplacedSessionBack shows.
  g->disarm();
  const auto e = t.sessions.table->get(P);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->route, SessionRoute::direct(v4(5)));
  EXPECT_EQ(e->node_id, P);
  EXPECT_TRUE(e->remote_static_unknown());
  EXPECT_EQ(e->initiator_ephemeral, filled(0xE1));
  EXPECT_EQ(e->session->session_value(), filled(11)) << "the handshake hash";
  EXPECT_EQ(t.sessions.session_ids->get(11), P);
  EXPECT_EQ(t.sessions.address_index->get(v4(5)), P);
  EXPECT_EQ(t.addresses.peer_addrs->get(P), v4(5));
  EXPECT_EQ(t.addresses.book->best_addr(P), v4(5));
  EXPECT_FALSE(t.sessions.per_peer->get(per_peer_key(P, 1))) << "the peer's adjacency entries are purged";
  EXPECT_TRUE(t.sessions.per_peer->get(per_peer_key(0x99, 1)));
  EXPECT_FALSE(t.adjacency->get(P, 0x77)) << "the peer's next report counts as newer";
  EXPECT_TRUE(t.adjacency->get(0x99, 0x77));
}

TEST_F(InboundInstallTest, KeepsOrReplacesTheExistingSession) {
  using namespace std::chrono_literals;
  struct Case {
    const char* what;
    Key existing_static;
    Key new_static;
    bool same_ephemeral;
    Nanos silent;
    uint64_t stream;  // 0: none
    bool kept;
  };
  const Key K = filled(0xAB);
  const Key L = filled(0xCD);
  // Worked boundaries: with the same key, 15s of silence keeps the session and 15s+1ns replaces
  // it. With another key, 30s keeps it and 30s+1ns replaces it. The same ephemeral keeps it even
  // after 100s. Stream 0x10000 or an unknown stream below it keeps an active session; control
  // stream 0x0C00 alone, or no stream, does not.
  const Case cases[] = {
      {"a repeated first message", {}, {}, true, 100s, 0, true},
      {"same key, active, an application stream", {}, {}, false, 15s, 0x10000, true},
      {"same key, an unknown stream below 0x10000", {}, {}, false, 1s, 0x0B01, true},
      {"same key, silent past the window", {}, {}, false, 15s + 1ns, 0x10000, false},
      {"same key, active, only control streams", {}, {}, false, 1s, 0x0C00, false},
      {"same key, active, no streams", {}, {}, false, 1s, 0, false},
      {"another key, received within the interval", K, {}, false, 30s, 0, true},
      {"another key, silent past the interval", K, {}, false, 30s + 1ns, 0x10000, false},
      {"another known key", K, L, false, 31s, 0, false},
  };
  uint64_t id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Erasing P's entry makes each case's first install a first install, whatever the previous
    // case left behind.
    t.sessions.table->with_write(P, [](SessionTable::Map& m, const SessionTable::Key& k) { m.erase(k); });
    const uint64_t first_id = ++id;
    auto first = install(first_id, c.existing_static, filled(0xE1));
    ASSERT_TRUE(first);
    first->disarm();
    if (c.stream) session()->streams().get_or_create_stream(c.stream);
    // The per-peer and adjacency entries are reseeded after the first install, so their survival
    // shows only whether the second install replaced the session.
    t.sessions.per_peer->insert_or_assign(per_peer_key(P, 2), 1);
    t.adjacency->record(P, 0x77, id);
    // The silence is measured from the first install to the second, on the manual clock.
    clock.advance(c.silent);

    const uint64_t second_id = ++id;
    // The second install comes from v4(6), so a replacement is visible in the address index as a
    // move from v4(5) to v4(6).
    auto second = install(second_id, c.new_static, c.same_ephemeral ? filled(0xE1) : filled(0xE2), v4(6));
    EXPECT_EQ(!second, c.kept);
    if (second) second->disarm();
    EXPECT_EQ(current_id(), c.kept ? first_id : second_id);
    EXPECT_EQ(t.sessions.session_ids->get(first_id).has_value(), c.kept);
    EXPECT_EQ(t.sessions.session_ids->get(second_id).has_value(), !c.kept);
    EXPECT_EQ(t.sessions.per_peer->get(per_peer_key(P, 2)).has_value(), c.kept) << "purged only on replacement";
    EXPECT_EQ(t.adjacency->get(P, 0x77).has_value(), c.kept) << "reports forgotten only on replacement";
    if (!c.kept) {
      EXPECT_EQ(t.sessions.address_index->get(v4(6)), P);
      EXPECT_FALSE(t.sessions.address_index->get(v4(5))) << "the replaced session's address left";
    }
  }
}

TEST_F(InboundInstallTest, RollbackUndoesAFirstInstallCompletely) {
  auto g = install(21);
  ASSERT_TRUE(g);
  // After rollback the guard is no longer armed, so its destruction does nothing more.
  g->rollback();
  EXPECT_FALSE(g->armed());
  EXPECT_FALSE(t.sessions.table->get(P));
  EXPECT_FALSE(t.sessions.session_ids->get(21));
  EXPECT_FALSE(t.sessions.address_index->get(v4(5)));
  EXPECT_FALSE(t.addresses.peer_addrs->get(P));
  EXPECT_FALSE(t.addresses.book->best_addr(P));
}

// While the installed session stands, the index takes the peer's entries as a session peer's; a
// rollback that leaves the peer with no session tells the index, so they make room again like any
// relayed node's.
TEST_F(InboundInstallTest, ARollbackThatLeavesThePeerWithoutASessionTellsTheCapabilityIndex) {
  // The final size check shows this index holds one entry at a time, so an entry that is not kept
  // can be pushed out.
  auto index = std::make_shared<behavior::CapabilityIndex>(clock, 1);
  // An entry counts as kept while the session table has an entry for its node. The rollback below
  // is what must re-evaluate this.
  index->set_kept([table = t.sessions.table](uint64_t node) {
    return table->with_read(node, [](const SessionTableEntry&) {});
  });
  t.capabilities = index;
  behavior::CapabilityEntry relayed;
  relayed.node_id = P;
  relayed.version = 1;
  relayed.ttl_secs = 300;
  auto g = install(41);
  ASSERT_TRUE(g);
  ASSERT_EQ(index->apply(relayed, behavior::kNoNodeLimit, 0x77).value(), behavior::ApplyOutcome::Inserted);
  ASSERT_TRUE(index->stored({0, P})->kept) << "a session peer's entry";
  // The rollback removes P's only session, so the index must drop the kept mark on P's entry.
  g->rollback();
  EXPECT_FALSE(index->stored({0, P})->kept);
  behavior::CapabilityEntry other = relayed;
  other.node_id = 0x99;
  ASSERT_EQ(index->apply(other, behavior::kNoNodeLimit, 0x77).value(), behavior::ApplyOutcome::Inserted);
  // Once P's entry is no longer kept, inserting 0x99 into a full index evicts it.
  EXPECT_FALSE(index->stored({0, P})) << "pushed out to make room";
  EXPECT_EQ(index->size(), 1u);
}

TEST_F(InboundInstallTest, RollbackPutsAReplacedSessionBack) {
  auto first = install(31, {}, filled(0xE1), v4(5));
  ASSERT_TRUE(first);
  first->disarm();
  const auto old = session();
  {
    auto second = install(32, {}, filled(0xE2), v4(6));
    ASSERT_TRUE(second);
    EXPECT_EQ(current_id(), 32u);
    // Released armed: the reply was not sent.
  }
  // The very same session object returns, not a copy with the same id, along with its route,
  // ephemeral and addresses.
  EXPECT_EQ(session(), old);
  const auto e = t.sessions.table->get(P);
  EXPECT_EQ(e->route, SessionRoute::direct(v4(5)));
  EXPECT_EQ(e->initiator_ephemeral, filled(0xE1));
  EXPECT_EQ(t.sessions.session_ids->get(31), P);
  EXPECT_FALSE(t.sessions.session_ids->get(32));
  EXPECT_EQ(t.sessions.address_index->get(v4(5)), P);
  EXPECT_FALSE(t.sessions.address_index->get(v4(6)));
  EXPECT_EQ(t.addresses.peer_addrs->get(P), v4(5));
  EXPECT_EQ(t.addresses.book->best_addr(P), v4(5));
}

TEST_F(InboundInstallTest, RollbackLeavesANewerInstallAlone) {
  auto first = install(41, {}, filled(0xE1), v4(5));
  ASSERT_TRUE(first);
  // A newer install replaces it before the reply send failed.
  auto newer = install(42, {}, filled(0xE2), v4(6));
  ASSERT_TRUE(newer);
  newer->disarm();
  // The rollback must see that 41 is no longer installed and change nothing; otherwise it would
  // undo the newer session's tables.
  first->rollback();
  EXPECT_EQ(current_id(), 42u);
  EXPECT_EQ(t.sessions.session_ids->get(42), P);
  EXPECT_EQ(t.sessions.address_index->get(v4(6)), P);
  EXPECT_EQ(t.addresses.peer_addrs->get(P), v4(6));
  EXPECT_EQ(t.addresses.book->best_addr(P), v4(6));
}

// A peer that handshakes again and again replaces its own session each time. With 16,384 bound
// sessions, 8,192 adjacency reports of other reporters and a full stand-by table, each install
// looks at the peer's own entries only: its entity key's, its own reports, the stand-by that goes.
TEST_F(InboundInstallTest, AnInstallAtTheTablesLimitsLooksAtThePeersOwnEntriesOnly) {
  constexpr uint64_t kBound = 16'384;
  // The node id's eight bytes go into the key's low bytes, so each node gets a distinct entity id.
  const auto entity_of = [](uint64_t n) {
    Key k{};
    for (size_t i = 0; i < 8; ++i) k[i] = static_cast<uint8_t>(n >> (8 * i));
    k[31] = 0xE7;
    return identity::EntityId(k);
  };
  // kBound-1 other peers, plus P, give kBound entity entries, which the size check at the end
  // confirms.
  for (uint64_t i = 0; i + 1 < kBound; ++i) {
    const uint64_t n = 0x10'0000 + i;
    // The two low bytes of i go into the address, so all 16,383 addresses differ.
    const PeerAddr a = PeerAddr::direct(SocketAddr::v4({10, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 1}, 9));
    auto s = std::make_shared<wire::PeerSession>(keys_for(0x100'0000 + i), a, 1, false, 0);
    t.sessions.table->insert_or_assign(n, SessionTableEntry{SessionRoute::direct(a), s, n, {}, 0, std::nullopt});
    ASSERT_EQ(t.identity.bindings->bind_first(n, entity_of(n)), identity::BindOutcome::Bound);
    // The adjacency and stand-by tables are filled to one below their limits, so P's own entries
    // push them to the limit.
    if (i + 1 < AdjacencyTable::kTrimAbove) t.adjacency->record(n, 0x77, 1);
    if (i + 1 < StandbySessions::kCapacity) {
      t.sessions.standby->keep(StandbySession{.peer = n,
                                              .entry = SessionTableEntry{SessionRoute::direct(a), s, n, {}, 0, std::nullopt},
                                              .until = clock.now() + std::chrono::hours(1)},
                               clock.now());
    }
  }
  ASSERT_EQ(t.identity.bindings->bind_first(P, entity_of(P)), identity::BindOutcome::Bound);
  // The entity index is built from the filled tables before P's first install, so the rounds
  // measure only the incremental updates.
  refresh_entity_index(*t.org_routing.entity_index, *t.org_routing.record_index, *t.sessions.table,
                       *t.identity.bindings);
  auto g = install(1);
  ASSERT_TRUE(g);
  g->disarm();

  // Each round gives P exactly one report to forget, then bounds the install's work by the change
  // in each table's visited() counter, not by the table sizes.
  for (uint64_t round = 0; round < 50; ++round) {
    t.adjacency->record(P, 0x77, round + 2);
    const uint64_t entities = t.org_routing.entity_index->visited();
    const uint64_t reports = t.adjacency->visited();
    const uint64_t standbys = t.sessions.standby->visited();
    auto next = install(2 + round, {}, filled(static_cast<uint8_t>(round)));
    ASSERT_TRUE(next);
    next->disarm();
    EXPECT_LE(t.org_routing.entity_index->visited() - entities, 2u + 16u) << "its binding, session, one bucket";
    EXPECT_EQ(t.adjacency->visited() - reports, 1u) << "its one report";
    EXPECT_LE(t.sessions.standby->visited() - standbys, 2u) << "at most the stand-by that goes";
  }
  // The 51 equals the first install plus 50 replacements.
  EXPECT_EQ(t.org_routing.entity_index->snapshot()->lookup(entity_of(P).bytes()), (EntityIndexEntry{1, P, 51}));
  EXPECT_EQ(t.org_routing.entity_index->snapshot()->entries.size(), kBound);
  EXPECT_EQ(t.sessions.standby->size(), StandbySessions::kCapacity);
}

// An unvouched peer replacing its own session again and again is noted by the session bound each
// time; the notes of the sessions it replaced do not pile up.
TEST_F(InboundInstallTest, APeerReplacingItsOwnSessionAgainAndAgainLeavesFewNotes) {
  // The ephemeral byte wraps every 256 rounds, but consecutive rounds always differ, so each
  // install replaces the previous session.
  for (uint64_t round = 0; round < 10'000; ++round) {
    auto g = install(1 + round, {}, filled(static_cast<uint8_t>(round)));
    ASSERT_TRUE(g);
    g->disarm();
    // Checking every round bounds the notes at all times, not only at the end.
    ASSERT_LE(t.sessions.bound->notes(), 64u + 2u) << round;
  }
  EXPECT_EQ(current_id(), 10'000u);
}

TEST_F(InboundInstallTest, ARelayedInstallLeavesThePreviousHoldersAddressAlone) {
  // The forwarding node holds the address the relayed handshake came from.
  t.sessions.address_index->insert_or_assign(v4(9), 0x77);
  // hops 2 with an address already indexed to 0x77 makes the route relayed through 0x77.
  auto g = install(51, {}, filled(0xE1), v4(9), 2);
  ASSERT_TRUE(g);
  const auto e = t.sessions.table->get(P);
  EXPECT_EQ(e->route, SessionRoute::relayed(v4(9), 0x77));
  // A relayed install does not take the address over, and the rollback must not remove the
  // forwarding node's entry either.
  EXPECT_EQ(t.sessions.address_index->get(v4(9)), 0x77u);
  g->rollback();
  EXPECT_EQ(t.sessions.address_index->get(v4(9)), 0x77u);
  EXPECT_FALSE(t.sessions.table->get(P));
}

}  // namespace
}  // namespace qel::mesh
