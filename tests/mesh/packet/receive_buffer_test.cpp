// The receive loop's buffer: datagrams as views of one block, reused once they are gone.
#include "src/adapter/qel/mesh/packet/receive_buffer.hpp"
#include "tests/support/alloc_counter.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

// Taking a datagram carves it from the block at the write position; once every view of it is
// released, writable() returns the block's start again, so a take-and-drop cycle runs on one
// block.
TEST(ReceiveBuffer, HandledDatagramsLetTheBlockBeReusedWithoutAllocating) {
  ReceiveBuffer buf;
  auto room = buf.writable();
  ASSERT_EQ(room.size(), ReceiveBuffer::kMaxDatagram);
  room[0] = 7;
  wire::SharedBytes d = buf.take(100);
  EXPECT_EQ(d.span()[0], 7);
  EXPECT_TRUE(d.unique()) << "the handler holds its datagram alone";
  const uint8_t* start = d.data();
  d.reset();

  // The block already exists here, so a zero count means the thousand rounds reuse it; the count
  // is checked only where a counting allocator is available, while blocks_allocated is checked
  // everywhere.
  testing::AllocationCounter allocs;
  for (int i = 0; i < 1000; ++i) {
    auto r = buf.writable();
    EXPECT_EQ(r.data(), start);  // back at the start once the datagram was handled
    wire::SharedBytes next = buf.take(1500);
    EXPECT_TRUE(next.unique());
  }
  if (testing::AllocationCounter::available()) {
    EXPECT_EQ(allocs.count(), 0u);
  }
  EXPECT_EQ(buf.blocks_allocated(), 1u);
}

// Forty 5000-byte datagrams held at once push the buffer onto another block, and the first and
// last byte of each show that earlier bytes stay as written while views still point into them.
TEST(ReceiveBuffer, KeptDatagramsStayIntactAndAFullBlockIsReplaced) {
  ReceiveBuffer buf;
  std::vector<wire::SharedBytes> kept;
  for (int i = 0; i < 40; ++i) {
    auto r = buf.writable();
    std::fill(r.begin(), r.begin() + 5000, static_cast<uint8_t>(i));
    kept.push_back(buf.take(5000));
  }
  EXPECT_GT(buf.blocks_allocated(), 1u);
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(kept[i].span()[0], i);
    EXPECT_EQ(kept[i].span()[4999], i);
  }
}

// writable_slots(n) lays out up to n kMaxDatagram-sized slots back to back, take_slot(i, len)
// views len bytes of slot i, and finish_slots(k) consumes k slots, so the next batch starts after
// them while their views are held.
TEST(ReceiveBuffer, SlotsTakeABatchAndComeBackOnceItsDatagramsAreHandled) {
  ReceiveBuffer buf;
  auto slots = buf.writable_slots(4);
  ASSERT_EQ(slots.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    ASSERT_EQ(slots[i].size(), ReceiveBuffer::kMaxDatagram);
    if (i > 0) {
      EXPECT_EQ(slots[i].data(), slots[i - 1].data() + ReceiveBuffer::kMaxDatagram) << "consecutive";
    }
    slots[i][0] = static_cast<uint8_t>(10 + i);
  }
  const uint8_t* start = slots[0].data();
  // Handled one at a time, each datagram is its handler's alone.
  EXPECT_TRUE(buf.take_slot(0, 100).unique());
  std::vector<wire::SharedBytes> got;
  for (size_t i = 0; i < 3; ++i) got.push_back(buf.take_slot(i, 100 + i));
  // Three of the four slots were used, so three are consumed and the fourth is handed out again in
  // the next batch.
  buf.finish_slots(3);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].size(), 100 + i);
    EXPECT_EQ(got[i].span()[0], 10 + i);
  }
  // While they are held, the next batch starts past the used slots (the unused fourth is reused).
  auto next = buf.writable_slots(ReceiveBuffer::kMaxSlots);
  EXPECT_EQ(next[0].data(), start + 3 * ReceiveBuffer::kMaxDatagram);
  EXPECT_EQ(next.size(), ReceiveBuffer::kMaxSlots - 3) << "no more than the block has left";
  // Consuming nothing closes that request; clearing `got` then drops the last views so the next
  // batch rewinds to `start`.
  buf.finish_slots(0);
  got.clear();

  testing::AllocationCounter allocs;
  for (int round = 0; round < 1000; ++round) {
    auto batch = buf.writable_slots(ReceiveBuffer::kMaxSlots);
    EXPECT_EQ(batch.size(), ReceiveBuffer::kMaxSlots);
    EXPECT_EQ(batch[0].data(), start) << "back at the start once the batch was handled";
    for (size_t i = 0; i < batch.size(); ++i) EXPECT_TRUE(buf.take_slot(i, 1500).unique());
    buf.finish_slots(batch.size());
  }
  if (testing::AllocationCounter::available()) {
    EXPECT_EQ(allocs.count(), 0u);
  }
  EXPECT_EQ(buf.blocks_allocated(), 1u);
}

// Built with `true`, the buffer uses kCoalescedSlot-sized slots and caps a batch at
// kCoalescedSlots even when kMaxSlots are asked for.
TEST(ReceiveBuffer, CoalescedSlotsHoldTheLargestBufferAndHandOutEachDatagramOfIt) {
  ReceiveBuffer buf(true);
  ASSERT_EQ(buf.slot_bytes(), ReceiveBuffer::kCoalescedSlot);
  auto slots = buf.writable_slots(ReceiveBuffer::kMaxSlots);
  ASSERT_EQ(slots.size(), ReceiveBuffer::kCoalescedSlots) << "as many as a block holds";
  for (size_t i = 0; i < slots.size(); ++i) {
    ASSERT_EQ(slots[i].size(), ReceiveBuffer::kCoalescedSlot);
    if (i > 0) {
      EXPECT_EQ(slots[i].data(), slots[i - 1].data() + ReceiveBuffer::kCoalescedSlot);
    }
  }
  // Slot 1 holds three datagrams of 1,200 bytes and one of 700, back to back.
  for (size_t k = 0; k < 4; ++k) {
    // The datagrams sit at offsets 0, 1200, 2400 and 3600, the last one ending at 4300.
    std::fill_n(slots[1].begin() + static_cast<ptrdiff_t>(k * 1200), k == 3 ? 700 : 1200, static_cast<uint8_t>(k + 1));
  }
  std::vector<wire::SharedBytes> got;
  // The third argument is the offset inside the slot, so each view starts where its datagram was
  // written.
  for (size_t k = 0; k < 4; ++k) got.push_back(buf.take_slot(1, k == 3 ? 700 : 1200, k * 1200));
  const uint8_t* start = slots[0].data();
  // Two slots are consumed because the data sits in slot 1, which follows slot 0.
  buf.finish_slots(2);
  for (size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(got[k].data(), slots[1].data() + k * 1200);
    EXPECT_EQ(got[k].size(), k == 3 ? 700u : 1200u);
    EXPECT_EQ(got[k].span().front(), k + 1);
    EXPECT_EQ(got[k].span().back(), k + 1);
  }
  // Each datagram is its handler's alone, and the block comes back once they are gone.
  got.clear();
  auto next = buf.writable_slots(1);
  EXPECT_EQ(next[0].data(), start);
  // An offset of kCoalescedSlot - 1200 views the last 1200 bytes of slot 0.
  EXPECT_TRUE(buf.take_slot(0, 1200, ReceiveBuffer::kCoalescedSlot - 1200).unique());
  buf.finish_slots(1);
  EXPECT_EQ(buf.blocks_allocated(), 1u);
}

}  // namespace
}  // namespace qel::mesh
