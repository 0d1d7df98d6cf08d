// Reassembly of migrating snapshots: the refusals of a chunk in their order, transfers replaced by
// a newer seq_through, chunk replacement in the byte count, the 64 MiB cap per transfer, idle
// transfers and daemons reclaimed, and the caps across all daemons.
#include "src/adapter/qel/grivix/snapshot_reassembly.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace qel::grivix {
inline namespace QEL_TEST_LOCAL {

using lifecycle::SnapshotReassemblyError;
using Bytes = std::vector<uint8_t>;

Bytes chunk(std::size_t len, uint8_t fill = 0xAB) { return Bytes(len, fill); }

struct SnapshotReassembly : ::testing::Test {
  ManualClock clock;
  SnapshotReassemblyTable table{clock};
};

TEST_F(SnapshotReassembly, RefusalsOfOneChunk) {
  struct Case {
    const char* what;
    uint32_t index;
    uint32_t total;
    std::size_t len;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"empty chunk", 0, 2, 0, "ChunkTooLarge { len: 0 }"},
      {"7,001 bytes", 0, 2, 7001, "ChunkTooLarge { len: 7001 }"},
      {"no chunks", 0, 0, 10, "ZeroTotalChunks"},
      {"too many chunks", 0, 700001, 10, "TotalChunksTooLarge { total_chunks: 700001 }"},
      {"index past the end", 3, 3, 10, "ChunkIndexOutOfRange { chunk_index: 3, total_chunks: 3 }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = table.accept(1, 5, c.index, c.total, chunk(c.len));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.text);
  }
  EXPECT_EQ(table.daemons(), 0u);  // nothing kept for refused chunks
  // The limits themselves are accepted.
  ASSERT_TRUE(table.accept(1, 5, 699999, 700000, chunk(7000)));
  EXPECT_EQ(table.pending_bytes(1, 5), 7000u);
}

TEST_F(SnapshotReassembly, ChunksJoinInIndexOrderWhateverOrderTheyCameIn) {
  ASSERT_EQ(table.accept(1, 5, 2, 3, chunk(3, 3)).value(), std::nullopt);
  ASSERT_EQ(table.accept(1, 5, 0, 3, chunk(7000, 1)).value(), std::nullopt);
  const auto whole = table.accept(1, 5, 1, 3, chunk(7000, 2));
  ASSERT_TRUE(whole && *whole);
  Bytes expected = chunk(7000, 1);
  for (uint8_t fill : {2, 3}) {
    const Bytes part = chunk(fill == 2 ? 7000 : 3, fill);
    expected.insert(expected.end(), part.begin(), part.end());
  }
  EXPECT_EQ(**whole, expected);
  EXPECT_EQ(table.daemons(), 0u);
  EXPECT_EQ(table.held_bytes(), 0u);
  // A single-chunk snapshot is whole at once.
  EXPECT_EQ(table.accept(2, 1, 0, 1, chunk(9)).value(), chunk(9));
}

TEST_F(SnapshotReassembly, SeqThroughOrdersTransfers) {
  ASSERT_TRUE(table.accept(1, 10, 0, 2, chunk(100)));
  const auto stale = table.accept(1, 9, 0, 2, chunk(100));
  EXPECT_EQ(stale.error(), SnapshotReassemblyError::stale_seq_through(9, 10));
  ASSERT_TRUE(table.accept(1, 11, 0, 2, chunk(50)));  // drops the transfer of 10
  EXPECT_FALSE(table.pending_bytes(1, 10));
  EXPECT_EQ(table.pending_bytes(1, 11), 50u);
  EXPECT_EQ(table.held_bytes(), 50u);
  EXPECT_EQ(table.latest_seq_through(1), 11u);
  const auto mismatch = table.accept(1, 11, 1, 3, chunk(50));
  EXPECT_EQ(mismatch.error(), SnapshotReassemblyError::total_chunks_mismatch(3, 2));
  const auto single = table.accept(1, 11, 0, 1, chunk(50));
  EXPECT_EQ(single.error(), SnapshotReassemblyError::total_chunks_mismatch(1, 2));
}

TEST_F(SnapshotReassembly, AReplacedChunkReplacesItsBytes) {
  ASSERT_TRUE(table.accept(1, 5, 0, 3, chunk(1000)));
  ASSERT_TRUE(table.accept(1, 5, 0, 3, chunk(300)));
  EXPECT_EQ(table.pending_bytes(1, 5), 300u);
  EXPECT_EQ(table.held_bytes(), 300u);
}

TEST_F(SnapshotReassembly, ATransferHoldsAtMost64MiB) {
  const uint32_t total = 700000;
  const uint32_t full = static_cast<uint32_t>(kMaxPendingSnapshotBytes / 7000);  // 9,586 chunks: 67,102,000 bytes
  SnapshotReassemblyTable big{clock, ReassemblyLimits{std::chrono::seconds(300), 4, uint64_t{1} << 30}};
  for (uint32_t i = 0; i < full; ++i) ASSERT_TRUE(big.accept(1, 5, i, total, chunk(7000)));
  ASSERT_TRUE(big.accept(1, 5, full, total, chunk(6864)));  // exactly 64 MiB
  const auto over = big.accept(1, 5, full + 1, total, chunk(1));
  EXPECT_EQ(over.error(), SnapshotReassemblyError::too_many_pending_bytes(kMaxPendingSnapshotBytes, 1, kMaxPendingSnapshotBytes));
  EXPECT_EQ(over.error().text(), "TooManyPendingBytes { buffered: 67108864, incoming: 1, cap: 67108864 }");
  // Replacing a held chunk with one no larger still fits.
  EXPECT_TRUE(big.accept(1, 5, 0, total, chunk(7000)));
}

TEST_F(SnapshotReassembly, IdleTransfersAndDaemonsAreReclaimed) {
  ASSERT_TRUE(table.accept(1, 5, 0, 2, chunk(100)));
  ASSERT_TRUE(table.accept(2, 5, 0, 2, chunk(200)));
  clock.advance(std::chrono::seconds(299));
  EXPECT_EQ(table.sweep(), 0u);
  ASSERT_TRUE(table.accept(2, 5, 0, 2, chunk(200)));  // keeps daemon 2 alive
  clock.advance(std::chrono::seconds(1));
  // Daemon 1 never sends again: the sweep drops its transfer, then the daemon itself.
  EXPECT_EQ(table.sweep(), 1u);
  EXPECT_EQ(table.daemons(), 1u);
  EXPECT_EQ(table.held_bytes(), 200u);

  // A transfer idle for 300 s is dropped at the daemon's next chunk, too.
  clock.advance(std::chrono::seconds(300));
  ASSERT_TRUE(table.accept(2, 5, 1, 2, chunk(10)));
  EXPECT_EQ(table.pending_bytes(2, 5), 10u);
  EXPECT_EQ(table.held_bytes(), 10u);
}

TEST_F(SnapshotReassembly, CapsAcrossAllDaemons) {
  SnapshotReassemblyTable small{clock, ReassemblyLimits{std::chrono::seconds(300), 2, 250}};
  ASSERT_TRUE(small.accept(1, 5, 0, 2, chunk(100)));
  ASSERT_TRUE(small.accept(2, 5, 0, 2, chunk(100)));
  const auto third = small.accept(3, 5, 0, 2, chunk(10));
  EXPECT_EQ(third.error().text(), "TooManyTransfers { held: 2, cap: 2 }");
  const auto bytes = small.accept(2, 5, 1, 3 - 1, chunk(51));
  EXPECT_EQ(bytes.error(), SnapshotReassemblyError::too_many_pending_bytes(200, 51, 250));
  EXPECT_EQ(small.held_bytes(), 200u);
  ASSERT_TRUE(small.accept(2, 5, 1, 2, chunk(50)).value());  // completes and frees daemon 2
  EXPECT_EQ(small.held_bytes(), 100u);
  EXPECT_TRUE(small.accept(3, 5, 0, 2, chunk(10)));
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::grivix
