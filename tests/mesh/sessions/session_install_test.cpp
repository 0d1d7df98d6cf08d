// Replacing a peer's session after an outbound connect: the compare-and-replace, every table that
// follows the session table, the watch event of the replaced session, the locks it holds, and
// concurrent installations for one peer.
#include "src/adapter/qel/identity/derivation.hpp"
#include "src/adapter/qel/mesh/core/entity_sources.hpp"
#include "src/adapter/qel/mesh/node/mesh_node.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "src/adapter/qel/mesh/core/node_registry.hpp"
#include "src/adapter/qel/mesh/org/origin_binding.hpp"
#include "src/adapter/qel/mesh/sessions/session_install.hpp"
#include "tests/mesh/area_groups.hpp"
#include "tests/mesh/mesh_fixture.hpp"
#include "tests/mesh/per_peer_key.hpp"
#include "tests/support/bounded_wait.hpp"
#include "tests/support/runtime_support.hpp"
#include "tests/support/test_keys.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qel::mesh {
// Exercises install_outbound_session on tables built by install_tables around a ManualClock and a
// private NodeRegistry. A fixture seeds a peer's session the way a responder would, then installs
// an outbound one that names the session id it expects to replace. Each test checks the result,
// the session table and the structures derived from it (peer addresses, session ids, address
// index, per-peer entries, address book, adjacency, entity index and record rows), the watch event
// published to kInstance's registry entry, and the pending calls it resets. Refusals must leave
// all of these as they were; lock tests hold a stripe or the rebuild lock from the test thread.
// The last tests drive publish_watch_event and WatchEventHistory directly.
inline namespace QEL_TEST_LOCAL {

using namespace test;
using pelorin::CallOutcome;
using pelorin::PendingCall;
using pelorin::PendingCallKey;
using pelorin::WatchEvent;
using Value = std::array<uint8_t, 32>;

// kNode is the local node id handed to install_tables; kInstance is the registry entry the fixture
// reads events and pending calls from, so every install here publishes there.
constexpr uint64_t kNode = 0x1000;
constexpr uint64_t kInstance = 41;
constexpr uint64_t P = 0x2a05;  // the installed peer
// The entity index generation's ceiling; the exhaustion test starts one below it.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// A 32-byte value with every byte set to `fill`, used as session value, call key and entity id
// bytes.
Value value_of(uint8_t fill) {
  Value v{};
  v.fill(fill);
  return v;
}

// Only session_id and remote_static are set. Seeded sessions use fill 0x11 and installs the
// default 0xAB, so a check of e->remote_static tells the installed keys from the seeded ones.
wire::SessionKeys keys_for(uint64_t session_id, uint8_t remote_fill = 0xAB) {
  wire::SessionKeys k;
  k.session_id = session_id;
  k.remote_static.fill(remote_fill);
  return k;
}


// Each test gets fresh tables, a fresh registry and the registry entry for kInstance; nothing is
// shared between tests.
class SessionInstallTest : public ::testing::Test {
 protected:
  SessionInstallTest() {
    MeshNodeConfig config = console_config(std::array<uint8_t, 32>{7});
    config.packet_pool_size = 2;
    // The tables run on `clock`, so clock.advance in a test ages address-book candidates written
    // by an install.
    t = install_tables(config, kNode, clock, kInstance);
  }

  // Creates the peer's session table entry as the responder side does, with nothing else.
  void seed_entry(uint64_t peer, const SessionRoute& route, uint64_t session_id,
                  std::optional<Value> value = std::nullopt) {
    // The trailing 5 is a non-zero starting value; after an install the main-path test expects
    // `mark` to read 0.
    auto s = std::make_shared<wire::PeerSession>(keys_for(session_id, 0x11), route.addr, 2, false, 0, clock);
    s->set_session_value(value);
    // update hands the callback the existing entry or an empty `ins` to fill; both branches write
    // the same entry, so seeding a peer twice overwrites it.
    t.sessions.table->update(peer, [&](SessionTableEntry* e, std::optional<SessionTableEntry>& ins) {
      SessionTableEntry entry{route, s, peer, {}, 5};
      if (e) {
        *e = entry;
      } else {
        ins = entry;
      }
      return 0;
    });
  }

  // A responder-side session with its derived tables in place.
  void seed_session(uint64_t peer, const SessionRoute& route, uint64_t session_id,
                    std::optional<Value> value = std::nullopt) {
    // seed_entry alone leaves the derived structures empty; these four writes give the install
    // something to move or remove, which the refusal and address tests compare against.
    seed_entry(peer, route, session_id, value);
    put(*t.addresses.peer_addrs, peer, route.addr);
    put(*t.sessions.session_ids, session_id, peer);
    put(*t.sessions.address_index, route.addr, peer);
    // A relayed route is noted as a secondary candidate reached through the peer itself, a direct
    // one as the peer's session address, the same shapes an install writes.
    if (route.is_relayed()) {
      t.addresses.book->note_secondary_addr(peer, route.addr, peer);
    } else {
      t.addresses.book->note_session_addr(peer, route.addr);
    }
  }

  // A generic upsert with the same callback shape as seed_entry, used for maps keyed by peer,
  // session id, address or per-peer key.
  template <typename Map, typename K, typename V>
  static void put(Map& map, const K& key, const V& value) {
    map.update(key, [&](V* e, std::optional<V>& ins) {
      if (e) {
        *e = value;
      } else {
        ins = value;
      }
      return 0;
    });
  }

  // `expected` is the session id the caller believes current; the refusal tests show that any
  // mismatch, or a missing entry, installs nothing.
  SessionInstallResult install(uint64_t peer, const SessionRoute& route, uint64_t new_id, uint64_t expected,
                               std::optional<Value> value = value_of(0xEE)) {
    return install_outbound_session(t, registry, peer, route, keys_for(new_id), value, expected);
  }

  // Returns 0 when the peer has no entry, which also lets the retry test pass the current id as
  // `expected`.
  uint64_t current_id(uint64_t peer) const {
    auto e = t.sessions.table->get(peer);
    return e ? e->session->session_id() : 0;
  }

  // Copies the events under the entry's mutex so a comparison never reads the ring while an
  // installer thread writes it.
  std::vector<WatchEvent> events() {
    std::lock_guard lock(entry->mutex);
    return {entry->recent_events.events().begin(), entry->recent_events.events().end()};
  }

  // Adds a pending call that went to (peer, session, key); returns its signal.
  std::shared_ptr<pelorin::CallSignal> add_call(uint64_t call_id, uint64_t peer, uint64_t session,
                                                std::optional<Value> key) {
    // owner 1 and an empty first key part are fixed; only call_id varies between the calls a test
    // adds.
    PendingCall call;
    call.peer = peer;
    call.session = session;
    call.peer_key = key;
    call.owner = 1;
    // The signal is copied before the call is moved into the map, so the test keeps a handle on
    // its outcome; get() stays empty until the call completes.
    auto signal = call.signal;
    std::lock_guard lock(entry->mutex);
    entry->pending.calls.emplace(PendingCallKey{{}, call_id}, std::move(call));
    return signal;
  }

  ManualClock clock;
  InstallTables t;
  NodeRegistry registry;
  // Declared after `registry`, so member initialisation order makes the registry exist before this
  // entry is created from it.
  std::shared_ptr<NodeEntry> entry = registry.get_or_create(kInstance);
};

// ---- the main path ----

TEST_F(SessionInstallTest, AReplacementFillsEveryTableThatFollowsTheSessionTable) {
  // P and P+1 get one case each so the runs share tables without touching each other's rows; their
  // watch events accumulate, which the final check relies on.
  struct Case {
    const char* name;
    SessionRoute route;
    bool relayed;
  } cases[] = {
      {"direct", SessionRoute::direct(v4(2), 0x77), false},
      {"relayed", SessionRoute::relayed(relayed(9, 4)), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t peer = P + (c.relayed ? 1 : 0);
    // Only the session table is seeded here, with id 100 and value 0x01; the install has to create
    // every derived row itself.
    seed_entry(peer, SessionRoute::direct(v4(1)), 100, value_of(0x01));
    // The byte wraps: for P = 0x2a05, 0x30 + peer truncates to 0x35, and to 0x36 for P+1, giving
    // each peer a distinct entity.
    const identity::EntityId entity(value_of(static_cast<uint8_t>(0x30 + peer)));
    ASSERT_EQ(t.identity.bindings->bind_first(peer, entity), identity::BindOutcome::Bound);
    // Captured to show the install bumps the entity generation by exactly one.
    const uint64_t gen_before = t.org_routing.entity_index->generation();
    // One report made by the peer and one made about it by node 0x98; the install drops only the
    // first.
    ASSERT_TRUE(t.adjacency->record(peer, 0x99, 50));
    ASSERT_TRUE(t.adjacency->record(0x98, peer, 50));

    // expected 100 matches the seeded id, so the compare-and-replace succeeds.
    const SessionInstallResult r = install(peer, c.route, 200, 100, value_of(0xEE));

    ASSERT_TRUE(r.installed);
    EXPECT_EQ(r.session_id, 200u);
    const auto e = t.sessions.table->get(peer);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->route, c.route);
    EXPECT_EQ(e->session->session_id(), 200u);
    EXPECT_EQ(e->session->peer_addr(), c.route.addr);
    EXPECT_EQ(e->session->session_value(), value_of(0xEE));
    EXPECT_EQ(e->node_id, peer);
    EXPECT_EQ(e->remote_static, keys_for(200).remote_static);
    EXPECT_EQ(e->mark, 0);

    EXPECT_EQ(t.addresses.peer_addrs->get(peer), c.route.addr);
    EXPECT_EQ(t.sessions.session_ids->get(200), peer);
    EXPECT_EQ(t.sessions.address_index->get(c.route.addr), peer) << "direct or relayed, the address names the peer";
    EXPECT_FALSE(t.adjacency->get(peer, 0x99)) << "the peer's next report counts as newer";
    EXPECT_TRUE(t.adjacency->get(0x98, peer)) << "another reporter's report about the peer stays";

    const auto snap = t.addresses.book->snapshot(peer);
    ASSERT_TRUE(snap);
    EXPECT_EQ(r.generation, snap->generation);
    ASSERT_TRUE(snap->preferred);
    EXPECT_EQ(snap->preferred->address, c.route.addr);
    EXPECT_EQ(snap->preferred->rank, 1);
    EXPECT_EQ(snap->preferred->source, c.relayed ? CandidateSource::through(peer) : CandidateSource::direct());

    // The entity index is rebuilt once per install: its row for the bound entity names the peer
    // and the new session 200, with a first field of 1 for direct and 0 for relayed.
    EXPECT_EQ(t.org_routing.entity_index->generation(), gen_before + 1);
    EXPECT_EQ(t.org_routing.entity_index->snapshot()->lookup(entity.bytes()),
              (EntityIndexEntry{c.relayed ? 0u : 1u, peer, 200}));
  }
  // Each event carries the replaced session's id and value (100, 0x01), not the new session's 200
  // and 0xEE.
  EXPECT_EQ(events(), (std::vector<WatchEvent>{{P, 100, value_of(0x01)}, {P + 1, 100, value_of(0x01)}}));
}

TEST_F(SessionInstallTest, TheReplacedSessionLeavesTheIndexesAndItsCallsAreReset) {
  // Peer 0x99 is a bystander whose rows must all survive P's replacement.
  seed_session(P, SessionRoute::direct(v4(1)), 100, value_of(0x01));
  seed_session(0x99, SessionRoute::direct(v4(5)), 500);
  // 300 names 0x99 without any session, so the install has no reason to touch it.
  put(*t.sessions.session_ids, 300, uint64_t{0x99});  // an id of another peer stays
  // 40 entries for each peer: after the install the table's size of 40 shows exactly 0x99's set
  // remains.
  for (uint8_t tag = 0; tag < 40; ++tag) {
    put(*t.sessions.per_peer, per_peer_key(P, tag), uint8_t{1});
    put(*t.sessions.per_peer, per_peer_key(0x99, tag), uint8_t{1});
  }
  // Only the first call matches peer P, session 100 and the old value 0x01; a different key, no
  // key, or another session leaves the call pending.
  auto reset = add_call(1, P, 100, value_of(0x01));
  auto other_key = add_call(2, P, 100, value_of(0x02));
  auto keyless = add_call(3, P, 100, std::nullopt);
  auto other_session = add_call(4, P, 101, value_of(0x01));

  ASSERT_TRUE(install(P, SessionRoute::direct(v4(2)), 200, 100).installed);

  EXPECT_FALSE(t.sessions.session_ids->get(100));
  EXPECT_EQ(t.sessions.session_ids->get(200), P);
  EXPECT_EQ(t.sessions.session_ids->get(300), 0x99u);
  EXPECT_EQ(t.sessions.session_ids->get(500), 0x99u);
  EXPECT_EQ(t.sessions.per_peer->size(), 40u);
  for (uint8_t tag = 0; tag < 40; ++tag) {
    EXPECT_FALSE(t.sessions.per_peer->get(per_peer_key(P, tag)));
    EXPECT_TRUE(t.sessions.per_peer->get(per_peer_key(0x99, tag)));
  }
  EXPECT_EQ(reset->get(), CallOutcome::of(CallOutcome::Kind::PeerReset));
  EXPECT_FALSE(other_key->get());
  EXPECT_FALSE(keyless->get());
  EXPECT_FALSE(other_session->get());
  EXPECT_EQ(events(), (std::vector<WatchEvent>{{P, 100, value_of(0x01)}}));
}

// The install removes an old session id only while it still names the peer being replaced.
TEST_F(SessionInstallTest, ASessionIdOfAnotherPeerIsNotRemoved) {
  seed_session(P, SessionRoute::direct(v4(1)), 100);
  put(*t.sessions.session_ids, 100, uint64_t{0x99});  // the id was taken over by another peer
  ASSERT_TRUE(install(P, SessionRoute::direct(v4(2)), 200, 100).installed);
  EXPECT_EQ(t.sessions.session_ids->get(100), 0x99u);
}

// The seeded session had no value and the new one gets none, so both the event and the new session
// show absence rather than a default value.
TEST_F(SessionInstallTest, AnAbsentSessionValueIsPublishedAbsent) {
  seed_session(P, SessionRoute::direct(v4(1)), 100);
  ASSERT_TRUE(install(P, SessionRoute::direct(v4(2)), 200, 100, std::nullopt).installed);
  EXPECT_EQ(events(), (std::vector<WatchEvent>{{P, 100, std::nullopt}}));
  EXPECT_FALSE(t.sessions.table->get(P)->session->session_value());
}

// ---- refusals ----

TEST_F(SessionInstallTest, AStaleOrMissingEntryInstallsNothingAndChangesNothing) {
  // A relayed seed with a bound entity and a refreshed entity index, so the refusal can be checked
  // against a real index snapshot and generation.
  seed_session(P, SessionRoute::relayed(relayed(9, 4)), 100, value_of(0x01));
  const identity::EntityId entity(value_of(0x31));
  t.identity.bindings->bind_first(P, entity);
  refresh_entity_index(*t.org_routing.entity_index, *t.org_routing.record_index, *t.sessions.table,
                       *t.identity.bindings);
  // A per-peer row and a matching call are what a successful install would remove and reset.
  put(*t.sessions.per_peer, per_peer_key(P, 1), uint8_t{1});
  auto call = add_call(1, P, 100, value_of(0x01));

  // 99 is not the current id; 200 is the new id, not the current one; P+64 has no entry at all.
  struct Case {
    const char* name;
    uint64_t peer;
    uint64_t expected;
  } cases[] = {
      {"another current session", P, 99},
      {"the new id as expected", P, 200},
      {"no entry", P + 64, 100},  // same stripe, no session
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto book_before = t.addresses.book->snapshot(P);
    const uint64_t gen_before = t.org_routing.entity_index->generation();
    // Comparing the snapshot pointer shows the index was not rebuilt, not just left equal.
    const auto snapshot_before = t.org_routing.entity_index->snapshot();

    // A refusal returns a default-constructed result: not installed and no generation.
    EXPECT_EQ(install(c.peer, SessionRoute::direct(v4(2)), 200, c.expected), SessionInstallResult{});

    EXPECT_EQ(current_id(P), 100u);
    EXPECT_EQ(t.sessions.table->get(P)->route, SessionRoute::relayed(relayed(9, 4)));
    EXPECT_FALSE(t.sessions.table->get(P + 64));
    EXPECT_EQ(t.addresses.peer_addrs->get(P), relayed(9, 4));
    EXPECT_FALSE(t.addresses.peer_addrs->get(P + 64));
    EXPECT_EQ(t.sessions.session_ids->get(100), P);
    EXPECT_FALSE(t.sessions.session_ids->get(200));
    EXPECT_EQ(t.sessions.address_index->get(relayed(9, 4)), P);
    EXPECT_EQ(t.sessions.address_index->size(), 1u);
    EXPECT_TRUE(t.sessions.per_peer->get(per_peer_key(P, 1)));
    ASSERT_TRUE(t.addresses.book->snapshot(P));
    EXPECT_EQ(t.addresses.book->snapshot(P)->generation, book_before->generation);
    EXPECT_EQ(t.addresses.book->entry_count(), 1u);
    EXPECT_EQ(t.org_routing.entity_index->generation(), gen_before);
    EXPECT_EQ(t.org_routing.entity_index->snapshot(), snapshot_before);
    EXPECT_TRUE(events().empty());
    EXPECT_FALSE(call->get());
  }
}

// ---- addresses ----

TEST_F(SessionInstallTest, RelayedToRelayedKeepsOrMovesTheAddressIndexEntry) {
  // Each case seeds P relayed at relayed(9, 4) and installs a relayed route, varying the new
  // address and who the old one names.
  struct Case {
    const char* name;
    PeerAddr next;
    std::optional<uint64_t> old_owner;  // who the old address maps to before the installation
    std::optional<uint64_t> old_after;
  } cases[] = {
      {"same address", relayed(9, 4), P, P},
      {"another address", relayed(9, 5), P, std::nullopt},
      {"another address, old one taken over", relayed(9, 5), 0x99, 0x99},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The address index is cleared because cases share the tables and the previous case left P at
    // its new address.
    t.sessions.address_index->for_each_shard_write([](auto& m) { m.clear(); });
    seed_session(P, SessionRoute::relayed(relayed(9, 4)), 100);
    // Overwrites the owner to model another peer taking over the old address before the install.
    put(*t.sessions.address_index, relayed(9, 4), *c.old_owner);

    // The old address is removed only if it still names P and differs from the new one.
    ASSERT_TRUE(install(P, SessionRoute::relayed(c.next), 200, 100).installed);

    EXPECT_EQ(t.sessions.address_index->get(relayed(9, 4)), c.old_after);
    EXPECT_EQ(t.sessions.address_index->get(c.next), P);
  }
}

TEST_F(SessionInstallTest, DirectToRelayedMovesEveryCandidateAtTheOldAddress) {
  constexpr uint64_t R = 0x51, T = 0x52, U = 0x53, X = 0x60;
  const PeerAddr old_addr = v4(1);
  const PeerAddr relay = relayed(9, 4);
  seed_session(P, SessionRoute::direct(old_addr), 100);
  auto& book = *t.addresses.book;
  // Four bystanders: R and U sit at the old direct address via or as P, T and X do not.
  book.merge_route_candidate(R, old_addr, P, 3);  // via the peer at the old address: moves
  book.merge_route_candidate(T, old_addr, X, 3);  // via another node: stays
  book.offer_ranked_addr(U, old_addr, 4);         // a primary at the old address: moves
  book.offer_ranked_addr(X, v4(7), 2);            // elsewhere: stays
  // A book entry's generation rises whenever that entry is rewritten, so comparing before and
  // after shows which entries the install touched.
  const auto gen = [&](uint64_t n) { return book.snapshot(n)->generation; };
  const uint64_t t_gen = gen(T), x_gen = gen(X), r_gen = gen(R), u_gen = gen(U);
  // The move happens 5 s after the originals were written, so moved candidates can be told apart
  // by age.
  clock.advance(5s);

  const SessionInstallResult r = install(P, SessionRoute::relayed(relay), 200, 100);
  ASSERT_TRUE(r.installed);

  const auto p = book.snapshot(P);
  // P's own entry holds the relay twice, as its primary and as a secondary through itself, both at
  // rank 1.
  EXPECT_EQ(p->secondary, (CandidateView{CandidateSource::through(P), relay, 1, true}));
  EXPECT_EQ(p->primary, (CandidateView{CandidateSource::direct(), relay, 1, true}));
  // Moved candidates keep their source and rank (3 and 4) and change only their address.
  EXPECT_EQ(book.snapshot(R)->secondary, (CandidateView{CandidateSource::through(P), relay, 3, true}));
  EXPECT_EQ(book.snapshot(U)->primary, (CandidateView{CandidateSource::direct(), relay, 4, true}));
  EXPECT_EQ(book.snapshot(T)->secondary, (CandidateView{CandidateSource::through(X), old_addr, 3, true}));
  EXPECT_EQ(book.snapshot(X)->primary, (CandidateView{CandidateSource::direct(), v4(7), 2, true}));
  EXPECT_GT(gen(R), r_gen);
  EXPECT_GT(gen(U), u_gen);
  EXPECT_EQ(gen(T), t_gen);
  EXPECT_EQ(gen(X), x_gen);
  EXPECT_EQ(t.sessions.address_index->get(relay), P);
  EXPECT_FALSE(t.sessions.address_index->get(old_addr)) << "the direct address no longer names the peer";
  // The generation returned is the one the peer's entry ended with: a guarded write with it holds.
  EXPECT_EQ(r.generation, gen(P));
  EXPECT_FALSE(book.guarded_write(P, *r.generation, CandidateSource::direct(), v4(8), 1).stale);

  // A moved candidate counts as written now: it outlives the old one's age.
  clock.advance(std::chrono::nanoseconds(book.ttl_ns()) - 1s);
  EXPECT_EQ(book.best_addr(R), relay);
}

TEST_F(SessionInstallTest, RelayedToDirectWithdrawsEveryCandidateThroughThePeer) {
  constexpr uint64_t R = 0x51, T = 0x52, U = 0x53, X = 0x60;
  const PeerAddr relay = relayed(9, 4);
  seed_session(P, SessionRoute::relayed(relay), 100);
  auto& book = *t.addresses.book;
  // R's only candidate runs through P, so its whole entry goes and the entry count drops by one.
  book.merge_route_candidate(R, v4(20), P, 3);  // only candidate, via the peer: entry goes
  book.offer_ranked_addr(U, v4(21), 2);
  // U keeps its primary at v4(21); only the secondary through P is emptied.
  book.merge_route_candidate(U, v4(22), P, 3);  // via the peer beside a primary: slot emptied
  book.merge_route_candidate(T, v4(23), X, 3);  // via another node: stays
  const uint64_t count_before = book.entry_count();
  const uint64_t t_gen = book.snapshot(T)->generation, u_gen = book.snapshot(U)->generation;

  const SessionInstallResult r = install(P, SessionRoute::direct(v4(2)), 200, 100);
  ASSERT_TRUE(r.installed);

  const auto p = book.snapshot(P);
  EXPECT_EQ(p->primary, (CandidateView{CandidateSource::direct(), v4(2), 1, true}));
  EXPECT_FALSE(p->secondary);
  EXPECT_FALSE(book.snapshot(R));
  EXPECT_EQ(book.entry_count(), count_before - 1);
  EXPECT_FALSE(book.snapshot(U)->secondary);
  EXPECT_EQ(book.snapshot(U)->primary->address, v4(21));
  EXPECT_GT(book.snapshot(U)->generation, u_gen);
  EXPECT_EQ(book.snapshot(T)->generation, t_gen);
  // No candidate anywhere may still route through P once it is reached directly.
  for (const auto& [n, cand] : book.candidates()) EXPECT_FALSE(cand.source.is_via(P)) << n;
  EXPECT_FALSE(t.sessions.address_index->get(relay));
  EXPECT_EQ(t.sessions.address_index->get(v4(2)), P);
  EXPECT_EQ(t.sessions.address_index->size(), 1u);
  // The generation returned is the one the peer's entry ended with, after the withdrawal: the
  // upgrade's guarded write with it holds.
  EXPECT_EQ(r.generation, p->generation);
  EXPECT_FALSE(book.guarded_write(P, *r.generation, CandidateSource::direct(), v4(8), 1).stale);
}

// R's candidate through P and U's primary at P's old address both stay with their generations
// unchanged.
TEST_F(SessionInstallTest, DirectToDirectTouchesOnlyThePeersOwnEntry) {
  constexpr uint64_t R = 0x51, U = 0x53;
  seed_session(P, SessionRoute::direct(v4(1)), 100);
  auto& book = *t.addresses.book;
  book.merge_route_candidate(R, v4(20), P, 3);
  book.offer_ranked_addr(U, v4(1), 4);  // another node's primary at the old address
  const uint64_t r_gen = book.snapshot(R)->generation, u_gen = book.snapshot(U)->generation;

  ASSERT_TRUE(install(P, SessionRoute::direct(v4(2)), 200, 100).installed);

  EXPECT_EQ(book.snapshot(P)->primary, (CandidateView{CandidateSource::direct(), v4(2), 1, true}));
  EXPECT_EQ(book.snapshot(R)->secondary, (CandidateView{CandidateSource::through(P), v4(20), 3, true}));
  EXPECT_EQ(book.snapshot(U)->primary, (CandidateView{CandidateSource::direct(), v4(1), 4, true}));
  EXPECT_EQ(book.snapshot(R)->generation, r_gen);
  EXPECT_EQ(book.snapshot(U)->generation, u_gen);
  EXPECT_FALSE(t.sessions.address_index->get(v4(1)));
  EXPECT_EQ(t.sessions.address_index->get(v4(2)), P);
  EXPECT_EQ(t.sessions.address_index->size(), 1u);
}

// ---- entity and record index ----

TEST_F(SessionInstallTest, EveryInstallationGrowsTheEntityGenerationAndPurgesOlderRows) {
  // One record-index row whose binding is stamped with a generation; an install bumping the
  // generation past it clears the binding.
  const RowKey row = RowKey::make(1, value_of(1), value_of(2), value_of(3));
  t.org_routing.record_index->put_row(row);
  const auto bind_row_at = [&](uint64_t g) {
    t.org_routing.record_index->row(row)->binding.store(std::make_shared<const BindingRecord>(BindingRecord{{}, g}));
  };
  seed_session(P, SessionRoute::direct(v4(1)), 100);

  // The loop passes current_id(P) so each install replaces the previous one; a binding at g is
  // gone once the generation reaches g + 1.
  for (uint64_t i = 0; i < 3; ++i) {
    const uint64_t g = t.org_routing.entity_index->generation();
    bind_row_at(g);
    ASSERT_TRUE(install(P, SessionRoute::direct(v4(1)), 200 + i, current_id(P)).installed);
    EXPECT_EQ(t.org_routing.entity_index->generation(), g + 1);
    EXPECT_FALSE(t.org_routing.record_index->row(row)->binding.load());
  }

  // Exhausted: the rebuild is invalid and the purge takes every row below u64::MAX.
  t.org_routing.entity_index->set_generation_for_testing(kMax - 1);
  bind_row_at(kMax - 1);
  // From kMax − 1 to kMax: the generation can still grow once, and the binding at kMax − 1 is
  // purged.
  ASSERT_TRUE(install(P, SessionRoute::direct(v4(1)), 300, current_id(P)).installed);
  EXPECT_EQ(t.org_routing.entity_index->generation(), kMax);
  EXPECT_FALSE(t.org_routing.record_index->row(row)->binding.load());
  // At kMax the generation no longer grows, yet a binding at kMax − 1 is purged again.
  bind_row_at(kMax - 1);
  ASSERT_TRUE(install(P, SessionRoute::direct(v4(1)), 301, current_id(P)).installed);
  EXPECT_EQ(t.org_routing.entity_index->generation(), kMax);
  EXPECT_FALSE(t.org_routing.record_index->row(row)->binding.load());
}

// ---- locks and concurrency ----

TEST_F(SessionInstallTest, ThePeersStripeIsTheOneHeld) {
  seed_session(P, SessionRoute::direct(v4(1)), 100);

  {  // Another peer's stripe does not hold it up.
    // Stripes are chosen by peer % 64: P = 0x2a05 gives stripe 5, so holding stripe 6 must not
    // delay P's install.
    std::unique_lock other(t.sessions.stripes->locks[(P + 1) % 64]);
    std::atomic<bool> done{false};
    std::thread installer([&] {
      EXPECT_TRUE(install(P, SessionRoute::direct(v4(2)), 200, 100).installed);
      done = true;
    });
    EXPECT_TRUE(qel::test::wait_until([&] { return done.load(); }));
    // Unlocked only after the install finished, proving it never needed stripe 6.
    other.unlock();
    installer.join();
  }

  // Holding stripe 5 itself: the installer must block until it is released.
  std::unique_lock own(t.sessions.stripes->locks[P % 64]);
  std::atomic<bool> done{false};
  std::thread installer([&] {
    EXPECT_TRUE(install(P, SessionRoute::direct(v4(3)), 300, 200).installed);
    done = true;
  });
  // Once the installer holds the rebuild lock it can only be waiting for the stripe.
  EXPECT_TRUE(qel::test::wait_until([&] {
    if (!t.org_routing.entity_index->rebuild_lock().try_lock()) return true;
    t.org_routing.entity_index->rebuild_lock().unlock();
    return false;
  }));
  // Nothing of the blocked install shows yet: the peer still has session 200 and only the first
  // install's event exists.
  EXPECT_FALSE(done);
  EXPECT_EQ(current_id(P), 200u);
  EXPECT_EQ(events().size(), 1u);
  // Releasing the stripe lets the blocked install finish and replace 200 with 300.
  own.unlock();
  installer.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(current_id(P), 300u);
}

// Eight threads all expect session 100; the compare-and-replace lets exactly one through and the
// other seven install nothing.
TEST_F(SessionInstallTest, RacingInstallationsForOnePeerInstallExactlyOne) {
  constexpr int kThreads = 8;
  seed_session(P, SessionRoute::direct(v4(1)), 100);
  const uint64_t gen_before = t.org_routing.entity_index->generation();
  std::atomic<int> installed{0};
  std::atomic<uint64_t> winner{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      const uint64_t id = 1000 + static_cast<uint64_t>(i);
      const PeerAddr a = v4(static_cast<uint8_t>(10 + i));
      if (install(P, SessionRoute::direct(a), id, 100).installed) {
        installed.fetch_add(1);
        // Written only by the single thread whose install succeeded.
        winner = id;
      }
    });
  }
  for (auto& th : threads) th.join();

  ASSERT_EQ(installed.load(), 1);
  const uint64_t w = winner.load();
  EXPECT_EQ(current_id(P), w);
  // The winner's address follows from its id: id 1003 was sent with v4(13).
  const PeerAddr wa = v4(static_cast<uint8_t>(10 + (w - 1000)));
  EXPECT_EQ(t.addresses.peer_addrs->get(P), wa);
  EXPECT_EQ(t.addresses.book->best_addr(P), wa);
  // The old id 100 was removed and the losers left no rows, so exactly one id remains.
  EXPECT_EQ(t.sessions.session_ids->size(), 1u);
  EXPECT_EQ(t.sessions.session_ids->get(w), P);
  EXPECT_EQ(t.org_routing.entity_index->generation(), gen_before + 1);
  // The seeded session had no value, so the one event has none.
  EXPECT_EQ(events(), (std::vector<WatchEvent>{{P, 100, std::nullopt}}));
}

// Six threads each retry with the current id until their own install lands, so each succeeds
// exactly once and replaces a different session.
TEST_F(SessionInstallTest, RetryingInstallationsForOnePeerEachSucceedOnceInTurn) {
  constexpr int kThreads = 6;
  seed_session(P, SessionRoute::relayed(relayed(9, 1)), 100);
  const uint64_t gen_before = t.org_routing.entity_index->generation();
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      const uint64_t id = 1000 + static_cast<uint64_t>(i);
      // Odd threads install relayed routes and even ones direct, so every kind of route change can
      // occur between successive installs.
      const auto route = i % 2 ? SessionRoute::relayed(relayed(9, static_cast<uint32_t>(10 + i)))
                               : SessionRoute::direct(v4(static_cast<uint8_t>(10 + i)));
      // The 10,000-try cap makes a starved thread fail the test instead of hanging it.
      for (int tries = 0; tries < 10'000; ++tries) {
        if (install(P, route, id, current_id(P)).installed) return;
      }
      ADD_FAILURE() << "thread " << i << " never installed";
    });
  }
  for (auto& th : threads) th.join();

  // Six successful installs, six generation bumps.
  EXPECT_EQ(t.org_routing.entity_index->generation(), gen_before + kThreads);
  const auto evs = events();
  EXPECT_EQ(evs.size(), static_cast<size_t>(kThreads));  // each replaced session once
  std::set<uint64_t> replaced;
  for (const auto& e : evs) replaced.insert(e.session);
  EXPECT_EQ(replaced.size(), evs.size());
  EXPECT_TRUE(replaced.contains(100));
  // Whatever the order, the tables agree with the last session.
  const auto e = t.sessions.table->get(P);
  // The session installed last replaced nothing, so its id is absent from the events.
  EXPECT_FALSE(replaced.contains(e->session->session_id()));
  EXPECT_EQ(t.sessions.session_ids->size(), 1u);
  EXPECT_EQ(t.sessions.session_ids->get(e->session->session_id()), P);
  EXPECT_EQ(t.addresses.peer_addrs->get(P), e->route.addr);
  EXPECT_EQ(t.sessions.address_index->size(), 1u);
  EXPECT_EQ(t.sessions.address_index->get(e->route.addr), P);
  EXPECT_EQ(t.addresses.book->best_addr(P), e->route.addr);
}

// The node's own install method must publish to NodeRegistry::global() under the node's instance,
// not to a private registry.
TEST(MeshNodeSessionInstall, TheNodePublishesToItsOwnRegistryEntry) {
  qel::test::ManualRuntime rt;
  auto made = rt.rt.block_on(MeshNode::create(identity::EntityKeypair::generate(),
                                              console_config(std::array<uint8_t, 32>{7})));
  ASSERT_TRUE(made) << made.error().text();
  const std::shared_ptr<MeshNode> node = std::move(*made);
  auto entry = NodeRegistry::global().get_or_create(node->instance());
  auto old = std::make_shared<wire::PeerSession>(keys_for(100), v4(1), 2, false, 0);
  // The old session is inserted straight into the node's session table; no derived rows exist.
  node->tables()->sessions.table->update(P, [&](SessionTableEntry*, std::optional<SessionTableEntry>& ins) {
    ins = SessionTableEntry{SessionRoute::direct(v4(1)), old, P, {}, 0};
    return 0;
  });

  const auto r = node->install_outbound_session(P, SessionRoute::direct(v4(2)), keys_for(200), value_of(3), 100);

  // The result holds the new session id, the generation P's book entry ended with, and installed =
  // true.
  EXPECT_EQ(r, (SessionInstallResult{200, node->tables()->addresses.book->snapshot(P)->generation, true}));
  std::lock_guard lock(entry->mutex);
  EXPECT_TRUE(entry->recent_events.contains({P, 100, std::nullopt}));
}

// ---- completions of the calls a replacement fails ----

// A call that went to the replaced session completes with a callback that installs another session
// for the same peer and binds an origin: both take the locks the installation held. The callback
// runs before the installation returns, but only once every one of its locks is released.
TEST(SessionInstallCompletions, ACallbackRunsAfterEveryLockAndMayInstallASessionAndBindAnOrigin) {
  // The state is shared so the callback, stored inside the state's own registry, can reach it
  // through a raw pointer without a reference cycle.
  struct State {
    ManualClock clock;
    InstallTables t;
    NodeRegistry registry;
    std::vector<std::string> order;  // written by the installing thread only
    SessionInstallResult nested;
    identity::BindOutcome bound = identity::BindOutcome::Conflict;
  };
  auto s = std::make_shared<State>();
  MeshNodeConfig config = console_config(std::array<uint8_t, 32>{7});
  config.packet_pool_size = 2;
  s->t = install_tables(config, kNode, s->clock, kInstance);
  InstallTables& t = s->t;

  const SessionRoute route = SessionRoute::direct(v4(1));
  auto old = std::make_shared<wire::PeerSession>(keys_for(100, 0x11), route.addr, 2, false, 0, s->clock);
  old->set_session_value(value_of(1));
  t.sessions.table->update(P, [&](SessionTableEntry*, std::optional<SessionTableEntry>& ins) {
    ins = SessionTableEntry{route, old, P, {}, 0};
    return 0;
  });
  old.reset();

  // An origin entity and its derived node id for bind_entity_origin to bind from inside the
  // callback.
  const identity::EntityId origin(::qel::testing::key_of(5).public_key());
  const uint64_t origin_node = identity::derive_node_id(origin);
  State* const st = s.get();  // the callback lives in the state's own registry entry
  PendingCall call;
  call.peer = P;
  call.session = 100;
  call.peer_key = value_of(1);
  call.owner = 1;
  // Runs while the outer install is still on the stack: it checks both locks can be taken,
  // installs session 300 expecting 200, then binds the origin.
  call.on_complete = [st, origin, origin_node](const CallOutcome& outcome) {
    InstallTables& tables = st->t;
    st->order.push_back("callback");
    EXPECT_EQ(outcome.kind, CallOutcome::Kind::PeerReset);
    EXPECT_EQ(tables.sessions.table->get(P)->session->session_id(), 200u) << "the replacement is complete";
    const auto is_free = [](std::mutex& m) {
      if (!m.try_lock()) return false;
      m.unlock();
      return true;
    };
    EXPECT_TRUE(is_free(tables.org_routing.entity_index->rebuild_lock())) << "the entity index's rebuild lock is free";
    EXPECT_TRUE(is_free(tables.sessions.stripes->for_peer(P))) << "the peer's install stripe is free";
    // Expecting 200 succeeds only if the outer install has already written its entry before the
    // callback runs.
    st->nested = install_outbound_session(tables, st->registry, P, SessionRoute::direct(v4(2)), keys_for(300),
                                          value_of(3), 200);
    st->bound = bind_entity_origin(*tables.org_routing.entity_index, *tables.org_routing.record_index, *tables.sessions.table,
                                   *tables.identity.bindings, origin_node, origin);
    st->order.push_back("callback done");
  };
  {
    auto entry = s->registry.get_or_create(kInstance);
    std::lock_guard lock(entry->mutex);
    // Matches peer P, session 100 and the old value 0x01, so the outer replacement resets this
    // call and runs its callback.
    entry->pending.calls.emplace(PendingCallKey{{}, 1}, std::move(call));
  }

  const auto replace_session = [s] {
    const auto r = install_outbound_session(s->t, s->registry, P, SessionRoute::direct(v4(1)), keys_for(200),
                                            value_of(2), 100);
    EXPECT_TRUE(r.installed);
    s->order.push_back("installed");
  };
  // returns_within fails the test instead of hanging if the callback deadlocks on a lock the
  // install still holds.
  ASSERT_TRUE(qel::test::returns_within(replace_session))
      << "a completion callback deadlocked on the installation's locks";

  // The callback runs and returns before the outer install does.
  EXPECT_EQ(s->order, (std::vector<std::string>{"callback", "callback done", "installed"}));
  EXPECT_TRUE(s->nested.installed);
  EXPECT_EQ(s->t.sessions.table->get(P)->session->session_id(), 300u);
  EXPECT_EQ(s->bound, identity::BindOutcome::Bound);
  EXPECT_EQ(s->t.identity.bindings->entity_of(origin_node), origin);
}

// ---- watch events ----

TEST(WatchEvents, ARepeatKeepsOneEntryButResetsMatchingCallsEachTime) {
  NodeRegistry registry;
  auto entry = registry.get_or_create(3);
  const WatchEvent ev{P, 100, value_of(1)};
  const auto add = [&](uint64_t id) {
    PendingCall call;
    call.peer = P;
    call.session = 100;
    call.peer_key = value_of(1);
    call.owner = 9;
    auto signal = call.signal;
    std::lock_guard lock(entry->mutex);
    entry->pending.calls.emplace(PendingCallKey{{}, id}, std::move(call));
    return signal;
  };

  // The second call is added after the first publish; the repeated event is not recorded again,
  // yet it still resets call 2.
  auto first = add(1);
  publish_watch_event(registry, 3, ev);
  auto second = add(2);
  publish_watch_event(registry, 3, ev);

  std::lock_guard lock(entry->mutex);
  EXPECT_EQ(entry->recent_events.size(), 1u);
  EXPECT_EQ(first->get(), CallOutcome::of(CallOutcome::Kind::PeerReset));
  EXPECT_EQ(second->get(), CallOutcome::of(CallOutcome::Kind::PeerReset));
}

TEST(WatchEvents, EventsThatDifferInAnyFieldAreDistinct) {
  pelorin::WatchEventHistory h;
  // Events differing in peer, session or value are each new; record returns false only for an
  // exact repeat.
  EXPECT_TRUE(h.record({1, 2, std::nullopt}));
  EXPECT_TRUE(h.record({1, 2, value_of(0)}));  // absent differs from all zeros
  EXPECT_TRUE(h.record({1, 3, std::nullopt}));
  EXPECT_TRUE(h.record({2, 2, std::nullopt}));
  EXPECT_FALSE(h.record({1, 2, value_of(0)}));
  EXPECT_EQ(h.size(), 4u);
}

TEST(WatchEvents, TheRingKeepsTheNewest1024DistinctEvents) {
  NodeRegistry registry;
  auto entry = registry.get_or_create(3);
  // Fills the ring with sessions 1 to 1024; the repeat of 1024 is not new, so session 1 survives.
  for (uint64_t s = 1; s <= 1024; ++s) publish_watch_event(registry, 3, {P, s, std::nullopt});
  publish_watch_event(registry, 3, {P, 1024, std::nullopt});  // a repeat drops nothing
  {
    std::lock_guard lock(entry->mutex);
    EXPECT_EQ(entry->recent_events.size(), 1024u);
    EXPECT_TRUE(entry->recent_events.contains({P, 1, std::nullopt}));
  }
  // A 1025th distinct event pushes out the oldest, session 1, leaving 2 at the front.
  publish_watch_event(registry, 3, {P, 1025, std::nullopt});
  std::lock_guard lock(entry->mutex);
  auto& h = entry->recent_events;
  EXPECT_EQ(h.size(), 1024u);
  EXPECT_FALSE(h.contains({P, 1, std::nullopt}));
  EXPECT_EQ(h.events().front(), (WatchEvent{P, 2, std::nullopt}));
  EXPECT_EQ(h.events().back(), (WatchEvent{P, 1025, std::nullopt}));
  // The dropped event is new again.
  EXPECT_TRUE(h.record({P, 1, std::nullopt}));
}

TEST(WatchEvents, AnUnregisteredNodeRecordsNothing) {
  NodeRegistry registry;
  // Publishing to an instance with no entry creates none and writes nothing into entry 9 created
  // afterwards.
  publish_watch_event(registry, 8, {P, 1, std::nullopt});
  EXPECT_FALSE(registry.get(8));
  auto entry = registry.get_or_create(9);
  publish_watch_event(registry, 8, {P, 1, std::nullopt});
  std::lock_guard lock(entry->mutex);
  EXPECT_EQ(entry->recent_events.size(), 0u);
}

}  // namespace
}  // namespace qel::mesh
