// Route records received from peers: the seen table, the route entries, the links, the address
// book and the re-flood.
#include "src/adapter/qel/mesh/route_flood.hpp"
#include "tests/mesh/mesh_fixture.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace qel::mesh {
// Tests how a route record from a peer is handled. The record is checked against the seen table of
// (origin, sequence) pairs and stored as a route entry. Links self→sender and sender→origin are
// recorded, the sender's address is offered to the address book for the origin, and the record is
// reflooded to session peers. RouteFloodTest bundles RouteState, AddressBook, SessionTable,
// BlockedAddrSet and a recording sink through refs() for receive_route_record. apply_route_record
// takes the RouteState alone, so tests calling it see no sends or book changes. Capacity tests
// swap in a state built by make_state with a chosen RouteConfig.
inline namespace QEL_TEST_LOCAL {

using namespace test;

// This node's own id, used for the RouteState key and the address book.
constexpr uint64_t kSelf = 1;

struct Sent {
  RouteRecordBytes bytes;
  PeerAddr to;
};

// Records each send attempt, including failed ones. The bytes are copied only when the datagram
// has exactly the record size; otherwise a zeroed record is stored. With fail set it returns
// EAGAIN after recording, so tests can count attempts that errored.
class FloodRecordSink final : public DatagramSink {
 public:
  Result<size_t, adapter::IoError> send_now(std::span<const uint8_t> d, const PeerAddr& to) override {
    RouteRecordBytes b{};
    if (d.size() == b.size()) std::copy(d.begin(), d.end(), b.begin());
    sent.push_back(Sent{b, to});
    if (fail) return Err{adapter::IoError::os(EAGAIN)};
    return d.size();
  }
  std::vector<Sent> sent;
  bool fail = false;
};

struct RouteFloodTest : ::testing::Test {
  ManualClock clock;
  // The clock is declared first because make_state reads it during this initializer. refs()
  // dereferences state at each call, so tests that replace state are picked up.
  std::unique_ptr<RouteState> state = make_state({});
  AddressBook book{kSelf, clock};
  SessionTable sessions;
  BlockedAddrSet blocked;
  FloodRecordSink sink;

  std::unique_ptr<RouteState> make_state(RouteConfig config) {
    return std::make_unique<RouteState>(NodeKey::from_node_id(kSelf), clock, config);
  }
  RouteFloodRefs refs() { return RouteFloodRefs{*state, book, sessions, blocked, sink}; }

  // A session to node `n` at `addr`; sessions carry real keys only where a test sends on them.
  void add_peer(uint64_t n, const PeerAddr& addr) {
    // Only the session id (100 + n) is set; the other keys stay zero because these sessions are
    // never sent on.
    wire::SessionKeys keys{};
    keys.session_id = 100 + n;
    auto session = std::make_shared<wire::PeerSession>(keys, addr, 1, false, 0, clock);
    sessions.update(n, [&](SessionTableEntry*, std::optional<SessionTableEntry>& add) {
      add = SessionTableEntry{SessionRoute::direct(addr), session, n, {}, 0};
      return 0;
    });
  }

  static RouteRecordBytes record(uint64_t origin, uint64_t seq, uint8_t ttl = 3, uint8_t hops = 0) {
    RouteRecord r;
    r.origin = NodeKey::from_node_id(origin);
    r.sequence = seq;
    r.ttl = ttl;
    r.hop_count = hops;
    return r.encode();
  }
  // Runs the whole path through refs(), so refloods reach the sink and the address book is
  // updated.
  RouteApply::Kind receive(const RouteRecordBytes& b, uint64_t sender, const PeerAddr& from) {
    return receive_route_record(refs(), b, sender, from);
  }
  std::vector<PeerAddr> sent_to() const {
    std::vector<PeerAddr> out;
    for (const Sent& s : sink.sent) out.push_back(s.to);
    return out;
  }
};

TEST_F(RouteFloodTest, ANewRecordIsStoredLinkedOfferedAndReflooded) {
  add_peer(2, v4(2));
  add_peer(3, v4(3));
  add_peer(4, v4(4));
  // The record arrives from node 2 with hop count 1. The entry for 9 therefore counts 2 hops via
  // v4(2), and links self→2 and 2→9 appear.
  EXPECT_EQ(receive(record(9, 0, 3, 1), 2, v4(2)), RouteApply::Kind::Reflood);

  const auto entry = state->routes().get(NodeKey::from_node_id(9));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->neighbour, v4(2));
  EXPECT_EQ(entry->hops, 2);
  EXPECT_TRUE(state->links().get(NodeKey::from_node_id(kSelf), NodeKey::from_node_id(2)));
  EXPECT_TRUE(state->links().get(NodeKey::from_node_id(2), NodeKey::from_node_id(9)));
  const auto snap = book.snapshot(9);
  ASSERT_TRUE(snap && snap->primary);
  EXPECT_EQ(snap->primary->address, v4(2));
  EXPECT_EQ(snap->primary->rank, 3);  // hop count 1 + 2

  // Not back to the sender, which is also the origin's best address now.
  std::vector<PeerAddr> to = sent_to();
  // Sorted by text because the order in which peers are sent to is not asserted.
  std::sort(to.begin(), to.end(), [](const PeerAddr& a, const PeerAddr& b) { return a.text() < b.text(); });
  EXPECT_EQ(to, (std::vector<PeerAddr>{v4(3), v4(4)}));
  // Every copy carries the reflooded bytes, with TTL one lower and hop count one higher than
  // received.
  for (const Sent& s : sink.sent) EXPECT_EQ(s.bytes, reflooded(record(9, 0, 3, 1)));
  EXPECT_EQ(state->counters().received.load(), 1u);
  EXPECT_EQ(state->counters().reflooded.load(), 1u);
  EXPECT_EQ(state->counters().entries_created.load(), 1u);
}

TEST_F(RouteFloodTest, TheSameRecordFromTwoNeighboursIsAppliedAndRefloodedOnce) {
  add_peer(2, v4(2));
  add_peer(3, v4(3));
  add_peer(4, v4(4));
  EXPECT_EQ(receive(record(9, 5), 2, v4(2)), RouteApply::Kind::Reflood);
  const size_t first = sink.sent.size();
  const auto generation = book.snapshot(9)->generation;
  // Pair (9, 5) is already in the seen table, so a second neighbour's copy is ignored and counted
  // as a drop. It sends nothing and leaves the address book generation unchanged.
  EXPECT_EQ(receive(record(9, 5), 3, v4(3)), RouteApply::Kind::Ignored);
  EXPECT_EQ(sink.sent.size(), first);
  EXPECT_EQ(book.snapshot(9)->generation, generation);  // the address book is left alone
  EXPECT_EQ(state->counters().dropped.load(), 1u);
  EXPECT_EQ(state->counters().reflooded.load(), 1u);
}

TEST_F(RouteFloodTest, TheOwnRecordIsIgnoredWithoutCountingADrop) {
  // Records from this node's own origin count as received, but they add no seen pair and no drop.
  EXPECT_EQ(apply_route_record(*state, record(kSelf, 0), NodeKey::from_node_id(2), v4(2)).kind,
            RouteApply::Kind::Ignored);
  EXPECT_EQ(state->counters().received.load(), 1u);
  EXPECT_EQ(state->counters().dropped.load(), 0u);
  EXPECT_EQ(state->seen().count(), 0u);
}

TEST_F(RouteFloodTest, TtlZeroIsStoredNotRefloodedAndTtlOneGoesOnWithZero) {
  add_peer(2, v4(2));
  add_peer(3, v4(3));
  // TTL 0 is still stored, linked and offered to the book, but nothing is sent.
  EXPECT_EQ(receive(record(9, 0, 0), 2, v4(2)), RouteApply::Kind::Stored);
  EXPECT_TRUE(sink.sent.empty());
  EXPECT_TRUE(state->routes().get(NodeKey::from_node_id(9)));
  EXPECT_TRUE(state->links().get(NodeKey::from_node_id(2), NodeKey::from_node_id(9)));
  EXPECT_EQ(book.best_addr(9), v4(2));

  // TTL 1 goes on with TTL 0 and hop count 1, only to v4(3), since v4(2) is the sender.
  EXPECT_EQ(receive(record(9, 1, 1), 2, v4(2)), RouteApply::Kind::Reflood);
  ASSERT_EQ(sink.sent.size(), 1u);
  EXPECT_EQ(sink.sent[0].to, v4(3));
  EXPECT_EQ(sink.sent[0].bytes[RouteRecordLayout::ttl.offset], 0);
  EXPECT_EQ(sink.sent[0].bytes[RouteRecordLayout::hop_count.offset], 1);
}

TEST_F(RouteFloodTest, NeverRefloodedToTheSourceTheOriginsBestAddressOrABlockedAddress) {
  add_peer(2, v4(2));
  add_peer(3, v4(3));
  add_peer(4, v4(4));
  add_peer(5, v4(5));
  book.note_session_addr(9, v4(3));  // the origin's own session address: rank 1, best
  blocked.insert(v4(4));
  // v4(2) is the sender, v4(3) is the origin's best address after note_session_addr, and v4(4) is
  // blocked, so v4(5) is the only target.
  EXPECT_EQ(receive(record(9, 0), 2, v4(2)), RouteApply::Kind::Reflood);
  EXPECT_EQ(sent_to(), std::vector<PeerAddr>{v4(5)});
}

TEST_F(RouteFloodTest, SendErrorsStopNoOtherPeer) {
  add_peer(2, v4(2));
  add_peer(3, v4(3));
  add_peer(4, v4(4));
  sink.fail = true;
  // Both remaining peers, v4(3) and v4(4), are still tried after the first send fails, and the
  // result is still Reflood.
  EXPECT_EQ(receive(record(9, 0), 2, v4(2)), RouteApply::Kind::Reflood);
  EXPECT_EQ(sink.sent.size(), 2u);
}

TEST_F(RouteFloodTest, TheSeenTableKeepsItsLastQuarterForKnownOrigins) {
  state = make_state({.seen_capacity = 8});
  const NodeKey sender = NodeKey::from_node_id(2);
  // Origin 9 becomes known; new origins fill the table to 6 = 8 - 8 / 4.
  uint64_t origin = 100;
  // With capacity 8, new origins may fill the table only to 8 − 8/4 = 6. Origin 9 plus origins 100
  // to 104 reach 6, so origin 105 is dropped and gets no route. Known origin 9 may use the last
  // quarter, reaching 8 with sequences 1 and 2, and sequence 3 is dropped.
  EXPECT_EQ(apply_route_record(*state, record(9, 0), sender, v4(2)).kind, RouteApply::Kind::Reflood);
  while (state->seen().count() < 6) {
    EXPECT_EQ(apply_route_record(*state, record(origin++, 0), sender, v4(2)).kind, RouteApply::Kind::Reflood);
  }
  EXPECT_EQ(apply_route_record(*state, record(origin, 0), sender, v4(2)).kind, RouteApply::Kind::Dropped);
  EXPECT_FALSE(state->routes().get(NodeKey::from_node_id(origin)));
  // The known origin is still accepted up to the capacity.
  EXPECT_EQ(apply_route_record(*state, record(9, 1), sender, v4(2)).kind, RouteApply::Kind::Reflood);
  EXPECT_EQ(apply_route_record(*state, record(9, 2), sender, v4(2)).kind, RouteApply::Kind::Reflood);
  EXPECT_EQ(state->seen().count(), 8u);
  EXPECT_EQ(apply_route_record(*state, record(9, 3), sender, v4(2)).kind, RouteApply::Kind::Dropped);
  EXPECT_EQ(state->counters().dropped.load(), 2u);

  state = make_state({.seen_capacity = 1});
  // With capacity 1, 1/4 rounds to 0 reserved slots, so origin 9 fills the table. New origin 10
  // and known origin 9 are then both dropped.
  EXPECT_EQ(apply_route_record(*state, record(9, 0), sender, v4(2)).kind, RouteApply::Kind::Reflood);
  EXPECT_EQ(apply_route_record(*state, record(10, 0), sender, v4(2)).kind, RouteApply::Kind::Dropped);
  EXPECT_EQ(apply_route_record(*state, record(9, 1), sender, v4(2)).kind, RouteApply::Kind::Dropped);
}

TEST_F(RouteFloodTest, AFullRouteTableDropsNewOriginsButKeepsTheSeenPair) {
  state = make_state({.route_limit = 1});
  const NodeKey sender = NodeKey::from_node_id(2);
  EXPECT_EQ(apply_route_record(*state, record(9, 0), sender, v4(2)).kind, RouteApply::Kind::Reflood);
  // Origin 10 is dropped because the route table is full, yet its seen pair is kept. The repeat is
  // therefore Ignored as a duplicate, while known origin 9 still refloods.
  EXPECT_EQ(apply_route_record(*state, record(10, 0), sender, v4(2)).kind, RouteApply::Kind::Dropped);
  EXPECT_EQ(apply_route_record(*state, record(10, 0), sender, v4(2)).kind, RouteApply::Kind::Ignored);
  EXPECT_EQ(apply_route_record(*state, record(9, 1), sender, v4(2)).kind, RouteApply::Kind::Reflood);
}

TEST_F(RouteFloodTest, TheOwnLinkIsRefreshedAtMostOncePerSecondAndNoSelfLinkForTheOrigin) {
  const NodeKey own = NodeKey::from_node_id(kSelf);
  const NodeKey sender = NodeKey::from_node_id(2);
  // The sender is the origin here, so no sender→origin link is made. The own→sender link is
  // refreshed only once a full second has passed since its last update: not at 500 ms, but yes at
  // 1 s.
  apply_route_record(*state, record(2, 0), sender, v4(2));
  EXPECT_FALSE(state->links().get(sender, sender));  // the sender is the origin: no sender -> origin link
  const MonoTime first = state->links().get(own, sender)->updated;
  clock.advance(500ms);
  apply_route_record(*state, record(2, 1), sender, v4(2));
  EXPECT_EQ(state->links().get(own, sender)->updated, first);
  clock.advance(500ms);
  apply_route_record(*state, record(2, 2), sender, v4(2));
  EXPECT_EQ(state->links().get(own, sender)->updated, clock.now());
}

TEST_F(RouteFloodTest, TheSweepAgesOutSeenPairsRouteEntriesAndLinks) {
  const NodeKey sender = NodeKey::from_node_id(2);
  state = make_state({.seen_capacity = 2});
  // Capacity 2 holds pairs (9, 0) at t = 0 and (10, 0) at t = 60 s, so (11, 0) is dropped. At t =
  // 91 s a 90 s sweep removes only the items from t = 0. The own→2 link survives because the t =
  // 60 s record refreshed it, a second or more after its last update.
  apply_route_record(*state, record(9, 0), sender, v4(2));
  clock.advance(60s);
  apply_route_record(*state, record(10, 0), sender, v4(2));
  EXPECT_EQ(apply_route_record(*state, record(11, 0), sender, v4(2)).kind, RouteApply::Kind::Dropped);

  clock.advance(31s);  // the first pair, entry and link 2 -> 9 are 91 s old, the rest 31 s
  const RouteSweep swept = state->sweep(std::chrono::seconds(90));
  EXPECT_EQ(swept.seen_removed, 1u);
  EXPECT_EQ(swept.routes_removed, 1u);
  EXPECT_EQ(swept.links_removed, 1u);
  EXPECT_FALSE(state->links().get(sender, NodeKey::from_node_id(9)));
  EXPECT_TRUE(state->links().get(sender, NodeKey::from_node_id(10)));
  EXPECT_TRUE(state->links().get(NodeKey::from_node_id(kSelf), sender)) << "refreshed by the second record";
  EXPECT_FALSE(state->routes().get(NodeKey::from_node_id(9)));
  EXPECT_TRUE(state->routes().get(NodeKey::from_node_id(10)));
  // Room again: route learning goes on.
  EXPECT_EQ(apply_route_record(*state, record(11, 0), sender, v4(2)).kind, RouteApply::Kind::Reflood);
  // A staleness longer than the clock has run removes nothing.
  EXPECT_EQ(state->sweep(std::chrono::hours(24 * 365 * 100)).seen_removed, 0u);
}

// Edges learned from origins that went away must not fill the link table for good.
TEST_F(RouteFloodTest, EdgesOfDepartedOriginsAgeOutSoNewOnesAreLearnedAgain) {
  const NodeKey sender = NodeKey::from_node_id(2);
  // With a limit of 4, the links own→2 and 2→10, 2→11 and 2→12 fill the table, so 2→13 is not
  // added. After 91 s the sweep removes all four, including own→2, which was last refreshed at t =
  // 0, and 2→13 can be learned.
  state = make_state({.link_limit = 4});
  for (uint64_t origin = 10; origin < 13; ++origin) apply_route_record(*state, record(origin, 0), sender, v4(2));
  ASSERT_EQ(state->links().count(), 4u);  // own -> 2 and 2 -> 10, 11, 12
  apply_route_record(*state, record(13, 0), sender, v4(2));
  EXPECT_FALSE(state->links().get(sender, NodeKey::from_node_id(13))) << "full";

  clock.advance(91s);
  state->sweep(std::chrono::seconds(90));
  EXPECT_EQ(state->links().count(), 0u);
  apply_route_record(*state, record(13, 1), sender, v4(2));
  EXPECT_TRUE(state->links().get(sender, NodeKey::from_node_id(13)));
}

}  // namespace
}  // namespace qel::mesh
