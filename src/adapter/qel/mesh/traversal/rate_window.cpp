/*
 * Walks each shard under its write lock and erases windows at least `window` old; a start equal to
 * or after `now` is kept.
 */
#include "src/adapter/qel/mesh/traversal/rate_window.hpp"

#include <iterator>

namespace qel::mesh {

size_t sweep_rate_windows(RateWindowMap& windows, Nanos window, MonoTime now) {
  size_t removed = 0;
  windows.for_each_shard_write([&](auto& shard) {
    for (auto it = shard.begin(); it != shard.end();) {
      const RateWindow& w = it->second;
      if (now > w.start && now - w.start >= window) {
        it = shard.erase(it);
        ++removed;
      } else {
        ++it;
      }
    }
  });
  return removed;
}

}  // namespace qel::mesh
