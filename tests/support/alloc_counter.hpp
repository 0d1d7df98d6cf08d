#pragma once
// Counts the heap allocations made by the calling thread while an `AllocationCounter` lives.
//
// Counting hooks into the sanitizer allocator, which the test build always uses; where no such
// allocator is linked, `available()` is false and a test skips its allocation check.
//
//   AllocationCounter allocs;
//   window.check_and_update(7);
//   EXPECT_EQ(allocs.count(), 0u);

#include <cstddef>

namespace qel::testing {

class AllocationCounter {
 public:
  AllocationCounter();
  ~AllocationCounter();
  AllocationCounter(const AllocationCounter&) = delete;
  AllocationCounter& operator=(const AllocationCounter&) = delete;

  static bool available();

  // Allocations on this thread since construction.
  size_t count() const;
  // Bytes those allocations asked for.
  size_t bytes() const;

 private:
  size_t start_;
  size_t start_bytes_;
};

}  // namespace qel::testing
