#include "tests/support/alloc_counter.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace qel::testing {
inline namespace QEL_TEST_LOCAL {

// Keeps the allocation observable so the compiler cannot drop it.
std::unique_ptr<std::string> sink;

TEST(AllocationCounter, SeesAllocationsOfThisThread) {
  if (!AllocationCounter::available()) GTEST_SKIP() << "no counting allocator in this build";
  AllocationCounter allocs;
  EXPECT_EQ(allocs.count(), 0u);
  sink = std::make_unique<std::string>(100, 'x');
  EXPECT_GE(allocs.count(), 2u);
  sink.reset();
}

TEST(AllocationCounter, PeakBytesIsTheMostHeldAtOnce) {
  if (!AllocationCounter::available()) GTEST_SKIP() << "no counting allocator in this build";
  AllocationCounter allocs;
  auto a = std::make_unique<std::string>(1 << 20, 'a');
  a.reset();
  auto b = std::make_unique<std::string>(1 << 20, 'b');
  EXPECT_GE(allocs.peak_bytes(), 1u << 20);
  EXPECT_LT(allocs.peak_bytes(), (1u << 20) + (1u << 16));  // the first megabyte was gone before the second
  auto c = std::make_unique<std::string>(1 << 20, 'c');
  EXPECT_GE(allocs.peak_bytes(), 2u << 20);
}

}  // namespace
}  // namespace qel::testing
