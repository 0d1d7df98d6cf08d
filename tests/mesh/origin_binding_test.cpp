// Binding announced entity keys to node ids: first binding wins, the origin hash follows the node
// id bound last, and a new binding refreshes the entity index and purges rows resolved before it.
#include "src/adapter/qel/identity/derivation.hpp"
#include "src/adapter/qel/mesh/entity_sources.hpp"
#include "src/adapter/qel/mesh/origin_binding.hpp"
#include "tests/mesh/index_fixture.hpp"
#include "tests/support/test_keys.hpp"
#include "wire/src/peer_session.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using identity::BindOutcome;
using identity::EntityId;
using testing::IndexFixture;
using testing::key32;
using testing::row_key;

// The seed picks a fixed test key, so the same seed always yields an equal EntityId, and entity(4)
// here compares equal to entity(4) in an assertion.
EntityId entity(uint8_t seed) { return EntityId(::qel::testing::key_of(seed).public_key()); }

// Each test gets one session table and one binding table, and bind() passes both to
// bind_entity_origin along with the store's entity index and the row index, so every effect of a
// binding is visible through this fixture.
struct BindingFixture : IndexFixture {
  SessionTable sessions;
  identity::IdentityBindingTable bindings;

  EntityIndex& entity_index() { return *store->entity; }

  BindOutcome bind(uint64_t node_id, const EntityId& key) {
    return bind_entity_origin(entity_index(), *index, sessions, bindings, node_id, key);
  }

  // Registers a direct session for node_id through the table's update callback, which fills the
  // optional insert; the session id given here is what later shows up in the entity index entry,
  // as 77 does in the first test.
  void install(uint64_t node_id, uint64_t session_id) {
    wire::SessionKeys keys;
    keys.session_id = session_id;
    const auto addr = wire::PeerAddr::direct(wire::SocketAddr::v4({127, 0, 0, 1}, 9000));
    auto session = std::make_shared<wire::PeerSession>(keys, addr, 4, false, 0);
    sessions.update(node_id, [&](SessionTableEntry*, std::optional<SessionTableEntry>& insert) {
      insert = SessionTableEntry{SessionRoute::direct(addr), session, node_id, {}, 0};
      return 0;
    });
  }

  // Puts row (1, 1), naming `key`, and evaluates it once as its owner.
  void evaluate_row_of(const EntityId& key) {
    // Row (1, 1) holds one entry naming key. A full pull as owner 1 evaluates it and leaves a
    // binding whose first slot stays empty while the key is unbound.
    store->entries[row_key(1, 1)] = {RowEntry{key.bytes(), key32(0), 5000, 0}};
    index->put_row(row_key(1, 1));
    index->set_owner(1);
    ASSERT_EQ(index->pull(1, PullRequest::full()).kind, PullOutcome::Kind::NothingPending);
  }
};

TEST(OriginBinding, NewBindingRefreshesTheEntityIndexAndPurgesRowsResolvedBeforeIt) {
  BindingFixture f;
  const EntityId k = entity(1);
  const uint64_t n = identity::derive_node_id(k);
  f.install(n, 77);
  f.evaluate_row_of(k);
  auto before = f.index->row(row_key(1, 1))->binding.load();
  ASSERT_NE(before, nullptr);
  ASSERT_FALSE(before->resolved.at(0).has_value());  // not bound yet
  const uint64_t wakes = f.wake->notifications();

  // Binding bumps the generation from 0 to 1, and the rebuilt snapshot maps the key to node n with
  // session 77 from install.
  EXPECT_EQ(f.bind(n, k), BindOutcome::Bound);
  EXPECT_EQ(f.entity_index().generation(), 1u);
  EXPECT_EQ(f.entity_index().snapshot()->lookup(k.bytes()), (EntityIndexEntry{1, n, 77}));
  EXPECT_EQ(f.bindings.entity_of(n), k);
  EXPECT_EQ(f.bindings.node_of_origin(identity::derive_origin_hash(k)), n);
  EXPECT_FALSE(f.bindings.proof_session(n));  // an announcement proves nothing
  // The stale binding is dropped but the evaluation is kept, the purge is counted once, the row is
  // pending again, and a wake is sent, so the next pull re-resolves it.
  EXPECT_EQ(f.index->row(row_key(1, 1))->binding.load(), nullptr);
  EXPECT_NE(f.index->row(row_key(1, 1))->evaluated.load(), nullptr);
  EXPECT_EQ(f.stats->rows_purged.load(), 1u);
  EXPECT_EQ(f.index->pending_count(), 1u);
  EXPECT_GT(f.wake->notifications(), wakes);

  // A resumed pull resolves the row again, and its slot now finds the key's entry.
  ASSERT_EQ(f.index->pull(1, PullRequest::resume(true)).kind, PullOutcome::Kind::NothingPending);
  auto after = f.index->row(row_key(1, 1))->binding.load();
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(after->resolved.at(0), (EntityIndexEntry{1, n, 77}));

  // The same pair again: nothing rebuilt, nothing purged.
  EXPECT_EQ(f.bind(n, k), BindOutcome::AlreadyBound);
  // A repeat of the same pair rebuilds nothing: the generation stays 1, and the row keeps the very
  // binding pointer it had.
  EXPECT_EQ(f.entity_index().generation(), 1u);
  EXPECT_EQ(f.index->row(row_key(1, 1))->binding.load(), after);
  EXPECT_EQ(f.stats->rows_purged.load(), 1u);
}

TEST(OriginBinding, AConflictingKeyIsRefusedAndChangesNothing) {
  BindingFixture f;
  const EntityId k = entity(1);
  const EntityId other = entity(2);
  const uint64_t n = identity::derive_node_id(k);
  f.install(n, 5);
  ASSERT_EQ(f.bind(n, k), BindOutcome::Bound);
  const auto snapshot = f.entity_index().snapshot();

  // The snapshot pointer is compared as well, so the refused call is shown to have built no new
  // snapshot.
  EXPECT_EQ(f.bind(n, other), BindOutcome::Conflict);
  EXPECT_EQ(f.bindings.entity_of(n), k);
  EXPECT_EQ(f.bindings.node_of_origin(identity::derive_origin_hash(k)), n);
  EXPECT_FALSE(f.bindings.node_of_origin(identity::derive_origin_hash(other)));
  EXPECT_EQ(f.entity_index().generation(), 1u);
  EXPECT_EQ(f.entity_index().snapshot(), snapshot);
}

TEST(OriginBinding, AKeyProvenFirstStandsAgainstALaterAnnouncement) {
  BindingFixture f;
  const EntityId k = entity(3);
  const uint64_t n = identity::derive_node_id(k);
  // k derives n, so the derivation check passes and the conflict comes only from the proven
  // binding of entity(4) with session 9 made first.
  ASSERT_TRUE(f.bindings.bind_proven(n, entity(4), 9));
  EXPECT_EQ(f.bind(n, k), BindOutcome::Conflict);
  EXPECT_EQ(f.bindings.entity_of(n), entity(4));
  EXPECT_EQ(f.bindings.proof_session(n), 9u);
}

TEST(OriginBinding, ABindingWithoutASessionStillRefreshesTheIndex) {
  BindingFixture f;
  const EntityId k = entity(5);
  // The bind still counts as a refresh, but the snapshot has no entry, since no session was
  // installed for the node.
  EXPECT_EQ(f.bind(identity::derive_node_id(k), k), BindOutcome::Bound);
  EXPECT_EQ(f.entity_index().generation(), 1u);
  EXPECT_TRUE(f.entity_index().snapshot()->entries.empty());
}

TEST(OriginBinding, AnExhaustedEntityIndexPurgesEveryBinding) {
  BindingFixture f;
  const EntityId k = entity(6);
  const uint64_t n = identity::derive_node_id(k);
  f.install(n, 1);
  // Starting at UINT64_MAX - 3, one refresh gives UINT64_MAX - 2, a valid generation under which
  // the row is then evaluated with a binding.
  f.entity_index().set_generation_for_testing(UINT64_MAX - 3);
  refresh_entity_index(f.entity_index(), *f.index, f.sessions, f.bindings);
  ASSERT_EQ(f.entity_index().generation(), UINT64_MAX - 2);
  f.evaluate_row_of(k);
  ASSERT_NE(f.index->row(row_key(1, 1))->binding.load(), nullptr);

  f.entity_index().set_generation_for_testing(UINT64_MAX - 1);
  // From UINT64_MAX - 1 the bind's rebuild reaches UINT64_MAX, which purges the row's binding even
  // though nothing about the row's key changed.
  EXPECT_EQ(f.bind(n, k), BindOutcome::Bound);  // the rebuild reports invalid
  EXPECT_EQ(f.entity_index().generation(), UINT64_MAX);
  EXPECT_EQ(f.index->row(row_key(1, 1))->binding.load(), nullptr);
}

TEST(OriginBinding, ConcurrentAnnouncementsBindEachNodeOnceAndRebuildOncePerBinding) {
  BindingFixture f;
  constexpr int kNodes = 8;
  std::vector<EntityId> keys;
  for (int i = 0; i < kNodes; ++i) {
    keys.push_back(entity(static_cast<uint8_t>(20 + i)));
    f.install(identity::derive_node_id(keys.back()), 100 + i);
  }
  std::atomic<int> bound{0};
  std::vector<std::thread> threads;
  // Four threads each bind all eight keys, making 32 calls; exactly 8 must be Bound, and the
  // generation of 8 shows that only those calls rebuilt the index.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (const auto& k : keys) {
        if (f.bind(identity::derive_node_id(k), k) == BindOutcome::Bound) bound.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bound.load(), kNodes);
  EXPECT_EQ(f.entity_index().generation(), uint64_t{kNodes});
  EXPECT_EQ(f.entity_index().snapshot()->entries.size(), size_t{kNodes});
}

TEST(OriginBinding, TheOriginHashFollowsTheNodeIdBoundLast) {
  // Two node ids announcing one key both stay bound. The announcement path refuses a key that
  // does not derive the node id, so the table itself shows the rule.
  identity::IdentityBindingTable table;
  const EntityId k = entity(7);
  EXPECT_EQ(table.bind_first(10, k), BindOutcome::Bound);
  EXPECT_EQ(table.bind_first(20, k), BindOutcome::Bound);
  EXPECT_EQ(table.entity_of(10), k);
  EXPECT_EQ(table.entity_of(20), k);
  // Binding node 20 second moved the origin hash to 20, while node 10 keeps its own entity.
  EXPECT_EQ(table.node_of_origin(identity::derive_origin_hash(k)), 20u);
  // A repeat returns AlreadyBound and does not move the origin hash back to 10.
  EXPECT_EQ(table.bind_first(10, k), BindOutcome::AlreadyBound);
  EXPECT_EQ(table.node_of_origin(identity::derive_origin_hash(k)), 20u);  // unchanged by a repeat
  EXPECT_EQ(table.bind_first(10, entity(8)), BindOutcome::Conflict);
}

TEST(OriginBindingDeathTest, AKeyThatDoesNotDeriveTheNodeIdIsABugInDebugBuilds) {
  BindingFixture f;
  const EntityId k = entity(9);
  // Flipping the lowest bit gives a node id that k does not derive; debug builds die with the
  // quoted message, and other builds only run the call.
  EXPECT_DEBUG_DEATH(f.bind(identity::derive_node_id(k) ^ 1, k), "BUG: bind_entity_origin");
}

TEST(PeerSubnet, RecordInsertsThenReplaces) {
  subnet::PeerSubnetTable table;
  // Recording peer 7 a second time replaces its subnet, so the table still has one entry.
  record_peer_subnet(table, 7, subnet::SubnetId::from_levels(10));
  EXPECT_EQ(table.get(7), subnet::SubnetId::from_levels(10).value());
  record_peer_subnet(table, 7, subnet::SubnetId::from_levels(10, 2));
  EXPECT_EQ(table.get(7), subnet::SubnetId::from_levels(10, 2).value());
  EXPECT_EQ(table.size(), 1u);
}

}  // namespace
}  // namespace qel::mesh
