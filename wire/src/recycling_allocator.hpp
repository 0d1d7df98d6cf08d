#pragma once
// An allocator for containers that free and take back blocks of one size over and over (a deque
// used as a queue frees a node as its front passes it and takes a new one as its back needs it):
// freed blocks of up to `kMaxBlock` bytes are kept in a small per-thread list and handed out again
// for the same size, so such a container allocates nothing in its steady state.
//
// Stateless: all instances are equal, and a block may be freed on another thread than the one that
// took it (it then joins that thread's list). Each thread keeps at most `kKept` blocks; the rest,
// and the list at thread exit, go back to the heap.

#include <array>
#include <cstddef>
#include <new>

namespace qel::wire {

namespace recycling_detail {

inline constexpr std::size_t kMaxBlock = 4096;
inline constexpr std::size_t kKept = 64;

struct Kept {
  void* block;
  std::size_t bytes;
};

// Set once the thread's list is gone (blocks freed later, by destructors that run after it, go
// straight back to the heap).
inline thread_local bool list_gone = false;

struct ThreadList {
  std::array<Kept, kKept> kept{};
  std::size_t count = 0;
  ~ThreadList() {
    list_gone = true;
    for (std::size_t i = 0; i < count; ++i) ::operator delete(kept[i].block);
    count = 0;
  }
};

inline ThreadList* thread_list() {
  if (list_gone) return nullptr;
  thread_local ThreadList list;
  return &list;
}

inline void* take(std::size_t bytes) {
  ThreadList* list = bytes <= kMaxBlock ? thread_list() : nullptr;
  if (list != nullptr) {
    for (std::size_t i = list->count; i > 0; --i) {
      if (list->kept[i - 1].bytes != bytes) continue;
      void* block = list->kept[i - 1].block;
      list->kept[i - 1] = list->kept[--list->count];
      return block;
    }
  }
  return ::operator new(bytes);
}

inline void give(void* block, std::size_t bytes) noexcept {
  ThreadList* list = bytes <= kMaxBlock ? thread_list() : nullptr;
  if (list != nullptr && list->count < kKept) {
    list->kept[list->count++] = Kept{block, bytes};
    return;
  }
  ::operator delete(block);
}

}  // namespace recycling_detail

template <typename T>
struct RecyclingAllocator {
  using value_type = T;

  RecyclingAllocator() noexcept = default;
  template <typename U>
  RecyclingAllocator(const RecyclingAllocator<U>&) noexcept {}  // NOLINT(implicit)

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(recycling_detail::take(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { recycling_detail::give(p, n * sizeof(T)); }

  template <typename U>
  friend bool operator==(const RecyclingAllocator&, const RecyclingAllocator<U>&) noexcept {
    return true;
  }
};

}  // namespace qel::wire
