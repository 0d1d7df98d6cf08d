// The resolver: re-learning a revived peer's address and withdrawing what led through a departed
// peer, only while the event is still current.
#include "src/adapter/qel/mesh/peer_address_resolver.hpp"
#include "src/adapter/qel/mesh/peer_table.hpp"
#include "tests/mesh/mesh_fixture.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <memory>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using namespace test;

constexpr uint64_t P = 0x50;  // the peer whose liveness changes

// `sessions` feeds the peer-info callback and `peers` feeds the incarnation check. Tests change
// both directly to make an event current or stale.
struct ResolverTest : ::testing::Test {
  ManualClock clock;
  std::shared_ptr<AddressBook> book = std::make_shared<AddressBook>(1, clock);
  std::shared_ptr<PeerAddrMap> addrs = std::make_shared<PeerAddrMap>();
  std::map<uint64_t, PeerInfo> sessions;  // what the peer-info callback reports
  PeerTable peers{PeerTableSettings{}, clock};
  std::unique_ptr<PeerAddressResolver> resolver;

  void SetUp() override {
    // 90 seconds, given in nanoseconds.
    book->set_ttl_ns(90'000'000'000ULL);
    resolver = std::make_unique<PeerAddressResolver>(book, addrs, [this](uint64_t n) -> std::optional<PeerInfo> {
      const auto it = sessions.find(n);
      if (it == sessions.end()) return std::nullopt;
      return it->second;
    });
    // The check holds only when the peer table knows the node and its current incarnation equals
    // the one the event carries.
    resolver->set_incarnation_check(
        [this](uint64_t n, uint64_t i) { return peers.get(n) && peers.get(n)->incarnation == i; });
  }

  // Records one session both where the callback reads it and in `addrs`, overwriting any earlier
  // entry. A relayed session also reports the same address as its relay.
  void session(uint64_t n, uint64_t id, const PeerAddr& a, bool relay = false) {
    sessions.insert_or_assign(n, PeerInfo{id, a, relay ? std::optional<PeerAddr>(a) : std::nullopt});
    addrs->update(n, [&](PeerAddr* e, std::optional<PeerAddr>& ins) {
      if (e) *e = a; else ins = a;
      return 0;
    });
  }

  // Makes P dead in the peer table and returns its incarnation.
  uint64_t kill_peer() {
    // Ninety seconds of silence followed by a sweep leaves P dead under a new incarnation. That
    // incarnation is the one returned.
    const MonoTime start = clock.now();
    peers.touch(P, v4(1), 7);
    clock.advance(90s);
    peers.sweep_liveness();
    clock.set_now(start);  // keep the book's candidates young
    return peers.get(P)->incarnation;
  }
};

// --- peer_up ------------------------------------------------------------------------------

TEST_F(ResolverTest, PeerUpLearnsTheSessionAddressAsARankOnePrimary) {
  // The session id 7 matches the reported session, and incarnation 0 matches any incarnation. The
  // session address is therefore learned as the primary at rank 1, and the learn is counted.
  session(P, 7, v4(1));
  resolver->peer_up(P, 7, 0);
  const auto s = book->snapshot(P);
  ASSERT_TRUE(s && s->primary);
  EXPECT_EQ(s->primary->address, v4(1));
  EXPECT_EQ(s->primary->rank, 1);
  EXPECT_EQ(resolver->ups_applied(), 1u);
}

// A relayed session never becomes a primary. It is learned as a rank-1 secondary through P itself,
// and the older rank-3 primary stays. `best_addr` still yields the relayed secondary.
TEST_F(ResolverTest, PeerUpOfARelayedPeerLearnsASecondaryViaItselfNeverAPrimary) {
  session(P, 7, relayed(9, 4), true);
  book->offer_ranked_addr(P, v4(8), 3);  // an older direct guess
  resolver->peer_up(P, 7, 0);
  const auto s = book->snapshot(P);
  ASSERT_TRUE(s->secondary);
  EXPECT_EQ(s->secondary->source, CandidateSource::through(P));
  EXPECT_EQ(s->secondary->address, relayed(9, 4));
  EXPECT_EQ(s->secondary->rank, 1);
  EXPECT_EQ(s->primary->address, v4(8));
  EXPECT_EQ(book->best_addr(P), relayed(9, 4));
}

// The unchanged generation shows the resolver made no write at all when the book already prefers
// the session address.
TEST_F(ResolverTest, PeerUpWritesNothingWhenTheBookAlreadyPrefersTheSessionAddress) {
  session(P, 7, v4(1));
  book->note_session_addr(P, v4(1));
  const uint64_t g = book->snapshot(P)->generation;
  resolver->peer_up(P, 7, 0);
  EXPECT_EQ(resolver->ups_applied(), 0u);
  EXPECT_EQ(book->snapshot(P)->generation, g);
}

TEST_F(ResolverTest, PeerUpReplacesAnotherPreferredAddress) {
  session(P, 7, v4(1));
  book->offer_ranked_addr(P, v4(8), 3);
  resolver->peer_up(P, 7, 0);
  EXPECT_EQ(book->best_addr(P), v4(1));
  EXPECT_EQ(resolver->ups_applied(), 1u);
}

// Session id 8 does not match the reported session 7, and incarnation inc+1000 is not P's current
// one, so neither call writes. Only the call carrying P's current incarnation learns the address,
// and it is the only one counted.
TEST_F(ResolverTest, PeerUpStopsWhenTheRevivalIsNoLongerCurrent) {
  session(P, 7, v4(1));
  resolver->peer_up(P, 8, 0);  // another session
  EXPECT_FALSE(book->snapshot(P));
  const uint64_t inc = kill_peer();
  resolver->peer_up(P, 7, inc + 1000);  // another incarnation
  EXPECT_FALSE(book->snapshot(P));
  resolver->peer_up(P, 7, inc);
  EXPECT_TRUE(book->snapshot(P));
  EXPECT_EQ(resolver->ups_applied(), 1u);
}

// With no callback, the address comes from `addrs`. The first call finds no entry there and writes
// nothing. With no check installed, the incarnation 12345 is not tested at all.
TEST_F(ResolverTest, PeerUpWithoutCallbackUsesThePeerAddressMap) {
  PeerAddressResolver bare(book, addrs);
  bare.peer_up(P, 7, 0);
  EXPECT_FALSE(book->snapshot(P)) << "no session anywhere";
  addrs->update(P, [&](PeerAddr*, std::optional<PeerAddr>& ins) { ins = v4(2); return 0; });
  bare.peer_up(P, 7, 12345);  // no incarnation check installed: skipped
  EXPECT_EQ(book->best_addr(P), v4(2));
}

// The book is built with kMax as its third argument, and one write uses the last generation. After
// that, peer_up learns nothing. peer_down withdraws nothing, whether 0x99 has no mapped address or
// has one. Neither counter moves.
TEST_F(ResolverTest, ResolverOperationsChangeNothingOnceGenerationsAreExhausted) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  auto spent = std::make_shared<AddressBook>(1, clock, kMax);
  spent->note_session_addr(0x99, v4(1));  // hands out the last generation
  ASSERT_TRUE(spent->generations_exhausted());
  PeerAddressResolver r(spent, addrs);
  session(P, 7, v4(1));
  r.peer_up(P, 7, 0);
  EXPECT_FALSE(spent->snapshot(P));
  r.peer_down(0x99, 0, 0);
  addrs->update(0x99, [&](PeerAddr*, std::optional<PeerAddr>& ins) { ins = v4(1); return 0; });
  r.peer_down(0x99, 0, 0);
  EXPECT_TRUE(spent->snapshot(0x99));
  EXPECT_EQ(r.downs_applied(), 0u);
  EXPECT_EQ(r.ups_applied(), 0u);
}

// --- peer_down ----------------------------------------------------------------------------

TEST_F(ResolverTest, PeerDownWithdrawsEveryCandidateThroughThePeerOrAtItsAddress) {
  // Withdrawn: P's own entry, the only candidate of 0x60 (routed via P), and the primary of 0x61
  // at P's address v4(1), which leaves 0x61 its other way v4(5). The unrelated 0x62 keeps v4(6).
  // The whole event counts as one down, not one per candidate.
  session(P, 7, v4(1));
  book->note_session_addr(P, v4(1));             // P itself
  book->merge_route_candidate(0x60, v4(1), P, 3);  // reached via P
  book->offer_ranked_addr(0x61, v4(1), 2);       // a primary at P's address
  book->merge_route_candidate(0x61, v4(5), 0x70, 3);  // and another way
  book->note_session_addr(0x62, v4(6));          // unrelated
  resolver->peer_down(P, 7, 0);
  EXPECT_FALSE(book->snapshot(P));
  EXPECT_FALSE(book->snapshot(0x60));
  EXPECT_EQ(book->best_addr(0x61), v4(5));
  EXPECT_EQ(book->best_addr(0x62), v4(6));
  EXPECT_EQ(resolver->downs_applied(), 1u);
}

// The session now reported is 8 while the event is for 7, so nothing is withdrawn.
TEST_F(ResolverTest, PeerDownOfAnotherSessionWithdrawsNothing) {
  session(P, 8, v4(1));  // a new session came up meanwhile
  book->note_session_addr(P, v4(1));
  resolver->peer_down(P, 7, 0);
  EXPECT_TRUE(book->snapshot(P));
  EXPECT_EQ(resolver->downs_applied(), 0u);
}

// The touch after the death makes a new incarnation, so the death incarnation no longer matches
// and the withdraw is skipped.
TEST_F(ResolverTest, PeerDownOfARevivedPeerWithdrawsNothing) {
  session(P, 7, v4(1));
  book->note_session_addr(P, v4(1));
  const uint64_t death = kill_peer();
  peers.touch(P, v4(1), 7);  // heard again: a new incarnation
  resolver->peer_down(P, 7, death);
  EXPECT_TRUE(book->snapshot(P));
  EXPECT_EQ(resolver->downs_applied(), 0u);
}

// Nothing in the book leads through P or sits at v4(1). 0x62's generation stays put and nothing is
// counted.
TEST_F(ResolverTest, PeerDownThroughWhichNothingLeadsChangesNothing) {
  session(P, 7, v4(1));
  book->note_session_addr(0x62, v4(6));
  const uint64_t g = book->snapshot(0x62)->generation;
  resolver->peer_down(P, 7, 0);
  EXPECT_EQ(book->snapshot(0x62)->generation, g);
  EXPECT_EQ(resolver->downs_applied(), 0u);
}

// P has neither a mapped address nor a session, so the resolver stops before writing. Even the
// candidate routed via P stays.
TEST_F(ResolverTest, PeerDownWithoutAMappedAddressStops) {
  book->merge_route_candidate(0x60, v4(1), P, 3);
  resolver->peer_down(P, 0, 0);
  EXPECT_TRUE(book->snapshot(0x60));
}

// The peer-info callback runs between a snapshot and the guarded write, so a callback that writes
// the book stands for another thread that got in between.
TEST(ResolverRaces, AWithdrawBeatenByAWriterIsRetriedUpToFourTimes) {
  // The first callback call is the first look. Calls 2 to interfering+1 each rewrite 0x60, with
  // ranks 7, 6, 5 (then 4), just before an attempt writes, so that attempt's snapshot is stale.
  // With 3 interferences the fourth attempt finds the book unchanged and withdraws. With 4, all
  // four attempts fail and the withdraw is dropped uncounted.
  for (const int interfering : {3, 4}) {
    ManualClock clock;
    auto book = std::make_shared<AddressBook>(1, clock);
    auto addrs = std::make_shared<PeerAddrMap>();
    addrs->update(P, [&](PeerAddr*, std::optional<PeerAddr>& ins) { ins = v4(1); return 0; });
    int calls = 0;
    PeerAddressResolver r(book, addrs, [&](uint64_t) -> std::optional<PeerInfo> {
      // Call 1 is the resolver's first look; each later call precedes one attempt's write.
      if (++calls > 1 && calls - 1 <= interfering) book->offer_ranked_addr(0x60, v4(static_cast<uint8_t>(10 + calls)), 9 - calls);
      return PeerInfo{7, v4(1), std::nullopt};
    });
    book->merge_route_candidate(0x60, v4(1), P, 3);
    r.peer_down(P, 7, 0);
    const auto s = book->snapshot(0x60);
    if (interfering == 3) {
      EXPECT_FALSE(s->secondary) << "the fourth attempt got through";
      EXPECT_EQ(r.downs_applied(), 1u);
    } else {
      EXPECT_TRUE(s->secondary) << "every attempt was beaten: skipped";
      EXPECT_EQ(r.downs_applied(), 0u);
    }
  }
}

// The first install reports true and the second false, and the first check stays. Incarnation 5 is
// refused by that always-false check. Incarnation 0 is not checked, so that peer_up learns the
// address from `addrs`.
TEST_F(ResolverTest, TheIncarnationCheckIsInstalledOnce) {
  PeerAddressResolver r(book, addrs);
  EXPECT_TRUE(r.set_incarnation_check([](uint64_t, uint64_t) { return false; }));
  EXPECT_FALSE(r.set_incarnation_check([](uint64_t, uint64_t) { return true; }));
  addrs->update(P, [&](PeerAddr*, std::optional<PeerAddr>& ins) { ins = v4(1); return 0; });
  r.peer_up(P, 0, 5);
  EXPECT_FALSE(book->snapshot(P)) << "the first check (always false) stays installed";
  r.peer_up(P, 0, 0);  // incarnation 0: any
  EXPECT_TRUE(book->snapshot(P));
}

}  // namespace
}  // namespace qel::mesh
