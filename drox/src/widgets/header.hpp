#pragma once
// The frame's first row: on the left the live badge, the cluster when it is not the in-process
// one, the node and daemon counts, the recent-action count, the local maintenance state and the
// uptime; on the right (44 columns) the version and the help key.
//
// Counting: nodes are the state's records plus the console's own node; H, D and U count health
// Healthy, Degraded and Unreachable (other values count nowhere), the own node once more by its
// own record. Daemons: R counts those idle in the supervisor, healthy and running; B those
// backing off; X those crash-looping; any other counts in none.

#include "drox/src/widgets/buffer.hpp"
#include "drox/src/widgets/rect.hpp"
#include "drox/src/widgets/text.hpp"
#include "src/adapter/qel/grivix/state_snapshot.hpp"

#include <cstdint>
#include <string>

namespace qel::drox::widgets {

inline constexpr uint16_t kHeaderRightWidth = 44;

struct HeaderFigures {
  std::string cluster = "local";
  uint64_t nodes = 0, healthy = 0, degraded = 0, unreachable = 0;
  uint64_t daemons = 0, running = 0, backing_off = 0, crash_looping = 0;
  uint64_t recent = 0;
  uint8_t maintenance = 0;  // the local state's index: 0 active ... 5 recovery
  uint64_t uptime_s = 0;
  friend bool operator==(const HeaderFigures&, const HeaderFigures&) = default;
};

// The figures of `state`; `local_health` is the health byte of the console's own node record.
HeaderFigures header_figures(const grivix::GrivixStateSnapshot& state, uint8_t local_health, std::string cluster,
                             uint64_t uptime_s);

Line header_left(const HeaderFigures& figures);
Line header_right();
void render_header(Buffer& buf, const Rect& area, const HeaderFigures& figures);

}  // namespace qel::drox::widgets
