// The inbound dispatcher: which packets pass the stream receive accounting and with what charge,
// what its verdicts do, and which branch each subprotocol id reaches.
#include "src/adapter/qel/mesh/inbound_dispatch.hpp"

#include "src/adapter/qel/mesh/subprotocol_ids.hpp"
#include "tests/mesh/dispatch_fixture.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qel::mesh {
// Each test builds a packet with `opened`, passes it to dispatch_subprotocol through the fixture's
// session and context, and then reads two recorders. `accounting` records the receive-accounting
// calls, each with its charge flag and datagram size, and answers with whatever
// `accounting->decide` returns. `log` records the handler calls, each with its branch, sender,
// header and events. A test first sets the sensing flag, a handler or the accounting verdict, and
// then checks which recorder saw each packet. The loops call take() after every dispatch so that
// each case counts only its own calls.
inline namespace QEL_TEST_LOCAL {

using namespace test;

// A single three-byte event, used wherever the contents of the events do not matter to the check.
const std::vector<std::vector<uint8_t>> kOne = {{1, 2, 3}};

// By default the sender is kPeer and `accounted` is false, so the packet has not yet been through
// receive accounting; AnAccountedPacketIsNotAccountedAgain passes true and the accounting step is
// skipped.
struct DispatchTest : DispatchFixture, ::testing::Test {
  void dispatch(wire::DecryptedPacket p, uint64_t sender = kPeer, bool accounted = false) {
    dispatch_subprotocol(std::move(p), sender, session, ctx, accounted);
  }
};

// Sensing is switched on so that the gated sensing-interest branch is reached too. For every
// branch index below kInboundBranchCount, branch_subprotocol and inbound_branch must map back to
// each other. The id also serves as the stream, and the three events, including the empty middle
// one, must arrive unchanged and in order.
TEST_F(DispatchTest, EveryIdWithABranchReachesItWithTheSenderAndTheEvents) {
  ctx.settings.sensing_enabled = true;
  for (size_t b = 0; b < kInboundBranchCount; ++b) {
    const auto branch = static_cast<InboundBranch>(b);
    const uint16_t id = branch_subprotocol(branch);
    ASSERT_EQ(inbound_branch(id), branch) << branch_name(branch);
    dispatch(opened(id, id, 3, {{'a'}, {}, {'b', 'c'}}));
    const auto got = log->take();
    ASSERT_EQ(got.size(), 1u) << branch_name(branch);
    EXPECT_EQ(got[0].branch, branch) << branch_name(branch);
    EXPECT_EQ(got[0].sender, kPeer);
    EXPECT_EQ(got[0].header.subprotocol, id);
    EXPECT_EQ(got[0].header.sequence, 3u);
    EXPECT_EQ(got[0].events, (std::vector<std::vector<uint8_t>>{{'a'}, {}, {'b', 'c'}})) << branch_name(branch);
  }
}

// Each row gives a subprotocol id, a stream, flags, and three expectations: whether accounting is
// called, whether that call charges, and whether a handler receives the packet. Ids 0x0000 and
// 0x0B00 differ only in the charge; 0x0C00 is accounted only on a stream and without the handshake
// flag.
TEST_F(DispatchTest, WhichPacketsAreAccountedAndCharged) {
  constexpr uint64_t kNone = wire::kNoStream;
  struct Case {
    uint16_t id;
    uint64_t stream;
    uint8_t flags;
    bool accounted;
    bool charged;
    bool dispatched;
  };
  const Case cases[] = {
      {0x0000, 5, 0, true, true, true},                        // event data: always, charged
      {0x0000, kNone, wire::FLAG_HANDSHAKE, true, true, true},  // whatever its stream and flags
      {0x0C00, 5, 0, true, true, true},                        // a known control id on a stream
      {0x0C00, kNone, 0, false, false, true},                  // not on a stream
      {0x0C00, 5, wire::FLAG_HANDSHAKE, false, false, true},   // handshake flag
      {0x0E00, 0x0E00, 0, true, true, true},
      {0x0B00, 5, 0, true, false, true},  // stream control: accounted, not charged
      {0x0B03, 5, 0, true, false, true},
      {0x0C03, 5, 0, false, false, true},  // not in the set: never accounted or held
      {0x0C02, 5, 0, false, false, true},
      {0x0A01, 5, 0, false, false, true},
      {0x0A02, 5, 0, false, false, true},
      // Known control ids without a branch: accounted, then dropped.
      {0x0400, 5, 0, true, true, false},
      {0x0401, 5, 0, true, true, false},
      {0x0600, 5, 0, true, true, false},
      {0x0700, 5, 0, true, true, false},
      {0x0701, 5, 0, true, true, false},
      {0x0702, 5, 0, true, true, false},
      {0x0800, 5, 0, true, true, false},
      {0x0801, 5, 0, true, true, false},
      {0x0900, 5, 0, true, true, false},
      // Unknown ids: dropped unaccounted.
      {0x0001, 5, 0, false, false, false},
      {0x0B04, 5, 0, false, false, false},
      {0x0C05, 5, 0, false, false, false},
      {0x0D02, 5, 0, false, false, false},
      {0x1101, 5, 0, false, false, false},
      {0xFFFF, 5, 0, false, false, false},
  };
  // With sensing on, no row's `dispatched` expectation depends on the sensing gate.
  ctx.settings.sensing_enabled = true;
  for (const Case& c : cases) {
    auto p = opened(c.id, c.stream, 0, kOne, c.flags);
    // The payload size is read before `p` is moved into dispatch, because the datagram size is
    // checked against it.
    const size_t payload = p.payload.size();
    dispatch(std::move(p));
    const auto calls = accounting->take();
    ASSERT_EQ(calls.size(), c.accounted ? 1u : 0u) << std::hex << c.id;
    if (c.accounted) {
      EXPECT_EQ(calls[0].charge, c.charged) << std::hex << c.id;
      EXPECT_EQ(calls[0].datagram_size, payload + 84) << std::hex << c.id;
    }
    EXPECT_EQ(log->take().size(), c.dispatched ? 1u : 0u) << std::hex << c.id;
  }
}

// A packet marked as already accounted skips the accounting call entirely but still reaches its
// handler.
TEST_F(DispatchTest, AnAccountedPacketIsNotAccountedAgain) {
  dispatch(opened(0x0000, 5, 0, kOne), kPeer, true);
  EXPECT_TRUE(accounting->take().empty());
  EXPECT_EQ(log->take().size(), 1u);
}

// The Drop verdict carries the session's own id and an incarnation of 0. Both packets are
// accounted, one each, yet no handler is called and nothing is held on the stream.
TEST_F(DispatchTest, TheAccountingsDropEndsThePacket) {
  accounting->decide = [](const wire::PacketHeader&, wire::PeerSession& s) {
    return ReceiveOutcome{ReceiveVerdict::Drop, s.session_id(), 0};
  };
  dispatch(opened(0x0000, 5, 0, kOne));
  dispatch(opened(0x0C00, 5, 0, kOne));
  EXPECT_EQ(accounting->take().size(), 2u);
  EXPECT_EQ(log->size(), 0u);
  EXPECT_EQ(session->streams().held_packet_count(), 0u);
}

// When the accounting seam is null, both the event-data packet and the control packet go straight
// to their handlers.
TEST_F(DispatchTest, WithoutAnAccountingSeamEveryPacketIsDelivered) {
  ctx.handlers.inbound.accounting = nullptr;
  dispatch(opened(0x0000, 5, 0, kOne));
  dispatch(opened(0x0C00, 5, 0, kOne));
  EXPECT_EQ(log->take().size(), 2u);
}

// Stream 5 is opened first so the verdicts can name its current generation. Sequence 9 is held,
// giving 1 held packet. Sequence 8 is delivered by the accounting, but because stream 5 already
// holds a packet it is queued as well, giving 2 held and no handler call. Stream 6 holds nothing,
// so its packet reaches the log, giving 1 call.
TEST_F(DispatchTest, ADeliveredPacketWaitsBehindHeldOnesOfItsStream) {
  session->streams().open_stream_entry(5, true, 1, 65536);
  const uint64_t incarnation = session->streams().find_stream(5)->generation();
  accounting->decide = [&](const wire::PacketHeader& h, wire::PeerSession& s) {
    return ReceiveOutcome{h.sequence == 9 ? ReceiveVerdict::Hold : ReceiveVerdict::Deliver, s.session_id(), incarnation};
  };
  dispatch(opened(0x0000, 5, 9, kOne));
  EXPECT_EQ(session->streams().held_packet_count(), 1u);
  dispatch(opened(0x0000, 5, 8, kOne));  // delivered by the accounting, held behind 9
  EXPECT_EQ(session->streams().held_packet_count(), 2u);
  dispatch(opened(0x0000, 6, 1, kOne));  // another stream: nothing held there
  EXPECT_EQ(log->size(), 1u);
}

// Of the four combinations of sender (kPeer or 0) and sensing (on or off), only a nonzero sender
// with sensing on reaches the interest branch.
TEST_F(DispatchTest, SensingInterestsNeedASenderAndSensing) {
  struct Case {
    uint64_t sender;
    bool sensing;
    bool dispatched;
  };
  for (const Case& c : {Case{kPeer, true, true}, Case{0, true, false}, Case{kPeer, false, false}, Case{0, false, false}}) {
    ctx.settings.sensing_enabled = c.sensing;
    dispatch(opened(kSensingInterestSubprotocol, wire::kNoStream, 0, kOne), c.sender);
    EXPECT_EQ(log->take().size(), c.dispatched ? 1u : 0u) << "sender " << c.sender << " sensing " << c.sensing;
  }
  // Deliveries (0x0C03) have no such gate.
  ctx.settings.sensing_enabled = false;
  dispatch(opened(kSensingDeliverySubprotocol, wire::kNoStream, 0, kOne), 0);
  EXPECT_EQ(log->take().size(), 1u);
}

// Three packets are dropped in turn: one with no events, one whose payload is replaced by the five
// bytes shown, and a 0x0A00 packet sent after the Membership handler is cleared.
TEST_F(DispatchTest, APacketWithoutEventsOrWithoutAHandlerIsDropped) {
  dispatch(opened(0x0C00, wire::kNoStream, 0, {}));
  auto garbled = opened(0x0C00, wire::kNoStream, 0, kOne);
  garbled.payload = wire::SharedBytes::copy_of(std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0x7F, 1});
  dispatch(std::move(garbled));
  EXPECT_EQ(log->size(), 0u);
  ctx.handlers.inbound[InboundBranch::Membership] = nullptr;
  dispatch(opened(0x0A00, wire::kNoStream, 0, kOne));
  EXPECT_EQ(log->size(), 0u);
}

// Reading stops at the length that runs past the payload, yet the packet is still dispatched with
// the one event read before it, rather than dropped.
TEST_F(DispatchTest, TheEventsEndAtAnOverlongLength) {
  // Ten bytes, event count 3: lengths 2 (with its 2 bytes), then 9 with nothing behind it.
  auto p = opened(0x0C00, wire::kNoStream, 0, {});
  p.header.event_count = 3;
  p.payload = wire::SharedBytes::copy_of(std::vector<uint8_t>{2, 0, 0, 0, 'x', 'y', 9, 0, 0, 0});
  dispatch(std::move(p));
  const auto got = log->take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].events, (std::vector<std::vector<uint8_t>>{{'x', 'y'}}));
}

}  // namespace
}  // namespace qel::mesh
