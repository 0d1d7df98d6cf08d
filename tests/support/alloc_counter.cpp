#include "tests/support/alloc_counter.hpp"

// The sanitizer runtime's hook entry point and size query; weak so that a build without them
// still links.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*))
    __attribute__((weak));
extern "C" size_t __sanitizer_get_allocated_size(const volatile void* p) __attribute__((weak));

namespace qel::testing {
inline namespace QEL_TEST_LOCAL {

thread_local size_t allocations = 0;
thread_local int64_t live_bytes = 0;
thread_local int64_t peak_live_bytes = 0;

void on_malloc(const volatile void*, size_t size) {
  ++allocations;
  live_bytes += static_cast<int64_t>(size);
  if (live_bytes > peak_live_bytes) peak_live_bytes = live_bytes;
}

// The hook runs before the block is released, so its size can still be asked for.
void on_free(const volatile void* p) {
  if (p != nullptr && __sanitizer_get_allocated_size != nullptr) {
    live_bytes -= static_cast<int64_t>(__sanitizer_get_allocated_size(p));
  }
}

bool install() {
  if (__sanitizer_install_malloc_and_free_hooks == nullptr) return false;
  return __sanitizer_install_malloc_and_free_hooks(&on_malloc, &on_free) != 0;
}

bool installed() {
  static const bool ok = install();
  return ok;
}

}  // namespace

AllocationCounter::AllocationCounter() : start_((installed(), allocations)), start_bytes_(live_bytes) {
  peak_live_bytes = live_bytes;
}
AllocationCounter::~AllocationCounter() = default;

bool AllocationCounter::available() { return installed() && __sanitizer_get_allocated_size != nullptr; }

size_t AllocationCounter::count() const { return allocations - start_; }

size_t AllocationCounter::peak_bytes() const {
  return peak_live_bytes > start_bytes_ ? static_cast<size_t>(peak_live_bytes - start_bytes_) : 0;
}

}  // namespace qel::testing
