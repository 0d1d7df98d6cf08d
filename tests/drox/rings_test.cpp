// The console's rings and the BLOBS index: the limit, arrival order after wrapping, the copies.

#include "drox/src/rings.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace qel::drox {
inline namespace QEL_TEST_LOCAL {

std::vector<uint64_t> seqs(const std::vector<LogLine>& lines) {
  std::vector<uint64_t> out;
  for (const auto& l : lines) out.push_back(l.seq);
  return out;
}

// The message carries the sequence number, so a copy can be checked row by row against what was
// pushed.
LogLine line(uint64_t seq) {
  LogLine l;
  l.seq = seq;
  l.message = "m" + std::to_string(seq);
  return l;
}

TEST(Ring, AtItsLimitTheOldestRowLeavesAndTheNewOneIsLast) {
  // A limit of 3 keeps the 3 newest rows.
  LogRing ring(3);
  EXPECT_TRUE(ring.copy().empty());
  for (uint64_t s = 1; s <= 3; ++s) ring.push(line(s));
  EXPECT_EQ(seqs(ring.copy()), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(ring.evicted(), 0u);
  // The fourth push evicts row 1 and counts it as evicted.
  ring.push(line(4));
  EXPECT_EQ(seqs(ring.copy()), (std::vector<uint64_t>{2, 3, 4}));
  EXPECT_EQ(ring.evicted(), 1u);
  // Many times round the storage: still oldest first.
  for (uint64_t s = 5; s <= 1000; ++s) ring.push(line(s));
  // After 1000 pushes into 3 slots, 1000 − 3 = 997 rows have been evicted and the survivors still
  // read oldest first.
  EXPECT_EQ(seqs(ring.copy()), (std::vector<uint64_t>{998, 999, 1000}));
  EXPECT_EQ(ring.copy().back().message, "m1000");
  EXPECT_EQ(ring.evicted(), 997u);
}

TEST(Ring, RecentCallsAreTheNewestOldestFirst) {
  // recent(n) gives the newest n calls oldest first; 0 gives none, and any n above the 10 stored
  // gives all 10.
  RpcRing ring(kRpcLimit);
  EXPECT_TRUE(ring.recent(8).empty());
  for (uint64_t t = 1; t <= 10; ++t) {
    RpcCallRow r;
    r.ts_ms = t;
    ring.push(r);
  }
  struct Case {
    size_t n;
    std::vector<uint64_t> ts;
  };
  for (const Case& c : {Case{0, {}}, Case{3, {8, 9, 10}}, Case{10, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
                        Case{50, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}}) {
    std::vector<uint64_t> got;
    for (const auto& r : ring.recent(c.n)) got.push_back(r.ts_ms);
    EXPECT_EQ(got, c.ts) << c.n;
  }
}

// A reader copying while a writer pushes never gets more than the limit, and its rows are
// consecutive, so each copy reflects one moment of the ring.
TEST(Ring, AReaderNeverSeesMoreThanTheLimitWhileAWriterPushes) {
  LogRing ring(100);
  std::thread writer([&] {
    for (uint64_t s = 1; s <= 20'000; ++s) ring.push(line(s));
  });
  for (int i = 0; i < 200; ++i) {
    const auto rows = ring.copy();
    ASSERT_LE(rows.size(), 100u);
    for (size_t k = 1; k < rows.size(); ++k) ASSERT_EQ(rows[k].seq, rows[k - 1].seq + 1);
  }
  writer.join();
  // After the writer joins, the last row is the last pushed.
  EXPECT_EQ(ring.copy().back().seq, 20'000u);
}

TEST(BlobIndex, AReplacementIsSeenWhole) {
  BlobIndex index;
  EXPECT_TRUE(index.copy().empty());
  BlobRow a;
  a.hash = std::string(64, 'a');
  // replace swaps in the whole list as given, both rows with the same hash included, and an empty
  // list empties the index.
  index.replace({a, a});
  EXPECT_EQ(index.copy().size(), 2u);
  index.replace({});
  EXPECT_TRUE(index.copy().empty());
}

TEST(Rings, StartUpLimits) {
  // The default limits of each ring a Rings holds.
  Rings rings;
  EXPECT_EQ(rings.logs->limit(), 5000u);
  EXPECT_EQ(rings.audit->limit(), 2000u);
  EXPECT_EQ(rings.failures->limit(), 2000u);
  EXPECT_EQ(rings.rpc_calls->limit(), 5000u);
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::drox
