/*
 * Turns a state snapshot into the header's figures and then into styled text. header_figures does
 * all the counting, and header_left and header_right build the two halves from those figures and
 * the version. render_header places the two halves side by side. The figures can be compared with
 * ==, and drawing reads nothing but them, so equal figures give an equal header row.
 */
#include "drox/src/widgets/header.hpp"

#include "drox/src/command_line.hpp"
#include "drox/src/widgets/layout.hpp"
#include "drox/src/widgets/palette.hpp"
#include "drox/src/widgets/paragraph.hpp"

#include <fmt/format.h>

#include <utility>
#include <variant>

namespace qel::drox::widgets {
namespace {

// Health bytes 0, 1 and 2 count as healthy, degraded and unreachable. Any other byte raises no
// count, so H, D and U can add up to fewer than the nodes.
void count_health(HeaderFigures& f, uint8_t health) {
  if (health == 0) ++f.healthy;
  if (health == 1) ++f.degraded;
  if (health == 2) ++f.unreachable;
}

bool healthy(const std::optional<grivix::DaemonHealth>& h) {
  return h && std::holds_alternative<grivix::DaemonHealth::Healthy>(h->body);
}

}  // namespace

HeaderFigures header_figures(const grivix::GrivixStateSnapshot& state, uint8_t local_health, std::string cluster,
                             uint64_t uptime_s) {
  HeaderFigures f;
  f.cluster = std::move(cluster);
  // The one added to the records is the console's own node, whose health is counted from
  // local_health below.
  f.nodes = state.nodes.size() + 1;
  for (const auto& [id, node] : state.nodes) count_health(f, node.health);
  count_health(f, local_health);
  f.daemons = state.daemons.size();
  for (const auto& [key, d] : state.daemons) {
    const auto& body = d.lifecycle.body;
    // The lifecycle checks come first, so a backing-off or crash-looping daemon never counts as
    // running, whatever its health or status.
    if (std::holds_alternative<grivix::DaemonLifecycleView::BackingOff>(body)) {
      ++f.backing_off;
    } else if (std::holds_alternative<grivix::DaemonLifecycleView::CrashLooping>(body)) {
      ++f.crash_looping;
    } else if (healthy(d.health) && d.status == grivix::kDaemonRunning) {
      ++f.running;
    }
  }
  f.recent = state.recent_actions.size();
  f.maintenance = state.maintenance.index();
  f.uptime_s = uptime_s;
  return f;
}

Line header_left(const HeaderFigures& f) {
  const Style sep = palette::dim;
  const Style accent{.fg = palette::kAccent};
  const Style warn{.fg = palette::kWarn};
  const Style alert{.fg = palette::kAlert};
  const Style info{.fg = palette::kInfo};
  Line line;
  line.push("● ", accent).push("LIVE", palette::title_bold).push(" · ", sep);
  // The in-process cluster, named "local", is left out; any other name shows in amber.
  if (f.cluster != "local") line.push(f.cluster, warn).push(" · ", sep);
  line.push(fmt::format("{}p ", f.nodes), palette::text);
  line.push(fmt::format("{}H", f.healthy), accent).push("/", sep);
  line.push(fmt::format("{}D", f.degraded), warn).push("/", sep);
  line.push(fmt::format("{}U", f.unreachable), alert).push(" · ", sep);
  line.push(fmt::format("{}d ", f.daemons), palette::text);
  line.push(fmt::format("{}R", f.running), accent).push("/", sep);
  line.push(fmt::format("{}B", f.backing_off), warn).push("/", sep);
  line.push(fmt::format("{}X", f.crash_looping), alert).push(" · ", sep);
  line.push(fmt::format("{} recent", f.recent), palette::muted).push(" · ", sep);
  // Indexes 0 to 4 have their own words; 5 and any higher index read "recovery".
  switch (f.maintenance) {
    case 0:
      line.push("active", accent);
      break;
    case 1:
      line.push("draining", info);
      break;
    case 2:
      line.push("maint", info);
      break;
    case 3:
      line.push("exiting", info);
      break;
    case 4:
      line.push("DRAIN-FAILED", alert);
      break;
    default:
      line.push("recovery", info);
      break;
  }
  line.push(" · ", sep);
  line.push(fmt::format("{}s", f.uptime_s), palette::muted);
  return line;
}

Line header_right() {
  Line line;
  line.push(fmt::format("v{}   ", kVersion), palette::dim)
      .push("?", palette::title_bold)
      .push(" help", palette::muted);
  return line;
}

void render_header(Buffer& buf, const Rect& area, const HeaderFigures& figures) {
  if (area.height == 0) return;
  // The right part asks for exactly kHeaderRightWidth cells and the left only for what is left, so
  // a narrow frame squeezes the left first. In a 30-column frame the min(0) asks nothing and gets
  // 0, and the length takes all 30.
  const auto [left, right] =
      split(area, Direction::Horizontal, {Constraint::min(0), Constraint::length(kHeaderRightWidth)});
  render_line(buf, left, header_left(figures));
  render_line(buf, right, header_right(), Alignment::Right);
}

}  // namespace qel::drox::widgets
