#pragma once
// The GATEWAYS tab: the node's subnet gateway, its counters in the title and one row per export
// rule (ascending channel hash): the channel the rule exports when the node has a configuration
// for a channel name with that hash, the channel's visibility, the hash, the target subnets and
// how many peers they hold. Everything is read from the node afresh at every frame; drawing
// changes nothing.

#include "drox/src/widgets/buffer.hpp"
#include "drox/src/widgets/rect.hpp"
#include "src/adapter/qel/mesh/node/node_views.hpp"
#include "src/adapter/qel/subnet/subnet_id.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qel::drox {
class App;
}

namespace qel::drox::tabs {

// 0 "local", 1 "parent", 2 "exported", 3 "global", any other value "—".
std::string_view visibility_text(uint8_t visibility);

struct GatewayChannel {
  std::string name;
  uint8_t visibility = 0;
  friend bool operator==(const GatewayChannel&, const GatewayChannel&) = default;
};
// The node's channel configurations by the hash of their name: each listed configuration that
// the node still resolves and whose key is a valid channel name, keyed by XXH3-64 of the name (a
// later name with the same hash wins).
std::unordered_map<uint64_t, GatewayChannel> gateway_channel_table(const mesh::NodeTables* node);

struct GatewayRow {
  std::vector<subnet::SubnetId> targets;
  std::optional<std::string> channel;
  uint64_t hash = 0;
  uint64_t reach = 0;          // the targets' members; a subnet the node does not know adds 0
  uint8_t visibility = 255;    // the channel's; 255 without a channel
  friend bool operator==(const GatewayRow&, const GatewayRow&) = default;
};

struct GatewayView {
  mesh::GatewaySnapshot gateway;
  std::vector<GatewayRow> rows;  // one per export rule, in rule order
};
// None without a node or a gateway.
std::optional<GatewayView> gateway_view(const mesh::NodeTables* node);

void render_gateways_empty(widgets::Buffer& buf, const widgets::Rect& area);
void render_gateways_tab(widgets::Buffer& buf, const widgets::Rect& area, const std::optional<GatewayView>& view,
                         uint64_t cursor);

void render_gateways(const App& app, widgets::Buffer& buf, const widgets::Rect& area);

}  // namespace qel::drox::tabs
