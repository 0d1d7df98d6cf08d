/*
 * Renders a migration error in its two text forms, choosing for each variant the fields it uses:
 * `a`, `b` and `c` as origins, nodes, sizes or counts, `detail` for StateFailed, and the two
 * phases for WrongPhase.
 */
#include "src/adapter/qel/behavior/lifecycle/migration_error.hpp"

#include "wire/src/debug_text.hpp"

#include <fmt/format.h>

namespace qel::lifecycle {

// Identifiers print as hexadecimal with a 0x prefix, while sizes and counts print in decimal:
// origin 255 reads "daemon 0xff not found".
std::string MigrationError::text() const {
  switch (kind) {
    case Kind::DaemonNotFound: return fmt::format("daemon {:#x} not found", a);
    case Kind::TargetUnavailable: return fmt::format("target node {:#x} unavailable", a);
    case Kind::NoTargetAvailable: return "no candidate node satisfies the daemon's capability requirements";
    case Kind::StateFailed: return fmt::format("state operation failed: {}", detail);
    case Kind::AlreadyMigrating: return fmt::format("daemon {:#x} already migrating", a);
    case Kind::WrongPhase:
      return fmt::format("wrong migration phase: expected {}, got {}", migration_phase_name(expected),
                         migration_phase_name(got));
    case Kind::SnapshotTooLarge: return fmt::format("snapshot too large: {} bytes exceeds max {} bytes", a, b);
    case Kind::BufferFull: return fmt::format("migration buffer full: {} events / {} bytes", a, b);
    case Kind::WrongPeer: return fmt::format("migration {:#x}: peer {:#x} not the recorded principal {:#x}", a, b, c);
  }
  // Reached only by a kind value outside the enum.
  return "migration error";
}

// Prints every number in decimal; `detail` goes through debug_string_literal so that it appears
// quoted and escaped.
std::string MigrationError::debug() const {
  switch (kind) {
    case Kind::DaemonNotFound: return fmt::format("DaemonNotFound({})", a);
    case Kind::TargetUnavailable: return fmt::format("TargetUnavailable({})", a);
    case Kind::NoTargetAvailable: return "NoTargetAvailable";
    case Kind::StateFailed: return fmt::format("StateFailed({})", wire::debug_string_literal(detail));
    case Kind::AlreadyMigrating: return fmt::format("AlreadyMigrating({})", a);
    case Kind::WrongPhase:
      // Doubled braces print as single literal braces, giving `WrongPhase { expected: Snapshot,
      // got: Transfer }`.
      return fmt::format("WrongPhase {{ expected: {}, got: {} }}", migration_phase_name(expected),
                         migration_phase_name(got));
    case Kind::SnapshotTooLarge: return fmt::format("SnapshotTooLarge {{ size: {}, max: {} }}", a, b);
    case Kind::BufferFull: return fmt::format("BufferFull {{ events: {}, bytes: {} }}", a, b);
    case Kind::WrongPeer: return fmt::format("WrongPeer {{ daemon_origin: {}, from: {}, expected: {} }}", a, b, c);
  }
  return "Unknown";
}

}  // namespace qel::lifecycle
