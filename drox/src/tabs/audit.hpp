#pragma once
// The AUDIT tab: the admin and ICE commands the runtime recorded, newest first (sequence, age,
// outcome, signing operators, command, target), under a title that counts every row by outcome
// and shows the filters in force (ICE only, search, row limit). Drawing changes nothing.

#include "drox/src/rings.hpp"
#include "drox/src/widgets/buffer.hpp"
#include "drox/src/widgets/rect.hpp"
#include "drox/src/widgets/text.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace qel::drox {
class App;
}

namespace qel::drox::tabs {

// The command's name ("cordon", "freeze_cluster", ...), as the runtime names its admin events.
std::string_view audit_command_name(const grivix::AdminEvent& command);
// "Accepted", "Rejected" or "Unverified".
std::string_view audit_outcome_name(const grivix::AuditOutcome& outcome);

// The TARGET cell: the node with its fixture name, the chain, the ttl, ... as spans.
std::vector<widgets::Span> audit_target_spans(const AuditRow& row);

// Whether the lowered `needle` occurs, ignoring ASCII case, in the command's name, else in one of
// the operator ids, else in one span of the target (a needle across two spans does not match).
bool audit_record_matches(const AuditRow& row, std::string_view needle);

// The rows the tab lists, newest first: ICE commands only when asked, matching the search (as
// typed), at most `limit`.
std::vector<AuditRow> select_audit_rows(std::span<const AuditRow> rows, bool ice_only, std::optional<uint64_t> limit,
                                        std::string_view search);

// Appends the filter suffix: the search prompt while it is typed, else "[ICE only]", "[match /{}/]"
// and "[limit {}]" as they apply.
void audit_filter_prompt(widgets::Line& title, bool ice_only, std::optional<uint64_t> limit, std::string_view search,
                         bool editing);

void render_audit_empty(widgets::Buffer& buf, const widgets::Rect& area, bool ice_only, std::optional<uint64_t> limit,
                        std::string_view search, bool editing);

// `rows` oldest first; ages count from `now_ms` (wall clock, milliseconds since the Unix epoch).
void render_audit_tab(widgets::Buffer& buf, const widgets::Rect& area, std::span<const AuditRow> rows,
                      std::string_view search, bool editing, bool ice_only, std::optional<uint64_t> limit,
                      uint64_t now_ms);

// The tab as the App holds it, aged by the system's wall clock.
void render_audit(const App& app, widgets::Buffer& buf, const widgets::Rect& area);

}  // namespace qel::drox::tabs
