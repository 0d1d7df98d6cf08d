// The peer hooks: a node's current session for the resolver, whether a liveness event is still
// current, and the peer-up hook as the real peer table calls it.
#include "src/adapter/qel/mesh/node_tables.hpp"
#include "src/adapter/qel/mesh/peer_hooks.hpp"
#include "tests/mesh/mesh_fixture.hpp"
#include "tests/support/runtime_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using namespace test;
using qel::test::ManualRuntime;
using qel::test::wait_until;

constexpr uint64_t P = 0x50;

// A session that carries only the given session id and address, for the peer-info callback to
// report.
std::shared_ptr<wire::PeerSession> session_with_id(uint64_t id, const PeerAddr& a) {
  wire::SessionKeys keys;
  keys.session_id = id;
  return std::make_shared<wire::PeerSession>(keys, a, 4, false, 0);
}

// Inserts node n's entry, or replaces it if one exists, with the route and a fresh session of the
// given id.
void install(SessionTable& table, uint64_t n, SessionRoute route, uint64_t session_id) {
  auto s = session_with_id(session_id, route.addr);
  table.update(n, [&](SessionTableEntry* e, std::optional<SessionTableEntry>& ins) {
    SessionTableEntry entry{route, s, n, {}, 0};
    if (e) *e = entry; else ins = entry;
    return 0;
  });
}

// Each row gives the expected report. The current session id and route address are always
// reported. The relay is set only for a relayed route; the direct route with a second argument
// (0x99) still reports none. A node with no entry reports nothing.
TEST(PeerInfo, ReportsTheCurrentSessionAndItsRelayAddressOnlyThroughARelay) {
  auto table = std::make_shared<SessionTable>();
  install(*table, 1, SessionRoute::direct(v4(1)), 11);
  install(*table, 2, SessionRoute::direct(v4(2), 0x99), 22);
  install(*table, 3, SessionRoute::relayed(relayed(3, 5)), 33);
  const PeerInfoFn info = make_peer_info(table);

  struct Case {
    uint64_t node;
    std::optional<PeerInfo> want;
  } cases[] = {
      {1, PeerInfo{11, v4(1), std::nullopt}},
      {2, PeerInfo{22, v4(2), std::nullopt}},
      {3, PeerInfo{33, relayed(3, 5), relayed(3, 5)}},
      {4, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.node);
    const auto got = info(c.node);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->session_id, c.want->session_id);
    EXPECT_EQ(got->address, c.want->address);
    EXPECT_EQ(got->relay, c.want->relay);
  }
}

// An unknown peer matches no incarnation, not even 0. Each death and each revival hands out a new
// incarnation, and from then on only the newest one matches.
TEST(IncarnationMatches, HoldsOnlyForThePeersCurrentIncarnation) {
  ManualClock clock;
  auto peers = std::make_shared<PeerTable>(PeerTableSettings{}, clock);
  const IncarnationCheck matches = make_incarnation_matches(peers);
  EXPECT_FALSE(matches(P, 0));  // unknown peer
  EXPECT_FALSE(matches(P, 1));

  peers->touch(P, v4(1), 7);
  const uint64_t alive = peers->get(P)->incarnation;
  EXPECT_TRUE(matches(P, alive));

  clock.advance(90s);
  peers->sweep_liveness();
  const uint64_t dead = peers->get(P)->incarnation;
  EXPECT_NE(dead, alive);
  EXPECT_FALSE(matches(P, alive));  // it died since
  EXPECT_TRUE(matches(P, dead));

  peers->touch(P, v4(1), 7);
  const uint64_t revived = peers->get(P)->incarnation;
  EXPECT_FALSE(matches(P, dead));  // it revived since
  EXPECT_TRUE(matches(P, revived));
}

// A node's tables on a manual runtime, with a counted broadcast and a session with P.
struct WiredPeers : ::testing::Test {
  ManualRuntime m;
  std::shared_ptr<std::atomic<int>> broadcasts = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<NodeTables> t;

  // Builds the tables from a console config with sensing switched on or off. The broadcast action
  // only counts its calls. The session installed for P has id 7, the same id the touches below
  // pass.
  void build(bool sensing) {
    MeshNodeConfig config = console_config(std::array<uint8_t, 32>{1});
    config.sensing_enabled = sensing;
    auto made = NodeTables::create(config, 1, m.clock, {}, [b = broadcasts](uint8_t) -> asio::awaitable<void> {
      b->fetch_add(1);
      co_return;
    });
    ASSERT_TRUE(made);
    t = std::move(*made);
    install(*t->sessions.table, P, SessionRoute::direct(v4(1)), 7);
  }

  // The sweep is what moves a silent peer to Suspect or Dead. Advancing the clock alone changes no
  // state.
  void silent_for(Nanos d) {
    m.clock.advance(d);
    t->liveness.peers->sweep_liveness();
  }

  // Waits until the count reaches `expected`, then checks it is not higher, so an extra broadcast
  // fails the test.
  void settle_broadcasts(int expected) {
    ASSERT_TRUE(wait_until([&] { return broadcasts->load() >= expected; }));
    EXPECT_EQ(broadcasts->load(), expected);
  }
};

// A Dead→Alive transition gives a new incarnation and counts one revival. The resolver learns
// v4(1). Because sensing is on, the capability generation goes from 0 to 1, and one broadcast
// follows. A touch while already Alive repeats none of this.
TEST_F(WiredPeers, ADeadPeerHeardAgainCallsThePeerUpHookOnceWithItsNewIncarnation) {
  build(/*sensing=*/true);
  t->liveness.peers->touch(P, v4(1), 7);
  silent_for(90s);
  const uint64_t dead = t->liveness.peers->get(P)->incarnation;
  ASSERT_EQ(t->liveness.peers->get(P)->state, PeerState::Dead);

  t->liveness.peers->touch(P, v4(1), 7);
  const PeerEntry e = *t->liveness.peers->get(P);
  EXPECT_EQ(e.state, PeerState::Alive);
  EXPECT_NE(e.incarnation, dead);
  EXPECT_EQ(t->liveness.peers->revived(), 1u);
  EXPECT_EQ(t->addresses.resolver->ups_applied(), 1u);  // the resolver re-learned the address
  EXPECT_EQ(t->addresses.book->best_addr(P), v4(1));
  EXPECT_EQ(t->capabilities.generation->borrow(), 1u);  // sensing is on
  settle_broadcasts(1);

  t->liveness.peers->touch(P, v4(1), 7);  // already alive: no second call
  EXPECT_EQ(t->addresses.resolver->ups_applied(), 1u);
  EXPECT_EQ(t->capabilities.generation->borrow(), 1u);
  m.rt.shutdown();
}

// Sixty seconds of silence only reaches Suspect. Recovering from Suspect keeps the incarnation and
// triggers no hook: no learn, no generation change, no broadcast.
TEST_F(WiredPeers, ASuspectPeerHeardAgainCallsNoHook) {
  build(/*sensing=*/true);
  t->liveness.peers->touch(P, v4(1), 7);
  const uint64_t inc = t->liveness.peers->get(P)->incarnation;
  silent_for(60s);
  ASSERT_EQ(t->liveness.peers->get(P)->state, PeerState::Suspect);

  t->liveness.peers->touch(P, v4(1), 7);
  EXPECT_EQ(t->liveness.peers->get(P)->state, PeerState::Alive);
  EXPECT_EQ(t->liveness.peers->get(P)->incarnation, inc);
  EXPECT_EQ(t->addresses.resolver->ups_applied(), 0u);
  EXPECT_EQ(t->capabilities.generation->borrow(), 0u);
  EXPECT_FALSE(t->addresses.book->best_addr(P).has_value());
  EXPECT_EQ(broadcasts->load(), 0);
  m.rt.shutdown();
}

// With sensing off, the revival still makes the resolver learn the address and still broadcasts
// once. Only the capability generation stays at 0.
TEST_F(WiredPeers, WithSensingOffTheHookLeavesTheCapabilityGenerationAlone) {
  build(/*sensing=*/false);
  t->liveness.peers->touch(P, v4(1), 7);
  silent_for(90s);
  t->liveness.peers->touch(P, v4(1), 7);
  EXPECT_EQ(t->addresses.resolver->ups_applied(), 1u);
  EXPECT_EQ(t->capabilities.generation->borrow(), 0u);
  settle_broadcasts(1);
  m.rt.shutdown();
}

// The tables install the real check when they are created, so this later install is refused. P
// never had dead+1000, so that peer_up is ignored. The touch revives P, so the later peer_down for
// the dead incarnation is stale and withdraws nothing, even with P's address mapped.
TEST_F(WiredPeers, TheResolverActsOnlyWhileTheIncarnationStillMatches) {
  build(/*sensing=*/false);
  // The check is installed once; a second one is dropped.
  EXPECT_FALSE(t->addresses.resolver->set_incarnation_check([](uint64_t, uint64_t) { return true; }));

  t->liveness.peers->touch(P, v4(1), 7);
  silent_for(90s);
  const uint64_t dead = t->liveness.peers->get(P)->incarnation;
  t->addresses.resolver->peer_up(P, 7, dead + 1000);  // an incarnation the peer never had
  EXPECT_EQ(t->addresses.resolver->ups_applied(), 0u);
  EXPECT_FALSE(t->addresses.book->best_addr(P).has_value());

  t->addresses.resolver->peer_up(P, 7, dead);  // current
  EXPECT_EQ(t->addresses.resolver->ups_applied(), 1u);
  EXPECT_EQ(t->addresses.book->best_addr(P), v4(1));

  t->liveness.peers->touch(P, v4(1), 7);  // revived: the dead incarnation is stale now
  t->addresses.peer_addrs->update(P, [](PeerAddr*, std::optional<PeerAddr>& ins) { ins = v4(1); return 0; });
  t->addresses.resolver->peer_down(P, 7, dead);
  EXPECT_EQ(t->addresses.resolver->downs_applied(), 0u);
  EXPECT_EQ(t->addresses.book->best_addr(P), v4(1));
  m.rt.shutdown();
}

}  // namespace
}  // namespace qel::mesh
