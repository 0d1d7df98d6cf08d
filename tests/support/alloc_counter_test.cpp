#include "tests/support/alloc_counter.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace qel::testing {
namespace {

// Keeps the allocation observable so the compiler cannot drop it.
std::unique_ptr<std::string> sink;

TEST(AllocationCounter, SeesAllocationsOfThisThread) {
  if (!AllocationCounter::available()) GTEST_SKIP() << "no counting allocator in this build";
  AllocationCounter allocs;
  EXPECT_EQ(allocs.count(), 0u);
  EXPECT_EQ(allocs.bytes(), 0u);
  sink = std::make_unique<std::string>(100, 'x');
  EXPECT_GE(allocs.count(), 2u);
  EXPECT_GE(allocs.bytes(), sizeof(std::string) + 101);
  sink.reset();
}

}  // namespace
}  // namespace qel::testing
