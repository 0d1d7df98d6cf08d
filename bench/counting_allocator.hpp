#pragma once
// Counts heap allocations on the calling thread while `g_counting` is set: the global operators
// new and delete replaced for the whole benchmark executable. Include from exactly one source
// file of a benchmark (each benchmark is one file).
//
//   g_counting = true; g_allocations = 0; g_allocated_bytes = 0;
//   ... the code measured ...
//   g_counting = false;   // g_allocations holds its allocations, g_allocated_bytes their sizes

#include <cstdint>
#include <cstdlib>
#include <new>

// The replaced operators pair malloc with free themselves.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {
thread_local bool g_counting = false;
thread_local uint64_t g_allocations = 0;
thread_local uint64_t g_allocated_bytes = 0;

void* counted(std::size_t n) {
  if (g_counting) {
    ++g_allocations;
    g_allocated_bytes += n;
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t n) { return counted(n); }
void* operator new[](std::size_t n) { return counted(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
