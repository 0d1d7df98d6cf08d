#include "tests/support/alloc_counter.hpp"

// The sanitizer runtime's hook entry point; weak so that a build without it still links.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*))
    __attribute__((weak));

namespace qel::testing {
namespace {

thread_local size_t allocations = 0;
thread_local size_t allocated_bytes = 0;

void on_malloc(const volatile void*, size_t size) {
  ++allocations;
  allocated_bytes += size;
}
void on_free(const volatile void*) {}

bool install() {
  if (__sanitizer_install_malloc_and_free_hooks == nullptr) return false;
  return __sanitizer_install_malloc_and_free_hooks(&on_malloc, &on_free) != 0;
}

bool installed() {
  static const bool ok = install();
  return ok;
}

}  // namespace

AllocationCounter::AllocationCounter() : start_((installed(), allocations)), start_bytes_(allocated_bytes) {}
AllocationCounter::~AllocationCounter() = default;

bool AllocationCounter::available() { return installed(); }

size_t AllocationCounter::count() const { return allocations - start_; }

size_t AllocationCounter::bytes() const { return allocated_bytes - start_bytes_; }

}  // namespace qel::testing
