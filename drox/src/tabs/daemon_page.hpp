#pragma once
// The body of the daemon page (drawn while a daemon page is open), drawn into the frame's body area.

#include "drox/src/widgets/buffer.hpp"
#include "drox/src/widgets/rect.hpp"
#include "src/adapter/qel/behavior/grivix/state_snapshot.hpp"

#include <cstdint>
#include <vector>

namespace qel::drox {
class App;
}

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

void render_daemon_page(const App& app, widgets::Buffer& buf, const widgets::Rect& area);

}  // namespace qel::drox::tabs
