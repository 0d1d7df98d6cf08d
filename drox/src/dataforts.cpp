/*
 * Builds the DATAFORTS rows from the runtime's state copy, plus a row and a node record for the
 * console's own node, whose CPU load and memory come from loadavg and meminfo under a proc root.
 * collect_dataforts puts the local row first. It then adds each reported node tagged for blob
 * storage or greedy caching, and gives greedy nodes a profile derived only from their id and
 * fixture name. local_node_record is built from the local row, so both views of the own node show
 * the same figures.
 */
#include "drox/src/dataforts.hpp"

#include "drox/src/command_line.hpp"
#include "drox/src/tabs/mod.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <fstream>
#include <sstream>

namespace qel::drox {
namespace {

// The tags that the local row and the local node record advertise.
constexpr std::array<std::string_view, 3> kLocalCaps = {"compute.daemon", "grivix.health", kStorageTag};

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  // An unreadable file leaves its figures absent instead of failing.
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The value in kB of `key` ("MemTotal:") in a meminfo text, in bytes.
std::optional<uint64_t> meminfo_bytes(std::string_view text, std::string_view key) {
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    // Only the first line that starts with the key counts: if its number does not parse, the
    // result is none and later lines are not tried.
    if (!line.starts_with(key)) continue;
    line.remove_prefix(key.size());
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    uint64_t kb = 0;
    const auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), kb);
    // "MemTotal:   16384 kB" parses 16384 (from_chars stops at " kB") and gives 16777216 bytes. A
    // value whose product with 1024 would exceed the u64 maximum gives none.
    if (ec != std::errc() || ptr == line.data() || kb > UINT64_MAX / 1024) return std::nullopt;
    return kb * 1024;
  }
  return std::nullopt;
}

}  // namespace

HostFigures read_host_figures(const std::filesystem::path& proc_root) {
  HostFigures f;
  if (auto load = read_file(proc_root / "loadavg")) {
    double v = 0;
    // Reads only the leading number of loadavg; a negative or unparsable value leaves cpu_1m
    // absent.
    const auto [ptr, ec] = std::from_chars(load->data(), load->data() + load->size(), v);
    if (ec == std::errc() && ptr != load->data() && v >= 0) f.cpu_1m = v;
  }
  if (auto mem = read_file(proc_root / "meminfo")) {
    const auto total = meminfo_bytes(*mem, "MemTotal:");
    const auto available = meminfo_bytes(*mem, "MemAvailable:");
    if (total) {
      f.memory_total = total;
      // Used memory is left absent when MemAvailable is missing or larger than MemTotal, so the
      // subtraction cannot wrap.
      if (available && *available <= *total) f.memory_used = *total - *available;
    }
  }
  return f;
}

bool is_greedy_cache(const std::set<std::string>& caps) {
  return caps.contains("greedy.cache") || caps.contains("dataforts.greedy.cache");
}

std::optional<std::string_view> health_name(uint8_t health) {
  switch (health) {
    case 0:
      return "Healthy";
    case 1:
      return "Degraded";
    case 2:
      return "Unreachable";
    default:
      return std::nullopt;
  }
}

GreedyProfile greedy_profile(uint64_t node_id, std::optional<std::string_view> fixture_name) {
  // Deterministic per id. For node 5, h is 5, so RTT is 200 ms and share is 0.25 (5 & 3 = 1). The
  // total cap is kTotal[2] (5 % 3 = 2), and both policies are "Strict" because h is odd.
  const uint64_t h = node_id ^ (node_id >> 17);
  constexpr std::array<uint64_t, 4> kRtt = {100, 200, 350, 500};
  constexpr std::array<float, 4> kShare = {0.15f, 0.25f, 0.40f, 0.60f};
  constexpr std::array<uint64_t, 3> kTotal = {4294967296ull, 10737418240ull, 34359738368ull};
  GreedyProfile p;
  p.proximity_max_rtt_ms = kRtt[h & 3];
  p.bandwidth_share = kShare[h & 3];
  p.total_cap = kTotal[h % 3];
  p.per_channel_cap = 104857600;
  p.bandwidth_budget = 125000000;
  p.observer_inflight_cap = 1024;
  p.intent_match = h % 2 == 0 ? "AnyOfLocalCapabilities" : "Strict";
  p.colocation_policy = h % 2 == 0 ? "SoftPreference" : "Strict";
  // The scopes depend only on the fixture name; other names, or no name, leave them empty.
  if (fixture_name) {
    const std::string_view name = *fixture_name;
    if (name.size() >= 3 && (name.starts_with("eu-") || name.starts_with("us-") || name.starts_with("ap-"))) {
      p.scopes.push_back(fmt::format("region:{}", name));
    } else if (name == "edge" || name == "lab-bench") {
      p.scopes.push_back("intent:sensor");
    } else if (name == "gpu-rig") {
      p.scopes = {"intent:compute", "region:any"};
    }
  }
  return p;
}

std::string DatafortRow::id_text() const {
  // Node 255 with label "local" shows as "0xff.local".
  return label ? fmt::format("0x{:x}.{}", node_id, *label) : fmt::format("0x{:x}", node_id);
}

DatafortRow local_datafort_row(uint64_t local_node_id, const HostFigures& host) {
  DatafortRow row;
  row.cpu_1m = host.cpu_1m;
  row.memory_used = host.memory_used;
  row.memory_total = host.memory_total;
  row.disk_used = 0;
  row.disk_total = 0;
  row.caps.assign(kLocalCaps.begin(), kLocalCaps.end());
  row.label = "local";
  row.node_id = local_node_id;
  row.health = "Healthy";
  row.is_local = true;
  return row;
}

grivix::NodeView local_node_record(uint64_t local_node_id, const HostFigures& host) {
  const DatafortRow row = local_datafort_row(local_node_id, host);
  grivix::NodeReport report;
  report.node = local_node_id;
  report.cpu_1m = row.cpu_1m;
  report.memory = {row.memory_used, row.memory_total};
  report.disk = {row.disk_used, row.disk_total};
  report.version = std::string(kVersion);
  report.caps.insert(row.caps.begin(), row.caps.end());
  grivix::NodeView view;
  view.report = std::move(report);
  // 0 is the byte health_name calls "Healthy", which matches the local row.
  view.health = 0;
  view.maintenance = grivix::kNoNodeByte;
  return view;
}

std::vector<DatafortRow> collect_dataforts(const grivix::GrivixStateSnapshot& state, uint64_t local_node_id,
                                           const HostFigures& host) {
  std::vector<DatafortRow> rows{local_datafort_row(local_node_id, host)};
  for (const auto& [id, node] : state.nodes) {
    // Nodes that have not reported are left out.
    if (!node.report) continue;
    const auto& caps = node.report->caps;
    const bool greedy = is_greedy_cache(caps);
    // Keeps only nodes whose tags include the storage tag or a greedy tag.
    if (caps.empty() || !(greedy || caps.contains(std::string(kStorageTag)))) continue;
    const std::string id_text = tabs::hex_id(id);
    DatafortRow row;
    row.cpu_1m = node.report->cpu_1m;
    row.memory_used = node.report->memory.used;
    row.memory_total = node.report->memory.total;
    row.disk_used = node.report->disk.used;
    row.disk_total = node.report->disk.total;
    row.caps.assign(caps.begin(), caps.end());
    row.label = tabs::node_label(id_text, caps);
    // Only greedy-cache nodes carry a profile.
    if (greedy) row.greedy = greedy_profile(id, tabs::fixture_node_name(id_text));
    row.node_id = id;
    // An unknown health byte leaves health absent.
    row.health = health_name(node.health);
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace qel::drox
