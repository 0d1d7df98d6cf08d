/*
 * Maps an action kind index to its record name; kKindNames follows the variant order of
 * GrivixAction::body.
 */
#include "src/adapter/qel/grivix/action.hpp"

#include <array>

namespace qel::grivix {

namespace {

constexpr std::array<std::string_view, GrivixAction::kKindCount> kKindNames = {
    "start_daemon",     "stop_daemon", "pull_replica", "drop_replica",  "request_placement",
    "request_eviction", "migrate_blob", "reduce_heat", "mark_avoid",    "apply_backoff",
    "commit_maintenance_transition",
};

}  // namespace

std::string_view action_kind_name(std::size_t index) {
  // An index past the table, such as 11, gives "unknown" instead of reading out of range.
  return index < kKindNames.size() ? kKindNames[index] : std::string_view("unknown");
}

std::string_view GrivixAction::kind_name() const { return action_kind_name(kind()); }

}  // namespace qel::grivix
