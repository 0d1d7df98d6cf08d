// Hole punching among a requester (node 0), an introducer (node 1) and a target (node 2) on
// loopback: the introduction, the punches and the confirmation through the introducer, the
// session that forms; the introducer's refusals and rate limit; forged confirmations; and a punch
// at an address that is not the introduced node's, refused with nothing sent.

#include "src/adapter/qel/mesh/node/nat_probe_loop.hpp"
#include "src/adapter/qel/mesh/traversal/traversal.hpp"
#include "tests/mesh/nat_fixture.hpp"
#include "tests/support/link_proxy.hpp"
#include "tests/support/mesh_kit.hpp"
#include "tests/support/runtime_support.hpp"
#include "tests/support/udp_socket.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

inline namespace QEL_TEST_LOCAL {

using namespace qel;
using namespace qel::mesh;
using namespace std::chrono_literals;
using test::MeshKit;
using test::wait_until;

constexpr size_t kRequester = 0;
constexpr size_t kIntroducer = 1;
constexpr size_t kTarget = 2;

// Requester and target each in session with the introducer only; each node's hooks report the
// others' bound addresses as announced, unless a test says otherwise.
struct Triangle {
  MeshKit kit{3};
  std::shared_ptr<test::AnnouncedAddrs> heard[3];

  Triangle() {
    kit.connect(kRequester, kIntroducer);
    kit.connect(kTarget, kIntroducer);
    for (size_t i = 0; i < 3; ++i) heard[i] = test::AnnouncedAddrs::install(kit.node(i));
    heard[kIntroducer]->set(id(kTarget), bound(kTarget));
    heard[kRequester]->set(id(kTarget), bound(kTarget));
    heard[kTarget]->set(id(kRequester), bound(kRequester));
    kit.start_all();
  }
  uint64_t id(size_t i) { return kit.id(i); }
  wire::SocketAddr bound(size_t i) { return kit.node(i).local_addr(); }
  TraversalCounters& counters(size_t i) { return *kit.node(i).tables()->traversal.counters; }

  PunchOutcome ask(uint64_t target, wire::SocketAddr public_addr) {
    return kit.rt().block_on(
        request_punch(traversal_context(kit.node(kRequester)), id(kIntroducer), target, public_addr));
  }
  void send(size_t from, size_t to, const TraversalMessage& m) {
    auto bytes = encode_traversal_message(m);
    ASSERT_TRUE(kit.rt().block_on(kit.node(from).send_subprotocol(id(to), kTraversalSubprotocol, bytes.span())));
  }
  // Lets the nodes act on the last clock move, for checks that something did not happen (the
  // links keep the runtime from ever looking idle). Always true.
  bool quiet_for(std::chrono::milliseconds real) {
    std::this_thread::sleep_for(real);
    return true;
  }
  uint64_t wall_ms() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(kit.clock().wall().time_since_epoch()).count());
  }
};

TEST(Traversal, AnIntroductionLetsRequesterAndTargetPunchConfirmAndFormASession) {
  Triangle t;
  auto punch = t.kit.rt().spawn(request_punch(traversal_context(t.kit.node(kRequester)), t.id(kIntroducer),
                                              t.id(kTarget), t.bound(kRequester)));
  // Both sides are told at once; nobody punches before the punch time, 500 ms ahead.
  ASSERT_TRUE(wait_until([&] { return t.counters(kRequester).punches_started.load() == 1 &&
                                      t.counters(kTarget).punches_started.load() == 1; }));
  EXPECT_EQ(t.counters(kIntroducer).introductions_sent.load(), 1u);
  t.kit.clock().advance(450ms);
  EXPECT_TRUE(t.quiet_for(50ms));
  EXPECT_EQ(t.kit.node(kTarget).tables()->receive.punch_waiters->size(), 1u) << "no punch before the punch time";
  EXPECT_EQ(t.kit.node(kRequester).tables()->receive.punch_waiters->size(), 1u);

  // Each punch task counts its schedule from its own start, so one side may shoot a step later.
  ASSERT_TRUE(t.kit.advance_until(
      [&] { return punch.is_finished() && t.counters(kIntroducer).confirmations_relayed.load() == 2; }, 50ms, 100));
  const auto outcome = t.kit.rt().block_on(test::join_of(punch));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->kind, PunchOutcome::Kind::Confirmed);
  ASSERT_TRUE(outcome->introduction);
  EXPECT_EQ(outcome->introduction->peer, t.id(kTarget));
  EXPECT_EQ(outcome->introduction->addr, t.bound(kTarget));
  ASSERT_TRUE(wait_until([&] { return t.counters(kIntroducer).confirmations_relayed.load() == 2; }))
      << "each side heard the other and said so through the introducer: relayed "
      << t.counters(kIntroducer).confirmations_relayed.load() << ", waiters at the requester "
      << t.kit.node(kRequester).tables()->receive.punch_waiters->size() << ", at the target "
      << t.kit.node(kTarget).tables()->receive.punch_waiters->size();
  EXPECT_EQ(t.counters(kIntroducer).forged_confirmations.load(), 0u);

  // The punched path carries a handshake: a direct session forms.
  auto dialled = t.kit.rt().block_on(t.kit.node(kRequester).connect(
      t.kit.node(kTarget).noise_static().public_key, t.id(kTarget), wire::PeerAddr::direct(t.bound(kTarget))));
  ASSERT_TRUE(dialled) << dialled.error().text();
  EXPECT_TRUE(dialled->installed);
  EXPECT_TRUE(t.kit.node(kRequester).tables()->sessions.table->get(t.id(kTarget)));
}

TEST(Traversal, TheIntroducerRefusesEachReasonAndLimitsRequestsPerWindow) {
  Triangle t;
  t.heard[kIntroducer] = test::AnnouncedAddrs::install(t.kit.node(kIntroducer));  // knows no address yet
  const wire::SocketAddr mine = t.bound(kRequester);

  PunchOutcome o = t.ask(t.id(kTarget), mine);
  EXPECT_EQ(o.kind, PunchOutcome::Kind::Refused);
  EXPECT_EQ(o.reason, RefusalReason::NoAnnouncedAddr) << "a session with the target is not enough";

  t.heard[kIntroducer]->set(t.id(kTarget), t.bound(kTarget));
  o = t.ask(t.id(kTarget), wire::SocketAddr::v4({127, 0, 0, 2}, mine.port()));
  EXPECT_EQ(o.reason, RefusalReason::AddressMismatch) << "another IP than the one it is seen from";

  t.heard[kIntroducer]->set(0xABC, wire::SocketAddr::v4({127, 0, 0, 1}, 9));
  o = t.ask(0xABC, mine);
  EXPECT_EQ(o.reason, RefusalReason::NoTargetSession);

  // Another port only: introduced (nobody listens there, so nothing is confirmed).
  auto fourth = t.kit.rt().spawn(request_punch(traversal_context(t.kit.node(kRequester)), t.id(kIntroducer),
                                               t.id(kTarget), wire::SocketAddr::v4({127, 0, 0, 1}, 1)));
  ASSERT_TRUE(t.kit.advance_until([&] { return fourth.is_finished(); }, 250ms, 40));
  const auto introduced = t.kit.rt().block_on(test::join_of(fourth));
  ASSERT_TRUE(introduced);
  EXPECT_EQ(introduced->kind, PunchOutcome::Kind::Unconfirmed);
  EXPECT_TRUE(introduced->introduction);
  EXPECT_EQ(t.counters(kIntroducer).refusals_sent.load(), 3u);

  o = t.ask(t.id(kTarget), mine);
  EXPECT_EQ(o.reason, RefusalReason::OverRate) << "the fifth within 10 s, though three were refused";

  t.kit.clock().advance(5s);
  o = t.ask(0xABC, mine);
  EXPECT_EQ(o.reason, RefusalReason::NoTargetSession) << "a new window lets a request through";
}

TEST(Traversal, TheIntroducerRelaysOnlyConfirmationsWhoseOriginSentThem) {
  Triangle t;
  t.send(kRequester, kIntroducer, PunchConfirmation{0x5555, t.id(kTarget), 0});
  ASSERT_TRUE(wait_until([&] { return t.counters(kIntroducer).forged_confirmations.load() == 1; }));
  EXPECT_EQ(t.counters(kIntroducer).confirmations_relayed.load(), 0u);

  t.send(kRequester, kIntroducer, PunchConfirmation{t.id(kRequester), t.id(kTarget), 0});
  ASSERT_TRUE(wait_until([&] { return t.counters(kIntroducer).confirmations_relayed.load() == 1; }));
  EXPECT_EQ(t.counters(kIntroducer).forged_confirmations.load(), 1u);
}

TEST(Traversal, ARequesterDoesNotPunchWhereItsTargetIsNotKnownToBe) {
  Triangle t;
  // The requester heard the target announce another IP than the one the introducer names.
  t.heard[kRequester]->set(t.id(kTarget), wire::SocketAddr::v4({127, 0, 0, 2}, t.bound(kTarget).port()));
  auto punch = t.kit.rt().spawn(request_punch(traversal_context(t.kit.node(kRequester)), t.id(kIntroducer),
                                              t.id(kTarget), t.bound(kRequester)));
  ASSERT_TRUE(wait_until([&] { return t.counters(kRequester).punches_refused.load() == 1; }));
  EXPECT_EQ(t.counters(kRequester).punches_started.load(), 0u);
  EXPECT_EQ(t.kit.node(kRequester).tables()->receive.punch_waiters->size(), 0u);
  ASSERT_TRUE(t.kit.advance_until([&] { return punch.is_finished(); }, 250ms, 40));
  const auto outcome = t.kit.rt().block_on(test::join_of(punch));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->kind, PunchOutcome::Kind::Unconfirmed) << "introduced, but this side never punched";
}

// A link whose captures count the punches the target fires at its near end.
struct PunchCatcher {
  test::UdpTestSocket a;
  test::UdpTestSocket b;
  std::shared_ptr<test::LinkProxy> proxy;
  explicit PunchCatcher(runtime::Runtime& rt) : proxy(test::LinkProxy::open(rt, a.addr(), b.addr())) {}
  wire::SocketAddr addr() const { return proxy->facing_a(); }
  size_t shots() const { return proxy->captured_count(); }
};

TEST(Traversal, ATargetPunchesOnlyAtAnAddressItBelievesIsTheIntroducedNodes) {
  Triangle t;
  PunchCatcher catcher(t.kit.rt());
  const uint64_t announced_elsewhere = 0x6666;
  const uint64_t unknown = 0x6667;
  t.heard[kTarget]->set(announced_elsewhere, wire::SocketAddr::v4({127, 0, 0, 2}, catcher.addr().port()));
  t.send(kIntroducer, kTarget, Introduction{announced_elsewhere, catcher.addr(), t.wall_ms()});
  t.send(kIntroducer, kTarget, Introduction{unknown, catcher.addr(), t.wall_ms()});
  ASSERT_TRUE(wait_until([&] { return t.counters(kTarget).punches_refused.load() == 2; }));
  for (int i = 0; i < 30; ++i) t.kit.clock().advance(250ms);
  EXPECT_TRUE(t.quiet_for(100ms));
  EXPECT_EQ(t.counters(kTarget).punches_started.load(), 0u);
  EXPECT_EQ(catcher.shots(), 0u) << "no datagram left for an address the node has no reason to believe";

  // The same introduction for a node that announced that IP is punched.
  const uint64_t announced_here = 0x6668;
  t.heard[kTarget]->set(announced_here, wire::SocketAddr::v4({127, 0, 0, 1}, 1));
  t.send(kIntroducer, kTarget, Introduction{announced_here, catcher.addr(), t.wall_ms()});
  ASSERT_TRUE(wait_until([&] { return t.counters(kTarget).punches_started.load() == 1; }));
  EXPECT_TRUE(wait_until([&] { return catcher.shots() >= 1; }));
}

TEST(Traversal, ShotsLeaveAtThePunchTimeThenAfter100And250MsThenEvery250MsForFiveSeconds) {
  Triangle t;
  PunchCatcher catcher(t.kit.rt());
  const uint64_t peer = 0x7777;
  t.heard[kTarget]->set(peer, catcher.addr());
  t.send(kIntroducer, kTarget, Introduction{peer, catcher.addr(), t.wall_ms() + 1000});
  ASSERT_TRUE(wait_until([&] { return t.counters(kTarget).punches_started.load() == 1; }));
  const auto shots_at = [&](Nanos step, size_t expected) {
    t.kit.clock().advance(step);
    EXPECT_TRUE(wait_until([&] { return catcher.shots() >= expected; }, 2s));
    EXPECT_TRUE(t.quiet_for(20ms));
    EXPECT_EQ(catcher.shots(), expected);
  };
  shots_at(950ms, 0);
  shots_at(50ms, 1);     // the punch time
  shots_at(100ms, 2);    // + 100 ms
  shots_at(150ms, 4);    // + 250 ms, and the repetition's first tick at once
  for (int k = 1; k <= 15; ++k) shots_at(250ms, 4 + k);  // every 250 ms up to 5 s after the start
  shots_at(250ms, 19);   // the window is over
  shots_at(2s, 19);
  // The slot of the punch comes back once its confirm task gives up.
  EXPECT_TRUE(wait_until([&] { return t.kit.node(kTarget).tables()->traversal.punches_in_flight->load() == 0; }));
}

TEST(Traversal, ATargetTakesAtMostFourIntroductionsPerIntroducerPerWindow) {
  Triangle t;
  std::vector<std::unique_ptr<test::UdpTestSocket>> peers;
  for (uint64_t i = 0; i < 5; ++i) {
    peers.push_back(std::make_unique<test::UdpTestSocket>());
    t.heard[kTarget]->set(0x8000 + i, peers.back()->addr());
    t.send(kIntroducer, kTarget, Introduction{0x8000 + i, peers.back()->addr(), t.wall_ms()});
  }
  ASSERT_TRUE(wait_until([&] { return t.counters(kTarget).introductions_refused.load() == 1; }));
  EXPECT_EQ(t.counters(kTarget).punches_started.load(), 4u);
  EXPECT_EQ(t.kit.node(kTarget).tables()->traversal.punches_in_flight->load(), 4u);
  EXPECT_TRUE(peers[3]->recv(5000ms)) << "the fourth is punched";
  EXPECT_TRUE(peers[4]->quiet_for(200ms)) << "the fifth is not";
}

}  // namespace QEL_TEST_LOCAL
