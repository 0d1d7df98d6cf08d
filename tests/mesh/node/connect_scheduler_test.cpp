// The connect scheduler: who dials, the NAT cooldowns and failure backoff with their jitter, the
// reconnect table, and what a connect task does for a peer, all under the manual clock.
#include "src/adapter/qel/behavior/capability_index.hpp"
#include "src/adapter/qel/identity/entity_keypair.hpp"
#include "src/adapter/qel/mesh/node/connect_scheduler.hpp"
#include "src/adapter/qel/mesh/node/mesh_node.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "src/adapter/qel/mesh/core/reconnect_table.hpp"
#include "src/adapter/qel/mesh/packet/datagram_kind.hpp"
#include "wire/src/packet.hpp"
#include "wire/src/packet_builder.hpp"
#include "tests/support/mesh_kit.hpp"
#include "tests/support/process_quiet.hpp"
#include "tests/support/runtime_support.hpp"
#include "tests/support/session_pair.hpp"
#include "tests/support/udp_socket.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;
using qel::test::KitLink;
using qel::test::LinkDirection;
using qel::test::LinkVerdict;
using qel::test::MeshKit;
using qel::test::settle;
using qel::test::UdpTestSocket;
using qel::test::wait_until;
using N = NatClass;

// ---- pure rules -----------------------------------------------------------------------------

TEST(ConnectRules, FavourablePairs) {
  const bool expected[4][4] = {
      // peer: unknown, open, cone, symmetric
      {true, true, false, false},   // own unknown
      {true, true, true, false},    // own open
      {false, true, false, false},  // own cone
      {false, false, false, false}, // own symmetric
  };
  for (uint8_t own = 0; own < 4; ++own) {
    for (uint8_t peer = 0; peer < 4; ++peer) {
      EXPECT_EQ(nat_favourable(NatClass(own), NatClass(peer)), expected[own][peer]) << int(own) << " " << int(peer);
      // The table of cooldowns dials exactly the favourable pairs and open with open or cone.
    }
  }
}

TEST(ConnectRules, ShouldInitiateTruthTable) {
  struct Case {
    uint64_t own, peer;
    bool own_public, peer_public;
    N own_class, peer_class;
    bool dials;
  };
  const Case cases[] = {
      {1, 2, false, false, N::Symmetric, N::Symmetric, true},  // the lower id dials
      {2, 1, false, false, N::Open, N::Open, false},
      {1, 2, true, true, N::Open, N::Open, true},              // both public: by id
      {2, 1, true, true, N::Open, N::Open, false},
      {1, 2, false, true, N::Open, N::Open, true},             // only the higher is public: by id
      {1, 2, true, false, N::Open, N::Open, false},            // lower public, favourable: it waits
      {1, 2, true, false, N::Symmetric, N::Open, true},        // lower public, unfavourable: it dials
      {2, 1, false, true, N::Open, N::Cone, true},             // higher, peer public, favourable: dials
      {2, 1, false, true, N::Cone, N::Cone, false},            // unfavourable: waits
      {2, 1, true, false, N::Open, N::Open, false},            // higher and public: by id
  };
  for (const Case& c : cases) {
    EXPECT_EQ(should_initiate(c.own, c.peer, c.own_public, c.peer_public, c.own_class, c.peer_class), c.dials)
        << c.own << " -> " << c.peer << " own_public " << c.own_public << " peer_public " << c.peer_public;
  }
}

TEST(ConnectRules, NatCooldownTable) {
  const std::optional<Nanos> D;
  const std::optional<Nanos> S = 30s;
  const std::optional<Nanos> L = 300s;
  const std::optional<Nanos> expected[4][4] = {{D, D, S, L}, {D, D, D, S}, {S, D, S, S}, {L, S, S, L}};
  for (uint8_t own = 0; own < 4; ++own) {
    for (uint8_t peer = 0; peer < 4; ++peer) {
      EXPECT_EQ(nat_cooldown(NatClass(own), NatClass(peer)), expected[own][peer]) << int(own) << " " << int(peer);
    }
  }
  EXPECT_EQ(nat_class_of(4), N::Unknown);
  EXPECT_EQ(nat_class_of(255), N::Unknown);
}

TEST(ConnectRules, JitterIsAPureFunctionOfTheIdsWithinAQuarter) {
  // SplitMix64's first output from state 0.
  EXPECT_EQ(splitmix64_mix(0x9E37'79B9'7F4A'7C15ull), 0xE220'A839'7B1D'CDAFull);
  EXPECT_EQ(jittered_cooldown(0, 0, 300s).count(), 233'751'690'388);
  EXPECT_EQ(jittered_cooldown(0, 0, 30s).count(), 23'375'169'039);
  const int64_t backoff[] = {3'246'560'395, 6'681'271'196, 14'940'585'852, 26'080'710'888, 55'647'394'181,
                             56'968'139'649};
  for (uint32_t f = 1; f <= 6; ++f) EXPECT_EQ(failure_backoff(0, 0, f).count(), backoff[f - 1]) << f;

  uint64_t seed = 0x1234'5678'9ABC'DEF0ull;
  int differed = 0;
  for (int i = 0; i < 200; ++i) {
    const uint64_t a = splitmix64_mix(seed += 0x9E37'79B9'7F4A'7C15ull);
    const uint64_t b = splitmix64_mix(seed += 0x9E37'79B9'7F4A'7C15ull);
    const Nanos sym = jittered_cooldown(a, b, 300s);
    EXPECT_GT(sym, 225s);
    EXPECT_LE(sym, 300s);
    const Nanos open = jittered_cooldown(a, b, 30s);
    EXPECT_GT(open, 22500ms);
    EXPECT_LE(open, 30s);
    EXPECT_EQ(sym, jittered_cooldown(a, b, 300s)) << "reproducible";
    if (sym != jittered_cooldown(b, a, 300s)) ++differed;
    for (uint32_t f = 1; f <= 7; ++f) {
      const Nanos base = std::chrono::seconds(int64_t{1} << (std::min<uint32_t>(f, 5) + 1));
      const Nanos d = failure_backoff(a, b, f);
      EXPECT_GT(d, base * 3 / 4);
      EXPECT_LE(d, base);
    }
  }
  EXPECT_GT(differed, 190) << "the two ends of a pair draw apart";
}

// ---- the reconnect table --------------------------------------------------------------------

TEST(ReconnectTable, FailuresBackOffAndClaimsWaitForTheNextAttempt) {
  ManualClock clock;
  ReconnectTable table(clock);
  constexpr uint64_t own = 0x10;
  constexpr uint64_t peer = 0x20;
  EXPECT_TRUE(table.due(peer)) << "no entry: due now";
  ASSERT_TRUE(table.claim(peer));
  EXPECT_FALSE(table.claim(peer)) << "one connect task per peer";
  EXPECT_TRUE(table.in_flight(peer));
  for (uint32_t f = 1; f <= 6; ++f) {
    table.record_failure(own, peer);
    table.release(peer);
    const ReconnectEntry e = *table.get(peer);
    EXPECT_EQ(e.failures, f);
    EXPECT_FALSE(e.in_flight);
    const Nanos wait = failure_backoff(own, peer, f);
    EXPECT_EQ(e.next_attempt, clock.now() + wait);
    clock.advance(wait - 1ns);
    EXPECT_FALSE(table.due(peer));
    EXPECT_FALSE(table.claim(peer));
    clock.advance(1ns);
    ASSERT_TRUE(table.claim(peer));
  }
  table.release(peer);
  table.mark_settled(peer);
  EXPECT_FALSE(table.claim(peer)) << "a settled peer is left alone";
  table.reset_all();
  const ReconnectEntry e = *table.get(peer);
  EXPECT_EQ(e.failures, 0u);
  EXPECT_FALSE(e.settled);
  EXPECT_TRUE(table.claim(peer)) << "a NAT class change makes every peer due again";
}

TEST(ReconnectTable, HoldsAtMostItsCapacityAndForgetsAPeerOnRemoval) {
  ManualClock clock;
  ReconnectTable table(clock, 4);
  constexpr uint64_t own = 0x10;
  for (uint64_t peer = 1; peer <= 6; ++peer) table.record_failure(own, peer);
  EXPECT_EQ(table.size(), 4u);
  EXPECT_EQ(table.refused(), 2u);
  EXPECT_FALSE(table.claim(7)) << "a full table makes no entry, and so claims nothing new";
  EXPECT_EQ(table.size(), 4u);
  ASSERT_TRUE(table.get(1));
  table.remove(1);
  EXPECT_FALSE(table.get(1));
  EXPECT_TRUE(table.claim(7));
  EXPECT_EQ(table.size(), 4u);
}

// ---- connect tasks on a node ----------------------------------------------------------------

struct TestHooks final : PeerAnnouncementHooks {
  std::optional<wire::SocketAddr> addr;
  NatClass nat = NatClass::Unknown;
  std::optional<std::array<uint8_t, 32>> key;
  std::vector<uint64_t> dialable;  // what `dialable_peers` names: none unless a test says
  NatClass peer_nat_class(uint64_t) const override { return nat; }
  std::vector<uint64_t> dialable_peers() const override { return dialable; }
  std::optional<wire::SocketAddr> peer_announced_addr(uint64_t) const override { return addr; }
  std::optional<std::array<uint8_t, 32>> peer_noise_key(uint64_t peer) const override {
    if (on_key_asked) on_key_asked(peer);
    return key;
  }
  std::function<void(uint64_t peer)> on_key_asked;  // set before the node asks
};

asio::awaitable<void> run_task(ConnectContext ctx, uint64_t peer) { co_await connect_peer_task(std::move(ctx), peer); }
asio::awaitable<std::vector<uint64_t>> run_tick(ConnectContext ctx) { co_return connect_tick(ctx); }

struct ConnectFixture {
  // The peer has the higher id (so the node dials it) and a session through a relay address.
  static constexpr uint64_t kPeerBit = 1ull << 63;
  MeshKit kit;
  std::shared_ptr<TestHooks> hooks = std::make_shared<TestHooks>();
  UdpTestSocket peer_sock;
  uint64_t peer = 0;
  std::shared_ptr<wire::PeerSession> session;

  explicit ConnectFixture(uint8_t enabled = 1, bool remote_key = true)
      : kit(1, {.configure = [enabled](size_t, MeshNodeConfig& c) {
                  c.handshake_timeout = wire::Duration::from_secs(1);
                  c.connect_scheduler_enabled = enabled;
                }}) {
    peer = kit.id(0) | kPeerBit;
    if (peer == kit.id(0)) peer = kit.id(0) + 1;
    wire::SessionKeys keys = test::make_session_pair(0x77).a;
    if (!remote_key) keys.remote_static = {};
    session = MeshKit::install_session(node(), peer, wire::PeerAddr::relay(test::loopback_v4(9), 3), keys);
    // Through a relay: the address index does not map the session's address to the peer.
    node().tables()->sessions.address_index->with_write(
        wire::PeerAddr::relay(test::loopback_v4(9), 3),
        [](auto& m, const auto& k) { m.erase(k); });
    node().set_announcement_hooks(hooks);
  }
  MeshNode& node() { return kit.node(0); }
  NodeTables& tables() { return *node().tables(); }
  ConnectContext ctx() { return ConnectContext::of(node()); }
  std::optional<ReconnectEntry> entry() { return tables().connect.reconnect->get(peer); }
  void run() { kit.rt().block_on(run_task(ctx(), peer)); }
};

TEST(ConnectTask, ABusySessionIsPutOffByASecond) {
  ConnectFixture f;
  f.hooks->addr = f.peer_sock.addr();
  f.session->streams().get_or_create_stream(0x10000);
  f.run();
  EXPECT_EQ(f.tables().connect.stats->busy_skips.load(), 1u);
  EXPECT_EQ(f.tables().connect.stats->dials.load(), 0u);
  EXPECT_EQ(f.entry()->next_attempt, f.kit.clock().now() + 1s);
  EXPECT_FALSE(f.entry()->settled);
}

TEST(ConnectTask, SettlesOrWaitsWithoutDialling) {
  struct Case {
    const char* what;
    std::function<void(ConnectFixture&)> setup;
    bool settled;
    uint32_t failures;
    std::optional<Nanos> cooldown;  // the base of the cooldown set, when one is
  };
  const Case cases[] = {
      {"directly connected",
       [](ConnectFixture& f) {
         f.tables().sessions.address_index->insert_or_assign(wire::PeerAddr::relay(test::loopback_v4(9), 3), f.peer);
       },
       true, 0, std::nullopt},
      {"announced address is the session's",
       [](ConnectFixture& f) {
         const wire::SocketAddr a = f.peer_sock.addr();
         f.hooks->addr = a;
         f.tables().sessions.table->with_write(f.peer, [&](SessionTable::Map& m, const SessionTable::Key& k) {
           m.at(k).route = SessionRoute::relayed(wire::PeerAddr::direct(a));
         });
       },
       true, 0, std::nullopt},
      {"no announced address", [](ConnectFixture&) {}, false, 1, std::nullopt},
      {"symmetric with symmetric",
       [](ConnectFixture& f) {
         f.hooks->addr = f.peer_sock.addr();
         f.hooks->nat = N::Symmetric;
         f.tables().nat.nat_class->store(3);
       },
       false, 0, Nanos(300s)},
      {"open with symmetric",
       [](ConnectFixture& f) {
         f.hooks->addr = f.peer_sock.addr();
         f.hooks->nat = N::Symmetric;
         f.tables().nat.nat_class->store(1);
       },
       false, 0, Nanos(30s)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ConnectFixture f;
    c.setup(f);
    f.run();
    const auto e = f.entry();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->settled, c.settled);
    EXPECT_EQ(e->failures, c.failures);
    EXPECT_FALSE(e->in_flight);
    EXPECT_EQ(f.tables().connect.stats->dials.load(), 0u);
    if (c.failures) {
      EXPECT_EQ(e->next_attempt, f.kit.clock().now() + failure_backoff(f.node().node_id(), f.peer, 1));
    }
    if (c.cooldown) {
      EXPECT_EQ(e->next_attempt, f.kit.clock().now() + jittered_cooldown(f.node().node_id(), f.peer, *c.cooldown));
    }
    EXPECT_TRUE(f.peer_sock.quiet_for(5ms));
  }
}

TEST(ConnectTask, ThreeAttemptsSpacedByAHundredAndTwoHundredMillisecondsThenBacksOff) {
  ConnectFixture f;
  f.hooks->addr = f.peer_sock.addr();
  ASSERT_TRUE(f.tables().connect.reconnect->claim(f.peer));
  auto task = f.kit.rt().spawn(run_task(f.ctx(), f.peer));
  ASSERT_TRUE(f.peer_sock.recv_from()) << "attempt 1";
  EXPECT_EQ(f.tables().connect.stats->dials.load(), 1u);
  for (Nanos gap : {Nanos(100ms), Nanos(200ms)}) {
    ASSERT_TRUE(settle(f.kit.rt()));
    f.kit.clock().advance(1s);  // the attempt's time-out
    ASSERT_TRUE(settle(f.kit.rt()));
    f.kit.clock().advance(gap - 1ms);
    ASSERT_TRUE(settle(f.kit.rt()));
    EXPECT_TRUE(f.peer_sock.quiet_for(5ms)) << "no attempt before the gap passed";
    f.kit.clock().advance(1ms);
    ASSERT_TRUE(f.peer_sock.recv_from()) << "the next attempt";
  }
  ASSERT_TRUE(settle(f.kit.rt()));
  f.kit.clock().advance(1s);
  ASSERT_TRUE(wait_until([&] { return task.is_finished(); }));
  const auto e = f.entry();
  EXPECT_EQ(e->failures, 1u);
  EXPECT_FALSE(e->in_flight) << "the slot is released";
  EXPECT_EQ(e->next_attempt, f.kit.clock().now() + failure_backoff(f.node().node_id(), f.peer, 1));
  EXPECT_EQ(f.tables().connect.stats->dials.load(), 1u);
  EXPECT_EQ(f.tables().connect.in_flight->size(), 0u);
  EXPECT_TRUE(f.peer_sock.quiet_for(5ms));
}

TEST(ConnectTick, ClaimsDuePeersWithAKeyOnly) {
  {
    ConnectFixture f;
    f.hooks->addr = f.peer_sock.addr();
    f.hooks->nat = N::Symmetric;  // the task only sets a cooldown
    f.tables().nat.nat_class->store(3);
    EXPECT_EQ(f.kit.rt().block_on(run_tick(f.ctx())), std::vector<uint64_t>{f.peer});
    ASSERT_TRUE(wait_until([&] { return f.entry() && !f.entry()->in_flight; }));
    EXPECT_TRUE(f.kit.rt().block_on(run_tick(f.ctx())).empty()) << "cooling down";
  }
  {
    ConnectFixture f(1, /*remote_key=*/false);  // accepted as responder: no key to dial with
    f.hooks->addr = f.peer_sock.addr();
    EXPECT_TRUE(f.kit.rt().block_on(run_tick(f.ctx())).empty());
    f.hooks->key = test::make_session_pair(0x78).a.remote_static;  // announced by the peer
    f.hooks->nat = N::Symmetric;
    f.tables().nat.nat_class->store(3);
    EXPECT_EQ(f.kit.rt().block_on(run_tick(f.ctx())), std::vector<uint64_t>{f.peer});
  }
}

// The capability index behind the hooks asks the session table, under the index's own lock,
// whether a node holds a session: a tick asks the hooks with no lock of that table held. Each time
// the peer's announced key is asked, a writer of the peer's entry must get through at once.
TEST(ConnectTick, AsksTheAnnouncedKeysWithNoSessionLockHeld) {
  struct Asked {
    std::mutex lock;
    size_t times = 0;
    size_t under_lock = 0;
    std::vector<std::future<void>> writers;  // joined after the tick, never while a lock may be held
  } asked;
  ConnectFixture f;
  f.hooks->key = test::make_session_pair(0x77).a.remote_static;  // the session's own: nothing moved
  f.tables().connect.reconnect->set_cooldown(f.peer, std::chrono::hours(1));  // no dial follows
  SessionTable& sessions = *f.tables().sessions.table;
  const uint64_t peer = f.peer;
  f.hooks->on_key_asked = [&asked, &sessions, peer](uint64_t of) {
    if (of != peer) return;
    std::future<void> writer = std::async(std::launch::async, [&sessions, peer] {
      sessions.with_write(peer, [](SessionTable::Map&, const SessionTable::Key&) {});
    });
    const bool through = writer.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    std::lock_guard l(asked.lock);
    ++asked.times;
    if (!through) ++asked.under_lock;
    asked.writers.push_back(std::move(writer));
  };
  EXPECT_TRUE(f.kit.rt().block_on(run_tick(f.ctx())).empty());
  std::lock_guard l(asked.lock);
  for (std::future<void>& w : asked.writers) w.wait();
  EXPECT_GE(asked.times, 1u);
  EXPECT_EQ(asked.under_lock, 0u);
}

// ---- the way back ----

// A node that announces nothing of its peers and keeps its way back in the table the tests fill (a
// way-back dial is one attempt: its back-off follows the attempt's time-out at once).
struct WayBackFixture {
  MeshKit kit{1, {.configure = [](size_t, MeshNodeConfig& c) {
                    c.handshake_timeout = wire::Duration::from_secs(1);
                  }}};
  std::shared_ptr<TestHooks> hooks = std::make_shared<TestHooks>();
  UdpTestSocket sock;
  const uint64_t peer = 0x4242'0000'0000'0001ull;
  const NoiseKey key = test::make_session_pair(0x79).a.remote_static;

  uint64_t version = 0;

  WayBackFixture() { node().set_announcement_hooks(hooks); }
  MeshNode& node() { return kit.node(0); }
  NodeTables& tables() { return *node().tables(); }
  WayBackTable& way_back() { return *tables().connect.way_back; }
  std::vector<uint64_t> tick() { return kit.rt().block_on(run_tick(ConnectContext::of(node()))); }
  bool idle() { return wait_until([&] { return !tables().connect.reconnect->in_flight(peer); }); }
  // A new version of the peer's announcement (the address and key the hooks give), as the node
  // indexes one it is passed.
  void announce() {
    behavior::CapabilityEntry e;
    e.node_id = peer;
    e.version = ++version;
    e.reflex_addr = hooks->addr;
    e.noise_pubkey = hooks->key;
    ASSERT_TRUE(tables().capabilities.index->apply(std::move(e)));
  }
};

TEST(ConnectWayBack, ALostPeerWithoutASessionIsDialledAtItsKeptAddressAtTheReconnectPace) {
  WayBackFixture f;
  f.way_back().note_lost(f.peer, wire::PeerAddr::direct(f.sock.addr()), f.key);
  EXPECT_EQ(f.tick(), std::vector<uint64_t>{f.peer}) << "due at once, whoever should dial";
  ASSERT_TRUE(f.sock.recv_from()) << "a first handshake message at the kept address";
  ASSERT_TRUE(settle(f.kit.rt()));
  f.kit.clock().advance(1s);  // the attempt's time-out
  ASSERT_TRUE(f.idle());
  EXPECT_TRUE(f.sock.quiet_for(100ms)) << "one handshake datagram per attempt";
  const auto e = f.tables().connect.reconnect->get(f.peer);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->failures, 1u);
  const Nanos backoff = failure_backoff(f.node().node_id(), f.peer, 1);
  EXPECT_EQ(e->next_attempt, f.kit.clock().now() + backoff);

  EXPECT_TRUE(f.tick().empty()) << "backing off";
  f.kit.clock().advance(backoff - 1ms);
  EXPECT_TRUE(f.tick().empty());
  f.kit.clock().advance(1ms);
  EXPECT_EQ(f.tick(), std::vector<uint64_t>{f.peer});
  EXPECT_TRUE(f.sock.recv_from());
  EXPECT_TRUE(f.way_back().get(f.peer)) << "kept until the peer is found";
}

TEST(ConnectWayBack, ANodeReachedIsLeftAloneAndOneHeldDeadWaitsForTwiceTheDeadMark) {
  WayBackFixture f;
  f.way_back().note_told(f.peer, wire::PeerAddr::direct(f.sock.addr()), f.key);
  f.way_back().note_lost(f.peer, wire::PeerAddr::direct(f.sock.addr()), f.key);
  const auto session =
      MeshKit::install_session(f.node(), f.peer, wire::PeerAddr::direct(f.sock.addr()), test::make_session_pair(0x79).a);
  session->stamp_receive(unix_nanos(f.kit.clock().wall()));  // heard on it
  // Vouched for (as its announcement would), so the peer-down hook keeps it as a way back.
  ASSERT_EQ(f.tables().identity.bindings->bind_first(f.peer, identity::EntityKeypair::generate().entity_id()),
            identity::BindOutcome::Bound);
  f.tables().connect.reconnect->mark_settled(f.peer);
  f.tables().liveness.peers->touch(f.peer, wire::PeerAddr::direct(f.sock.addr()), 0);

  EXPECT_TRUE(f.tick().empty());
  ASSERT_TRUE(f.way_back().get(f.peer));
  EXPECT_TRUE(f.way_back().get(f.peer)->told) << "the lost entry left; the told one stays";

  // Silent past the dead mark: the node waits on the session it has (a frozen peer resumes on it;
  // one that announces meanwhile is dialled by the scheduler's own pass).
  const Nanos interval = f.node().config().liveness_interval.to_nanos();
  f.kit.clock().advance(interval * 4);
  f.tables().liveness.peers->sweep_liveness();
  ASSERT_EQ(f.tables().liveness.peers->get(f.peer)->state, PeerState::Dead);
  EXPECT_TRUE(f.tick().empty());
  EXPECT_FALSE(f.way_back().get(f.peer)->told) << "the peer-down hook noted it lost";
  f.kit.clock().advance(interval * 2 - 1ms);
  EXPECT_TRUE(f.tick().empty()) << "not yet silent for twice the dead mark";

  // Silent for six intervals: cut off, and dialled again in place of its session (the reconnect
  // entry settled for the lost run starts afresh).
  f.kit.clock().advance(1ms);
  EXPECT_EQ(f.tick(), std::vector<uint64_t>{f.peer});
  EXPECT_TRUE(f.sock.recv_from());
}

// A node counts as reached again only once it is heard on its session: one whose session passed
// nothing since its install is waited for two heartbeat intervals (its peer's first packets may be
// on their way), then counts as cut off (a session its peer does not hold: it answered an older
// first message, say) and is dialled again at the reconnect pace; heard, it is found.
TEST(ConnectWayBack, APeerIsFoundOnlyOnceHeardOnItsSessionAndRedialledWhenNotHeardInTwoHeartbeatIntervals) {
  WayBackFixture f;
  f.way_back().note_lost(f.peer, wire::PeerAddr::direct(f.sock.addr()), f.key);
  const auto session =
      MeshKit::install_session(f.node(), f.peer, wire::PeerAddr::direct(f.sock.addr()), test::make_session_pair(0x79).a);
  const Nanos grace = f.node().config().heartbeat_interval.to_nanos() * 2;

  EXPECT_TRUE(f.tick().empty()) << "just installed: waited for";
  ASSERT_TRUE(f.way_back().get(f.peer)) << "not found before it is heard";
  f.kit.clock().advance(grace);
  EXPECT_TRUE(f.tick().empty()) << "two heartbeat intervals: a heartbeat on a stand-by of it may come yet";
  EXPECT_TRUE(f.way_back().get(f.peer));

  f.kit.clock().advance(1ms);
  EXPECT_EQ(f.tick(), std::vector<uint64_t>{f.peer}) << "not heard in two heartbeat intervals: cut off";
  ASSERT_TRUE(f.sock.recv_from()) << "dialled again";
  ASSERT_TRUE(settle(f.kit.rt()));
  f.kit.clock().advance(1s);  // unanswered: the attempt's time-out
  ASSERT_TRUE(f.idle());
  EXPECT_EQ(f.tables().connect.reconnect->get(f.peer)->failures, 1u);

  session->stamp_receive(unix_nanos(f.kit.clock().wall()));  // its peer speaks on it after all
  EXPECT_TRUE(f.tick().empty());
  EXPECT_FALSE(f.way_back().get(f.peer)) << "heard on its session: found";
}

// The two ends and the dial of the reconnect-table cases below.
constexpr uint64_t kRowOwn = 0x10;
constexpr uint64_t kRowPeer = 0x20;
DialTarget row_dial() {
  return DialTarget{test::make_session_pair(0x79).a.remote_static, wire::PeerAddr::direct(test::loopback_v4(7))};
}

// A redial of the way back that reached its peer leaves its reconnect entry waiting to hear it:
// not settled, one more attempt in the row, due again after the grace (or the backoff of the
// failures before it, when longer); once the peer is heard the entry settles with no failures.
TEST(ReconnectTable, ARedialThatReachedItsPeerWaitsTheGraceThenTheBackoffOneStepBehindUntilHeard) {
  ManualClock clock;
  ReconnectTable table(clock);
  constexpr uint64_t own = kRowOwn;
  constexpr uint64_t peer = kRowPeer;
  const DialTarget dialled = row_dial();
  constexpr Nanos grace = 1s;
  EXPECT_FALSE(table.settle_heard(peer)) << "no redial waits: nothing to settle";
  Nanos wait{0};
  for (uint32_t reach = 1; reach <= 7; ++reach) {
    clock.advance(wait);
    table.record_reached(own, peer, dialled, grace);
    const ReconnectEntry e = *table.get(peer);
    EXPECT_EQ(e.failures, reach);
    EXPECT_TRUE(e.reached);
    EXPECT_FALSE(e.settled);
    EXPECT_EQ(e.dialled, dialled);
    wait = reach == 1 ? grace : std::max(grace, failure_backoff(own, peer, reach - 1));
    EXPECT_EQ(e.next_attempt, clock.now() + wait) << "reach " << reach;
  }
  EXPECT_LE(wait, Nanos(64s)) << "backing off to one every 48 to 64 s";
  EXPECT_GT(wait, Nanos(48s));
  EXPECT_TRUE(table.settle_heard(peer));
  const ReconnectEntry heard = *table.get(peer);
  EXPECT_EQ(heard.failures, 0u);
  EXPECT_TRUE(heard.settled);
  EXPECT_FALSE(heard.reached);
  EXPECT_FALSE(table.settle_heard(peer)) << "once";
}

// A peer heard on its session again after the way back found it cut off came back: the row of
// attempts ends, however it ended, so dials that failed during that loss do not make its next loss
// wait out their backoff. Heard with nothing new (never found cut off since it was last heard), the
// row stands: a peer heard all along on a session it is dialled past keeps backing off.
TEST(ReconnectTable, APeerHeardAgainEndsTheRowOfFailedAttemptsOnlyWhenItCameBack) {
  ManualClock clock;
  ReconnectTable table(clock);
  const uint64_t own = kRowOwn;
  const uint64_t peer = kRowPeer;
  for (int i = 0; i < 5; ++i) table.record_failure(own, peer, row_dial());
  ASSERT_FALSE(table.due(peer)) << "backing off to a minute";
  EXPECT_FALSE(table.settle_heard(peer)) << "heard, but never found cut off: nothing new";
  EXPECT_EQ(table.get(peer)->failures, 5u);
  EXPECT_FALSE(table.due(peer));

  table.note_cut_off(peer);
  EXPECT_EQ(table.get(peer)->failures, 5u) << "noting it cut off changes nothing of the row";
  EXPECT_FALSE(table.due(peer));
  EXPECT_TRUE(table.settle_heard(peer)) << "heard again: it came back";
  const ReconnectEntry e = *table.get(peer);
  EXPECT_EQ(e.failures, 0u);
  EXPECT_FALSE(e.dialled);
  EXPECT_FALSE(e.cut_off);
  EXPECT_FALSE(e.settled) << "no redial reached it: settled only by a pass that finds it reached directly";
  EXPECT_TRUE(table.due(peer));
  EXPECT_FALSE(table.settle_heard(peer)) << "nothing left to end";
  table.record_failure(own, peer, row_dial());
  EXPECT_EQ(table.get(peer)->next_attempt, clock.now() + failure_backoff(own, peer, 1)) << "a new loss starts over";
  EXPECT_FALSE(table.settle_heard(peer)) << "a failure after it came back, heard all along: the row stands";
  EXPECT_EQ(table.get(peer)->failures, 1u);
}

// The node itself away past the dead mark: what its dials met before says nothing of now. Every
// entry but one in flight has no failures and is due; settled ones stay settled.
TEST(ReconnectTable, AfterThisNodesOwnPauseEveryBackoffIsForgiven) {
  ManualClock clock;
  ReconnectTable table(clock);
  constexpr uint64_t own = 0x10;
  for (uint64_t peer : {0x20, 0x21, 0x22}) {
    for (int i = 0; i < 4; ++i) table.record_failure(own, peer);
  }
  table.mark_settled(0x21);
  table.set_cooldown(0x22, Nanos(0));
  ASSERT_TRUE(table.claim(0x22));  // a dial of it runs
  clock.advance(5s);
  table.forgive_all();
  EXPECT_EQ(table.get(0x20)->failures, 0u);
  EXPECT_TRUE(table.due(0x20));
  EXPECT_EQ(table.get(0x21)->failures, 0u);
  EXPECT_TRUE(table.get(0x21)->settled);
  EXPECT_EQ(table.get(0x22)->failures, 4u) << "left to the task that dials it";
}

// What starts a told peer's failed dials afresh, event by event, on a node whose passes run by
// hand: exactly something new (a dial that reached it, heard once it was found cut off, this node
// back from a pause, another address or key announced), never the peer merely heard on a session
// the node cannot dial it past. After each row's events the entry and the next two passes (at the
// same moment) tell: a row started afresh has no failures or is dialled at once, any other backs
// off with every attempt of its row counted.
TEST(ConnectWayBack, AToldPeersBackoffStartsAfreshExactlyOnSomethingNew) {
  enum class Step {
    CutOff,      // its session goes (the reconnect entry stays): no session, as before it dialled in
    Relayed,     // it dials in over a relay: a session the address index does not map to it, heard
    Direct,      // a session at the address it was reached at, heard, with its heartbeats' pace learnt
    Silent,      // silent past the dead mark (held dead), and announced since: taken for restarted
    Heard,       // a heartbeat of it on its session
    FailedDial,  // a pass that dials it, and the dial fails (every datagram unanswered)
    Pass,        // a pass that dials nothing
    Backoff,     // the clock to the entry's next attempt
    Reached,     // a redial of the way back reached it (what the task records then)
    Pause,       // this node back from a pause past the dead mark (what the maintenance loop does)
    NewAddress,  // it announces another address
    NewKey,      // it announces another Noise key
    Announced,   // it is known from what it announces, so passes dial it while it has no session
  };
  struct Row {
    const char* what;
    std::vector<Step> steps;
    bool afresh;
    uint32_t failures = 0;  // in the row it keeps, when not afresh
  };
  using S = Step;
  const Row rows[] = {
      {"never", {S::FailedDial, S::Pass}, false, 1},
      {"never, at the backoff", {S::FailedDial, S::Pass, S::Backoff, S::FailedDial}, false, 2},
      {"heard before and after a failed dial", {S::Relayed, S::FailedDial, S::Heard, S::Pass}, false, 1},
      {"heard twice", {S::Relayed, S::FailedDial, S::Heard, S::Pass, S::Heard, S::Pass}, false, 1},
      {"heard on a relayed session never dialled directly",
       {S::Relayed, S::FailedDial, S::Heard, S::Pass, S::Backoff, S::FailedDial, S::Heard, S::Pass, S::Backoff,
        S::FailedDial, S::Heard, S::Pass},
       false, 3},
      {"heard again after it was found cut off", {S::FailedDial, S::Relayed, S::Pass}, true},
      {"heard again after a relayed session went", {S::Relayed, S::FailedDial, S::CutOff, S::Pass, S::Relayed}, true},
      {"a failed dial after it came back, heard all along",
       {S::FailedDial, S::Relayed, S::Pass, S::FailedDial, S::Heard, S::Pass, S::Heard, S::Pass},
       false, 1},
      {"heard again after it was held dead and dialled as restarted",
       {S::Direct, S::Silent, S::FailedDial, S::Heard, S::Pass},
       true},
      {"a first dial failed, then it dialled in", {S::Announced, S::FailedDial, S::Relayed, S::Pass}, true},
      {"a first dial failed, then it dialled in and was heard again",
       {S::Announced, S::FailedDial, S::Relayed, S::Pass, S::FailedDial, S::Heard, S::Pass},
       false, 1},
      {"a dial that reached it, then heard", {S::FailedDial, S::Reached, S::Relayed, S::Pass}, true},
      {"a dial that reached it, not heard yet", {S::FailedDial, S::Reached, S::Pass}, false, 2},
      {"woke from a pause", {S::Relayed, S::FailedDial, S::Heard, S::Pass, S::Pause}, true},
      {"another address", {S::Relayed, S::FailedDial, S::NewAddress}, true},
      {"another key", {S::Relayed, S::FailedDial, S::NewKey}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // A row of its own: a failed assertion ends the row, not the table.
    [&] {
      WayBackFixture f;
      ReconnectTable& reconnect = *f.tables().connect.reconnect;
      UdpTestSocket moved;
      f.hooks->addr = f.sock.addr();
      f.hooks->key = f.key;
      f.way_back().note_told(f.peer, wire::PeerAddr::direct(f.sock.addr()), f.key);  // an operator's connect
      const wire::PeerAddr relay = wire::PeerAddr::relay(test::loopback_v4(9), 3);
      const wire::PeerAddr kept = wire::PeerAddr::direct(test::loopback_v4(9));
      std::shared_ptr<wire::PeerSession> session;
      const auto heard = [&] {
        session->stamp_receive(unix_nanos(f.kit.clock().wall()));
        f.tables().liveness.peers->touch(f.peer, relay, session->session_id());
      };
      // Every handshake datagram of the dials running unanswered, until they fail.
      const auto fail_dials = [&] {
        for (int i = 0; i < 100 && reconnect.in_flight(f.peer); ++i) {
          ASSERT_TRUE(settle(f.kit.rt()));
          f.kit.clock().advance(100ms);
        }
        ASSERT_TRUE(f.idle());
        while (f.sock.recv_from(5ms) || moved.recv_from(5ms)) {
        }
      };
      for (const Step step : row.steps) {
        switch (step) {
          case S::CutOff:
            f.tables().sessions.table->with_write(f.peer, [](auto& m, const auto& k) { m.erase(k); });
            break;
          case S::Relayed:
            session = MeshKit::install_session(f.tables(), f.peer, SessionRoute::relayed(relay),
                                               test::make_session_pair(0x79).a);
            f.tables().sessions.address_index->with_write(relay, [](auto& m, const auto& k) { m.erase(k); });
            heard();
            break;
          case S::Direct:
            session = MeshKit::install_session(f.tables(), f.peer, SessionRoute::direct(kept),
                                               test::make_session_pair(0x79).a);
            for (int beat = 0; beat < 3; ++beat) {
              if (beat > 0) f.kit.clock().advance(f.node().config().heartbeat_interval.to_nanos());
              heard();
            }
            break;
          case S::Silent:
            f.kit.clock().advance(4 * f.node().config().liveness_interval.to_nanos());
            f.tables().liveness.peers->sweep_liveness();
            ASSERT_EQ(f.tables().liveness.peers->get(f.peer)->state, PeerState::Dead);
            f.announce();
            break;
          case S::Heard: heard(); break;
          case S::FailedDial:
            ASSERT_EQ(f.tick(), std::vector<uint64_t>{f.peer}) << "a dial";
            fail_dials();
            break;
          case S::Pass: ASSERT_TRUE(f.tick().empty()) << "no dial"; break;
          case S::Backoff: f.kit.clock().advance(reconnect.get(f.peer)->next_attempt - f.kit.clock().now()); break;
          case S::Reached:
            reconnect.record_reached(f.node().node_id(), f.peer,
                                     DialTarget{f.key, wire::PeerAddr::direct(f.sock.addr())},
                                     2 * f.node().config().heartbeat_interval.to_nanos());
            break;
          case S::Pause: reconnect.forgive_all(); break;
          case S::NewAddress: f.hooks->addr = moved.addr(); break;
          case S::NewKey: f.hooks->key = test::make_session_pair(0x79, 7).a.remote_static; break;
          case S::Announced: f.hooks->dialable = {f.peer}; break;
        }
      }
      const ReconnectEntry e = *reconnect.get(f.peer);
      bool dialled = false;
      for (int pass = 0; pass < 2 && !dialled; ++pass) dialled = !f.tick().empty();
      if (row.afresh) {
        EXPECT_TRUE(dialled || e.failures == 0) << "afresh: no failures, or dialled at once";
      } else {
        EXPECT_FALSE(dialled) << "backing off";
        EXPECT_EQ(e.failures, row.failures) << "every attempt of the row counted";
      }
      fail_dials();
    }();
  }
}

// The backoff of failed dials is forgiven only when the peer announces another Noise key or
// address than the latest failure dialled: a new announcement of the same ones (a peer that keeps
// announcing but cannot be reached from here) forgives nothing, so the way back backs off to one
// attempt every 48 to 64 s; another key or address makes the next pass dial it at once, once. Each
// attempt is one dial, one handshake datagram, also when the peer announces another key while it
// waits (the dial ends, and the next pass dials the new key).
TEST(ConnectWayBack, OnlyAnotherKeyOrAddressForgivesTheBackoffAndEachAttemptIsOneDial) {
  WayBackFixture f;
  const uint64_t own = f.node().node_id();
  UdpTestSocket moved;
  const NoiseKey other_key = test::make_session_pair(0x79, 7).a.remote_static;  // another seed
  f.way_back().note_lost(f.peer, wire::PeerAddr::direct(f.sock.addr()), f.key);
  f.hooks->addr = f.sock.addr();
  f.hooks->key = f.key;
  // One attempt: one datagram at `sock`, unanswered, then its time-out.
  const auto attempt_fails = [&](UdpTestSocket& sock) {
    ASSERT_TRUE(sock.recv_from());
    ASSERT_TRUE(settle(f.kit.rt()));
    f.kit.clock().advance(1s);
    ASSERT_TRUE(f.idle());
    EXPECT_TRUE(f.sock.quiet_for(20ms) && moved.quiet_for(20ms)) << "one handshake datagram per attempt";
  };
  f.announce();

  // The same key and address announced after every failure: backing off all the same.
  std::vector<Nanos> waits;
  for (uint32_t failures = 1; failures <= 7; ++failures) {
    ASSERT_EQ(f.tick(), std::vector<uint64_t>{f.peer});
    attempt_fails(f.sock);
    const ReconnectEntry e = *f.tables().connect.reconnect->get(f.peer);
    ASSERT_EQ(e.failures, failures);
    f.announce();
    EXPECT_TRUE(f.tick().empty()) << "an announcement of what was dialled forgives nothing";
    const Nanos wait = e.next_attempt - f.kit.clock().now();
    EXPECT_EQ(wait, failure_backoff(own, f.peer, failures));
    waits.push_back(wait);
    f.kit.clock().advance(wait);
  }
  EXPECT_GT(waits.back(), Nanos(48s));
  EXPECT_LE(waits.back(), Nanos(64s));

  // Another key: forgiven at the next pass, the new key dialled at once; once only.
  ASSERT_EQ(f.tick(), std::vector<uint64_t>{f.peer});
  attempt_fails(f.sock);
  f.hooks->key = other_key;
  f.announce();
  EXPECT_EQ(f.tick(), std::vector<uint64_t>{f.peer}) << "another key: forgiven";
  attempt_fails(f.sock);
  EXPECT_EQ(f.tables().connect.reconnect->get(f.peer)->failures, 1u);
  f.announce();
  EXPECT_TRUE(f.tick().empty()) << "that key failed in turn: backing off again";

  // Another address: the same.
  f.hooks->addr = moved.addr();
  f.announce();
  EXPECT_EQ(f.tick(), std::vector<uint64_t>{f.peer}) << "another address: forgiven";
  attempt_fails(moved);

  // Another key while the dial waits: the dial ends early (no second datagram in that attempt), and
  // the next attempt dials the new one at once.
  f.kit.clock().advance(failure_backoff(own, f.peer, 1));
  ASSERT_EQ(f.tick(), std::vector<uint64_t>{f.peer});
  ASSERT_TRUE(moved.recv_from()) << "a dial of the other key";
  f.hooks->key = f.key;
  f.announce();
  EXPECT_TRUE(f.tick().empty()) << "the pass ends the waiting dial; the task itself dials again";
  ASSERT_TRUE(moved.recv_from()) << "the next attempt, at the key announced now";
  EXPECT_TRUE(moved.quiet_for(20ms)) << "each of the two attempts was one datagram";
  ASSERT_TRUE(settle(f.kit.rt()));
  f.kit.clock().advance(1s);
  ASSERT_TRUE(f.idle());
  const auto e = f.tables().connect.reconnect->get(f.peer);
  ASSERT_TRUE(e && e->dialled);
  EXPECT_EQ(e->failures, 1u) << "the failure of the key gone was forgiven";
  EXPECT_EQ(e->dialled->key, f.key);
  EXPECT_EQ(e->dialled->addr, wire::PeerAddr::direct(moved.addr()));
}

TEST(ConnectWayBack, AtMostEightWayBackDialsStartInOneTickAndNoneWithoutAKey) {
  WayBackFixture f;
  for (uint64_t n = 1; n <= 10; ++n) f.way_back().note_told(f.peer + n, wire::PeerAddr::direct(f.sock.addr()), f.key);
  EXPECT_FALSE(f.way_back().note_lost(f.peer, wire::PeerAddr::direct(f.sock.addr()), std::nullopt));
  const std::vector<uint64_t> started = f.tick();
  EXPECT_EQ(started.size(), WayBackTable::kDialsPerTick);
  EXPECT_EQ(std::count(started.begin(), started.end(), f.peer), 0) << "no key: a dial could not complete";
}

// An operator's connect notes its peer as told before it dials: while that dial runs, the way back
// leaves the peer alone (a second dial would make the first fail).
TEST(ConnectWayBack, NoWayBackDialStartsWhileADialOfThePeerRuns) {
  WayBackFixture f;
  f.way_back().note_told(f.peer, wire::PeerAddr::direct(f.sock.addr()), f.key);
  {
    const ConnectMark connecting(f.tables().connect.in_flight, f.peer);
    EXPECT_TRUE(f.tick().empty());
  }
  EXPECT_EQ(f.tick(), std::vector<uint64_t>{f.peer});
}

// ---- a peer that speaks less often than the node ----------------------------------------------

// A node at heartbeat 0.5 s and liveness 1 s, and a peer with a slower heartbeat (5 s, or 10 s:
// further apart than twice the dead mark), on a session at the address the peer announces, the
// peer vouched for and on the node's way back. The node's sweep holds the peer dead between two of
// its heartbeats (three of the node's liveness intervals without one), and the mesh passes the
// peer's announcement on meanwhile: a peer held dead that announced since, as a restarted one
// would look. Yet the peer is heard on the session the node holds all along, and neither the pass
// nor the way back dials it. Once it falls silent for three of its own intervals (its pace learnt
// from its heartbeats), it counts as cut off and is dialled.
TEST(ConnectWayBack, APeerHeardOnItsSessionIsNotRedialledWhateverItsMarks) {
  for (const Nanos pace : {Nanos(5s), Nanos(10s)}) {
    SCOPED_TRACE(fmt::format("the peer's heartbeat every {} s", pace.count() / 1'000'000'000));
    MeshKit kit(1, {.configure = [](size_t, MeshNodeConfig& c) {
                      c.heartbeat_interval = wire::Duration::from_millis(500);
                      c.liveness_interval = wire::Duration::from_secs(1);
                      c.handshake_timeout = wire::Duration::from_secs(1);
                    }});
    NodeTables& t = *kit.node(0).tables();
    UdpTestSocket sock;
    uint64_t peer = kit.id(0) | (1ull << 63);  // the node dials it
    if (peer == kit.id(0)) peer = kit.id(0) + 1;
    const wire::SessionKeys keys = test::make_session_pair(0x7A).a;
    const wire::PeerAddr addr = wire::PeerAddr::direct(sock.addr());
    auto hooks = std::make_shared<TestHooks>();
    hooks->addr = sock.addr();
    hooks->key = keys.remote_static;
    kit.node(0).set_announcement_hooks(hooks);
    const std::shared_ptr<wire::PeerSession> session = MeshKit::install_session(kit.node(0), peer, addr, keys);
    ASSERT_EQ(t.identity.bindings->bind_first(peer, identity::EntityKeypair::generate().entity_id()),
              identity::BindOutcome::Bound);
    t.connect.way_back->note_told(peer, addr, keys.remote_static);
    uint64_t version = 0;
    const auto announce = [&] {  // the peer's announcement, as the mesh passes it on
      behavior::CapabilityEntry e;
      e.node_id = peer;
      e.version = ++version;
      e.reflex_addr = sock.addr();
      e.noise_pubkey = keys.remote_static;
      ASSERT_TRUE(t.capabilities.index->apply(std::move(e)));
    };
    const auto heartbeat = [&] {
      session->stamp_receive(unix_nanos(kit.clock().wall()));
      t.liveness.peers->touch(peer, addr, keys.session_id);
    };
    const auto tick = [&] { return kit.rt().block_on(run_tick(ConnectContext::of(kit.node(0)))); };
    announce();
    // Its pace, from three heartbeats.
    for (int i = 0; i < 3; ++i) {
      if (i > 0) kit.clock().advance(pace);
      heartbeat();
    }
    ASSERT_EQ(t.liveness.peers->get(peer)->pace.interval(), pace);

    // Half a second of the node's time: the peer's heartbeat when `beat`, the node's sweep (the
    // peer announced anew after every dead mark), and every second its pass; whether the pass
    // started a dial.
    int dead_marks = 0;
    const auto step = [&](Nanos at, bool beat) {
      kit.clock().advance(500ms);
      if (beat) heartbeat();
      const uint64_t deaths = t.liveness.peers->declared_dead();
      t.liveness.peers->sweep_liveness();
      if (t.liveness.peers->declared_dead() != deaths) {
        ++dead_marks;
        announce();
      }
      return at % 1s == Nanos{0} && !tick().empty();
    };

    // A minute of the peer's heartbeats.
    for (Nanos at = 500ms; at <= 60s; at += 500ms) {
      EXPECT_FALSE(step(at, at % pace == Nanos{0})) << "dialled " << at.count() / 1'000'000 << " ms in";
    }
    EXPECT_GE(dead_marks, 60s / pace - 1) << "held dead between two heartbeats";
    EXPECT_EQ(t.connect.stats->dials.load(), 0u);

    // Silent from here: cut off after three of its intervals, and dialled.
    std::optional<Nanos> dialled_after;
    for (Nanos silent = 500ms; silent <= 4 * pace && !dialled_after; silent += 500ms) {
      if (step(silent, false)) dialled_after = silent;
    }
    ASSERT_TRUE(dialled_after);
    EXPECT_EQ(*dialled_after, 3 * pace);
    EXPECT_TRUE(wait_until([&] { return t.connect.stats->dials.load() == 1; })) << "dialled";
  }
}

// A peer whose heartbeat interval is ten times the node's (10 s against 1 s), and which sends
// nothing of its own on a new session before its next heartbeat (its announcements dropped on the
// way, as a node that sends none after a handshake would be heard). The node dials it directly
// again (an operator's connect: the peer is on its way back) over a session whose pace it learnt:
// the new session is waited for two of the peer's intervals, the peer's next heartbeat comes
// within one, and the pair stays on that session, with no redial.
TEST(ConnectWayBack, AfterADirectInstallAPeerWithALongerHeartbeatIsWaitedForNotRedialled) {
  MeshKit kit(2, {.configure = [](size_t i, MeshNodeConfig& c) {
                    c.heartbeat_interval = wire::Duration::from_secs(i == 0 ? 1 : 10);
                    c.liveness_interval = wire::Duration::from_secs(30);
                    c.handshake_timeout = wire::Duration::from_secs(1);
                  }});
  kit.start_all();
  NodeTables& t = *kit.node(0).tables();
  KitLink& link = kit.handshake(0, 1);
  const auto session_at = [&](size_t at, size_t of) {
    const auto e = kit.node(at).tables()->sessions.table->get(kit.id(of));
    return e ? e->session->session_id() : 0;
  };
  // The peer speaks on the new session at once (a heartbeat the test sends in its name), as a peer
  // of this build does with its announcements: a session nothing was heard on would be redialled
  // before its pace is known. Then the pair runs until the node has heard three gaps of it.
  {
    const std::shared_ptr<wire::PeerSession> at_1 = kit.node(1).tables()->sessions.table->get(kit.id(0))->session;
    auto builder = at_1->pool().acquire();
    const wire::SharedBytes beat = wire::PacketBuilder::heartbeat(builder);
    const wire::PeerAddr to = kit.node(1).tables()->sessions.table->get(kit.id(0))->route.addr;
    ASSERT_TRUE(kit.rt().block_on([&]() -> asio::awaitable<bool> {
      auto sent = co_await kit.node(1).transport()->send_to(wire::SharedBytes::copy_of(beat.span()), to);
      co_return static_cast<bool>(sent);
    }()));
    ASSERT_TRUE(wait_until([&] { return t.sessions.table->get(kit.id(1))->session->heard(); }));
  }
  ASSERT_TRUE(kit.advance_until(
      [&] {
        const auto e = t.liveness.peers->get(kit.id(1));
        return e && e->pace.held == 3;
      },
      500ms, 100));
  ASSERT_EQ(t.liveness.peers->get(kit.id(1))->pace.interval(), Nanos(10s));
  ASSERT_EQ(t.connect.stats->dials.load(), 0u);
  ASSERT_EQ(session_at(0, 1), link.session_id);
  ASSERT_EQ(session_at(1, 0), link.session_id);

  // From now on the peer's sealed packets other than heartbeats stay away.
  link.proxy->set_hook([](LinkDirection d, std::span<const uint8_t> bytes) {
    const bool sealed = classify_datagram(bytes) == DatagramKind::Sealed &&
                        (wire::packet_field::flags.load(bytes.data()) & wire::FLAG_HANDSHAKE) == 0;
    const bool heartbeat = sealed && (wire::packet_field::flags.load(bytes.data()) & wire::FLAG_HEARTBEAT) != 0;
    return d == LinkDirection::BtoA && sealed && !heartbeat ? LinkVerdict::drop() : LinkVerdict::pass();
  });
  const auto again = kit.dial(0, 1);
  ASSERT_TRUE(again && again->installed) << (again ? "kept" : again.error().text());
  const uint64_t y = *again->session_id;
  ASSERT_EQ(session_at(1, 0), y);
  const uint64_t dials = t.connect.stats->dials.load();
  const std::shared_ptr<wire::PeerSession> y_at_0 = t.sessions.table->get(kit.id(1))->session;
  ASSERT_EQ(y_at_0->receipts(), 0u);

  // Three of the peer's intervals: heard at its next heartbeat, and nothing else moves.
  std::optional<Nanos> heard_after;
  for (Nanos at = 250ms; at <= 30s; at += 250ms) {
    kit.clock().advance(250ms);
    (void)qel::test::wait_quiet();
    if (!heard_after && y_at_0->receipts() > 0) heard_after = at;
    ASSERT_EQ(session_at(0, 1), y) << at.count() / 1'000'000 << " ms after the install";
    ASSERT_EQ(session_at(1, 0), y) << at.count() / 1'000'000 << " ms after the install";
  }
  EXPECT_EQ(t.connect.stats->dials.load(), dials) << "no redial";
  ASSERT_TRUE(heard_after);
  EXPECT_LE(*heard_after, 10s + 250ms) << "the peer's next heartbeat";
}

asio::awaitable<void> run_scheduler(std::weak_ptr<MeshNode> node, runtime::ShutdownSignal shutdown) {
  co_await connect_scheduler_task(std::move(node), std::move(shutdown));
}

TEST(ConnectScheduler, TicksFromStartUnlessDisabled) {
  {
    ConnectFixture f(1);
    f.hooks->addr = f.peer_sock.addr();
    f.hooks->nat = N::Symmetric;  // the task only sets a cooldown
    f.tables().nat.nat_class->store(3);
    f.kit.start(0);
    EXPECT_TRUE(f.kit.advance_until([&] { return f.entry().has_value(); }, 1s, 5)) << "the first tick is immediate";
  }
  {
    ConnectFixture f(0);
    f.hooks->addr = f.peer_sock.addr();
    auto task = f.kit.rt().spawn(run_scheduler(f.kit.node_ptr(0), f.tables().loops.shutdown));
    EXPECT_TRUE(wait_until([&] { return task.is_finished(); })) << "disabled: it ends at once";
    EXPECT_EQ(f.tables().connect.reconnect->size(), 0u) << "having done nothing";
  }
}

// Back from a pause (its process stopped past the dead mark), a node dials nobody until it has
// read its socket through and judged its peers: answers to dials made meanwhile would be dropped
// with what piled up. Then it forgives every backoff from before the pause, and its scheduler makes
// a pass at once: lost peers are dialled without waiting for the next tick, one whose backoff had
// grown to a minute among them.
TEST(ConnectScheduler, BackFromAPauseTheNodeReadsItsSocketThroughThenRedialsItsWayBackAtOnce) {
  MeshKit kit(1, {.configure = [](size_t, MeshNodeConfig& c) {
                    c.heartbeat_interval = wire::Duration::from_millis(500);
                    c.liveness_interval = wire::Duration::from_secs(1);
                    c.handshake_timeout = wire::Duration::from_secs(1);
                  }});
  kit.start(0);
  NodeTables& t = *kit.node(0).tables();
  const NoiseKey key = test::make_session_pair(0x79).a.remote_static;
  UdpTestSocket backing_off;  // lost before the pause, its backoff grown to a minute
  UdpTestSocket due;          // lost just before the pause, due at once
  const uint64_t backing_peer = 0x4242'0000'0000'0001ull;
  const uint64_t due_peer = 0x4242'0000'0000'0002ull;
  const wire::PeerAddr backing_at = wire::PeerAddr::direct(backing_off.addr());
  t.connect.way_back->note_lost(backing_peer, backing_at, key);
  for (int i = 0; i < 5; ++i) {
    t.connect.reconnect->record_failure(kit.id(0), backing_peer, DialTarget{key, backing_at});
  }
  // A few ticks of both loops (each step taken once the node has acted on the last).
  for (int i = 0; i < 4; ++i) kit.advance_until([] { return false; }, 500ms, 1);
  ASSERT_TRUE(backing_off.quiet_for(50ms)) << "backing off";

  t.connect.way_back->note_lost(due_peer, wire::PeerAddr::direct(due.addr()), key);
  kit.advance_until([] { return false; }, 5s, 1);  // stopped past the dead mark (3 s) at once
  EXPECT_TRUE(due.quiet_for(100ms)) << "nothing dialled before the socket is read through";
  EXPECT_TRUE(backing_off.quiet_for(10ms));
  EXPECT_TRUE(t.liveness.peers->sweep_follows_pause()) << "not judged yet";

  // What piled up is read, and the socket is found empty.
  UdpTestSocket sender;
  ASSERT_TRUE(sender.send_to(std::vector<uint8_t>(40, 0x5A), kit.node(0).local_addr()));
  EXPECT_TRUE(due.recv_from(2s)) << "dialled at once, the clock standing still";
  EXPECT_TRUE(backing_off.recv_from(2s)) << "its backoff from before the pause forgiven";
  EXPECT_FALSE(t.liveness.peers->sweep_follows_pause());
}

}  // namespace
}  // namespace qel::mesh
