// The key-triple check of the packet path's sensing branch.
#include "src/adapter/qel/mesh/packet/key_triple.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace qel::mesh {

TEST(CheckKeyTriple, ReportsTheFirstMismatchAndCountsIt) {
  std::atomic<uint64_t> total{0};
  std::atomic<uint64_t> first{0};
  const KeyTripleCounters counters{total, first};
  Key32 k{};
  k[0] = 1;
  Key32 other{};
  other[31] = 9;
  // Mismatch is the position, among the last three keys, of the first that differs from the first
  // key. The total counts each mismatching call, making 3, and the other counter grows only when
  // position 0 differs, making 1.
  const auto ok = check_key_triple(k, k, k, k, counters);
  EXPECT_TRUE(ok.matched());
  EXPECT_EQ(ok.key, k);
  EXPECT_EQ(check_key_triple(k, other, other, other, counters).mismatch, 0);
  EXPECT_EQ(check_key_triple(k, k, other, other, counters).mismatch, 1);
  EXPECT_EQ(check_key_triple(k, k, k, other, counters).mismatch, 2);
  EXPECT_EQ(total.load(), 3u);
  EXPECT_EQ(first.load(), 1u);
}

}  // namespace qel::mesh
