// Latency estimates and the breadth-first path search over the link table.
#include "src/adapter/qel/mesh/route_state.hpp"
#include "tests/mesh/mesh_fixture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using namespace test;

constexpr uint64_t OWN = 1;
constexpr uint64_t P = 2;

NodeKey key(uint64_t id) { return NodeKey::from_node_id(id); }

// A directed link with its latency in microseconds. The cases below treat 0 as unmeasured.
struct Edge {
  uint64_t from;
  uint64_t to;
  uint64_t latency_us;
};

// Traced from the rows: the own id costs 0. A lone unmeasured edge in either direction gives 50
// ms. When both directions are measured the smaller wins, so 30 ms and 20 ms give 20 ms. A 0 in
// one direction yields to the measured other. No path gives 1 s. Multi-hop paths give 50 ms per
// hop (100 ms and 150 ms) even when a hop is measured at 7 ms.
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
    // `rfind` at position 0 tests for a prefix, so only the "own id" row targets OWN.
    const uint64_t target = c.name.rfind("own id", 0) == 0 ? OWN : P;
    EXPECT_EQ(estimate_latency(state, target), c.expect) << c.name;
  }
}

// UINT64_MAX microseconds would overflow when converted to nanoseconds and clamps to Nanos::max
// instead. 1'500'000 µs converts exactly to 1500 ms.
TEST(EstimateLatency, HugeLatenciesSaturate) {
  EXPECT_EQ(latency_from_us(UINT64_MAX), Nanos::max());
  EXPECT_EQ(latency_from_us(1'500'000), 1500ms);
}

// A path always begins with the own key, so the path to it holds that key alone. With an empty
// table no other key is reachable.
TEST(FindPath, ToTheOwnKeyIsTheOwnKeyAlone) {
  ManualClock clock;
  RouteState state(key(OWN), clock);
  EXPECT_EQ(find_path(state, key(OWN)), std::vector<NodeKey>{key(OWN)});
  EXPECT_FALSE(find_path(state, key(P)));
}

// The search returns a path with the fewest hops: P directly in two keys, 6 in four. With OWN→P
// excluded, the only remaining way is OWN,3,4,P. Excluding OWN→3 cuts 3 off entirely, and a key
// with no edges at all has no path.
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

// P→OWN and 3→P lead into OWN or P but never out of OWN, so neither P nor 3 is reached.
TEST(FindPath, EdgesAreFollowedInTheirDirectionOnly) {
  ManualClock clock;
  RouteState state(key(OWN), clock);
  state.links().upsert(key(P), key(OWN), 0);
  state.links().upsert(key(3), key(P), 0);
  EXPECT_FALSE(find_path(state, key(P)));
  EXPECT_FALSE(find_path(state, key(3)));
}

// The search stops despite the 3↔4 loop and the edge 4→OWN back to the start. Key 4 is reached as
// OWN,3,4, which is three keys.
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

}  // namespace
}  // namespace qel::mesh
