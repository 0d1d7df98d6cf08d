// A received batch: its data packets opened together and still admitted and delivered one by one in
// arrival order, the acceptance rules holding packet by packet, and other datagrams keeping their
// place between them.
#include "src/adapter/qel/mesh/packet/receive_batch.hpp"

#include "src/adapter/qel/mesh/core/subprotocol_ids.hpp"
#include "tests/mesh/dispatch_fixture.hpp"
#include "tests/support/alloc_counter.hpp"
#include "wire/src/route.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using namespace test;
using wire::DataPacketDrop;

constexpr uint16_t kAnnouncement = kCapabilityAnnouncementSubprotocol;

struct ReceiveBatchTest : DispatchFixture, ::testing::Test {
  ReceiveBuffer buffer;
  ReceiveBatch batch{ctx, buffer};

  ReceiveBatchTest() { ctx.handlers.inbound.accounting = nullptr; }

  // A packet whose one event is `len` bytes of `tag`.
  wire::SharedBytes tagged(uint8_t tag, size_t len = 1) {
    return sealed(kAnnouncement, wire::kNoStream, 0, {std::vector<uint8_t>(len, tag)});
  }

  // Receives `slots` (each the datagrams the kernel put in one buffer, back to back) as the loop
  // does: into the buffer's writable slots, every datagram added in order, then the batch finished.
  void receive(const std::vector<std::vector<wire::SharedBytes>>& slots, const PeerAddr& from = v4(2),
               uint64_t waited_ns = 0) {
    const auto writable = buffer.writable_slots(slots.size());
    ASSERT_EQ(writable.size(), slots.size());
    for (size_t i = 0; i < slots.size(); ++i) {
      size_t at = 0;
      for (const wire::SharedBytes& d : slots[i]) {
        ASSERT_LE(at + d.size(), writable[i].size());
        std::memcpy(writable[i].data() + at, d.data(), d.size());
        at += d.size();
      }
    }
    for (size_t i = 0; i < slots.size(); ++i) {
      size_t at = 0;
      for (const wire::SharedBytes& d : slots[i]) {
        batch.add(i, at, d.size(), from, waited_ns);
        at += d.size();
      }
    }
    batch.finish();
    buffer.finish_slots(slots.size());
  }

  std::vector<uint8_t> delivered_tags() {
    std::vector<uint8_t> out;
    for (const Dispatched& d : log->take()) {
      for (const auto& e : d.events) out.push_back(e.at(0));
    }
    return out;
  }

  static wire::SharedBytes with_byte(const wire::SharedBytes& d, size_t at, uint8_t xor_with) {
    std::vector<uint8_t> bytes(d.span().begin(), d.span().end());
    bytes[at] ^= xor_with;
    return wire::SharedBytes::copy_of(bytes);
  }
};

TEST_F(ReceiveBatchTest, PacketsOpenedTogetherAreDeliveredInArrivalOrderAndStampTheSession) {
  clock.advance(std::chrono::seconds(1));
  // Twelve buffers, some holding two datagrams (as a coalescing socket hands them over).
  std::vector<std::vector<wire::SharedBytes>> slots;
  std::vector<uint8_t> sent;
  uint8_t tag = 1;
  for (size_t i = 0; i < 12; ++i) {
    std::vector<wire::SharedBytes> in_slot;
    for (size_t k = 0; k < (i % 3 == 0 ? 2u : 1u); ++k) {
      in_slot.push_back(tagged(tag, 2000));
      sent.push_back(tag++);
    }
    slots.push_back(std::move(in_slot));
  }
  receive(slots);
  EXPECT_EQ(delivered_tags(), sent);
  // A run of small packets, to the same end.
  receive({{tagged(100)}, {tagged(101)}, {tagged(102)}});
  EXPECT_EQ(delivered_tags(), (std::vector<uint8_t>{100, 101, 102}));
  EXPECT_EQ(session->last_receive_ns(), unix_nanos(clock.wall()));
  for (size_t k = 0; k < wire::kDataPacketDropKinds; ++k) EXPECT_EQ(drops(static_cast<DataPacketDrop>(k)), 0u);
}

TEST_F(ReceiveBatchTest, APacketThatWaitedInTheSocketStampsItsSessionWhenItArrivedThere) {
  // Back from a stop, what piled up is delivered, but it tells the session's age as of its arrival:
  // a session its peer left while this node was stopped is not made to look just heard.
  clock.advance(std::chrono::seconds(40));
  const uint64_t now = unix_nanos(clock.wall());
  const uint64_t waited = std::chrono::nanoseconds(std::chrono::seconds(31)).count();
  receive({{tagged(1)}, {tagged(2)}}, v4(2), waited);
  EXPECT_EQ(delivered_tags(), (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(session->last_receive_ns(), now - waited);
  EXPECT_EQ(session->activity_ns(), now - waited);
  // One that came in just now stamps now.
  receive({{tagged(3)}});
  EXPECT_EQ(session->activity_ns(), now);
}

TEST_F(ReceiveBatchTest, EachPacketOfABatchMeetsTheAcceptanceRulesInOrder) {
  const wire::SharedBytes first = tagged(1, 4000);
  const wire::SharedBytes second = tagged(2, 4000);
  const wire::SharedBytes last = tagged(3, 4000);
  // A flipped ciphertext byte fails the tag and leaves the slot as it came.
  receive({{first}, {with_byte(second, wire::kHeaderLen + 2, 0x40)}, {first}, {second}, {last}, {last}});
  EXPECT_EQ(delivered_tags(), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(drops(DataPacketDrop::Authentication), 1u);
  EXPECT_EQ(drops(DataPacketDrop::Replay), 2u) << "the second copy of a counter, even in the same batch";
  // The forged copy took no counter: its genuine packet was accepted after it.
}

TEST_F(ReceiveBatchTest, APacketOfAClosedSessionIsDroppedBeforeItIsOpened) {
  const uint64_t stamped = session->last_receive_ns();
  session->mark_closed();
  clock.advance(std::chrono::seconds(1));
  receive({{tagged(1)}, {tagged(2)}});
  EXPECT_EQ(log->size(), 0u);
  EXPECT_EQ(drops(DataPacketDrop::SessionClosed), 2u);
  EXPECT_EQ(session->last_receive_ns(), stamped);
}

TEST_F(ReceiveBatchTest, ADatagramOfAnotherKindKeepsItsPlaceBetweenThePackets) {
  // The middle packet comes routed to this node: it goes the single way, after the packet before
  // it and before the one after it.
  const wire::SharedBytes inner = tagged(2);
  std::vector<uint8_t> routed(wire::kRouteHeaderLen);
  wire::RouteHeader{4, 0, 0, 0, 1, kSelf}.encode(std::span<uint8_t, wire::kRouteHeaderLen>(routed.data(), wire::kRouteHeaderLen));
  routed.insert(routed.end(), inner.span().begin(), inner.span().end());
  // A length that is not payload + tag goes the single way too, and is refused there.
  const wire::SharedBytes full = tagged(9);
  receive({{tagged(1)}, {wire::SharedBytes::copy_of(routed)}, {tagged(3)}, {full.slice(0, full.size() - 1)}, {tagged(4)}});
  EXPECT_EQ(delivered_tags(), (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(drops(DataPacketDrop::LengthMismatch), 1u);
}

TEST_F(ReceiveBatchTest, ASteadyFlowOfBatchesAllocatesNothingOnceTheFirstHasPassed) {
  if (!qel::testing::AllocationCounter::available()) GTEST_SKIP() << "no counting allocator";
  struct Quiet final : InboundHandler {
    void handle(const InboundMessage& m, const PacketContext&) override { events += m.events.size(); }
    size_t events = 0;
  };
  auto quiet = std::make_shared<Quiet>();
  ctx.handlers.inbound[InboundBranch::CapabilityAnnouncement] = quiet;
  constexpr size_t kBatches = 20;
  constexpr size_t kPerBatch = 8;
  std::vector<std::vector<std::vector<wire::SharedBytes>>> batches(kBatches + 1);
  for (auto& b : batches) {
    for (size_t i = 0; i < kPerBatch; ++i) b.push_back({tagged(static_cast<uint8_t>(i), 3000)});
  }
  receive(batches[0]);
  qel::testing::AllocationCounter allocs;
  for (size_t b = 1; b <= kBatches; ++b) receive(batches[b]);
  EXPECT_EQ(allocs.count(), 0u) << "over " << kBatches << " batches";
  EXPECT_EQ(quiet->events, (kBatches + 1) * kPerBatch);
}

}  // namespace
}  // namespace qel::mesh
