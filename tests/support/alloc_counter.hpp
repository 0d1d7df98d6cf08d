#pragma once
// Counts the heap allocations made by the calling thread while an `AllocationCounter` lives, and
// the most bytes it held at once.
//
// Counting hooks into the sanitizer allocator, which the test build always uses; where no such
// allocator is linked, `available()` is false and a test skips its allocation check.
//
//   AllocationCounter allocs;
//   window.check_and_update(7);
//   EXPECT_EQ(allocs.count(), 0u);

#include <cstddef>
#include <cstdint>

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
  // The highest number of bytes this thread had allocated and not yet freed at any moment since
  // construction, above what it held then (a block freed here but allocated on another thread
  // counts as a release). One counter at a time per thread.
  size_t peak_bytes() const;

 private:
  size_t start_;
  int64_t start_bytes_;
};

}  // namespace qel::testing
