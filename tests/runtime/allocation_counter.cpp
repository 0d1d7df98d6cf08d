/*
 * Replaces the global operator new and delete so a scoped counter can tally the calling thread's
 * allocations. The per-thread flag and tally are reset when a counter is built and stop counting
 * when it is destroyed.
 */
#include "tests/runtime/allocation_counter.hpp"

#include <cstdlib>
#include <new>

namespace {
thread_local bool g_counting = false;
thread_local size_t g_allocations = 0;
}  // namespace

void* operator new(std::size_t n) {
  if (g_counting) ++g_allocations;
  // A zero-byte request still gets a distinct non-null block, as operator new requires.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace qel::test {

AllocationCounter::AllocationCounter() {
  g_allocations = 0;
  g_counting = true;
}
AllocationCounter::~AllocationCounter() { g_counting = false; }
size_t AllocationCounter::count() const { return g_allocations; }

}  // namespace qel::test
