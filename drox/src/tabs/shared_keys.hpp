#pragma once
// The key actions several tabs share, and the help rows that describe one key across the tabs
// that take it.

#include "drox/src/tabs/tab_descriptor.hpp"

namespace qel::drox::tabs {

extern const KeyHelp kLogsJumpHelp;      // l
extern const KeyHelp kFilterHelp;        // f
extern const KeyHelp kPauseHelp;         // p
extern const KeyHelp kSearchHelp;        // /
extern const KeyHelp kExportHelp;        // e
extern const KeyHelp kDrainHelp;         // d
extern const KeyHelp kRestartHelp;       // r
extern const KeyHelp kForceRestartHelp;  // R

// e: the current tab's export, through the console's export hook (none: nothing).
void export_current_view(App& app);
// Enter on a node list: the node page of row `row` (0: the local node, then the state's nodes in
// ascending id); nothing past the last row.
void open_node_row(App& app, uint64_t row);
// l on a daemon list: LOGS for the daemon under the cursor, if any.
void logs_of_selected_daemon(App& app);

// The greatest cursor value over `rows` rows (0 without rows).
inline uint64_t last_row_of(size_t rows) { return rows == 0 ? 0 : rows - 1; }

}  // namespace qel::drox::tabs
