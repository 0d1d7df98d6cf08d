#pragma once
// The runtime's configuration, shared read-only by the event loop, the executor, reconcile, the
// heat pass and the commit path. Nothing changes it once the runtime is built. A default-built
// record holds the console's defaults with `local_node` 0; `GrivixConfig::defaults` fills in the
// node id of the mesh node the runtime serves.

#include "wire/src/duration.hpp"

#include <cstdint>

namespace qel::grivix {

struct GrivixConfig {
  uint64_t local_node = 0;  // this node's id: compared with chain leaders, holders and placements
  uint64_t source_capacity = 1024;  // entries of the source channel
  uint64_t action_capacity = 1024;  // entries of the action channel, and of the state's action log
  wire::Duration replica_pull_spacing = wire::Duration::from_millis(250);
  wire::Duration replica_op_cooldown = wire::Duration::from_secs(60);
  uint64_t backpressure_high_watermark = 1000;
  uint64_t backpressure_low_watermark = 200;
  uint32_t max_blob_migrations_per_sec = 10;
  uint32_t max_defer_count = 16;
  // Least time after an eviction of a chain before the heat pass may evict from it again.
  wire::Duration eviction_cooldown = wire::Duration::from_secs(300);
  // A chain whose probe digest is unchanged is sampled again only after this long.
  wire::Duration heat_resample_interval = wire::Duration::from_secs(30);
  float heat_threshold = 0.5f;    // a chain is a candidate only when its coldest holder scores below this
  float heat_min_gain = 0.2f;     // least score gain a proposed target must bring over the victim
  float heat_cost_weight = 0.1f;  // weight of the estimated move time against the gain
  wire::Duration tick_interval = wire::Duration::from_millis(250);
  wire::Duration rtt_avoid_threshold = wire::Duration::from_millis(250);  // slower peers are avoided
  wire::Duration avoid_ttl = wire::Duration::from_secs(300);              // lifetime of such an avoid entry
  // Drain deadline reported when a node entered maintenance without one.
  wire::Duration default_drain_window = wire::Duration::from_secs(600);
  // How long a node stays in Recovery before reconcile commits Active.
  wire::Duration recovery_period = wire::Duration::from_secs(300);

  static GrivixConfig defaults(uint64_t local_node) {
    GrivixConfig config;
    config.local_node = local_node;
    return config;
  }

  friend bool operator==(const GrivixConfig&, const GrivixConfig&) = default;
};

}  // namespace qel::grivix
