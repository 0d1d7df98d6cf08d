#pragma once
// The MIGRATIONS tab: the daemon migrations the runtime reports in flight, one row per migration in
// the runtime's order (daemon, source and target nodes, the local node's role, snapshot size,
// phase and progress, retries, time in the phase, time since it began), with a cursor row and a
// scroll window whose markers sit in the title. Also the phase, role and retry looks the daemon
// page's MIGRATION panel shares. Drawing changes nothing.

#include "drox/src/widgets/buffer.hpp"
#include "drox/src/widgets/rect.hpp"
#include "drox/src/widgets/style.hpp"
#include "src/adapter/qel/grivix/state_snapshot.hpp"

#include <cstdint>
#include <span>
#include <string_view>

namespace qel::drox {
class App;
}

namespace qel::drox::tabs {

struct MigrationLook {
  std::string_view word;
  widgets::Color color;
};

// 0 Snapshot, 1 Transfer, 2 Restore, 3 Replay, 4 Cutover, 5 and above Complete.
MigrationLook migration_phase(uint8_t phase);
// "target" when the local node receives the daemon, else "observer" unless the local node sends
// it ("source").
MigrationLook migration_role(const grivix::MigrationRow& row, uint64_t local_node_id);
// 0 muted, 1 and 2 warn, 3 or more alert.
widgets::Color retry_color(uint32_t retries);

void render_migrations_empty(widgets::Buffer& buf, const widgets::Rect& area);
void render_migrations_tab(widgets::Buffer& buf, const widgets::Rect& area, std::span<const grivix::MigrationRow> rows,
                           uint64_t cursor, uint64_t local_node_id);

void render_migrations(const App& app, widgets::Buffer& buf, const widgets::Rect& area);

}  // namespace qel::drox::tabs
