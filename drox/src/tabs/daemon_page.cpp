#include "drox/src/tabs/daemon_page.hpp"

#include "drox/src/group_view.hpp"
#include "drox/src/widgets/empty.hpp"

namespace qel::drox::tabs {

std::vector<DaemonGroupRow> daemon_group_rows(const grivix::GrivixStateSnapshot& state, uint64_t host, uint64_t id) {
  std::vector<DaemonGroupRow> rows{{DaemonGroupRow::Kind::Node, host}};
  for (const DaemonGroup& group : group_view(state.daemons)) {
    for (const GroupMember& m : group.members) {
      if (m.id != id) continue;
      for (const GroupMember& member : group.members) rows.push_back({DaemonGroupRow::Kind::Daemon, member.id});
      return rows;
    }
  }
  return rows;
}

// Not drawn yet: the empty state under the body's title.
void render_daemon_page(const App&, widgets::Buffer& buf, const widgets::Rect& area) {
  widgets::render_empty_state(buf, area, "DAEMON", "not drawn in this build");
}

}  // namespace qel::drox::tabs
