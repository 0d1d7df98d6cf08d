/*
 * Checks a single step of the node maintenance state machine by comparing the source index against
 * its allowed targets.
 */
#include "src/adapter/qel/grivix/maintenance.hpp"

namespace qel::grivix {

bool maintenance_step_allowed(uint8_t from, uint8_t to) {
  using S = NodeMaintenanceState;
  switch (from) {
    case S::kActive:
      return to == S::kEnteringMaintenance;
    case S::kEnteringMaintenance:
      return to == S::kMaintenance || to == S::kDrainFailed;
    case S::kMaintenance:
      return to == S::kExitingMaintenance || to == S::kDrainFailed;
    case S::kDrainFailed:
      return to == S::kExitingMaintenance;
    case S::kExitingMaintenance:
      return to == S::kRecovery;
    case S::kRecovery:
      return to == S::kActive;
    // Indices above 5 fall here, as does any unknown source index, so they allow no step.
    default:
      return false;
  }
}

}  // namespace qel::grivix
