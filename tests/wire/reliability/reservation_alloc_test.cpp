// A reservation and its release allocate nothing: counted with a replaced global allocator.
#include "wire/src/reliability/stream_table.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

// The replaced operators pair malloc with free themselves; once inlined, the compiler cannot see
// that and would take `free` on a `new` result for a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

inline namespace QEL_TEST_LOCAL {
thread_local bool g_counting = false;
thread_local size_t g_allocations = 0;
void* volatile sink = nullptr;

void* counted_alloc(std::size_t n) {
  if (g_counting) ++g_allocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace qel::wire {
inline namespace QEL_TEST_LOCAL {

TEST(ReservationAllocations, ReserveAndReleaseAllocateNothing) {
  ManualClock clock;
  auto table = std::make_shared<StreamTable>(3, false, clock);
  const uint64_t generation = table->open_stream_entry(11, true, 1, 65536);

  // The counter sees allocations at all.
  g_allocations = 0;
  g_counting = true;
  sink = ::operator new(16);  // escapes through a volatile, so it cannot be elided
  ::operator delete(sink);
  g_counting = false;
  ASSERT_EQ(g_allocations, 1u);

  g_allocations = 0;
  g_counting = true;
  for (int i = 0; i < 100; ++i) {
    auto r = reserve_stream_credit(table, 11, 3, generation, 1200, 1, true);
    if (!r.ok()) break;
    if (i % 2 == 0) r->guard.disarm();
  }  // the others are released as their guards go, each the latest (a number that cannot come back
     // is sent empty instead, and that record is not free)
  {
    auto refused = reserve_stream_credit(table, 11, 3, generation, 1'000'000, 1, false);
    EXPECT_FALSE(refused.ok());
  }
  g_counting = false;
  EXPECT_EQ(g_allocations, 0u);
}

}  // namespace
}  // namespace qel::wire
