#pragma once
// The DATAFORTS rows and the records that stand for the console's own node, which the runtime's
// state copy does not list: the local row (first in DATAFORTS, and the host card of GROUPS), the
// local node record (row 0 of QEL.MAP and NODES, the local node page), the remote rows (nodes
// tagged for blob storage or greedy caching) and the greedy profile derived from a node id.
//
// The local node's CPU load and memory are measured (the one-minute load from `<proc>/loadavg`,
// memory from `<proc>/meminfo`: used = MemTotal - MemAvailable); a figure that cannot be read is
// absent and shows as "—". The local row's disk figures are 0 here; the DATAFORTS tab fills them
// from the App's blob adapters. Rebuilt at every frame and key; pure apart from the two file reads.

#include "src/adapter/qel/grivix/state_snapshot.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qel::drox {

struct HostFigures {
  std::optional<double> cpu_1m;
  std::optional<uint64_t> memory_used;   // bytes
  std::optional<uint64_t> memory_total;  // bytes
  friend bool operator==(const HostFigures&, const HostFigures&) = default;
};

// This host's figures under `proc_root` (normally "/proc").
HostFigures read_host_figures(const std::filesystem::path& proc_root = "/proc");

struct GreedyProfile {
  std::vector<std::string> scopes;
  std::string_view colocation_policy;
  std::string_view intent_match;
  uint64_t proximity_max_rtt_ms = 0;
  uint64_t per_channel_cap = 0;
  uint64_t total_cap = 0;
  uint64_t bandwidth_budget = 0;  // bytes per second
  uint64_t observer_inflight_cap = 0;
  float bandwidth_share = 0;
  friend bool operator==(const GreedyProfile&, const GreedyProfile&) = default;
};

GreedyProfile greedy_profile(uint64_t node_id, std::optional<std::string_view> fixture_name);

struct DatafortRow {
  std::optional<double> cpu_1m;
  std::optional<uint64_t> memory_used;
  std::optional<uint64_t> memory_total;
  std::optional<uint64_t> disk_used;
  std::optional<uint64_t> disk_total;
  std::vector<std::string> caps;
  std::optional<std::string> label;
  std::optional<GreedyProfile> greedy;
  uint64_t node_id = 0;
  std::optional<std::string_view> health;  // "Healthy", "Degraded", "Unreachable"
  bool is_local = false;

  // "0x{id}" or "0x{id}.{label}".
  std::string id_text() const;
};

inline constexpr std::string_view kStorageTag = "dataforts.blob.storage";

// Whether the tags advertise a greedy cache ("greedy.cache" or "dataforts.greedy.cache").
bool is_greedy_cache(const std::set<std::string>& caps);

DatafortRow local_datafort_row(uint64_t local_node_id, const HostFigures& host);
// The local node in the shape of the state copy's node records: the row's figures and caps,
// version "0.37.0", Healthy, no maintenance state, no RTT, saturation or fork.
grivix::NodeView local_node_record(uint64_t local_node_id, const HostFigures& host);
// The local row, then every node of the state copy whose caps hold the storage tag or a greedy tag,
// in ascending id.
std::vector<DatafortRow> collect_dataforts(const grivix::GrivixStateSnapshot& state, uint64_t local_node_id,
                                           const HostFigures& host);

// The name of a node health byte, or none for an unknown value.
std::optional<std::string_view> health_name(uint8_t health);

}  // namespace qel::drox
