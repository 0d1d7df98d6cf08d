// Adjacency reports: what a report from a session peer changes, path repair around a lost
// neighbour, and the reports a node sends.
#include "src/adapter/qel/identity/entity_keypair.hpp"
#include "src/adapter/qel/mesh/node/contexts.hpp"
#include "src/adapter/qel/mesh/upkeep/adjacency_report.hpp"
#include "src/adapter/qel/mesh/node/mesh_node.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "tests/mesh/mesh_fixture.hpp"
#include "tests/support/mesh_kit.hpp"
#include "tests/support/process_quiet.hpp"
#include "tests/support/runtime_support.hpp"
#include "tests/support/session_pair.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using namespace test;
using qel::test::wait_until;

constexpr uint64_t kSelf = 1;
// These small ids are the node ids passed to the tables, sessions and reports; kSelf is the id
// build() creates the tables with.
constexpr uint64_t S = 2;  // the reporter
constexpr uint64_t N = 3;  // the node it lost
constexpr uint64_t H = 4;  // another way
constexpr uint64_t Q = 5;  // a bystander

// Link-table entries are keyed by NodeKey, while sessions and the address book use plain ids; this
// converts one to the other.
NodeKey key(uint64_t id) { return NodeKey::from_node_id(id); }

struct SentReport {
  uint64_t to = 0;
  AdjacencyReport report;
};

// Captures every report a node tries to send. It decodes the bytes back so tests can check the
// neighbour and sequence. The mutex guards the list because sends run on the runtime while the
// test thread reads it. Setting fail makes each send report failure but still records the attempt.
class RecordingReportSender final : public AdjacencyReportSender {
 public:
  asio::awaitable<bool> send_report(const PeerListEntry& to,
                                    std::span<const uint8_t, AdjacencyReportLayout::kLen> event) override {
    std::lock_guard lock(mu_);
    sent_.push_back(SentReport{to.node_id, *AdjacencyReport::decode(event)});
    co_return !fail;
  }
  // Returns a copy taken under the lock, so callers iterate without holding it.
  std::vector<SentReport> sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  std::set<uint64_t> recipients() {
    std::set<uint64_t> out;
    for (const auto& s : sent()) out.insert(s.to);
    return out;
  }
  bool fail = false;

 private:
  std::mutex mu_;
  std::vector<SentReport> sent_;
};

// Creates node tables for kSelf on a manual runtime and clock, with an adjacency context whose
// sends go to the recording sender.
class AdjacencyTest : public ::testing::Test {
 protected:
  AdjacencyTest() { build([](MeshNodeConfig&) {}); }
  // The runtime is shut down in the destructor body, before the members holding the tables are
  // destroyed.
  ~AdjacencyTest() override { m.rt.shutdown(); }

  // Can be called again mid-test to rebuild with a different config. It replaces the tables and
  // context but keeps the same sender, so recorded sends build up across rebuilds.
  template <typename F>
  void build(F&& configure) {
    MeshNodeConfig config = console_config(std::array<uint8_t, 32>{7});
    configure(config);
    t = NodeTables::create(std::move(config), kSelf, m.clock).value();
    ctx = AdjacencyContext::of(*t, sender);
  }
  // A session with `n` at `addr`, as an install makes it (address index, peer-address map, book).
  void connect(uint64_t n, const PeerAddr& addr) {
    qel::test::MeshKit::install_session(*t, n, addr, qel::test::make_session_pair(0x100 + n).a);
  }
  // Encodes the report and feeds the raw bytes through the receive path, so decoding is exercised
  // together with the outcome.
  AdjacencyOutcome report(uint64_t from, uint64_t about, uint64_t sequence) {
    const AdjacencyReportBytes b = AdjacencyReport{about, sequence}.encode();
    return receive_adjacency_report(ctx, from, b);
  }
  // The repairs counter holds the number of repairs in flight; zero means any repair a report
  // spawned has finished and released its slot.
  bool repairs_done() const { return t->upkeep.repairs->load() == 0; }

  qel::test::ManualRuntime m;
  std::shared_ptr<RecordingReportSender> sender = std::make_shared<RecordingReportSender>();
  std::shared_ptr<NodeTables> t;
  AdjacencyContext ctx;
};

// Layout: neighbour id, then sequence, each as a little-endian u64. Any length other than 16 fails
// to decode.
TEST(AdjacencyReportFormat, SixteenBytesLittleEndian) {
  const AdjacencyReportBytes b = AdjacencyReport{0x0102030405060708, 0x1112131415161718}.encode();
  const AdjacencyReportBytes expected{0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,
                                      0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11};
  EXPECT_EQ(b, expected);
  EXPECT_EQ(AdjacencyReport::decode(b), (AdjacencyReport{0x0102030405060708, 0x1112131415161718}));
  EXPECT_FALSE(AdjacencyReport::decode(std::span<const uint8_t>(b.data(), 15)));
  const std::vector<uint8_t> longer(17, 0);
  EXPECT_FALSE(AdjacencyReport::decode(longer));
}

// ---- receiving ----

TEST_F(AdjacencyTest, IgnoredReportsChangeNothing) {
  connect(S, v4(2));
  t->routes.state->links().upsert(key(S), key(N), 0);
  const std::vector<uint8_t> short_event(15, 0);
  EXPECT_EQ(receive_adjacency_report(ctx, S, short_event), AdjacencyOutcome::Ignored);
  // None of these reports gets a record in the adjacency table or removes the S->N link; the two
  // checks at the end confirm that.
  EXPECT_EQ(report(S, S, 1), AdjacencyOutcome::Ignored) << "about the sender itself";
  EXPECT_EQ(report(S, kSelf, 1), AdjacencyOutcome::Ignored) << "about this node";
  EXPECT_EQ(report(Q, N, 1), AdjacencyOutcome::Ignored) << "the sender has no session";
  ctx.reports_enabled = false;
  EXPECT_EQ(report(S, N, 1), AdjacencyOutcome::Ignored) << "switched off";
  EXPECT_EQ(t->upkeep.adjacency->size(), 0u);
  EXPECT_TRUE(t->routes.state->links().get(key(S), key(N)));
}

TEST_F(AdjacencyTest, ANewerReportForgetsTheReportersLinkAndCandidatesAStaleOneOnlyItsStamp) {
  connect(S, v4(2));
  connect(N, v4(3));  // N keeps its own session address
  // Gives N a candidate at S's address, reached through S, with rank 3. This is the entry a report
  // from S must remove.
  t->addresses.book->merge_route_candidate(N, v4(2), S, 3);
  t->routes.state->links().upsert(key(S), key(N), 0);

  EXPECT_EQ(report(S, N, 10), AdjacencyOutcome::Applied);
  EXPECT_FALSE(t->routes.state->links().get(key(S), key(N)));
  const auto snap = t->addresses.book->snapshot(N);
  ASSERT_TRUE(snap);
  EXPECT_FALSE(snap->secondary) << "the candidate through S is gone";
  EXPECT_EQ(snap->preferred->address, v4(3));

  // The link is restored so the not-newer reports can be seen to leave it alone. Equal (10) and
  // lower (9) sequences both give NotNewer. They still refresh the record's stamp but keep the
  // recorded sequence at 10.
  t->routes.state->links().upsert(key(S), key(N), 0);
  const uint64_t stamp = t->upkeep.adjacency->get(S, N)->stamp;
  EXPECT_EQ(report(S, N, 10), AdjacencyOutcome::NotNewer);
  EXPECT_EQ(report(S, N, 9), AdjacencyOutcome::NotNewer);
  EXPECT_TRUE(t->routes.state->links().get(key(S), key(N)));
  EXPECT_GT(t->upkeep.adjacency->get(S, N)->stamp, stamp);
  EXPECT_EQ(t->upkeep.adjacency->get(S, N)->sequence, 10u);
}

TEST_F(AdjacencyTest, AReportChangesOnlyTheReportersEntries) {
  connect(S, v4(2));
  connect(H, v4(4));
  // Only S's link and record change: N's path through H, its best address and the absence of an
  // (H, N) record all stay as they were.
  t->addresses.book->merge_route_candidate(N, v4(4), H, 3);  // N through H, not through S
  t->routes.state->links().upsert(key(H), key(N), 0);
  EXPECT_EQ(report(S, N, 1), AdjacencyOutcome::Applied);
  EXPECT_TRUE(t->routes.state->links().get(key(H), key(N)));
  EXPECT_EQ(t->addresses.book->best_addr(N), v4(4));
  EXPECT_TRUE(t->upkeep.adjacency->get(S, N));
  EXPECT_FALSE(t->upkeep.adjacency->get(H, N));
}

TEST_F(AdjacencyTest, APrimaryAtTheReportersSocketAddressGoesARelayedOneStays) {
  connect(S, v4(2));
  t->addresses.book->offer_ranked_addr(N, v4(2), 3);  // N's records came from S's address
  // With its only primary at S's own socket address, N has no address left, so a repair starts; it
  // finds no way and N's entry is removed.
  EXPECT_EQ(report(S, N, 1), AdjacencyOutcome::RepairStarted);
  ASSERT_TRUE(wait_until([&] { return repairs_done(); }));
  EXPECT_FALSE(t->addresses.book->snapshot(N));

  const PeerAddr relay = relayed(9, 77);
  connect(H, relay);
  t->addresses.book->offer_ranked_addr(N, relay, 3);
  // A relayed address is not matched against the reporter's socket address, so it stays as N's
  // best address and no repair starts.
  EXPECT_EQ(report(H, N, 1), AdjacencyOutcome::Applied) << "a relay address is not dropped as a primary";
  EXPECT_EQ(t->addresses.book->best_addr(N), relay);
}

TEST_F(AdjacencyTest, ANeighbourWithALiveSessionOfItsOwnGetsThatAddressAsSecondCandidate) {
  connect(S, v4(2));
  connect(N, v4(3));
  // N's only candidate was through S: its session's rank-1 primary went with the sweep.
  t->addresses.book->apply_adjacency(N, v4(3), N, true);
  t->addresses.book->merge_route_candidate(N, v4(2), S, 3);
  // N still has its own live session address, so that address becomes its secondary, rank 1
  // through N itself, and no repair slot is used.
  EXPECT_EQ(report(S, N, 1), AdjacencyOutcome::SecondaryNoted);
  const auto snap = t->addresses.book->snapshot(N);
  ASSERT_TRUE(snap && snap->secondary);
  EXPECT_EQ(snap->secondary->address, v4(3));
  EXPECT_EQ(snap->secondary->source, CandidateSource::through(N));
  EXPECT_EQ(snap->secondary->rank, 1);
  EXPECT_EQ(t->upkeep.repairs->load(), 0u);
}

TEST_F(AdjacencyTest, ASuspectNeighbourSessionIsNoWayAndARepairFindsOneThroughAnotherHop) {
  connect(S, v4(2));
  connect(H, v4(4));
  connect(N, v4(3));
  t->liveness.peers->touch(N, v4(3), 0);
  // N's last touch is 60 s old at the sweep while S and H are touched after the clock move, so
  // only N turns Suspect. A suspect session does not count as N's own way.
  m.clock.advance(60s);
  t->liveness.peers->touch(S, v4(2), 0);
  t->liveness.peers->touch(H, v4(4), 0);
  t->liveness.peers->sweep_liveness();
  ASSERT_EQ(t->liveness.peers->get(N)->state, PeerState::Suspect);
  t->addresses.book->apply_adjacency(N, v4(3), N, true);
  t->addresses.book->merge_route_candidate(N, v4(2), S, 3);
  const NodeKey own = key(kSelf);
  // Two paths lead to N: self->S->N and self->H->N. The repair must skip the path through the
  // reporter S and take the one through H, which holds three nodes and so has rank 3.
  t->routes.state->links().upsert(own, key(S), 0);
  t->routes.state->links().upsert(key(S), key(N), 0);
  t->routes.state->links().upsert(own, key(H), 0);
  t->routes.state->links().upsert(key(H), key(N), 0);

  EXPECT_EQ(report(S, N, 1), AdjacencyOutcome::RepairStarted);
  ASSERT_TRUE(wait_until([&] { return repairs_done(); }));
  const auto snap = t->addresses.book->snapshot(N);
  ASSERT_TRUE(snap && snap->secondary);
  EXPECT_EQ(snap->secondary->address, v4(4));
  EXPECT_EQ(snap->secondary->source, CandidateSource::through(H));
  EXPECT_EQ(snap->secondary->rank, 3) << "three nodes on the path";
  EXPECT_TRUE(sender->sent().empty()) << "repaired: nothing passed on";
}

// A record can name the reporter with trailing bytes in its key: the search then leads through S
// although the edge to S is left out.
TEST_F(AdjacencyTest, APathThroughTheReporterIsRejectedAndTheReportPassedOnToEveryoneElse) {
  connect(S, v4(2));
  connect(H, v4(4));
  connect(Q, v4(5));
  t->addresses.book->merge_route_candidate(N, v4(2), S, 3);
  // The alias is a key other than key(S) that carries S's id. The search reaches N through it, but
  // the repair rejects the path as leading through S. With no way found, the report goes on to H
  // and Q and N loses its candidate.
  std::array<uint8_t, NodeKey::kLen> alias{};
  alias[0] = static_cast<uint8_t>(S);
  alias[31] = 1;
  t->routes.state->links().upsert(key(kSelf), NodeKey(alias), 0);
  t->routes.state->links().upsert(NodeKey(alias), key(N), 0);

  EXPECT_EQ(report(S, N, 1), AdjacencyOutcome::RepairStarted);
  ASSERT_TRUE(wait_until([&] { return repairs_done(); }));
  EXPECT_EQ(sender->recipients(), (std::set<uint64_t>{H, Q}));
  for (const auto& s : sender->sent()) EXPECT_EQ(s.report.neighbour, N);
  EXPECT_FALSE(t->addresses.book->snapshot(N));
}

TEST_F(AdjacencyTest, AtMost64RepairsRunAtOnce) {
  connect(S, v4(2));
  t->addresses.book->merge_route_candidate(N, v4(2), S, 3);
  t->addresses.book->merge_route_candidate(H, v4(2), S, 3);
  // A full counter (64) refuses the repair without taking a slot. At 63 the repair runs, briefly
  // fills the counter to 64, and hands the slot back when it finishes.
  t->upkeep.repairs->store(64);
  EXPECT_EQ(report(S, N, 1), AdjacencyOutcome::RepairRefused);
  EXPECT_EQ(t->upkeep.repairs->load(), 64u);
  t->upkeep.repairs->store(63);
  EXPECT_EQ(report(S, H, 1), AdjacencyOutcome::RepairStarted);
  ASSERT_TRUE(wait_until([&] { return t->upkeep.repairs->load() == 63; })) << "the slot came back";
}

// S's records filled the link table with origins only S leads to (as route records from S's
// address leave them: an edge S -> origin, S's address as the origin's primary). A report from S
// about one of them starts a repair whose search reads as many link entries as with 21 edges.
TEST_F(AdjacencyTest, AtTheLinkLimitARepairSearchReadsWhatItReadsInASmallTable) {
  constexpr uint64_t kLeaves = 1'000'000;
  const auto repair_visits = [&](uint64_t edges) {
    build([](MeshNodeConfig&) {});
    connect(S, v4(2));
    connect(H, v4(4));
    LinkTable& links = t->routes.state->links();
    links.upsert(key(kSelf), key(S), 0);
    links.upsert(key(kSelf), key(H), 0);
    // Every added edge runs from S to a new leaf, so the table reaches the target size while only
    // S leads to the leaves.
    for (uint64_t i = 0; links.count() < edges; ++i) links.upsert(key(S), key(kLeaves + i), 0);
    EXPECT_EQ(links.count(), edges);
    // The leaf's primary sits at S's address, so S's report about it triggers a repair rather than
    // a plain Applied.
    t->addresses.book->offer_ranked_addr(kLeaves + 3, v4(2), 3);
    const PathSearchCounters& searched = t->routes.state->search_counters();
    EXPECT_EQ(report(S, kLeaves + 3, 1), AdjacencyOutcome::RepairStarted);
    EXPECT_TRUE(wait_until([&] { return repairs_done(); }));
    EXPECT_EQ(searched.searches.load(), 1u);
    EXPECT_FALSE(links.get(key(S), key(kLeaves + 3))) << "the reporter's link went";
    return searched.visits.load();
  };
  const uint64_t small = repair_visits(21);
  const uint64_t full = repair_visits(LinkTable::kDefaultLimit);
  // The search reads the same number of entries, at most 4, whether the table has 21 edges or is
  // at its limit. So repair cost does not grow with the leaf edges under S.
  EXPECT_EQ(full, small);
  EXPECT_LE(full, 4u);
  // The sender outlives the rebuild, so this covers both runs. Each run passes the report to H
  // only, because S sent it.
  EXPECT_EQ(sender->recipients(), (std::set<uint64_t>{H})) << "no way found: the report went on, twice";
}

TEST(PathRepair, APathToADirectNeighbourGivesRankTwo) {
  ManualClock clock;
  auto routes = std::make_shared<RouteState>(key(kSelf), clock);
  auto book = std::make_shared<AddressBook>(kSelf, clock);
  auto peer_addrs = std::make_shared<PeerAddrMap>();
  auto index = std::make_shared<AddressIndex>();
  auto peers = std::make_shared<PeerTable>(PeerTableSettings{}, clock);
  routes->links().upsert(key(kSelf), key(N), 0);  // N directly, through another address
  peer_addrs->insert_or_assign(N, v4(3));
  index->insert_or_assign(v4(3), N);
  // Fields in order: route state, book, peer-address map, address index, peer table, the lost node
  // N, the reporter S, and the reporter's address used as the reference.
  PathRepair repair{routes, book, peer_addrs, index, peers, N, S, v4(2)};
  // N is a direct link with its own address v4(3), which differs from the reference v4(2). So the
  // repair succeeds with rank 2 through N.
  EXPECT_TRUE(repair_path(repair));
  EXPECT_EQ(book->snapshot(N)->secondary->rank, 2);
  EXPECT_EQ(book->snapshot(N)->secondary->source, CandidateSource::through(N));

  // The same address as the reporter's is no other way.
  auto fresh = std::make_shared<AddressBook>(kSelf, clock);
  repair.book = fresh;
  // N's own address now equals the reference, so it is not another way: the repair fails and
  // writes nothing to the fresh book.
  repair.reference = v4(3);
  EXPECT_FALSE(repair_path(repair));
  EXPECT_FALSE(fresh->snapshot(N));
}

TEST_F(AdjacencyTest, WithSensingALostNeighbourHasItsSubscriptionsEnded) {
  // Runs once with sensing off and once with it on, rebuilding the tables each time. Only with
  // sensing on does the lost node's upstream record turn EpochChanged and the capability
  // generation rise by one.
  for (const bool sensing : {false, true}) {
    build([&](MeshNodeConfig& c) { c.sensing_enabled = sensing; });
    connect(S, v4(2));
    t->addresses.book->merge_route_candidate(N, v4(2), S, 3);
    const sensing::SensingKey lost{"temp", sensing::Key32{1}, N};
    const sensing::SensingKey kept{"temp", sensing::Key32{1}, Q};
    t->sensing.delivery->with([&](sensing::SensingDeliveryState& state) {
      for (const auto& key : {lost, kept}) {
        state.upstream.emplace(key, sensing::ContinuityRecord::fresh(wire::Duration::from_secs(1), 3, t->clock->now()));
      }
    });
    const uint64_t generation = t->capabilities.generation->borrow();
    report(S, N, 1);
    ASSERT_TRUE(wait_until([&] { return repairs_done(); }));
    const auto upstream =
        t->sensing.delivery->with([](const sensing::SensingDeliveryState& state) { return state.upstream; });
    EXPECT_EQ(upstream.at(lost).state,
              sensing ? sensing::ContinuityState::EpochChanged : sensing::ContinuityState::Normal)
        << sensing;
    EXPECT_EQ(upstream.at(kept).state, sensing::ContinuityState::Normal) << "a bystander keeps its lease";
    EXPECT_EQ(t->capabilities.generation->borrow(), sensing ? generation + 1 : generation) << sensing;
  }
}

// ---- sending ----

TEST_F(AdjacencyTest, AReportGoesToEveryPeerButTheNeighbourTheExcludedAndTheBlocked) {
  // Each peer sits at an address ending in its own id. Q's address is blocked, N is the neighbour
  // and S is excluded, so H is the only recipient.
  for (uint64_t n : {S, N, H, Q}) connect(n, v4(static_cast<uint8_t>(n)));
  t->addresses.blocked->insert(v4(static_cast<uint8_t>(Q)));
  const size_t sent = m.rt.block_on(send_adjacency_report(ctx.reporter, N, S));
  EXPECT_EQ(sent, 1u);
  ASSERT_EQ(sender->sent().size(), 1u);
  EXPECT_EQ(sender->sent()[0].to, H);
  EXPECT_EQ(sender->sent()[0].report.neighbour, N);
}

TEST_F(AdjacencyTest, OneReportPerSecondPerNeighbourAndExcludedNodeEachWithTheNextSequence) {
  connect(S, v4(2));
  connect(H, v4(4));
  // Two sends, to S and H. The repeat within the same second sends nothing because of the rate
  // limit. Excluding S makes a different (neighbour, excluded) pair, which has its own allowance
  // and reaches only H.
  EXPECT_EQ(m.rt.block_on(send_adjacency_report(ctx.reporter, N, std::nullopt)), 2u);
  EXPECT_EQ(m.rt.block_on(send_adjacency_report(ctx.reporter, N, std::nullopt)), 0u);
  EXPECT_EQ(m.rt.block_on(send_adjacency_report(ctx.reporter, N, S)), 1u) << "another pair";
  m.clock.advance(1s);
  EXPECT_EQ(m.rt.block_on(send_adjacency_report(ctx.reporter, N, std::nullopt)), 2u);
  const auto sent = sender->sent();
  ASSERT_EQ(sent.size(), 5u);
  // Records 0 and 1 are one report to two peers, so they share a sequence. Records 2 and then 3–4
  // come from the next two reports, each one higher.
  EXPECT_EQ(sent[0].report.sequence, sent[1].report.sequence) << "one sequence for every peer of a report";
  EXPECT_EQ(sent[2].report.sequence, sent[0].report.sequence + 1);
  EXPECT_EQ(sent[3].report.sequence, sent[2].report.sequence + 1);

  sender->fail = true;
  m.clock.advance(1s);
  // With every send failing the count is 0, yet both peers were still tried: 5 earlier records
  // plus 2 gives 7.
  EXPECT_EQ(m.rt.block_on(send_adjacency_report(ctx.reporter, N, std::nullopt)), 0u) << "failed sends count nothing";
  EXPECT_EQ(sender->sent().size(), 7u) << "but every peer was tried";
}

TEST_F(AdjacencyTest, NobodyToTellSendsNothing) {
  connect(N, v4(3));
  // The only session is with N, the neighbour itself, so nobody is left to tell.
  EXPECT_EQ(m.rt.block_on(send_adjacency_report(ctx.reporter, N, std::nullopt)), 0u);
  EXPECT_TRUE(sender->sent().empty());
}

// A node's peer-down hook reports a dead peer through the node's sender cell to every other
// session peer; while a cell is empty, nothing is sent and no rate slot or sequence is spent. A
// peer whose session never passed a packet of its own after the handshake goes unreported.
TEST(AdjacencyDeparture, ADeadPeerIsReportedThroughTheNodesSenderCell) {
  qel::test::ManualRuntime m;
  auto node = m.rt.block_on(MeshNode::create(identity::EntityKeypair::generate(),
                                             console_config(std::array<uint8_t, 32>{9})))
                  .value();
  NodeTables& t = *node->tables();
  std::map<uint64_t, std::shared_ptr<wire::PeerSession>> sessions;
  for (uint64_t n : {S, H, N}) {
    sessions[n] = qel::test::MeshKit::install_session(t, n, v4(static_cast<uint8_t>(n)),
                                                      qel::test::make_session_pair(0x100 + n).a);
  }
  // The sweep runs inside the runtime through block_on, so the peer-down hook it triggers fires
  // there.
  const auto sweep = [&]() -> asio::awaitable<void> {
    (void)t.liveness.peers->sweep_liveness();
    co_return;
  };
  // A heartbeat of `n` passed authentication, then `n` fell silent.
  const auto die = [&](uint64_t n) {
    // Stamping a receive marks the session as having carried a packet of n's after the handshake,
    // which the departure report needs. The 90 s advance then lets the sweep declare n dead.
    sessions[n]->stamp_receive(unix_nanos(m.clock.wall()));
    t.liveness.peers->touch(n, v4(static_cast<uint8_t>(n)), 0x100 + n);
    m.clock.advance(90s);  // three liveness intervals
    m.rt.block_on(sweep());
  };

  // Tables of no node: their cell is empty, and a departure spends no sequence.
  auto bare = NodeTables::create(console_config(std::array<uint8_t, 32>{9}), 0x1234, m.clock);
  ASSERT_TRUE(bare);
  EXPECT_FALSE((*bare)->upkeep.report_sender->installed());
  const uint64_t first_sequence = (*bare)->upkeep.report_sequence->load();
  const auto depart = [&]() -> asio::awaitable<void> {
    // departure_reporter returns a callable for the tables; calling it for N with an empty sender
    // cell must leave the sequence unchanged.
    departure_reporter(**bare)(N);
    co_return;
  };
  m.rt.block_on(depart());
  EXPECT_EQ((*bare)->upkeep.report_sequence->load(), first_sequence);

  // A built node's cell holds its own sender; the test puts a recording one in its place.
  EXPECT_TRUE(t.upkeep.report_sender->installed());
  auto sender = std::make_shared<RecordingReportSender>();
  // The recording sender replaces the node's own sender in the cell, so departures reported from
  // now on are captured here.
  t.upkeep.report_sender->install(sender);
  die(N);
  ASSERT_EQ(t.liveness.peers->declared_dead(), 1u);
  ASSERT_TRUE(wait_until([&] { return sender->sent().size() == 2; }));
  EXPECT_EQ(sender->recipients(), (std::set<uint64_t>{S, H}));
  for (const SentReport& r : sender->sent()) EXPECT_EQ(r.report.neighbour, N);

  // H's session never carried a packet of H's: losing H is no lost link of this node's.
  const uint64_t sequence = t.upkeep.report_sequence->load();
  const auto lose_h = [&]() -> asio::awaitable<void> {
    // H is reported lost without ever stamping a receive on its session, so no report may be sent
    // and no sequence spent.
    t.liveness.peers->report_lost(PeerEvent{H, 0x100 + H, 0, v4(static_cast<uint8_t>(H)), PeerEvent::Kind::Down});
    co_return;
  };
  m.rt.block_on(lose_h());
  EXPECT_TRUE(qel::test::wait_quiet());
  EXPECT_EQ(sender->sent().size(), 2u);
  EXPECT_EQ(t.upkeep.report_sequence->load(), sequence);

  // The node is shut down and released before the runtime it runs on is stopped.
  node->shutdown();
  node.reset();
  m.rt.shutdown();
}

}  // namespace
}  // namespace qel::mesh
