// Streams between two started kit nodes, the control messages seen on the link: the receiver's
// stream control sender grants credit back and the grant refills the sender, the sender's flush
// task resends an unacknowledged packet until it gives the stream up and resets it at the peer, and
// the stream carries on once the peer is back.
#include "src/adapter/qel/behavior/local_capability_set.hpp"
#include "src/adapter/qel/mesh/core/inbound_branches.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "src/adapter/qel/mesh/streams/stream_control.hpp"
#include "src/adapter/qel/mesh/streams/stream_send.hpp"

#include "tests/support/mesh_kit.hpp"
#include "tests/support/runtime_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <vector>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;
using qel::test::LinkDirection;
using qel::test::LinkVerdict;
using qel::test::MeshKit;
using qel::test::OpenedPacket;

// What node `a` of the link sent to node `b`, opened; datagrams that do not open are left out.
std::vector<OpenedPacket> sent_over(const qel::test::KitLink& link, LinkDirection d) {
  std::vector<OpenedPacket> out;
  for (const auto& c : link.proxy->captured()) {
    if (c.direction != d) continue;
    if (auto o = qel::test::open_captured(c.bytes, link.receiver_keys(d))) out.push_back(std::move(*o));
  }
  return out;
}

std::shared_ptr<wire::PeerSession> session_with(MeshNode& node, uint64_t peer) {
  return node.tables()->sessions.table->get(peer)->session;
}

TEST(StreamsBetweenNodes, TheReceiverGrantsCreditBackOverTheLinkAndTheGrantRefillsTheSender) {
  MeshKit kit(2);
  auto& link = kit.connect(0, 1);
  kit.start_all();
  const auto h = kit.node(0).open_stream(kit.id(1), 8, StreamConfig{.window = 10'000, .weight = 1, .reliable = 1});
  ASSERT_TRUE(h);
  const auto a_stream = session_with(kit.node(0), kit.id(1))->streams().find_stream(8);
  const std::vector<uint8_t> body(8000, 7);
  const std::span<const uint8_t> event(body);
  ASSERT_TRUE(kit.rt().block_on(send_on_stream(kit.node(0), *h, wire::EventList(&event, 1), 0)));

  // Node 1 accounts the packet on receipt, its control sender sends the grant, node 0 applies it:
  // the credit is whole again and the acknowledged packet is released (the grant refills the
  // credit before it acknowledges, so wait for both).
  const auto in_flight = [&] {
    return a_stream->with_mode([](wire::ReliabilityMode& m) { return m.has_in_flight(); });
  };
  ASSERT_TRUE(kit.advance_until([&] { return a_stream->bytes_acknowledged() == 8088u && !in_flight(); }, 1ms, 100));
  EXPECT_EQ(a_stream->credit_available(), 10'000u);

  const auto data = sent_over(link, LinkDirection::AtoB);
  ASSERT_FALSE(data.empty());
  EXPECT_EQ(data.front().header.flags, 0x41);
  std::vector<OpenedPacket> grants;
  for (auto& p : sent_over(link, LinkDirection::BtoA)) {
    if (p.header.subprotocol == kCreditGrantSubprotocol) grants.push_back(std::move(p));
  }
  ASSERT_EQ(grants.size(), 1u);
  ASSERT_EQ(grants[0].events.size(), 1u);
  EXPECT_EQ(*CreditGrant::decode(grants[0].events[0]), (CreditGrant{8, 8088, 1}));
}

// Peers silent for three liveness intervals are dead; the tests below make that 3 s.
qel::test::MeshKitOptions short_liveness() {
  return qel::test::MeshKitOptions{.configure = [](size_t, MeshNodeConfig& config) {
    config.liveness_interval = wire::Duration::from_secs(1);
  }};
}

TEST(StreamsBetweenNodes, AnUnacknowledgedPacketIsResentSevenTimesThenTheStreamIsResetAtThePeer) {
  MeshKit kit(2, short_liveness());
  auto& link = kit.connect(0, 1);
  link.proxy->set_hook([](LinkDirection, std::span<const uint8_t>) { return LinkVerdict::drop(); });
  kit.start_all();
  const auto h = kit.node(0).open_stream(kit.id(1), 5, StreamConfig{.window = 256'000, .weight = 1, .reliable = 1});
  ASSERT_TRUE(h);
  const std::vector<uint8_t> body(100, 1);
  const std::span<const uint8_t> event(body);
  ASSERT_TRUE(kit.rt().block_on(send_on_stream(kit.node(0), *h, wire::EventList(&event, 1), 0)));

  auto packets_of_stream = [&] {
    std::vector<OpenedPacket> out;
    for (auto& p : sent_over(link, LinkDirection::AtoB)) {
      if (p.header.stream_id == 5 || p.header.subprotocol == kStreamResetSubprotocol) out.push_back(std::move(p));
    }
    return out;
  };
  auto reset_sent = [&] {
    for (const auto& p : packets_of_stream()) {
      if (p.header.subprotocol == kStreamResetSubprotocol) return true;
    }
    return false;
  };
  // Timeouts of 50 ms doubling to 2 s add up to about 5 s; the peer, silent all along, is dead
  // by then, so the next timeout gives the packet up.
  ASSERT_TRUE(kit.advance_until(reset_sent, 200ms, 60));
  const auto sent = packets_of_stream();
  ASSERT_EQ(sent.size(), 9u) << "the packet, seven resends and the reset";
  std::set<uint64_t> counters;
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(sent[i].header.stream_id, 5u);
    EXPECT_EQ(sent[i].header.sequence, 0u);
    EXPECT_EQ(sent[i].events, std::vector<std::vector<uint8_t>>{body});
    counters.insert(sent[i].header.counter);
  }
  EXPECT_EQ(counters.size(), 8u) << "each resend is sealed under a counter of its own";
  ASSERT_EQ(sent[8].events.size(), 1u);
  EXPECT_EQ(*StreamReset::decode(sent[8].events[0]), StreamReset{5});
  EXPECT_EQ(kit.node(0).tables()->streams.counters->retransmitted.load(), 7u);
}

TEST(StreamsBetweenNodes, AStreamTheSenderGivesUpOnStartsOverAtThePeer) {
  MeshKit kit(2, short_liveness());
  auto peer_silent = std::make_shared<std::atomic<bool>>(false);
  kit.connect(0, 1).proxy->set_hook([passed = std::make_shared<std::atomic<int>>(0), peer_silent](
                                        LinkDirection d, std::span<const uint8_t> bytes) {
    // The stream's first packet passes; every later data packet (and each resend) is lost. The
    // small control packets pass, until the peer falls silent: from then on nothing it sends
    // arrives, so the sender counts it dead, while the peer still hears the sender.
    if (d == LinkDirection::AtoB && bytes.size() > 500 && passed->fetch_add(1) > 0) return LinkVerdict::drop();
    if (d == LinkDirection::BtoA && peer_silent->load()) return LinkVerdict::drop();
    return LinkVerdict::pass();
  });
  kit.start_all();
  const auto h = kit.node(0).open_stream(kit.id(1), 5, StreamConfig{.window = 256'000, .weight = 1, .reliable = 1});
  ASSERT_TRUE(h);
  const std::vector<uint8_t> body(1000, 3);
  const std::span<const uint8_t> event(body);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(kit.rt().block_on(send_on_stream(kit.node(0), *h, wire::EventList(&event, 1), 0)));

  // The first packet accounted and delivered at the peer.
  ASSERT_TRUE(kit.completions(1).wait_packets_done(kit.id(0), 5));
  const std::shared_ptr<wire::StreamEntry> at_peer = session_with(kit.node(1), kit.id(0))->streams().find_stream(5);
  ASSERT_TRUE(at_peer);
  ASSERT_TRUE(at_peer->start_from_peer());
  EXPECT_EQ(at_peer->with_mode([](wire::ReliabilityMode& m) { return m.receive_cumulative(); }), 1u);
  // The first packet is acknowledged before any clock moves, so only the second is ever resent.
  const auto at_sender = session_with(kit.node(0), kit.id(1))->streams().find_stream(5);
  ASSERT_TRUE(qel::test::wait_until([&] { return at_sender->bytes_acknowledged() != 0; }));
  peer_silent->store(true);
  // Seven resends of the second packet, then (the peer dead) the StreamReset, which the peer
  // applies.
  ASSERT_TRUE(kit.advance_until([&] { return !at_peer->start_from_peer(); }, 200ms, 60));
  EXPECT_EQ(at_peer->with_mode([](wire::ReliabilityMode& m) { return m.receive_cumulative(); }), 0u);
  EXPECT_EQ(kit.node(0).tables()->streams.counters->retransmitted.load(), 7u);
}

// The first byte of each event the event-data branch is handed on stream 5, in order.
class StreamFiveEvents final : public InboundHandler {
 public:
  void handle(const InboundMessage& m, const PacketContext&) override {
    if (m.header.stream_id != 5) return;
    std::lock_guard lock(mu_);
    for (const wire::SharedBytes& e : m.events) got_.push_back(e.span().empty() ? 0 : e.span()[0]);
  }
  std::vector<uint8_t> got() const {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<uint8_t> got_;  // guarded by mu_
};

// A peer silent past the dead mark has the packets sent to it meanwhile given up (after their
// seventh resend) and gets a StreamReset. Once it is back the stream carries on: the first packet
// after the reset is the stream's start again (flag 0x40), which moves the peer's receive point
// past what was given up, whether the peer reads the given-up packets late (a stopped process reads
// its socket on waking), lost them, or lost the reset too; and the sender's credit is whole again
// (what never arrived is written off once the peer holds every packet since).
TEST(StreamsBetweenNodes, AStreamGivenUpWhileThePeerWasSilentCarriesOnOnceItIsBack) {
  enum class Fault { Frozen, Lost, LostWithTheReset };
  struct Case {
    const char* name;
    Fault fault;
    std::vector<uint8_t> delivered;
  };
  const Case cases[] = {
      {"frozen: everything waits and arrives late, in order", Fault::Frozen, {1, 2, 3, 4}},
      {"the packets lost, the reset arrives", Fault::Lost, {1, 3, 4}},
      {"the packets and the reset lost", Fault::LostWithTheReset, {1, 3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MeshKit kit(2, short_liveness());
    auto got = std::make_shared<StreamFiveEvents>();
    kit.node(1).tables()->receive.handlers->install_inbound(InboundBranch::EventData, got);
    // The sender knows the peer takes the restart record and the start flag again.
    ASSERT_TRUE(MeshKit::announce(kit.node(0), kit.id(1), {std::string(behavior::kStreamRestartFeatureTag)}));
    auto& link = kit.connect(0, 1);
    auto silent = std::make_shared<std::atomic<bool>>(false);
    link.proxy->set_hook([silent, fault = c.fault](LinkDirection d, std::span<const uint8_t> bytes) {
      if (!silent->load()) return LinkVerdict::pass();
      if (fault == Fault::Frozen) return LinkVerdict::hold();
      // The peer says nothing; the data packets (and their resends) are lost, the small control
      // packets and heartbeats pass unless the reset is to be lost too.
      if (d == LinkDirection::BtoA || fault == Fault::LostWithTheReset || bytes.size() > 500) return LinkVerdict::drop();
      return LinkVerdict::pass();
    });
    kit.start_all();
    const StreamConfig config{.window = 256'000, .weight = 1, .reliable = 1};
    const auto h = kit.node(0).open_stream(kit.id(1), 5, config);
    ASSERT_TRUE(h);
    const auto at_sender = session_with(kit.node(0), kit.id(1))->streams().find_stream(5);
    const auto send = [&](uint8_t first) {
      std::vector<uint8_t> body(1000, 0);
      body[0] = first;
      const std::span<const uint8_t> event(body);
      return static_cast<bool>(kit.rt().block_on(send_on_stream(kit.node(0), *h, wire::EventList(&event, 1), 0)));
    };
    ASSERT_TRUE(send(1));
    ASSERT_TRUE(qel::test::wait_until([&] { return got->got().size() == 1 && at_sender->bytes_acknowledged() != 0; }));

    silent->store(true);
    ASSERT_TRUE(send(2));
    const auto& resets = kit.node(0).tables()->streams.counters->resets.packets;
    ASSERT_TRUE(kit.advance_until([&] { return resets.load() != 0; }, 200ms, 60)) << "the packet given up";
    silent->store(false);
    link.proxy->release_held();
    ASSERT_TRUE(send(3));
    ASSERT_TRUE(send(4));
    EXPECT_TRUE(kit.advance_until([&] { return got->got() == c.delivered; }, 10ms, 100));
    EXPECT_EQ(got->got(), c.delivered);
    EXPECT_TRUE(kit.advance_until([&] { return at_sender->credit_available() == config.window; }, 10ms, 100))
        << "credit " << at_sender->credit_available();
    // The packet of event 3 went as the stream's start.
    bool restarted = false;
    for (const auto& p : sent_over(link, LinkDirection::AtoB)) {
      if (p.header.stream_id == 5 && !p.events.empty() && p.events[0][0] == 3) restarted = p.header.flags == 0x41;
    }
    EXPECT_TRUE(restarted);
  }
}

}  // namespace
}  // namespace qel::mesh
