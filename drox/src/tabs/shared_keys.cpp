/*
 * Defines the help rows for keys that several tabs share. Each is one object that the tabs' keys
 * point at, so the help overlay lists it once. It also defines three actions tabs bind to keys:
 * export through the App's hook, opening a node page from a row number, and jumping to the
 * cursored daemon's logs.
 */
#include "drox/src/tabs/shared_keys.hpp"

#include "drox/src/app.hpp"
#include "drox/src/tabs/mod.hpp"

#include <iterator>
#include <set>
#include <string>

namespace qel::drox::tabs {

using enum HelpGroup;

constexpr KeyHelp kLogsJumpHelp{
    Navigation, 6, "l", "NODES/DAEMONS/GROUPS/DATAFORTS + node/daemon page: jump to LOGS filtered for the cursored id"};
constexpr KeyHelp kFilterHelp{Navigation, 11, "f", "AUDIT/LOGS: cycle filter (ICE-only or min level)"};
constexpr KeyHelp kPauseHelp{Navigation, 13, "p", "LOGS/QRPC: pause / resume the tail"};
constexpr KeyHelp kSearchHelp{Navigation, 14, "/",
                              "LOGS/AUDIT/FAILURES/BLOBS: substring search (Enter commit, Esc clear)"};
constexpr KeyHelp kExportHelp{Navigation, 15, "e",
                              "LOGS/AUDIT/FAILURES/BLOBS: export current view to ./drox-<tab>-<ts>.txt"};
constexpr KeyHelp kDrainHelp{Admin, 2, "d", "NODES / DAEMONS / GROUPS: drain host (prompts for window)"};
constexpr KeyHelp kRestartHelp{Admin, 8, "r", "DAEMONS / GROUPS: restart all daemons on host"};
constexpr KeyHelp kForceRestartHelp{Ice, 3, "R", "DAEMONS / GROUPS: ICE force-restart (bypass backoff)"};

void export_current_view(App& app) {
  // The hook is checked before it is called, so a console without one ignores e. The hook receives
  // the current tab.
  if (app.parts().exports) app.parts().exports(app, app.tab);
}

void open_node_row(App& app, uint64_t row) {
  // Row 0 is always the local node. Its label is built from the local record's caps, or from an
  // empty set when the record has no report.
  if (row == 0) {
    const grivix::NodeView local = app.local_record();
    const std::set<std::string> none;
    app.open_node_page(app.local_node_id,
                       node_label(node_id_text(app.local_node_id), local.report ? local.report->caps : none));
    return;
  }
  const auto& nodes = app.state().nodes;
  // `row` is at least 1 here, so `row - 1` cannot wrap. With 3 nodes, rows 1–3 map to map
  // positions 0–2, and row 4 gives 3 >= 3 and returns.
  if (row - 1 >= nodes.size()) return;
  // `std::next` walks the map in ascending id, one step per row. The page gets no label here.
  app.open_node_page(std::next(nodes.begin(), static_cast<std::ptrdiff_t>(row - 1))->first, std::nullopt);
}

void logs_of_selected_daemon(App& app) {
  // No daemon under the cursor: nothing happens.
  if (auto d = app.selected_daemon()) app.jump_to_logs(d->id);
}

}  // namespace qel::drox::tabs
