/*
 * Maps a migration phase to its display name, with one case for each of the six enumerators.
 */
#include "src/adapter/qel/behavior/lifecycle/migration_phase.hpp"

namespace qel::lifecycle {

std::string_view migration_phase_name(MigrationPhase phase) {
  switch (phase) {
    case MigrationPhase::Snapshot: return "Snapshot";
    case MigrationPhase::Transfer: return "Transfer";
    case MigrationPhase::Restore: return "Restore";
    case MigrationPhase::Replay: return "Replay";
    case MigrationPhase::Cutover: return "Cutover";
    case MigrationPhase::Complete: return "Complete";
  }
  // Reached for a value outside 0 to 5, which a cast can produce.
  return "Unknown";
}

}  // namespace qel::lifecycle
