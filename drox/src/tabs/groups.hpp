#pragma once
// The GROUPS tab: the daemons as a tree of groups (one header line per group, one line per member
// with its role glyph, short id, role word and health) on the left, and on the right the detail
// pane of the member under the two cursors: its identity and place in the group, its host node's
// card with load and capacity gauges, its newest log lines and the keys that act on it. The log
// tail lines are shared with the daemon page. Drawing changes nothing.

#include "drox/src/dataforts.hpp"
#include "drox/src/group_view.hpp"
#include "drox/src/rings.hpp"
#include "drox/src/widgets/buffer.hpp"
#include "drox/src/widgets/rect.hpp"
#include "drox/src/widgets/text.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qel::drox {
class App;
}

namespace qel::drox::tabs {

// How a gauge turns its ratio into a whole percentage.
enum class PercentRounding : uint8_t { Nearest, Down };

// "  {:<12}" with the label (dim), then a 12-cell bar, the percentage and the two byte counts;
// "—" (dim) unless both figures are present and the total is above 0. The colour follows the
// ratio itself (warn from 0.85, alert from 0.95), not the percentage shown.
widgets::Line capacity_gauge(std::string_view label, std::optional<uint64_t> used, std::optional<uint64_t> total,
                             PercentRounding rounding = PercentRounding::Nearest);

// A host's NODE panel: id text, local or remote, health, load, memory and disk gauges, and the
// capability tags.
void render_host_node_panel(widgets::Buffer& buf, const widgets::Rect& area, const DatafortRow& card,
                            PercentRounding rounding);

// The last `n` log lines published by daemon `id`, oldest first, as the pane and the daemon page
// draw them.
std::vector<widgets::Line> daemon_log_tail(std::span<const LogLine> rows, uint64_t id, size_t n);

// The supervisor's restart gate in its debug form: "Idle", "BackingOff { until_ms: 5000 }".
std::string lifecycle_debug_text(const grivix::DaemonLifecycleView& lifecycle);

// The host card of a daemon hosted on `host`: the local card for the local node, else the state
// copy's record, else only the fixture name.
DatafortRow host_card(const grivix::GrivixStateSnapshot& state, uint64_t host, const DatafortRow& local);

void render_no_daemon_selected(widgets::Buffer& buf, const widgets::Rect& area);
void render_group_controls(widgets::Buffer& buf, const widgets::Rect& area);
void render_group_detail(widgets::Buffer& buf, const widgets::Rect& area, const std::vector<DaemonGroup>& view,
                         uint64_t group_cursor, uint64_t member_cursor, const grivix::GrivixStateSnapshot& state,
                         const DatafortRow& local, std::span<const LogLine> logs);

void render_group_list_empty(widgets::Buffer& buf, const widgets::Rect& area);
void render_groups_tab(widgets::Buffer& buf, const widgets::Rect& area, const grivix::GrivixStateSnapshot& state,
                       uint64_t group_cursor, uint64_t member_cursor, const DatafortRow& local,
                       std::span<const LogLine> logs);

void render_groups(const App& app, widgets::Buffer& buf, const widgets::Rect& area);

}  // namespace qel::drox::tabs
