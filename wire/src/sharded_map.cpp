/*
 * Computes the default shard count once per process. For example, six processors give bit_ceil(24)
 * = 32, and an unknown processor count (0) gives 4.
 */
#include "wire/src/sharded_map.hpp"

#include <bit>
#include <thread>

namespace qel::wire {

size_t default_shard_count() noexcept {
  static const size_t count = [] {
    const size_t processors = std::max<size_t>(std::thread::hardware_concurrency(), 1);
    return std::clamp<size_t>(std::bit_ceil(processors * 4), 2, 1024);
  }();
  return count;
}

}  // namespace qel::wire
