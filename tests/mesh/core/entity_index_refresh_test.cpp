// The entity index refreshed for the nodes whose sessions or bindings changed: the snapshot it
// gives is the one a rebuild from every binding gives, an older snapshot stays as it was, and a
// change costs the same however many entities are indexed.
#include "src/adapter/qel/mesh/core/entity_index.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

Key32 entity(uint64_t n) {
  Key32 k{};
  for (size_t i = 0; i < 8; ++i) k[i] = static_cast<uint8_t>(n >> (8 * i));
  k[31] = 0xE7;
  return k;
}

// Bindings and sessions a test sets as it likes.
class Tables final : public EntitySources {
 public:
  std::vector<std::pair<uint64_t, Key32>> bindings() const override {
    return std::vector<std::pair<uint64_t, Key32>>(binds.begin(), binds.end());
  }
  std::optional<Key32> binding_of(uint64_t node_id) const override {
    const auto it = binds.find(node_id);
    if (it == binds.end()) return std::nullopt;
    return it->second;
  }
  std::optional<Session> session_of(uint64_t node_id) const override {
    const auto it = sessions.find(node_id);
    if (it == sessions.end()) return std::nullopt;
    return it->second;
  }
  std::map<uint64_t, Key32> binds;  // ordered by node id, as the node's bindings are copied
  std::map<uint64_t, Session> sessions;
};

std::map<Key32, EntityIndexEntry> entries_of(const EntitySnapshot& snap) {
  std::map<Key32, EntityIndexEntry> out;
  snap.entries.for_each([&](const Key32& k, const EntityIndexEntry& e) { out.emplace(k, e); });
  EXPECT_EQ(out.size(), snap.entries.size());
  for (const auto& [k, e] : out) EXPECT_EQ(snap.lookup(k), e);
  return out;
}

// Every step changes the tables and names the nodes it changed; after each, a refresh for those
// nodes gives what a rebuild of a fresh index gives.
TEST(EntityIndexRefresh, EachChangeRefreshedGivesTheSnapshotARebuildGives) {
  struct Step {
    std::string what;
    std::function<void(Tables&)> change;
    std::vector<uint64_t> nodes;
  };
  const std::vector<Step> steps = {
      {"a session without a binding", [](Tables& t) { t.sessions[1] = {1, 100, true}; }, {1}},
      {"its binding", [](Tables& t) { t.binds[1] = entity(1); }, {1}},
      {"another bound node, no session yet", [](Tables& t) { t.binds[2] = entity(2); }, {2}},
      {"its session, relayed", [](Tables& t) { t.sessions[2] = {2, 200, false}; }, {2}},
      {"a new session replaces the first", [](Tables& t) { t.sessions[1] = {1, 101, true}; }, {1}},
      {"a session whose entry names another node", [](Tables& t) { t.sessions[2] = {9, 201, true}; }, {2}},
      {"it comes back", [](Tables& t) { t.sessions[2] = {2, 202, true}; }, {2}},
      {"a higher node bound to the first key, no session", [](Tables& t) { t.binds[5] = entity(1); }, {5}},
      {"its session: it serves the key", [](Tables& t) { t.sessions[5] = {5, 500, true}; }, {5}},
      {"its session goes: the lower serves again", [](Tables& t) { t.sessions.erase(5); }, {5}},
      {"the lower's binding moves to another key", [](Tables& t) { t.binds[1] = entity(7); }, {1}},
      {"unbound", [](Tables& t) { t.binds.erase(1); }, {1}},
      {"two nodes at once", [](Tables& t) {
         t.binds[3] = entity(3);
         t.sessions[3] = {3, 300, true};
         t.sessions.erase(2);
       }, {3, 2}},
      {"a node named that changed nothing", [](Tables&) {}, {42}},
  };
  EntityIndex index;
  Tables tables;
  uint64_t generation = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    const auto before = index.snapshot();
    const std::map<Key32, EntityIndexEntry> was = entries_of(*before);
    s.change(tables);
    const auto r = index.refresh(tables, s.nodes);
    ASSERT_TRUE(r.valid);
    EXPECT_EQ(r.generation, ++generation) << "every refresh takes the next generation";
    EntityIndex fresh;
    ASSERT_TRUE(fresh.rebuild(tables).valid);
    EXPECT_EQ(entries_of(*index.snapshot()), entries_of(*fresh.snapshot()));
    EXPECT_EQ(entries_of(*before), was) << "an older snapshot stays as it was";
  }
  EXPECT_EQ(index.snapshot()->lookup(entity(3)), (EntityIndexEntry{1, 3, 300}));
}

// A rebuild reads every binding; a refresh for one node reads that node's binding and session and
// copies the few entries of one bucket, at 16,384 bound sessions as with one.
TEST(EntityIndexRefresh, ARefreshAtSixteenThousandBindingsVisitsWhatItsNodeNames) {
  for (const uint64_t bound : {uint64_t{1}, uint64_t{16'384}}) {
    SCOPED_TRACE(bound);
    EntityIndex index;
    Tables tables;
    for (uint64_t n = 1; n <= bound; ++n) {
      tables.binds[n] = entity(n);
      tables.sessions[n] = {n, 1000 + n, true};
    }
    ASSERT_TRUE(index.rebuild(tables).valid);
    EXPECT_GE(index.visited(), bound) << "a rebuild reads every binding";
    ASSERT_EQ(index.snapshot()->entries.size(), bound);

    for (uint64_t round = 0; round < 100; ++round) {
      tables.sessions[1] = {1, 5000 + round, round % 2 == 0};
      const uint64_t before = index.visited();
      ASSERT_TRUE(index.refresh(tables, std::vector<uint64_t>{1}).valid);
      EXPECT_LE(index.visited() - before, 2u + 16u) << "its binding, its session, the entries of one bucket";
    }
    EXPECT_EQ(index.snapshot()->lookup(entity(1)), (EntityIndexEntry{0, 1, 5099}));
    EXPECT_EQ(index.snapshot()->entries.size(), bound);
  }
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::mesh
