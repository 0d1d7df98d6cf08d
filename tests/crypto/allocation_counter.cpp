/*
 * Counts each call to the global operator new per thread. A zero-byte request asks malloc for one
 * byte, a failed allocation throws bad_alloc, and both deletes free.
 */
#include "tests/crypto/allocation_counter.hpp"

#include <cstdlib>
#include <new>

namespace {
thread_local std::size_t g_allocations = 0;
}  // namespace

namespace qel::wire::testing {
std::size_t allocations_on_this_thread() { return g_allocations; }
}  // namespace qel::wire::testing

void* operator new(std::size_t size) {
  ++g_allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
