// The receive loop's buffer: datagrams as views of one block, reused once they are gone.
#include "src/adapter/qel/mesh/receive_buffer.hpp"
#include "tests/support/alloc_counter.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

// A taken datagram is a view into the block. Once the only holder drops it, the next writable()
// starts at the same address, so 1000 take-and-drop rounds need no allocation and only one block.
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

  testing::AllocationCounter allocs;
  for (int i = 0; i < 1000; ++i) {
    auto r = buf.writable();
    EXPECT_EQ(r.data(), start);  // back at the start once the datagram was handled
    // `next` is destroyed at the end of each iteration, which frees the block before the following
    // writable().
    wire::SharedBytes next = buf.take(1500);
    EXPECT_TRUE(next.unique());
  }
  // Counting allocations is not always available, so only blocks_allocated is checked
  // unconditionally.
  if (testing::AllocationCounter::available()) {
    EXPECT_EQ(allocs.count(), 0u);
  }
  EXPECT_EQ(buf.blocks_allocated(), 1u);
}

// All 20 datagrams of 5000 bytes stay held, so no space can be reused and a further block must be
// allocated. Each datagram's first and last bytes must still show its own fill value.
TEST(ReceiveBuffer, KeptDatagramsStayIntactAndAFullBlockIsReplaced) {
  ReceiveBuffer buf;
  std::vector<wire::SharedBytes> kept;
  for (int i = 0; i < 20; ++i) {
    auto r = buf.writable();
    std::fill(r.begin(), r.begin() + 5000, static_cast<uint8_t>(i));
    kept.push_back(buf.take(5000));
  }
  EXPECT_GT(buf.blocks_allocated(), 1u);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(kept[i].span()[0], i);
    EXPECT_EQ(kept[i].span()[4999], i);
  }
}

}  // namespace
}  // namespace qel::mesh
