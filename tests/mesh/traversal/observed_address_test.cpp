// Observed-address probes and NAT classification between loopback nodes: what a peer reports,
// the class chosen answers give, the reset of the reconnect table, a cycle's length, the first
// cycle of a node that has no reflexive address yet and the NAT tag it then announces.

#include "src/adapter/qel/mesh/core/address_tables.hpp"
#include "src/adapter/qel/mesh/core/config.hpp"
#include "src/adapter/qel/mesh/core/reconnect_table.hpp"
#include "src/adapter/qel/mesh/core/session_tables.hpp"
#include "src/adapter/qel/mesh/node/nat_probe_loop.hpp"
#include "src/adapter/qel/mesh/traversal/nat_tables.hpp"
#include "src/adapter/qel/mesh/traversal/observed_address.hpp"
#include "tests/mesh/nat_fixture.hpp"
#include "tests/support/mesh_kit.hpp"
#include "tests/support/runtime_support.hpp"
#include "tests/support/session_install.hpp"
#include "tests/support/session_pair.hpp"
#include "tests/support/udp_socket.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

inline namespace QEL_TEST_LOCAL {

using namespace qel;
using namespace qel::mesh;
using namespace std::chrono_literals;
using test::MeshKit;
using test::wait_until;

using ProbeOutcome = Result<wire::SocketAddr, ProbeError>;

// The kit's nodes run no NAT probe loop unless asked to; these do, at its default interval.
test::MeshKitOptions probing() {
  test::MeshKitOptions o;
  // 150 seconds is the interval between probe-loop ticks; the mapping test below advances the
  // clock by exactly that to reach the next tick.
  o.configure = [](size_t, MeshNodeConfig& c) { c.nat_probe_interval = wire::Duration::from_secs(150); };
  return o;
}

TEST(ObservedAddressProbe, APeerReportsTheAddressItSeesTheNodeAt) {
  MeshKit kit(2);
  kit.connect(0, 1);
  kit.start_all();
  const ProbeOutcome seen = kit.rt().block_on(probe_observed_address(nat_context(kit.node(0)), kit.id(1)));
  ASSERT_TRUE(seen) << seen.error().text();
  // The probe resolves to node 0's address on the link to node 1, which is the address node 1
  // received the probe from.
  EXPECT_EQ(*seen, kit.addr_of(0, 1).socket_addr());
  // A probe that has completed leaves no pending entry behind in the probe table.
  EXPECT_EQ(kit.node(0).tables()->nat.probes->size(), 0u);

  // 0xDEAD has no session on node 0, so the probe fails before sending because there is no address
  // to send to.
  const ProbeOutcome unknown = kit.rt().block_on(probe_observed_address(nat_context(kit.node(0)), 0xDEAD));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, ProbeError::Kind::NoSocketAddress);
}

TEST(ObservedAddressProbe, ANewerProbeDisplacesTheOlderAndTheReplyCompletesTheNewer) {
  MeshKit kit(2);
  kit.connect(0, 1);
  test::ChosenProbeAnswer::install(kit.node(1), std::nullopt);  // silent: the test replies
  kit.start_all();
  const NatContext ctx = nat_context(kit.node(0));
  auto first = kit.rt().spawn(probe_observed_address(ctx, kit.id(1)));
  // This waits until the first probe is registered. Otherwise the second probe could register
  // first, and the displacement tested below would not happen.
  ASSERT_TRUE(wait_until([&] { return ctx.nat.probes->size() == 1; }));
  auto second = kit.rt().spawn(probe_observed_address(ctx, kit.id(1)));
  // The join succeeds because the task ended, but its result is an error: a second probe to the
  // same peer replaces the first one's pending entry.
  const auto displaced = kit.rt().block_on(test::join_of(first));
  ASSERT_TRUE(displaced);
  ASSERT_FALSE(*displaced);
  EXPECT_EQ(displaced->error().kind, ProbeError::Kind::Displaced);

  const wire::SocketAddr chosen = wire::SocketAddr::v4({192, 0, 2, 9}, 777);
  // The reply must find the second probe registered. A reply that arrives while nobody is waiting
  // is dropped, as the last step shows.
  ASSERT_TRUE(wait_until([&] { return ctx.nat.probes->size() == 1; }));
  auto reply = encode_observed_address(chosen);
  ASSERT_TRUE(kit.rt().block_on(kit.node(1).send_subprotocol(kit.id(0), kObservedAddressSubprotocol, reply.span())));
  const auto answered = kit.rt().block_on(test::join_of(second));
  ASSERT_TRUE(answered && *answered);
  EXPECT_EQ(**answered, chosen);
  // A reply nobody waits for is dropped.
  ASSERT_TRUE(kit.rt().block_on(kit.node(1).send_subprotocol(kit.id(0), kObservedAddressSubprotocol, reply.span())));
  // This waits until node 0 has processed both replies, so the probe table is checked only after
  // the unawaited reply has been seen and discarded.
  EXPECT_TRUE(kit.completions(0).wait_packets_done(kit.id(1), kObservedAddressSubprotocol, 2));
  EXPECT_EQ(ctx.nat.probes->size(), 0u);
}

// The groups one node's probes and observed-address branch take, built empty, over a transport on
// a runtime under a manual clock: no node, and nothing runs but what a test starts.
struct ProbeTables {
  static constexpr uint64_t kSelf = 0x5E1F;

  ProbeTables() {
    auto sessions = SessionTables::create();
    // The address book's entry lifetime comes from the derived form of the same config that
    // sessions are installed with.
    auto addresses = AddressTables::create(kSelf, m.clock, derive(config).address_book_ttl_ns, std::nullopt,
                                           sessions.table);
    ctx = NatContext{kSelf,
                     std::move(sessions),
                     std::move(addresses),
                     NatTables::create(),
                     std::make_shared<ReconnectTable>(m.clock),
                     adapter::Transport::bind(m.rt.io_context(), test::loopback_v4()).value()};
  }
  // The runtime stops in the destructor body while `ctx`'s transport and tables still exist. After
  // that, `ctx` is destroyed before `m` because it is declared later.
  ~ProbeTables() { m.rt.shutdown(); }

  void install_session(uint64_t peer, const SessionRoute& route, const wire::SessionKeys& keys) {
    (void)test::install_session(ctx.sessions, ctx.addresses, m.clock, config, peer, route, keys);
  }

  test::ManualRuntime m;
  MeshNodeConfig config = console_config(std::array<uint8_t, 32>{7});
  NatContext ctx;
};

// Hands `events` from `sender` to the 0x0D00 branch, as the dispatcher would, on a task.
asio::awaitable<void> hand_to(std::shared_ptr<InboundHandler> branch, const ProbeTables& p, uint64_t sender,
                              InboundEvents events) {
  // `sender` must have a session installed, because `entry` is dereferenced without a check.
  const std::optional<SessionTableEntry> entry = p.ctx.sessions.table->get(sender);
  wire::PacketHeader header;
  header.subprotocol = kObservedAddressSubprotocol;
  const std::shared_ptr<adapter::Transport> none;
  // The branch is given no transport of its own. Any answer it sends has to go through the tables
  // in `p.ctx`.
  branch->handle(InboundMessage{header, entry->route.addr, sender, entry->session, events},
                 PacketContext{p.ctx.node_id, p.m.clock, none});
  co_return;
}

TEST(ObservedAddressBranch, APeerOverARelayOrAtABlockedAddressGetsNoAnswer) {
  ProbeTables p;
  test::UdpTestSocket direct;
  const wire::PeerAddr relay = wire::PeerAddr::relay(direct.addr(), 77);
  // This relayed route leads through `direct`'s address, so any answer wrongly sent to 0x51 would
  // arrive at the `direct` socket.
  p.install_session(0x51, SessionRoute::relayed(relay), test::make_session_pair(0x61, 1).a);
  test::UdpTestSocket other;
  p.install_session(0x52, SessionRoute::direct(wire::PeerAddr::direct(other.addr())), test::make_session_pair(0x62, 2).a);
  // Peer 0x52 has a direct route, but to an address on the blocked list.
  p.ctx.addresses.blocked->insert(wire::PeerAddr::direct(other.addr()));
  p.install_session(0x53, SessionRoute::direct(wire::PeerAddr::direct(direct.addr())), test::make_session_pair(0x63, 3).a);
  const auto branch = observed_address_handler(p.ctx);
  for (uint64_t peer : {0x51, 0x52}) {
    p.m.rt.block_on(hand_to(branch, p, peer, InboundEvents{wire::SharedBytes{}}));
    // A stream under the subprotocol's id would exist once an answer had been charged. Its absence
    // shows the branch stopped before sending.
    EXPECT_FALSE(p.ctx.sessions.table->get(peer)->session->streams().find_stream(kObservedAddressSubprotocol))
        << "nothing was charged or sent for " << peer;
  }
  // Both sockets that an answer could have reached stay silent.
  EXPECT_TRUE(direct.quiet_for(100ms));
  EXPECT_TRUE(other.quiet_for(100ms));
  // A direct session at an address nobody blocked is answered, with its own address.
  p.m.rt.block_on(hand_to(branch, p, 0x53, InboundEvents{wire::SharedBytes{}, wire::SharedBytes{}}));
  EXPECT_TRUE(direct.recv(5000ms)) << "one answer per probe event";
  EXPECT_TRUE(direct.recv(5000ms));
}

struct ClassCase {
  const char* name;
  std::optional<wire::SocketAddr> first;  // what node 1 answers (the bound address when `bound_first`)
  std::optional<wire::SocketAddr> second;
  // This is set where the right answer is node 0's own bound address, which is only known once the
  // kit exists. `first` is then replaced at run time.
  bool bound_first = false;
  NatClass expected;
};

TEST(ClassifyNat, ChosenAnswersGiveOpenConeSymmetricOrLeaveItUnknown) {
  const auto at = [](uint8_t last, uint16_t port) { return wire::SocketAddr::v4({192, 0, 2, last}, port); };
  // If one peer reports the bound address, the node is Open. Two answers with one port but
  // different hosts give Cone, and differing ports give Symmetric. A single answer leaves the
  // class Unknown.
  const std::vector<ClassCase> cases = {
      {"a peer sees the bound address", std::nullopt, at(1, 5000), true, NatClass::Open},
      {"one port from both", at(1, 5000), at(2, 5000), false, NatClass::Cone},
      {"a port each", at(1, 5000), at(1, 5001), false, NatClass::Symmetric},
      {"one answer only", at(1, 5000), std::nullopt, false, NatClass::Unknown},
  };
  for (const ClassCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh kit for each case keeps one case's class and reconnect state from carrying into the
    // next.
    MeshKit kit(3);
    kit.connect(0, 1);
    kit.connect(0, 2);
    const std::optional<wire::SocketAddr> first = c.bound_first ? kit.node(0).local_addr() : c.first;
    test::ChosenProbeAnswer::install(kit.node(1), first);
    test::ChosenProbeAnswer::install(kit.node(2), c.second);
    kit.start_all();
    // An entry for 0xBEEF is seeded with one failure and marked settled, so it shows whether the
    // cycle reset the table.
    ReconnectTable& reconnect = *kit.node(0).tables()->connect.reconnect;
    reconnect.record_failure(kit.id(0), 0xBEEF);
    reconnect.mark_settled(0xBEEF);

    auto cycle = kit.rt().spawn(classify_nat(nat_context(kit.node(0))));
    // The clock is stepped by 500 ms at most 20 times, so the cycle must finish within 10 seconds
    // of clock time.
    ASSERT_TRUE(kit.advance_until([&] { return cycle.is_finished(); }, 500ms, 20));
    const NatTables& nat = kit.node(0).tables()->nat;
    EXPECT_EQ(nat.current_class(), c.expected);
    const std::optional<wire::SocketAddr> reflexive = nat.reflexive();
    const std::optional<ReconnectEntry> entry = reconnect.get(0xBEEF);
    ASSERT_TRUE(entry);
    if (c.expected == NatClass::Unknown) {
      EXPECT_FALSE(reflexive) << "fewer than two answers change nothing";
      EXPECT_EQ(entry->failures, 1u);
      EXPECT_TRUE(entry->settled);
    } else {
      ASSERT_TRUE(reflexive);
      // The reflexive address is one of the two reported answers, whichever the cycle kept.
      EXPECT_TRUE(*reflexive == *first || *reflexive == *c.second) << reflexive->text();
      EXPECT_EQ(entry->failures, 0u) << "a class change resets the reconnect table";
      EXPECT_FALSE(entry->settled);
    }
    // The classifying flag is cleared whether or not the class changed.
    EXPECT_FALSE(nat.classifying->load());
  }
}

TEST(SetNatClass, OnlyAChangeResetsTheReconnectTable) {
  ManualClock clock;
  NatTables nat = NatTables::create();
  ReconnectTable reconnect(clock);
  reconnect.record_failure(1, 2);
  // A fresh `NatTables` starts as Unknown, so this call sets the class it already has.
  set_nat_class(nat, reconnect, NatClass::Unknown);
  EXPECT_EQ(reconnect.get(2)->failures, 1u) << "the same class touches nothing";
  set_nat_class(nat, reconnect, NatClass::Cone);
  EXPECT_EQ(nat.current_class(), NatClass::Cone);
  EXPECT_EQ(reconnect.get(2)->failures, 0u);
  // The reset also makes the entry due again at once, with its next attempt at the current clock
  // time.
  EXPECT_EQ(reconnect.get(2)->next_attempt, clock.now());
  reconnect.record_failure(1, 2);
  set_nat_class(nat, reconnect, NatClass::Cone);
  // Setting Cone again is not a change, so the failure recorded after the reset stays.
  EXPECT_EQ(reconnect.get(2)->failures, 1u);
}

TEST(ClassifyNat, TenSilentPeersTakeOneProbeTimeoutNotTen) {
  ProbeTables p;
  std::vector<std::unique_ptr<test::UdpTestSocket>> peers;
  for (uint64_t i = 0; i < 10; ++i) {
    peers.push_back(std::make_unique<test::UdpTestSocket>());
    p.install_session(0x7000 + i, SessionRoute::direct(wire::PeerAddr::direct(peers.back()->addr())),
                      test::make_session_pair(0x9000 + i, static_cast<uint8_t>(i + 1)).a);
  }
  // Nothing runs but the cycle, so the runtime settles while it waits.
  auto cycle = p.m.rt.spawn(classify_nat(p.ctx));
  // All ten probes are sent before any clock time passes.
  for (auto& peer : peers) EXPECT_TRUE(peer->recv(5000ms)) << "every probe leaves at once";
  ASSERT_TRUE(test::settle(p.m.rt));
  // Together with the 100 ms below, this brackets the end of the one shared wait between 2,900 and
  // 3,000 ms of clock time. Ten waits one after another would take ten times as long.
  p.m.clock.advance(2900ms);
  ASSERT_TRUE(test::settle(p.m.rt));
  EXPECT_FALSE(cycle.is_finished()) << "the probes wait for their replies together";
  p.m.clock.advance(100ms);
  EXPECT_TRUE(wait_until([&] { return cycle.is_finished(); }));
  // The counter goes up once for each probe sent, one per peer here.
  EXPECT_EQ(p.ctx.nat.probe_counter->load(), 10u);
  EXPECT_EQ(p.ctx.nat.current_class(), NatClass::Unknown);
}

TEST(NatProbeLoop, ANodeWithoutAStaticAddressClassifiesOnItsFirstTickAndAnnouncesTheTag) {
  MeshKit kit(3, probing());
  kit.connect(0, 1);
  kit.connect(0, 2);
  // Before the node starts, it has announced no NAT tag at all.
  ASSERT_EQ(test::own_nat_tags(kit.node(0)), std::vector<std::string>{});
  kit.start_all();
  // Each peer sees node 0 at its own link's port: a symmetric mapping.
  const NatTables& nat = kit.node(0).tables()->nat;
  ASSERT_TRUE(wait_until([&] { return nat.current_class() != NatClass::Unknown; }));
  // Node 1 and node 2 each report node 0 at a different port, which is the Symmetric case of the
  // classification above.
  EXPECT_EQ(nat.current_class(), NatClass::Symmetric);
  ASSERT_TRUE(wait_until([&] { return test::own_nat_tags(kit.node(0)) == std::vector<std::string>{"nat:symmetric"}; }))
      << "the announcement after the cycle carries the new class";
  EXPECT_EQ(test::own_announced_reflex(kit.node(0)), nat.reflexive());
  // Node 1 has a session only to node 0, and one answer is too few for a cycle.
  EXPECT_EQ(test::own_nat_tags(kit.node(1)), std::vector<std::string>{"nat:unknown"}) << "one session: no cycle";
}

TEST(NatProbeLoop, EveryTickMeasuresAgainSoAChangedMappingIsNoticed) {
  MeshKit kit(3, probing());
  kit.connect(0, 1);
  kit.connect(0, 2);
  kit.start_all();
  const NatTables& nat = kit.node(0).tables()->nat;
  ASSERT_TRUE(wait_until([&] { return test::own_nat_tags(kit.node(0)) == std::vector<std::string>{"nat:symmetric"}; }));
  // Having an announced reflexive address does not stop the node from being measured on later
  // ticks.
  ASSERT_TRUE(nat_cycle_due(*kit.node(0).tables())) << "its address is announced, and still it is measured";

  // What the node believes now differs from what its peers see (as after the NAT changed its
  // mapping under an address the node already announced): the next tick measures it again.
  set_nat_class(nat, *kit.node(0).tables()->connect.reconnect, NatClass::Cone);
  const uint64_t probes = nat.probe_counter->load();
  // One step of 150 s reaches the next tick. Two more probes, one per peer, mean a full cycle ran.
  ASSERT_TRUE(kit.advance_until([&] { return nat.probe_counter->load() >= probes + 2; }, 150s, 1))
      << "a cycle on the next tick";
  ASSERT_TRUE(wait_until([&] { return nat.current_class() == NatClass::Symmetric; }));
  ASSERT_TRUE(wait_until([&] { return test::own_nat_tags(kit.node(0)) == std::vector<std::string>{"nat:symmetric"}; }));
}

TEST(NatProbeLoop, AStaticAddressAnnouncesOpenAndNeverProbes) {
  const wire::SocketAddr fixed = wire::SocketAddr::v4({192, 0, 2, 7}, 4000);
  test::MeshKitOptions o;
  o.configure = [&](size_t i, MeshNodeConfig& c) {
    c.nat_probe_interval = wire::Duration::from_secs(150);
    // Only node 0 gets a fixed address; nodes 1 and 2 probe as usual.
    if (i == 0) c.static_reflex_addr = fixed;
  };
  MeshKit kit(3, o);
  kit.connect(0, 1);
  kit.connect(0, 2);
  // A static address makes the node Open from construction on, before anything runs.
  EXPECT_EQ(kit.node(0).tables()->nat.current_class(), NatClass::Open);
  kit.start_all();
  ASSERT_TRUE(wait_until([&] { return !test::own_nat_tags(kit.node(0)).empty(); }));
  EXPECT_EQ(test::own_nat_tags(kit.node(0)), std::vector<std::string>{"nat:open"});
  EXPECT_EQ(test::own_announced_reflex(kit.node(0)), fixed);
  // A cycle run directly on a node with a static address sends no probe and leaves the fixed
  // reflexive address in place.
  kit.rt().block_on(classify_nat(nat_context(kit.node(0))));
  EXPECT_EQ(kit.node(0).tables()->nat.probe_counter->load(), 0u);
  EXPECT_EQ(kit.node(0).tables()->nat.reflexive(), fixed);
}

}  // namespace QEL_TEST_LOCAL
