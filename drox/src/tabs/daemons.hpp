#pragma once
// The DAEMONS tab: every daemon of the state copy in one table, in group-view order (group after
// group, member after member), with its id, group name, role, host node, run state, health,
// saturation and age. The cursor row is marked "▶"; the table scrolls to keep the cursor in view
// and the title counts the rows above and below the window. Drawing changes nothing.

#include "drox/src/group_view.hpp"
#include "drox/src/widgets/buffer.hpp"
#include "drox/src/widgets/rect.hpp"
#include "drox/src/widgets/style.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qel::drox {
class App;
}

namespace qel::drox::tabs {

// The run state word of a daemon's status byte (0 Stopped, 1 Starting, 2 Running, 3 Stopping;
// "?" otherwise) and its colour.
std::string_view daemon_state_word(uint8_t status);
widgets::Color daemon_state_color(uint8_t status);

// "Healthy", "Degraded", "Unhealthy" (the runtime's unreachable daemon), or `absent` when the
// record has no health; and the colour (`absent_color` without health).
std::string_view daemon_health_word(const std::optional<grivix::DaemonHealth>& health, std::string_view absent);
widgets::Color daemon_health_color(const std::optional<grivix::DaemonHealth>& health, widgets::Color absent_color);

// A saturation in 0..1 with two decimals; "—" when the runtime does not measure it.
std::string format_saturation(std::optional<float> saturation);

void render_daemons_empty(widgets::Buffer& buf, const widgets::Rect& area);
void render_daemons_tab(widgets::Buffer& buf, const widgets::Rect& area, const DaemonMap& daemons, uint64_t cursor);

void render_daemons(const App& app, widgets::Buffer& buf, const widgets::Rect& area);

}  // namespace qel::drox::tabs
