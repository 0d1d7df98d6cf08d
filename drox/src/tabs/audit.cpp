/*
 * Draws the AUDIT tab from the rows of the audit ring. The title counts every row by outcome, and
 * a filter suffix shows the ICE-only flag, the search and the row limit. The table lists the rows
 * `select_audit_rows` keeps, newest first. A search matches the command name ignoring case, an
 * operator hex id, or any single target span. `render_audit` takes the ring's rows once per frame
 * and ages them against the wall clock in milliseconds. The keys toggle the ICE filter, cycle the
 * limit, start search editing and export; the tab keeps no cursor.
 */
#include "drox/src/tabs/audit.hpp"

#include "drox/src/app.hpp"
#include "drox/src/exports.hpp"
#include "drox/src/search.hpp"
#include "drox/src/tabs/mod.hpp"
#include "drox/src/tabs/registry.hpp"
#include "drox/src/tabs/shared_keys.hpp"
#include "drox/src/widgets/block.hpp"
#include "drox/src/widgets/empty.hpp"
#include "drox/src/widgets/layout.hpp"
#include "drox/src/widgets/palette.hpp"
#include "drox/src/widgets/panel_title.hpp"
#include "drox/src/widgets/table.hpp"
#include "src/adapter/qel/drox_client/client.hpp"

#include <fmt/format.h>

namespace qel::drox::tabs {
namespace {

namespace palette = widgets::palette;
using widgets::Line;
using widgets::Span;
using widgets::Style;


// Tags up to 2 get info, 3 through 8 get title_bold, and anything above 8 gets warn.
Style command_style(uint8_t tag) {
  if (tag <= 2) return palette::info;
  if (tag <= 8) return palette::title_bold;
  return palette::warn;
}

// The indices follow the same order as `audit_outcome_name`: 0 is Accepted, 1 is Rejected, and
// anything else is Unverified.
Style outcome_style(const grivix::AuditOutcome& outcome) {
  switch (outcome.index()) {
    case 0: return palette::accent;
    case 1: return palette::alert;
    default: return palette::warn;
  }
}

// Appends the spans `id_spans` builds for the node's hex id, in text style, so a node reads the
// same in every target cell.
void push_node(std::vector<Span>& spans, uint64_t node) {
  for (Span& s : id_spans(hex_id(node), palette::text)) spans.push_back(std::move(s));
}

// Operator ids are joined with a bare comma to keep the column narrow; a row with no operators
// shows an em dash.
std::string operator_text(const AuditRow& row) {
  if (row.operators.empty()) return "—";
  std::string out;
  for (uint64_t id : row.operators) {
    if (!out.empty()) out += ",";
    out += hex_id(id);
  }
  return out;
}

}  // namespace

std::string_view audit_command_name(const grivix::AdminEvent& command) { return admin_verb_name(command); }

// These index values must agree with `outcome_style` and with the per-outcome counts in
// `render_audit_tab` (0 accepted, 2 unverified).
std::string_view audit_outcome_name(const grivix::AuditOutcome& outcome) {
  switch (outcome.index()) {
    case 0: return "Accepted";
    case 1: return "Rejected";
    default: return "Unverified";
  }
}

// Each command listed here gets its own target text, and any remaining alternative falls through
// to the generic visit below.
std::vector<Span> audit_target_spans(const AuditRow& row) {
  namespace admin = grivix::admin;
  std::vector<Span> spans;
  const auto& body = row.command.body;
  if (const auto* d = std::get_if<admin::DropReplicas>(&body)) {
    push_node(spans, d->node);
    spans.push_back(Span{fmt::format("  · {} chain(s)", d->chains.size()), palette::muted});
  } else if (const auto* f = std::get_if<admin::FreezeCluster>(&body)) {
    spans.push_back(Span{fmt::format("ttl {}s", f->ttl.secs()), palette::text});
  } else if (std::holds_alternative<admin::ThawCluster>(body)) {
    spans.push_back(Span{"cluster", palette::text});
  } else if (std::holds_alternative<admin::FlushAvoidLists>(body)) {
    spans.push_back(Span{"avoid lists", palette::text});
  } else if (const auto* e = std::get_if<admin::ForceEvictReplica>(&body)) {
    spans.push_back(Span{fmt::format("chain.0x{:x} · ", e->chain), palette::text});
    push_node(spans, e->victim);
  } else if (const auto* r = std::get_if<admin::ForceRestartDaemon>(&body)) {
    spans.push_back(Span{fmt::format("daemon.0x{:x}", r->daemon.id), palette::info});
  } else if (const auto* c = std::get_if<admin::ForceCutover>(&body)) {
    spans.push_back(Span{fmt::format("chain.0x{:x} → ", c->chain), palette::text});
    push_node(spans, c->target);
  } else if (const auto* k = std::get_if<admin::KillMigration>(&body)) {
    spans.push_back(Span{fmt::format("migration.0x{:x}", k->migration), palette::info});
  } else {
    // Every other command names one node.
    std::visit(
        [&](const auto& cmd) {
          // The requires-expression is checked per alternative at compile time. An alternative
          // without a `node` member adds no span, so its TARGET cell stays empty.
          if constexpr (requires { cmd.node; }) push_node(spans, cmd.node);
        },
        body);
  }
  return spans;
}

bool audit_record_matches(const AuditRow& row, std::string_view needle) {
  // An empty needle matches every row. Callers pass the needle already lowered, which
  // `contains_ignoring_case` relies on.
  if (needle.empty()) return true;
  if (contains_ignoring_case(audit_command_name(row.command), needle)) return true;
  for (uint64_t id : row.operators) {
    // Operator ids are searched with plain `find`, not ignoring case.
    if (hex_id(id).find(needle) != std::string::npos) return true;
  }
  for (const Span& s : audit_target_spans(row)) {
    if (contains_ignoring_case(s.text, needle)) return true;
  }
  return false;
}

std::vector<AuditRow> select_audit_rows(std::span<const AuditRow> rows, bool ice_only, std::optional<uint64_t> limit,
                                        std::string_view search) {
  // The search is lowered once here rather than once per row.
  const std::string needle = ascii_lower(search);
  std::vector<AuditRow> out;
  // `rows` arrive oldest first, so walking them in reverse yields the newest first.
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    // The limit counts only rows already kept, so limit 25 with ICE-only stops after 25 ICE rows,
    // not after 25 rows scanned.
    if (limit && out.size() >= *limit) break;
    if (ice_only && !it->command.is_ice()) continue;
    if (!audit_record_matches(*it, needle)) continue;
    out.push_back(*it);
  }
  return out;
}

void audit_filter_prompt(Line& title, bool ice_only, std::optional<uint64_t> limit, std::string_view search,
                         bool editing) {
  // While the search is being typed, only the prompt and its key hints are shown, and the other
  // filter tags are hidden.
  if (editing) {
    title.push("    / ", palette::warn).push(std::string(search), palette::title_bold).push("_", palette::warn);
    title.push("    [Enter] commit  [Esc] cancel", palette::muted);
    return;
  }
  if (ice_only) title.push("    [ICE only]", palette::warn);
  if (!search.empty()) title.push(fmt::format("    [match /{}/]", search), palette::warn);
  if (limit) title.push(fmt::format("    [limit {}]", *limit), palette::muted);
}

void render_audit_empty(widgets::Buffer& buf, const widgets::Rect& area, bool ice_only, std::optional<uint64_t> limit,
                        std::string_view search, bool editing) {
  widgets::Block block;
  block.border_style = palette::border;
  block.title = widgets::panel_title("AUDIT", "0 commits");
  audit_filter_prompt(block.title, ice_only, limit, search, editing);
  block.render(buf, area);
  widgets::render_empty_state(buf, block.inner(area), "no admin commits yet",
                              "cordon a node ([c] on NODES) or restart a daemon ([r] on GROUPS) to populate");
}

void render_audit_tab(widgets::Buffer& buf, const widgets::Rect& area, std::span<const AuditRow> rows,
                      std::string_view search, bool editing, bool ice_only, std::optional<uint64_t> limit,
                      uint64_t now_ms) {
  // With no rows at all, the empty panel still shows the filter suffix, so an active search or
  // limit stays visible.
  if (rows.empty()) {
    render_audit_empty(buf, area, ice_only, limit, search, editing);
    return;
  }
  // The counts cover every row, not only the filtered ones. Rejected is the remainder, so 10 rows
  // with 6 accepted and 1 unverified show 3 rejected.
  size_t accepted = 0, unverified = 0;
  for (const AuditRow& row : rows) {
    if (row.outcome.index() == 0) ++accepted;
    if (row.outcome.index() == 2) ++unverified;
  }
  widgets::Block block;
  block.border_style = palette::border;
  block.title = widgets::panel_title("AUDIT", fmt::format("{} commits · {} accepted · {} unverified · {} rejected",
                                                          rows.size(), accepted, unverified,
                                                          rows.size() - accepted - unverified));
  audit_filter_prompt(block.title, ice_only, limit, search, editing);
  block.render(buf, area);

  widgets::Table table;
  table.widths = {widgets::Constraint::length(5),  widgets::Constraint::length(9),  widgets::Constraint::length(11),
                  widgets::Constraint::length(11), widgets::Constraint::length(20), widgets::Constraint::min(0)};
  table.column_spacing = 2;
  widgets::Row header;
  for (const char* label : {"SEQ", "WHEN", "OUTCOME", "OPERATOR", "COMMAND", "TARGET"}) {
    header.cells.emplace_back(label, palette::dim);
  }
  table.header = std::move(header);
  // The filters can drop every row, and the table then shows only its header.
  for (const AuditRow& row : select_audit_rows(rows, ice_only, limit, search)) {
    widgets::Row r;
    // The sequence number is right-aligned in 5 columns to match the SEQ column width.
    r.cells.emplace_back(fmt::format("{:>5}", row.seq), palette::muted);
    r.cells.emplace_back(relative_age(now_ms, row.ts_ms), palette::text);
    r.cells.emplace_back(std::string(audit_outcome_name(row.outcome)), outcome_style(row.outcome));
    r.cells.emplace_back(operator_text(row), palette::muted);
    r.cells.emplace_back(std::string(audit_command_name(row.command)), command_style(row.command.tag()));
    r.cells.emplace_back(audit_target_spans(row));
    table.rows.push_back(std::move(r));
  }
  // A default state is passed because the tab has no cursor and so nothing is highlighted.
  widgets::TableState state;
  table.render(buf, block.inner(area), state);
}

void render_audit(const App& app, widgets::Buffer& buf, const widgets::Rect& area) {
  // The ring's rows are taken as a vector once per frame; the wall clock is converted from
  // nanoseconds to milliseconds to match the row timestamps.
  const std::vector<AuditRow> rows = app.parts().rings.audit->copy();
  render_audit_tab(buf, area, rows, app.audit_search, app.audit_search_editing, app.audit_ice_only, app.audit_limit,
                   unix_nanos(Clock::system().wall()) / 1'000'000);
}

namespace {

// This is the help entry for the [n] limit key.
constexpr KeyHelp kLimitHelp{HelpGroup::Navigation, 12, "n", "AUDIT: cycle row limit (none/25/100)"};

// No limit, 25 rows, 100 rows, and round again.
void next_limit(App& app) {
  // Any limit other than 25, including 100, returns to no limit.
  app.audit_limit = !app.audit_limit         ? std::optional<uint64_t>(25)
                    : *app.audit_limit == 25 ? std::optional<uint64_t>(100)
                                             : std::nullopt;
}

// The tab's keys: [f] flips ICE-only, [n] cycles the limit, [/] starts search editing and [e]
// exports the current view.
constexpr TabKey kAuditKeys[] = {
    {.ch = U'f', .run = [](App& app) { app.audit_ice_only = !app.audit_ice_only; }, .help = &kFilterHelp,
     .hint = {"f", " filter   "}},
    {.ch = U'n', .run = next_limit, .help = &kLimitHelp, .hint = {"n", " limit   "}},
    {.ch = U'/', .run = [](App& app) { app.audit_search_editing = true; }, .help = &kSearchHelp,
     .hint = {"/", " search   "}},
    {.ch = U'e', .run = export_current_view, .help = &kExportHelp, .hint = {"e", " export   "}},
};

}  // namespace

// There is no cursor or last_row here, so cursor movement does not apply to this tab.
constexpr TabDescriptor kAuditTab{
    .title = "AUDIT",
    .key = U'U',
    .draw = render_audit,
    .keys = kAuditKeys,
    .export_view = [](App& app) { export_audit(app); },
};

}  // namespace qel::drox::tabs
