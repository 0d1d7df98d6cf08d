/*
 * Builds the console's read-only views. Each view first returns empty or absent for a null node,
 * then copies data out of the node's tables and returns owned values, sorted where the view
 * promises an order.
 */
#include "src/adapter/qel/mesh/node/node_views.hpp"

#include "src/adapter/qel/mesh/node/node_tables.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

namespace qel::mesh {

std::optional<GatewaySnapshot> gateway_snapshot(const NodeTables* node) {
  if (node == nullptr) return std::nullopt;
  // The gateway slot can be empty until a gateway is installed, which is why a null load gives no
  // snapshot.
  const auto gateway = node->subnets.gateway->load();
  if (!gateway) return std::nullopt;
  auto state = gateway->state();
  const uint64_t rules = gateway->rule_count();
  // The peer list is moved out of the copied state. The rule count comes from a separate call, so
  // it can differ from the moment the state was read.
  return GatewaySnapshot{std::move(state.peers), state.forwarded, state.dropped, rules, state.local};
}

std::optional<std::vector<subnet::GatewayExportRule>> gateway_export_rules(const NodeTables* node) {
  if (node == nullptr) return std::nullopt;
  const auto gateway = node->subnets.gateway->load();
  if (!gateway) return std::nullopt;
  return gateway->export_rules();
}

std::vector<SubnetRow> subnets_snapshot(const NodeTables* node) {
  if (node == nullptr) return {};
  std::vector<std::pair<uint64_t, uint32_t>> pairs;
  node->subnets.peer_subnets->for_each([&](const auto& k, uint32_t subnet) { pairs.emplace_back(k.id, subnet); });
  std::sort(pairs.begin(), pairs.end());

  std::map<subnet::SubnetId, std::set<uint64_t>> groups;
  // For example, pairs (7, 2), (3, 2) and (5, 9) give the groups 2 → {3, 7} and 9 → {5}. The set
  // keeps members ascending and the map keeps subnets ascending.
  for (const auto& [node_id, subnet] : pairs) groups[subnet::SubnetId(subnet)].insert(node_id);
  const subnet::SubnetId own = node->derived.effective_subnet;
  // `try_emplace` adds the own subnet with no members only when no peer sits in it, leaving
  // existing members untouched.
  groups.try_emplace(own);

  std::vector<SubnetRow> rows;
  rows.reserve(groups.size());
  for (auto& [subnet, members] : groups) {
    // Exactly one row can compare equal to `own`, so only that row is marked local.
    rows.push_back(SubnetRow{{members.begin(), members.end()}, subnet, subnet == own});
  }
  return rows;
}

std::vector<GatewayChannelRow> gateway_channel_rows(const NodeTables* node) {
  if (node == nullptr || !node->channels.configs) return {};
  auto entries = node->channels.configs->entries();
  // std::string orders bytewise as unsigned bytes over the shorter length, then the shorter first.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<GatewayChannelRow> rows;
  rows.reserve(entries.size());
  for (auto& [name, config] : entries) {
    rows.push_back(GatewayChannelRow{std::move(name), static_cast<uint8_t>(config.visibility)});
  }
  return rows;
}

std::optional<GatewayChannelRow> channel_lookup(const NodeTables* node, std::string_view name) {
  if (node == nullptr || !node->channels.configs) return std::nullopt;
  auto match = channel::channel_config_for(*node->channels.configs, name);
  if (!match) return std::nullopt;
  // With no prefix the match was registered under the exact name, so the name itself is the key
  // shown.
  return GatewayChannelRow{match->prefix ? std::move(*match->prefix) : std::string(name),
                           static_cast<uint8_t>(match->config.visibility)};
}

}  // namespace qel::mesh
