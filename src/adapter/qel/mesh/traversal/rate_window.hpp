#pragma once
// Per-peer rate windows: how many requests a peer made since its window began. A window whose
// length has passed restarts at the peer's next request, so a sweep may drop it at any time
// without changing what is allowed; the sweep keeps the map to the peers heard within one window.
//
// The map is sharded (one shard lock per access); the sweep holds one shard's write lock at a time.

#include "wire/src/clock.hpp"
#include "wire/src/sharded_map.hpp"

#include <cstddef>
#include <cstdint>

namespace qel::mesh {

struct RateWindow {
  uint32_t count = 0;
  MonoTime start{};
};

using RateWindowMap = wire::ShardedMap<uint64_t, RateWindow>;

// Removes every window that began `window` or longer before `now`; returns how many went.
size_t sweep_rate_windows(RateWindowMap& windows, Nanos window, MonoTime now);

}  // namespace qel::mesh
