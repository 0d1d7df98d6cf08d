#pragma once
// Counts the allocations (global operator new) the calling thread makes while a counter lives.
// The test_runtime executable replaces the global operator new for this.

#include <cstddef>

namespace qel::test {

class AllocationCounter {
 public:
  AllocationCounter();
  ~AllocationCounter();
  AllocationCounter(const AllocationCounter&) = delete;
  AllocationCounter& operator=(const AllocationCounter&) = delete;

  size_t count() const;
};

}  // namespace qel::test
