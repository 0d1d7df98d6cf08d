#pragma once
// The NODES tab: the console's own node, then every node of the state copy, in one bordered table
// with health, round-trip time, load, memory, disk, saturation, hosted daemons, maintenance, the
// NAT traversal anchor and, on the console's own row, the state of NAT traversal. The title counts
// live, healthy and degraded rows and carries the cursor's position and the scroll markers. The
// same table draws the subnet page's member list. Drawing changes nothing.

#include "drox/src/group_view.hpp"
#include "drox/src/widgets/buffer.hpp"
#include "drox/src/widgets/rect.hpp"
#include "drox/src/widgets/style.hpp"
#include "drox/src/widgets/text.hpp"
#include "src/adapter/qel/grivix/state_snapshot.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>

namespace qel::drox {
class App;
struct AnchorRecord;
struct RtcStatus;
}  // namespace qel::drox

namespace qel::drox::tabs {

// One table row: a node id and its record.
using NodeRow = std::pair<uint64_t, grivix::NodeView>;

// The record's capability tags (none without a report).
const std::set<std::string>& node_caps(const grivix::NodeView& node);

// An anchor as the ANCHOR column shows it: the label; else the url without its leading
// "https://" and "http://" and its trailing "/" (or "anchor (no address)" without one); then
// " stun {}" when a stun text is present.
std::string peer_address_text(const AnchorRecord& anchor);

// The ICE cell of the console's own row: "no rtc driver", "not in this build", "no attempts", or
// "{ok}/{attempts} {pct}%" with " +{} pending" for attempts not yet settled; info for a running
// (odd) driver, muted otherwise.
widgets::Span rtc_status_span(const RtcStatus& rtc);

// A used / total figure as a percentage ("{}%", at most 999) in its ratio's colour (warn from 0.85,
// alert from 0.95); "—" in dim when either is absent or the total is 0.
widgets::Span usage_percent_span(std::optional<uint64_t> used, std::optional<uint64_t> total);

// The NODES title: name, live / healthy / degraded counts and the cursor's position.
widgets::Line nodes_title(std::span<const NodeRow> rows, uint64_t cursor);

// What the table reads besides its rows.
struct NodeTableInputs {
  const DaemonMap& daemons;  // counted per host node
  const std::optional<std::map<uint64_t, AnchorRecord>>& anchors;
  const RtcStatus& rtc;
};

// The table in a bordered block titled `title` (the scroll markers are appended). The row whose id
// is `self_id` is the console's own when `show_self`: "self" for RTT, `self_maint` for MAINT and
// the ICE status. The cursor is clamped to the last row here; the stored cursor is untouched.
void render_nodes_table(widgets::Buffer& buf, const widgets::Rect& area, widgets::Line title,
                        std::span<const NodeRow> rows, uint64_t cursor, bool show_self, uint64_t self_id,
                        uint8_t self_maint, const NodeTableInputs& inputs);
// The same, reading the daemons, anchors and NAT traversal status from the App.
void render_nodes_tab(widgets::Buffer& buf, const widgets::Rect& area, widgets::Line title,
                      std::span<const NodeRow> rows, uint64_t cursor, bool show_self, uint64_t self_id,
                      uint8_t self_maint, const App& app);

void render_nodes(const App& app, widgets::Buffer& buf, const widgets::Rect& area);

}  // namespace qel::drox::tabs
