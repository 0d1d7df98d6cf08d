// Latency estimates and the breadth-first path search over the link table.
#include "src/adapter/qel/mesh/routing/route_state.hpp"
#include "tests/mesh/mesh_fixture.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using namespace test;

constexpr uint64_t OWN = 1;
constexpr uint64_t P = 2;

NodeKey key(uint64_t id) { return NodeKey::from_node_id(id); }

struct Edge {
  uint64_t from;
  uint64_t to;
  uint64_t latency_us;
};

TEST(EstimateLatency, Table) {
  struct Case {
    std::string name;
    std::vector<Edge> edges;
    Nanos expect;
  };
  const std::vector<Case> cases = {
      {"own id, empty table", {}, Nanos(0)},
      {"only (own, p) unmeasured", {{OWN, P, 0}}, 50ms},
      {"only (p, own) unmeasured", {{P, OWN, 0}}, 50ms},
      {"out 0, in 30 ms", {{OWN, P, 0}, {P, OWN, 30'000}}, 30ms},
      {"out 30 ms, in 20 ms", {{OWN, P, 30'000}, {P, OWN, 20'000}}, 20ms},
      {"out 20 ms, in 30 ms", {{OWN, P, 20'000}, {P, OWN, 30'000}}, 20ms},
      {"only out measured", {{OWN, P, 1'234}}, 1234us},
      {"unreachable", {{3, P, 5'000}}, 1s},
      {"two hops", {{OWN, 3, 0}, {3, P, 7'000}}, 100ms},
      {"three hops", {{OWN, 3, 0}, {3, 4, 0}, {4, P, 0}}, 150ms},
  };
  for (const auto& c : cases) {
    ManualClock clock;
    RouteState state(key(OWN), clock);
    for (const Edge& e : c.edges) state.links().upsert(key(e.from), key(e.to), e.latency_us);
    const uint64_t target = c.name.rfind("own id", 0) == 0 ? OWN : P;
    EXPECT_EQ(estimate_latency(state, target), c.expect) << c.name;
  }
}

TEST(EstimateLatency, HugeLatenciesSaturate) {
  EXPECT_EQ(latency_from_us(UINT64_MAX), Nanos::max());
  EXPECT_EQ(latency_from_us(1'500'000), 1500ms);
}

TEST(FindPath, ToTheOwnKeyIsTheOwnKeyAlone) {
  ManualClock clock;
  RouteState state(key(OWN), clock);
  EXPECT_EQ(find_path(state, key(OWN)), std::vector<NodeKey>{key(OWN)});
  EXPECT_FALSE(find_path(state, key(P)));
}

TEST(FindPath, FindsAShortestPathAndHonoursTheExcludedEdge) {
  ManualClock clock;
  RouteState state(key(OWN), clock);
  for (const Edge& e : std::vector<Edge>{{OWN, P, 0}, {OWN, 3, 0}, {3, 4, 0}, {4, P, 0}, {P, 5, 0}, {5, 6, 0}}) {
    state.links().upsert(key(e.from), key(e.to), e.latency_us);
  }
  EXPECT_EQ(find_path(state, key(P)), (std::vector<NodeKey>{key(OWN), key(P)}));
  EXPECT_EQ(find_path(state, key(6)), (std::vector<NodeKey>{key(OWN), key(P), key(5), key(6)}));
  EXPECT_EQ(find_path(state, key(P), LinkEdge{key(OWN), key(P)}),
            (std::vector<NodeKey>{key(OWN), key(3), key(4), key(P)}));
  EXPECT_FALSE(find_path(state, key(3), LinkEdge{key(OWN), key(3)})) << "the excluded edge was the only way";
  EXPECT_FALSE(find_path(state, key(OWN + 100)));
}

TEST(FindPath, EdgesAreFollowedInTheirDirectionOnly) {
  ManualClock clock;
  RouteState state(key(OWN), clock);
  state.links().upsert(key(P), key(OWN), 0);
  state.links().upsert(key(3), key(P), 0);
  EXPECT_FALSE(find_path(state, key(P)));
  EXPECT_FALSE(find_path(state, key(3)));
}

TEST(FindPath, CyclesEndTheSearch) {
  ManualClock clock;
  RouteState state(key(OWN), clock);
  state.links().upsert(key(OWN), key(3), 0);
  state.links().upsert(key(3), key(4), 0);
  state.links().upsert(key(4), key(3), 0);
  state.links().upsert(key(4), key(OWN), 0);
  EXPECT_FALSE(find_path(state, key(P)));
  EXPECT_EQ(find_path(state, key(4))->size(), 3u);
}

// The search as first written: the whole table copied into adjacency lists, then breadth-first from
// the own key. Its answers are the ones the search must keep: whether there is a way, and how long
// the shortest one is (which of several shortest ways comes back was never fixed).
std::optional<std::vector<uint64_t>> reference_path(const std::vector<Edge>& edges, uint64_t target,
                                                    std::optional<std::pair<uint64_t, uint64_t>> excluded) {
  if (target == OWN) return std::vector<uint64_t>{OWN};
  std::map<uint64_t, std::vector<uint64_t>> adjacent;
  for (const Edge& e : edges) {
    if (excluded && excluded->first == e.from && excluded->second == e.to) continue;
    adjacent[e.from].push_back(e.to);
  }
  std::map<uint64_t, uint64_t> parent{{OWN, OWN}};
  std::deque<uint64_t> queue{OWN};
  while (!queue.empty()) {
    const uint64_t at = queue.front();
    queue.pop_front();
    if (at == target) {
      std::vector<uint64_t> path{target};
      while (path.back() != OWN) path.push_back(parent.at(path.back()));
      return std::vector<uint64_t>(path.rbegin(), path.rend());
    }
    for (const uint64_t next : adjacent[at]) {
      if (parent.try_emplace(next, at).second) queue.push_back(next);
    }
  }
  return std::nullopt;
}

// The search's answer against the reference: the same "is there a way", the same length, and a way
// that runs over edges of the table from the own key to the target, never over the excluded edge.
void expect_like_reference(const RouteState& state, const std::vector<Edge>& edges, uint64_t target,
                           std::optional<std::pair<uint64_t, uint64_t>> excluded, const std::string& what) {
  const auto expected = reference_path(edges, target, excluded);
  const auto got = find_path(state, key(target),
                             excluded ? std::optional<LinkEdge>(LinkEdge{key(excluded->first), key(excluded->second)})
                                      : std::nullopt);
  ASSERT_EQ(got.has_value(), expected.has_value()) << what;
  if (!got) return;
  ASSERT_EQ(got->size(), expected->size()) << what;
  EXPECT_EQ(got->front(), key(OWN)) << what;
  EXPECT_EQ(got->back(), key(target)) << what;
  for (size_t i = 0; i + 1 < got->size(); ++i) {
    const NodeKey& from = (*got)[i];
    const NodeKey& to = (*got)[i + 1];
    EXPECT_TRUE(state.links().get(from, to)) << what << ": step " << i << " is no edge";
    EXPECT_FALSE(excluded && from == key(excluded->first) && to == key(excluded->second))
        << what << ": the excluded edge was taken";
  }
}

// The cases a path repair meets: N a direct neighbour through another address, a way through
// another neighbour, no way, the excluded edge as the only way, a way whose next hop is the
// reporter (the repair rejects it; the search still finds it).
TEST(FindPath, AnswersAsTheWholeTableSearchDid) {
  constexpr uint64_t N = 10, S = 11, H = 12, Q = 13;
  struct Case {
    std::string name;
    std::vector<Edge> edges;
    uint64_t target;
    std::optional<std::pair<uint64_t, uint64_t>> excluded;
    size_t length;  // nodes on the way; 0: none
  };
  const std::vector<Case> cases = {
      {"N directly", {{OWN, N, 0}, {OWN, S, 0}, {S, N, 0}}, N, std::pair{OWN, S}, 2},
      {"through another neighbour", {{OWN, S, 0}, {S, N, 0}, {OWN, H, 0}, {H, N, 0}}, N, std::pair{OWN, S}, 3},
      {"through two more hops", {{OWN, S, 0}, {S, N, 0}, {OWN, H, 0}, {H, Q, 0}, {Q, N, 0}}, N, std::pair{OWN, S}, 4},
      {"no way", {{OWN, S, 0}, {S, H, 0}, {Q, N, 0}}, N, std::pair{OWN, S}, 0},
      {"only over the excluded edge", {{OWN, S, 0}, {S, N, 0}}, N, std::pair{OWN, S}, 0},
      {"through the reporter by another way in", {{OWN, S, 0}, {OWN, H, 0}, {H, S, 0}, {S, N, 0}}, N, std::pair{OWN, S}, 4},
      {"the shorter of two", {{OWN, H, 0}, {H, Q, 0}, {Q, N, 0}, {OWN, S, 0}, {S, N, 0}}, N, std::nullopt, 3},
      {"against the edges' direction", {{N, OWN, 0}, {S, N, 0}}, N, std::nullopt, 0},
      {"a cycle off the way", {{OWN, S, 0}, {S, H, 0}, {H, S, 0}, {H, N, 0}}, N, std::nullopt, 4},
      {"an edge into the own key", {{S, OWN, 0}, {OWN, S, 0}, {S, N, 0}}, N, std::nullopt, 3},
  };
  for (const Case& c : cases) {
    ManualClock clock;
    RouteState state(key(OWN), clock);
    for (const Edge& e : c.edges) state.links().upsert(key(e.from), key(e.to), e.latency_us);
    expect_like_reference(state, c.edges, c.target, c.excluded, c.name);
    const auto got = find_path(state, key(c.target),
                               c.excluded ? std::optional<LinkEdge>(LinkEdge{key(c.excluded->first), key(c.excluded->second)})
                                          : std::nullopt);
    EXPECT_EQ(got ? got->size() : 0u, c.length) << c.name;
  }
}

TEST(FindPath, RandomGraphsAgreeWithTheWholeTableSearch) {
  std::mt19937_64 rng(110);
  for (int graph = 0; graph < 300; ++graph) {
    const uint64_t nodes = 3 + rng() % 20;
    const size_t edge_count = rng() % (3 * nodes);
    std::vector<Edge> edges;
    ManualClock clock;
    RouteState state(key(OWN), clock);
    for (size_t i = 0; i < edge_count; ++i) {
      const Edge e{OWN + rng() % nodes, OWN + rng() % nodes, 0};
      if (e.from == e.to) continue;
      edges.push_back(e);
      state.links().upsert(key(e.from), key(e.to), 0);
    }
    for (uint64_t target = OWN; target < OWN + nodes; ++target) {
      std::optional<std::pair<uint64_t, uint64_t>> excluded;
      if (!edges.empty() && rng() % 2 == 0) {
        const Edge& x = edges[rng() % edges.size()];
        excluded = std::pair{x.from, x.to};
      }
      expect_like_reference(state, edges, target, excluded, "graph " + std::to_string(graph) + " target " + std::to_string(target));
    }
  }
}

// A peer P hangs every edge the table can take off itself (its records name ever new origins); a
// repair of one of those origins (the edge own -> P left out) reads as many entries as it does
// with 21 edges in the table: only the edges into the origin and the lookups of the own key's.
TEST(FindPath, TheEntriesASearchReadsDoNotGrowWithTheEdgesOffTheWay) {
  constexpr uint64_t S = 20, H = 21, kLeaves = 1'000'000;
  const auto visits = [&](uint64_t limit_leaves, uint64_t target, std::optional<LinkEdge> excluded,
                          std::optional<std::vector<NodeKey>>& path) {
    ManualClock clock;
    RouteState state(key(OWN), clock);
    LinkTable& links = state.links();
    links.upsert(key(OWN), key(P), 0);
    links.upsert(key(OWN), key(S), 0);
    links.upsert(key(OWN), key(H), 0);
    links.upsert(key(S), key(H), 0);
    links.upsert(key(H), key(kLeaves + 1), 0);  // one origin has another way, through H
    for (uint64_t i = 0; links.count() < limit_leaves; ++i) links.upsert(key(P), key(kLeaves + i), 0);
    EXPECT_EQ(links.count(), limit_leaves);
    const uint64_t before = state.search_counters().visits.load();
    path = find_path(state, key(target), excluded);
    EXPECT_EQ(state.search_counters().searches.load(), 1u);
    return state.search_counters().visits.load() - before;
  };
  const LinkEdge without_p{key(OWN), key(P)};
  struct Case {
    std::string name;
    uint64_t target;
    std::optional<LinkEdge> excluded;
    size_t length;
  };
  const std::vector<Case> cases = {
      {"an origin only P leads to, P left out", kLeaves + 7, without_p, 0},
      {"the origin H leads to as well, P left out", kLeaves + 1, without_p, 3},
      {"an origin P leads to", kLeaves + 7, std::nullopt, 3},
      {"P itself, its edge left out", P, without_p, 0},
      {"a node nobody leads to", 5, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    std::optional<std::vector<NodeKey>> small_path;
    std::optional<std::vector<NodeKey>> full_path;
    const uint64_t small = visits(21, c.target, c.excluded, small_path);
    const uint64_t full = visits(LinkTable::kDefaultLimit, c.target, c.excluded, full_path);
    EXPECT_EQ(full, small) << c.name;
    EXPECT_LE(full, 8u) << c.name;
    EXPECT_EQ(full_path ? full_path->size() : 0u, c.length) << c.name;
    EXPECT_EQ(small_path ? small_path->size() : 0u, c.length) << c.name;
  }
}

}  // namespace
}  // namespace qel::mesh
