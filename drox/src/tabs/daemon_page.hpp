#pragma once
// The daemon page, drawn while a daemon page is open: the identity card of the page's record copy
// (beside a MIGRATION panel while the daemon migrates), the GROUP section listing the host node
// and the members of the daemon's group as rows the operator moves through and drills into, the
// daemon's log tail and a footer. The group, the migration and the log tail are looked up afresh
// on every frame; drawing changes nothing.

#include "drox/src/rings.hpp"
#include "drox/src/widgets/buffer.hpp"
#include "drox/src/widgets/rect.hpp"
#include "drox/src/widgets/text.hpp"
#include "src/adapter/qel/grivix/state_snapshot.hpp"

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace qel::drox {
class App;
struct DaemonGroup;
struct DaemonPage;
}  // namespace qel::drox

namespace qel::drox::tabs {

// A row of the page's GROUP section: the host node, then the members of the daemon's group.
struct DaemonGroupRow {
  enum class Kind : uint8_t { Node, Daemon };
  Kind kind = Kind::Node;
  uint64_t id = 0;
  friend bool operator==(const DaemonGroupRow&, const DaemonGroupRow&) = default;
};

// (Node, host), then (Daemon, member) for every member of the first group holding `id`, in
// member order; only the host row when no group holds it.
std::vector<DaemonGroupRow> daemon_group_rows(const grivix::GrivixStateSnapshot& state, uint64_t host, uint64_t id);
// The last row index of the GROUP section (the key layer's clamp).
uint64_t daemon_page_row_count(const grivix::GrivixStateSnapshot& state, uint64_t host, uint64_t id);

// Two blanks and the 11-character label (dim), then the value in `style`.
widgets::Line daemon_page_row(std::string_view label, std::string value, const widgets::Style& style);

// The migration bar: floor(p x w / 100) cells "█" (p capped at 100), then "░" up to `width`.
std::string migration_bar(uint8_t percent, uint16_t width);

void render_daemon_group_section(widgets::Buffer& buf, const widgets::Rect& area, uint64_t id, uint64_t cursor,
                                 const std::vector<DaemonGroup>& view, const std::vector<DaemonGroupRow>& rows);
void render_migration_panel(widgets::Buffer& buf, const widgets::Rect& area, const grivix::MigrationRow& m,
                            uint64_t local_node_id);
void render_daemon_page_view(widgets::Buffer& buf, const widgets::Rect& area, const DaemonPage& page,
                             const grivix::GrivixStateSnapshot& state, std::span<const LogLine> logs,
                             uint64_t local_node_id);

void render_daemon_page(const App& app, widgets::Buffer& buf, const widgets::Rect& area);

}  // namespace qel::drox::tabs
