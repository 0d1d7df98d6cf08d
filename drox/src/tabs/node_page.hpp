#pragma once
// The node page: the drill-down view of one node, drawn in place of the tab body while a node page
// is open. From top to bottom: a summary block (health, RTT, maintenance, version, fork, CPU,
// memory, disk and saturation, then the capability tags as a tree), a DATAFORT block when the node
// serves blob storage or a greedy cache, a PLACEMENT block with the daemons placed on the node and
// the replica chains it holds, and a footer. The summary shows the record copied when the page was
// opened; the other blocks read the current state copy. Drawing changes nothing.

#include "drox/src/dataforts.hpp"
#include "drox/src/tabs/dataforts.hpp"
#include "drox/src/widgets/buffer.hpp"
#include "drox/src/widgets/rect.hpp"
#include "drox/src/widgets/text.hpp"
#include "src/adapter/qel/grivix/state_snapshot.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qel::drox {
class App;
struct NodePage;
}  // namespace qel::drox

namespace qel::drox::tabs {

// One segment of the capability tree; children in insertion order.
struct CapsNode {
  std::string segment;
  std::vector<CapsNode> children;
  friend bool operator==(const CapsNode&, const CapsNode&) = default;
};

// The tags, in ascending byte order, split at every "." (empty segments dropped) and merged from
// the root: a segment joins the first child of its level holding the same text.
std::vector<CapsNode> caps_tree(const std::set<std::string>& caps);
// The segments of the chain of single children from `node`, joined with ".".
std::string caps_chain_text(const CapsNode& node);
// One line per node whose chain of single children ends in a leaf (the chain's text); a node that
// branches takes a line "{segment}." (info) and its children follow two columns further in.
std::vector<widgets::Line> caps_tree_lines(const std::vector<CapsNode>& tree);
size_t caps_tree_line_count(const std::vector<CapsNode>& tree);

// One local blob adapter as the DATAFORT block lists it.
struct NodeDatafortAdapter {
  std::string name;
  uint64_t used = 0;      // disk bytes
  uint64_t capacity = 0;  // disk bytes
  bool overflow_enabled = false;
  bool overflow_active = false;
};

// The node's blob-storage summary.
struct NodeDatafortView {
  std::optional<uint64_t> disk_used, disk_total;
  bool is_local = false;
  bool overflow_enabled = false;
  bool overflow_active = false;
  std::vector<NodeDatafortAdapter> adapters;
  std::optional<GreedyProfile> greedy;
};

// The view of the page's node when its record advertises blob storage or a greedy cache: for the
// local node its blob adapters (`local_adapters`, their disk figures summed), for another node the
// current state copy's disk figures (the page record's when the node has left it); and the greedy
// profile of a greedy cache.
std::optional<NodeDatafortView> node_datafort_view(const NodePage& page, const grivix::GrivixStateSnapshot& state,
                                                   uint64_t local_node_id,
                                                   std::span<const AdapterStatusRow> local_adapters = {});

// The heights of the page's parts in an area `height` lines high.
struct NodePageHeights {
  uint16_t top = 0, datafort = 0, placement = 0, footer = 0;
  friend bool operator==(const NodePageHeights&, const NodePageHeights&) = default;
};
NodePageHeights node_page_heights(uint16_t height, size_t caps_lines, const std::optional<NodeDatafortView>& df);

// "  {label}" (dim), then a 16-cell gauge, "  {:>3}%  " and "{used} / {total}" (muted); "—" (dim)
// when a figure is absent or the total is 0. Warn from 0.85, alert from 0.95.
widgets::Line node_page_capacity_row(std::string_view label, std::optional<uint64_t> used,
                                     std::optional<uint64_t> total);

void render_node_page_view(widgets::Buffer& buf, const widgets::Rect& area, const NodePage& page,
                           const grivix::GrivixStateSnapshot& state, const std::optional<NodeDatafortView>& df);

void render_node_page(const App& app, widgets::Buffer& buf, const widgets::Rect& area);

}  // namespace qel::drox::tabs
