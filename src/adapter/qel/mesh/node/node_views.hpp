#pragma once
// Read-only views of a node for the console's SUBNETS and GATEWAYS tabs. Each takes the node's
// tables (nullptr when there is no node), copies what the tab needs under the owner's locks (at
// most one lock at a time, held only for the copy) and returns owned values, so drawing never
// holds a node lock. Safe to call from any thread while the node runs.

#include "src/adapter/qel/subnet/gateway.hpp"
#include "src/adapter/qel/subnet/subnet_id.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::mesh {

struct NodeTables;

// A copy of the node's gateway state. Shown as
// "local: {} · fwd: {} · drop: {} · {} peers · {} rules" (local, forwarded, dropped, the number
// of peers, rules).
struct GatewaySnapshot {
  std::vector<uint32_t> peers;
  uint64_t forwarded = 0;
  uint64_t dropped = 0;
  uint64_t rules = 0;
  subnet::SubnetId local;
  friend bool operator==(const GatewaySnapshot&, const GatewaySnapshot&) = default;
};

// One subnet the node knows: its members (peer node ids, ascending) and whether it is the node's
// own (effective) subnet.
struct SubnetRow {
  std::vector<uint64_t> members;
  subnet::SubnetId subnet;
  bool local = false;
  friend bool operator==(const SubnetRow&, const SubnetRow&) = default;
};

// One registered channel configuration: its key (a channel name or prefix) and visibility byte.
struct GatewayChannelRow {
  std::string name;
  uint8_t visibility = 0;
  friend bool operator==(const GatewayChannelRow&, const GatewayChannelRow&) = default;
};

// Absent without a node or without an installed gateway. The peer list, local subnet and counters
// are read together under the gateway's read lock; the rule count is read after it.
std::optional<GatewaySnapshot> gateway_snapshot(const NodeTables* node);

// The gateway's export rules in ascending hash order; absent without a node or a gateway.
std::optional<std::vector<subnet::GatewayExportRule>> gateway_export_rules(const NodeTables* node);

// Every subnet of the peer subnet table plus the node's own, in ascending subnet order, each
// with its members ascending; the own subnet is always listed (with no members when no peer sits
// in it) and is the only row marked local. Empty without a node.
std::vector<SubnetRow> subnets_snapshot(const NodeTables* node);

// Every channel configuration as (key, visibility byte), sorted by key bytewise (a key that is a
// prefix of another comes first). Empty without a node or a configuration table.
std::vector<GatewayChannelRow> gateway_channel_rows(const NodeTables* node);

// The configuration a channel named `name` gets: the one registered under exactly that name, else
// under its longest registered prefix, as (the registered key, visibility byte). Absent without a
// node, a configuration table or a match. Holds one shard's read lock at a time.
std::optional<GatewayChannelRow> channel_lookup(const NodeTables* node, std::string_view name);

}  // namespace qel::mesh
