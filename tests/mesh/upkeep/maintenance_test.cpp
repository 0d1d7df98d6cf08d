// The maintenance loop: what a tick sends, sweeps and decides, in its order; the loop's wait and
// shutdown; and churn that leaves the tables bounded.
#include "src/adapter/qel/identity/entity_keypair.hpp"
#include "src/adapter/qel/mesh/core/socket_drain.hpp"
#include "src/adapter/qel/mesh/node/contexts.hpp"
#include "src/adapter/qel/mesh/upkeep/maintenance.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "src/adapter/qel/mesh/upkeep/peer_event_hook.hpp"
#include "src/adapter/qel/mesh/routing/route_flood.hpp"
#include "src/runtime/notify.hpp"
#include "tests/mesh/area_groups.hpp"
#include "tests/mesh/mesh_fixture.hpp"
#include "tests/support/mesh_kit.hpp"
#include "tests/support/runtime_support.hpp"
#include "tests/support/session_install.hpp"
#include "tests/support/session_pair.hpp"
#include "tests/support/udp_socket.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <vector>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using namespace test;
using qel::test::settle;
using qel::test::wait_until;

constexpr uint64_t kSelf = 1;
constexpr uint64_t kInstance = 9;

NodeKey key(uint64_t id) { return NodeKey::from_node_id(id); }

struct Sent {
  char kind = 0;  // 'h' heartbeat, 'r' route record
  uint64_t node = 0;
  uint64_t sequence = 0;  // records only
  friend bool operator==(const Sent&, const Sent&) = default;
};

class RecordingSender final : public MaintenanceSender {
 public:
  asio::awaitable<void> send_heartbeat(const PeerListEntry& peer) override {
    if (gate) co_await gate->notified();
    add(Sent{'h', peer.node_id, 0});
    if (on_heartbeat) on_heartbeat();
  }
  asio::awaitable<void> send_route_record(const PeerListEntry& peer, const wire::SharedBytes& record) override {
    EXPECT_EQ(record.size(), RouteRecord::kLen);
    add(Sent{'r', peer.node_id, RouteRecordLayout::sequence.load(record.data())});
    co_return;
  }
  std::vector<Sent> sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    sent_.clear();
  }
  std::shared_ptr<runtime::Notify> gate;  // when set, each heartbeat waits for a permit
  std::function<void()> on_heartbeat;     // when set, runs after each heartbeat

 private:
  void add(Sent s) {
    std::lock_guard lock(mu_);
    sent_.push_back(s);
  }
  std::mutex mu_;
  std::vector<Sent> sent_;
};

class MaintenanceTest : public ::testing::Test {
 protected:
  MaintenanceTest() { build([](MeshNodeConfig&) {}); }
  ~MaintenanceTest() override { m.rt.shutdown(); }

  // The tick over the groups it reads, built empty; the peer table's down hook records its events.
  template <typename F>
  void build(F&& configure) {
    config = console_config(std::array<uint8_t, 32>{7});
    config.packet_pool_size = 1;
    configure(config);
    registry.get_or_create(kInstance);
    ctx = MaintenanceContext{
        .settings = MaintenanceSettings::of(config, derive(config)),
        .tables = teardown_context(config, kSelf, m.clock, kInstance, &registry,
                                   [this](const PeerEvent& e) {
                                     std::lock_guard lock(events_mu);
                                     events.push_back(e);
                                   }),
        .sender = sender,
        .sensing_tick = [this] { on_sensing_tick(); },
    };
  }
  std::shared_ptr<wire::PeerSession> install(uint64_t n, const PeerAddr& addr, const wire::SessionKeys& keys) {
    return qel::test::install_session(ctx.tables.sessions, ctx.tables.addresses, m.clock, config, n,
                                      SessionRoute::direct(addr), keys);
  }
  std::shared_ptr<wire::PeerSession> connect(uint64_t n, const PeerAddr& addr) {
    auto s = install(n, addr, qel::test::make_session_pair(0x100 + n).a);
    ctx.tables.liveness.peers->touch(n, addr, 0x100 + n);
    return s;
  }
  MaintenanceTickReport tick() { return m.rt.block_on(maintenance_tick(ctx)); }
  size_t event_count() {
    std::lock_guard lock(events_mu);
    return events.size();
  }

  qel::test::ManualRuntime m;
  NodeRegistry registry;
  std::shared_ptr<RecordingSender> sender = std::make_shared<RecordingSender>();
  MeshNodeConfig config;
  MaintenanceContext ctx;
  std::mutex events_mu;
  std::vector<PeerEvent> events;
  std::function<void()> on_sensing_tick = [] {};
};

// ---- sends ----

// Announced peers' heartbeats go first; the others share what is left of half a tick, and a tick
// that runs out of it leaves the rest to the next, which starts where it stopped.
TEST_F(MaintenanceTest, AnnouncedPeersGoFirstAndTheOthersShareHalfATickInTurn) {
  for (uint64_t n = 2; n <= 7; ++n) connect(n, v4(static_cast<uint8_t>(n)));
  for (uint64_t n : {4, 6}) {
    ASSERT_EQ(ctx.tables.identity.bindings->bind_first(n, identity::EntityKeypair::generate().entity_id()),
              identity::BindOutcome::Bound);
  }
  ctx.unvouched_cursor = std::make_shared<std::atomic<size_t>>(0);
  sender->on_heartbeat = [this] { m.clock.advance(1s); };  // each send takes a second
  const auto heartbeats = [&] {
    std::vector<uint64_t> out;
    for (const Sent& s : sender->sent()) {
      if (s.kind == 'h') out.push_back(s.node);
    }
    sender->clear();
    return out;
  };
  ASSERT_EQ(ctx.settings.unvouched_budget, 2500ms);
  EXPECT_EQ(tick().peers_sent, 5u);
  const std::vector<uint64_t> first = heartbeats();
  ASSERT_EQ(first.size(), 5u);
  EXPECT_EQ(std::set<uint64_t>(first.begin(), first.begin() + 2), (std::set<uint64_t>{4, 6}));
  EXPECT_EQ(tick().peers_sent, 5u);
  const std::vector<uint64_t> second = heartbeats();
  ASSERT_EQ(second.size(), 5u);
  EXPECT_EQ(std::set<uint64_t>(second.begin(), second.begin() + 2), (std::set<uint64_t>{4, 6}));
  // The one the first tick left out comes first among the others in the second.
  std::set<uint64_t> others = {2, 3, 5, 7};
  for (size_t i = 2; i < 5; ++i) others.erase(first[i]);
  ASSERT_EQ(others.size(), 1u);
  EXPECT_EQ(second[2], *others.begin());

  // Without a budget to run out of (sends that take no time), every peer every tick.
  sender->on_heartbeat = nullptr;
  EXPECT_EQ(tick().peers_sent, 6u);
}

TEST_F(MaintenanceTest, EveryPeerButTheBlockedGetsAHeartbeatThenTheTicksOneRecord) {
  connect(2, v4(2));
  connect(3, v4(3));
  connect(4, v4(4));
  ctx.tables.addresses.blocked->insert(v4(3));
  const MaintenanceTickReport first = tick();
  EXPECT_EQ(first.record_sequence, 0u) << "a node's first record carries 0";
  EXPECT_EQ(first.peers_sent, 2u);
  const auto sent = sender->sent();
  ASSERT_EQ(sent.size(), 4u);
  for (size_t i = 0; i < sent.size(); i += 2) {
    EXPECT_EQ(sent[i].kind, 'h');
    EXPECT_EQ(sent[i + 1], (Sent{'r', sent[i].node, 0})) << "the record follows the same peer's heartbeat";
    EXPECT_NE(sent[i].node, 3u);
  }
  sender->clear();
  EXPECT_EQ(tick().record_sequence, 1u);
  for (const Sent& s : sender->sent()) {
    if (s.kind == 'r') {
      EXPECT_EQ(s.sequence, 1u);
    }
  }
}

TEST_F(MaintenanceTest, ABlockedPeerIsStillEvaluated) {
  connect(3, v4(3));
  ctx.tables.addresses.blocked->insert(v4(3));
  m.clock.advance(90s);
  tick();
  EXPECT_TRUE(sender->sent().empty());
  EXPECT_EQ(ctx.tables.liveness.peers->get(3)->state, PeerState::Dead);
  EXPECT_EQ(event_count(), 1u);
}

TEST_F(MaintenanceTest, WithoutSessionsATickSendsNothingButSweepsAndEvaluates) {
  ctx.tables.liveness.peers->touch(2, v4(2), 0);
  ctx.tables.upkeep.hints->note(2, 1, m.clock.now());
  m.clock.advance(90s);
  const MaintenanceTickReport r = tick();
  EXPECT_EQ(r.peers_sent, 0u);
  EXPECT_TRUE(sender->sent().empty());
  EXPECT_EQ(r.hints_removed, 1u);
  EXPECT_EQ(r.liveness.declared_dead, 1u);
  EXPECT_EQ(ctx.tables.routes.state->records_built(), 1u) << "the record is built all the same";
}

// The datagrams themselves, through the transport: 84 bytes sealed for the peer, then 72.
TEST_F(MaintenanceTest, OverTheTransportAHeartbeatOfEightyFourBytesThenTheRecord) {
  qel::test::UdpTestSocket peer;
  const auto pair = qel::test::make_session_pair(0x200);
  install(2, PeerAddr::direct(peer.addr()), pair.a);
  auto transport = adapter::Transport::bind(m.rt.io_context(), qel::test::loopback_v4()).value();
  ctx.sender = std::make_shared<TransportMaintenanceSender>(transport);
  tick();
  const auto heartbeat = peer.recv();
  const auto record = peer.recv();
  ASSERT_TRUE(heartbeat && record);
  EXPECT_EQ(heartbeat->size(), 84u);
  const auto opened = qel::test::open_captured(*heartbeat, pair.b);
  ASSERT_TRUE(opened) << "sealed with the peer's session";
  EXPECT_TRUE(opened->events.empty());
  ASSERT_EQ(record->size(), RouteRecord::kLen);
  EXPECT_EQ(RouteRecord::decode(std::span<const uint8_t, RouteRecord::kLen>(record->data(), RouteRecord::kLen)).origin,
            key(kSelf));
}

// ---- sweeps ----

TEST_F(MaintenanceTest, StaleCandidatesGoAndAnEntryThatKeepsOneTakesANewGeneration) {
  AddressBook& book = *ctx.tables.addresses.book;
  book.offer_ranked_addr(10, v4(10), 2);
  book.merge_route_candidate(10, v4(11), 11, 3);  // both stale at the sweep
  book.offer_ranked_addr(20, v4(20), 2);
  m.clock.advance(60s);
  book.merge_route_candidate(20, v4(21), 21, 3);  // fresh at the sweep
  const uint64_t generation = book.snapshot(20)->generation;
  m.clock.advance(31s);
  const MaintenanceTickReport r = tick();
  EXPECT_EQ(r.book.entries_removed, 1u);
  EXPECT_FALSE(book.snapshot(10));
  const auto kept = book.snapshot(20);
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->primary);
  EXPECT_TRUE(kept->secondary);
  EXPECT_GT(kept->generation, generation);
}

TEST_F(MaintenanceTest, RoutesSeenRecordsAndLinksOlderThanThreeIntervalsGo) {
  connect(2, v4(2));
  RouteRecord record;
  record.origin = key(9);
  record.ttl = 1;
  const RouteRecordBytes bytes = record.encode();
  ASSERT_NE(apply_route_record(*ctx.tables.routes.state, bytes, key(2), v4(2)).kind, RouteApply::Kind::Dropped);
  m.clock.advance(90s);
  EXPECT_EQ(tick().routes.routes_removed, 0u) << "exactly three intervals old";
  m.clock.advance(1s);
  const MaintenanceTickReport r = tick();
  EXPECT_EQ(r.routes.routes_removed, 1u);
  EXPECT_EQ(r.routes.seen_removed, 1u);
  EXPECT_EQ(r.routes.links_removed, 2u);
  EXPECT_EQ(ctx.tables.routes.state->links().count(), 0u);
}

TEST_F(MaintenanceTest, AHintOfThirtyNinePointNineSecondsStaysOneOfFortyGoes) {
  ctx.tables.upkeep.hints->note(1, 1, m.clock.now());
  m.clock.advance(100ms);
  ctx.tables.upkeep.hints->note(2, 2, m.clock.now());
  m.clock.advance(39900ms);
  EXPECT_EQ(tick().hints_removed, 1u);
  EXPECT_FALSE(ctx.tables.upkeep.hints->get(1));
  EXPECT_TRUE(ctx.tables.upkeep.hints->get(2));
}

TEST_F(MaintenanceTest, IdleStreamsAreClosed) {
  const auto s = connect(2, v4(2));
  s->streams().get_or_create_stream(7);
  m.clock.advance(299s);
  s->streams().get_or_create_stream(8);
  m.clock.advance(2s);  // stream 7 idle for 301 s, stream 8 for 2 s
  ctx.tables.liveness.peers->touch(2, v4(2), 0);
  tick();
  EXPECT_FALSE(s->streams().find_stream(7));
  EXPECT_TRUE(s->streams().find_stream(8));
}

TEST_F(MaintenanceTest, TheSensingTickRunsOnlyWithSensingAfterTheSweepsAndBeforeLiveness) {
  bool ran = false;
  on_sensing_tick = [&] { ran = true; };
  ctx.tables.liveness.peers->touch(2, v4(2), 0);
  m.clock.advance(90s);
  tick();
  EXPECT_FALSE(ran) << "sensing is off";
  EXPECT_EQ(ctx.tables.liveness.peers->get(2)->state, PeerState::Dead);

  build([](MeshNodeConfig& c) { c.sensing_enabled = true; });
  ctx.tables.liveness.peers->touch(2, v4(2), 0);
  ctx.tables.addresses.book->offer_ranked_addr(10, v4(10), 2);
  ctx.tables.upkeep.hints->note(3, 3, m.clock.now());
  m.clock.advance(91s);
  on_sensing_tick = [&] {
    ran = true;
    EXPECT_FALSE(ctx.tables.addresses.book->snapshot(10)) << "the address book is swept before";
    EXPECT_TRUE(ctx.tables.upkeep.hints->get(3)) << "hints are swept after";
    EXPECT_EQ(ctx.tables.liveness.peers->get(2)->state, PeerState::Alive) << "liveness runs last";
  };
  tick();
  EXPECT_TRUE(ran);
  EXPECT_FALSE(ctx.tables.upkeep.hints->get(3));
}

// ---- liveness over ticks ----

TEST_F(MaintenanceTest, SilenceMakesAPeerSuspectThenDeadWithOneEventHoweverManyTicks) {
  connect(2, v4(2));
  m.clock.advance(45s);  // 1.5 intervals
  tick();
  EXPECT_EQ(ctx.tables.liveness.peers->get(2)->state, PeerState::Alive);
  m.clock.advance(15s);  // 2 intervals
  tick();
  EXPECT_EQ(ctx.tables.liveness.peers->get(2)->state, PeerState::Suspect);
  m.clock.advance(30s);  // 3 intervals
  tick();
  EXPECT_EQ(ctx.tables.liveness.peers->get(2)->state, PeerState::Dead);
  for (int i = 0; i < 5; ++i) {
    m.clock.advance(5s);
    tick();
  }
  ASSERT_EQ(event_count(), 1u);
  EXPECT_EQ(events[0].node_id, 2u);
  EXPECT_EQ(events[0].session_id, 0x102u);
  EXPECT_EQ(events[0].kind, PeerEvent::Kind::Down);
}

TEST_F(MaintenanceTest, SaturatedDurationsAgeNothingOut) {
  build([](MeshNodeConfig& c) { c.liveness_interval = wire::Duration::from_secs(UINT64_MAX / 4); });
  EXPECT_EQ(ctx.settings.stale_after, Nanos::max());
  EXPECT_EQ(ctx.settings.remove_after, Nanos::max());
  connect(2, v4(2));
  ctx.tables.addresses.book->offer_ranked_addr(10, v4(10), 2);
  m.clock.advance(std::chrono::hours(24 * 3650));
  const MaintenanceTickReport r = tick();
  EXPECT_EQ(r.book.candidates_cleared, 0u);
  EXPECT_EQ(r.liveness.suspected + r.liveness.declared_dead, 0u);
  EXPECT_EQ(r.teardown, TeardownReport{});
}

// Back from a pause (the sweep before lies the dead mark or more ago), the tick first waits until
// the receive loop has read the socket through, so what piled up during the pause is read before
// the peers are judged (and the answers to the dials that follow find room); then it sweeps, tears
// down and calls `after_pause`, once. Without a pause it neither waits nor calls; a socket never
// found empty holds the tick back one liveness interval at most.
TEST_F(MaintenanceTest, BackFromAPauseTheTickReadsTheSocketThroughThenJudgesAndCallsAfterPause) {
  int after_pause = 0;
  ctx.after_pause = [&] { ++after_pause; };
  SocketDrain& socket = *ctx.tables.liveness.socket;
  socket.emptied(0);  // a receive loop reads the socket
  connect(2, v4(2));
  m.clock.advance(5s);
  tick();
  EXPECT_EQ(after_pause, 0) << "no pause";

  m.clock.advance(100s);  // stopped past the dead mark
  auto paused = m.rt.spawn(maintenance_tick(ctx));
  ASSERT_TRUE(settle(m.rt));
  EXPECT_FALSE(paused.is_finished()) << "waits for the socket to be read through";
  EXPECT_EQ(ctx.tables.liveness.peers->get(2)->state, PeerState::Alive) << "not judged yet";
  socket.emptied(0);
  ASSERT_TRUE(wait_until([&] { return paused.is_finished(); }));
  EXPECT_EQ(ctx.tables.liveness.peers->get(2)->state, PeerState::Dead);
  EXPECT_EQ(event_count(), 1u);
  EXPECT_EQ(after_pause, 1);
  m.clock.advance(5s);
  tick();
  EXPECT_EQ(after_pause, 1) << "once per pause";

  // A socket never found empty again (a flood): judged after one liveness interval all the same.
  m.clock.advance(100s);
  auto flooded = m.rt.spawn(maintenance_tick(ctx));
  ASSERT_TRUE(settle(m.rt));
  EXPECT_FALSE(flooded.is_finished());
  m.clock.advance(30s);
  ASSERT_TRUE(wait_until([&] { return flooded.is_finished(); }));
  EXPECT_EQ(after_pause, 2);
}

// ---- the loop ----

TEST_F(MaintenanceTest, TheLoopTicksOneIntervalAfterItsLastTickAndShutdownDuringTheWaitEndsIt) {
  connect(2, v4(2));
  auto task = m.rt.spawn(maintenance_task(ctx));
  ASSERT_TRUE(m.wait_timers(1));
  EXPECT_TRUE(sender->sent().empty()) << "no tick at once";
  m.clock.advance(4999ms);
  ASSERT_TRUE(settle(m.rt));
  EXPECT_TRUE(sender->sent().empty());
  m.clock.advance(1ms);
  ASSERT_TRUE(wait_until([&] { return sender->sent().size() == 2; }));
  ASSERT_TRUE(m.wait_timers(1));
  ctx.shutdown.trigger();
  ASSERT_TRUE(wait_until([&] { return task.is_finished(); })) << "no further tick needed";
  EXPECT_EQ(sender->sent().size(), 2u);
}

TEST_F(MaintenanceTest, ShutdownDuringATickLetsTheTickFinish) {
  connect(2, v4(2));
  connect(3, v4(3));
  ctx.tables.upkeep.hints->note(5, 5, m.clock.now());
  sender->gate = std::make_shared<runtime::Notify>();
  auto task = m.rt.spawn(maintenance_task(ctx));
  ASSERT_TRUE(m.wait_timers(1));
  m.clock.advance(45s);  // the tick starts and waits in its first send
  ASSERT_TRUE(settle(m.rt));
  EXPECT_TRUE(sender->sent().empty());
  ctx.shutdown.trigger();
  sender->gate->notify_one();
  sender->gate->notify_one();
  ASSERT_TRUE(wait_until([&] { return task.is_finished(); }));
  EXPECT_EQ(sender->sent().size(), 4u) << "both peers were served";
  EXPECT_FALSE(ctx.tables.upkeep.hints->get(5)) << "and the sweeps ran";
}

// ---- churn ----

// Peers that come and go, each with a session, a heartbeat, links and candidates learned from its
// records: once gone, the maintenance ticks remove all of it, so nothing grows with the number of
// peers ever seen.
TEST_F(MaintenanceTest, TenThousandPeersComingAndGoingLeaveTheTablesBounded) {
  auto hook_cell = std::make_shared<PeerHookCell>();
  MeshNodeConfig config = console_config(std::array<uint8_t, 32>{7});
  config.packet_pool_size = 1;
  // The node's own peer hooks, over every group they reach.
  const auto t = NodeTables::create(std::move(config), kSelf, m.clock, PeerHookCell::forwarder(hook_cell)).value();
  hook_cell->install(make_peer_event_hook(peer_event_hook_state(*t)));
  ctx = MaintenanceContext::of(*t, kInstance, sender, {}, &registry);

  constexpr uint64_t kBatch = 1000;
  constexpr uint64_t kBatches = 10;
  size_t peak_peers = 0, peak_links = 0, peak_book = 0;
  for (uint64_t b = 0; b < kBatches; ++b) {
    for (uint64_t i = 0; i < kBatch; ++i) {
      const uint64_t n = 1000 + b * kBatch + i;
      const PeerAddr addr = PeerAddr::direct(SocketAddr::v4({10, 0, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)}, 9000));
      if (i % 2 == 0) {
        qel::test::MeshKit::install_session(*t, n, addr, qel::test::make_session_pair(n).a);
      }
      t->liveness.peers->touch(n, addr, i % 2 == 0 ? n : 0);
      t->routes.state->links().upsert(key(kSelf), key(n), 0);
      t->routes.state->links().upsert(key(n), key(n + 1'000'000), 0);
      t->addresses.book->offer_ranked_addr(n + 1'000'000, addr, 3);
    }
    peak_peers = std::max(peak_peers, t->liveness.peers->size());
    peak_links = std::max<size_t>(peak_links, t->routes.state->links().count());
    peak_book = std::max<size_t>(peak_book, t->addresses.book->entry_count());
    // They fall silent: dead after three intervals, gone after thirty.
    m.clock.advance(91s);
    tick();
    m.clock.advance(901s);
    tick();
  }
  EXPECT_EQ(t->liveness.peers->size(), 0u);
  EXPECT_EQ(t->routes.state->links().count(), 0u);
  EXPECT_EQ(t->addresses.book->entry_count(), 0u);
  EXPECT_EQ(t->sessions.table->size(), 0u);
  EXPECT_EQ(t->sessions.address_index->size(), 0u);
  EXPECT_EQ(t->sessions.session_ids->size(), 0u);
  EXPECT_LE(peak_peers, kBatch);
  EXPECT_LE(peak_links, 2 * kBatch);
  EXPECT_LE(peak_book, 2 * kBatch);
  EXPECT_LE(t->sessions.departures->size(), DepartureTable::kEmptyAbove + 1);
}

}  // namespace
}  // namespace qel::mesh
