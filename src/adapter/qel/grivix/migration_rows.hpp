#pragma once
// Daemon migrations as the runtime's snapshot lists them, and the provider it asks for them. The
// console's provider reports none. A provider is called by the event-loop task only.

#include <cstdint>
#include <optional>
#include <vector>

namespace qel::grivix {

struct MigrationRow {
  uint64_t daemon_origin = 0;  // the migrating daemon's origin: a KillMigration names it by this
  uint64_t source_node = 0;    // the node the daemon leaves
  uint64_t target_node = 0;    // the node it moves to
  std::optional<uint64_t> size;  // bytes
  // The migration's phase: 0 Snapshot, 1 Transfer, 2 Restore, 3 Replay, 4 Cutover, 5 Complete.
  uint8_t phase = 0;
  std::optional<uint8_t> progress;  // the migration record's progress marker
  uint32_t retries = 0;
  uint64_t phase_age_ms = 0;  // time spent in the current phase
  uint64_t elapsed_ms = 0;    // time since the migration began
  friend bool operator==(const MigrationRow&, const MigrationRow&) = default;
};

class MigrationSnapshotSource {
 public:
  virtual ~MigrationSnapshotSource() = default;
  // The migrations in progress now.
  virtual std::vector<MigrationRow> migration_rows() = 0;
};

// The source of a runtime that drives no migration: always empty.
class EmptyMigrationSnapshotSource final : public MigrationSnapshotSource {
 public:
  std::vector<MigrationRow> migration_rows() override { return {}; }
};

}  // namespace qel::grivix
