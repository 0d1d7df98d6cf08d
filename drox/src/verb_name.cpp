/*
 * Maps an operator verb to its spelled name through a fixed table indexed by the verb's numeric
 * value.
 */
#include "drox/src/verb_name.hpp"

#include <array>

namespace qel::drox {

std::string_view verb_name(OperatorVerb verb) {
  static constexpr std::array<std::string_view, kOperatorVerbCount> kNames = {
      "restart_all_daemons", "cordon",           "uncordon",             "drain",
      "enter_maintenance",   "exit_maintenance", "clear_avoid_list",     "invalidate_placement",
      "freeze_cluster",      "thaw_cluster",     "force_restart_daemon", "drop_replicas",
      "flush_avoid_lists",   "kill_migration",   "force_evict_replica",  "force_cutover"};
  // The modulo keeps any value inside the table.
  return kNames[static_cast<size_t>(verb) % kOperatorVerbCount];
}

}  // namespace qel::drox
