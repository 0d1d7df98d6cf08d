// The small reachability checks.
#include "src/adapter/qel/mesh/core/session_liveness.hpp"
#include "tests/mesh/mesh_fixture.hpp"

#include <gtest/gtest.h>

#include <map>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using namespace test;

// The node under test; P + 1 stands in these tests for another node that an address may be indexed
// to.
constexpr uint64_t P = 5;

// Points `a` at node `n` in the index: the callback overwrites an existing entry through `e`, or
// fills `ins` to insert one when `e` is null. It returns 0, which these tests never read.
void map_addr(AddressIndex& index, const PeerAddr& a, uint64_t n) {
  index.update(a, [&](uint64_t* e, std::optional<uint64_t>& ins) {
    if (e) *e = n; else ins = n;
    return 0;
  });
}

// Two absent addresses are equal, and one absent differs. Otherwise a change in port, in form (a
// socket address against a relay address), in either relay field or in the IPv6 scope id counts as
// a difference.
TEST(AddrPairDiffers, ComparesFormFamilyAndEveryField) {
  const auto v6a = PeerAddr::direct(SocketAddr::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 9, 0, 1));
  const auto v6b = PeerAddr::direct(SocketAddr::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 9, 0, 2));
  EXPECT_FALSE(addr_pair_differs(std::nullopt, std::nullopt));
  EXPECT_TRUE(addr_pair_differs(v4(1), std::nullopt));
  EXPECT_TRUE(addr_pair_differs(std::nullopt, v4(1)));
  EXPECT_FALSE(addr_pair_differs(v4(1), v4(1)));
  EXPECT_TRUE(addr_pair_differs(v4(1), v4(1, 9001)));
  EXPECT_TRUE(addr_pair_differs(PeerAddr::direct(SocketAddr::v4({127, 0, 0, 1}, 7000)), relayed(1, 0)))
      << "a socket address and a relay address on the same socket";
  EXPECT_TRUE(addr_pair_differs(relayed(1, 1), relayed(1, 2)));
  EXPECT_TRUE(addr_pair_differs(v6a, v6b)) << "scope ids differ";
}

// The peer table runs on the manual clock with no hooks. `session_addr` gives a node's session
// address from `sessions`, or nullopt when the node has none.
struct LivenessTest : ::testing::Test {
  ManualClock clock;
  AddressIndex index;
  PeerTable peers{PeerTableSettings{}, clock};
  std::map<uint64_t, PeerAddr> sessions;
  SessionAddrFn session_addr = [this](uint64_t n) -> std::optional<PeerAddr> {
    auto it = sessions.find(n);
    if (it == sessions.end()) return std::nullopt;
    return it->second;
  };
};

// A live address needs three things: a session address, an index entry for it naming the same
// node, and, when a peer table is given, an entry that is neither Suspect nor Dead. A node the
// table has never heard counts as live.
TEST_F(LivenessTest, HasLiveSessionAddrNeedsASessionWhoseAddressStillMapsToThePeer) {
  EXPECT_FALSE(has_live_session_addr(session_addr, index, nullptr, P));
  sessions.insert_or_assign(P, v4(1));
  EXPECT_FALSE(has_live_session_addr(session_addr, index, nullptr, P)) << "address not indexed";
  map_addr(index, v4(1), P + 1);
  EXPECT_FALSE(has_live_session_addr(session_addr, index, nullptr, P)) << "indexed to another node";
  map_addr(index, v4(1), P);
  EXPECT_TRUE(has_live_session_addr(session_addr, index, nullptr, P));
  EXPECT_TRUE(has_live_session_addr(session_addr, index, &peers, P)) << "unknown to the peer table";
  peers.touch(P, v4(1), 1);
  EXPECT_TRUE(has_live_session_addr(session_addr, index, &peers, P));
  // 60 s is two whole 30 s liveness intervals, which puts the peer in Suspect.
  clock.advance(60s);
  peers.sweep_liveness();  // Suspect
  EXPECT_FALSE(has_live_session_addr(session_addr, index, &peers, P));
  EXPECT_TRUE(has_live_session_addr(session_addr, index, nullptr, P)) << "without a peer table";
  clock.advance(30s);
  peers.sweep_liveness();  // Dead
  EXPECT_FALSE(has_live_session_addr(session_addr, index, &peers, P));
}

// The fourth argument is the other address and the fifth the current one. The other address counts
// only if it differs from the current one, is indexed to P, and P is not dead in the peer table.
TEST_F(LivenessTest, OtherLiveSessionAddrNeedsAnotherAddressOfTheSamePeer) {
  map_addr(index, v4(1), P);
  map_addr(index, v4(2), P + 1);
  EXPECT_FALSE(other_live_session_addr(index, peers, P, v4(1), v4(1))) << "same address";
  EXPECT_TRUE(other_live_session_addr(index, peers, P, v4(1), v4(3)));
  EXPECT_FALSE(other_live_session_addr(index, peers, P, v4(2), v4(3))) << "another node's";
  EXPECT_FALSE(other_live_session_addr(index, peers, P, v4(4), v4(3))) << "not indexed";
  peers.touch(P, v4(1), 1);
  // Three whole intervals of silence are what the sweep needs to mark the peer Dead.
  clock.advance(90s);
  peers.sweep_liveness();
  EXPECT_FALSE(other_live_session_addr(index, peers, P, v4(1), v4(3))) << "dead";
}

}  // namespace
}  // namespace qel::mesh
