#pragma once
// Where a daemon's migration stands, one byte: 0 Snapshot, 1 Transfer, 2 Restore, 3 Replay,
// 4 Cutover, 5 Complete. Shown by its name.

#include <cstdint>
#include <string_view>

namespace qel::lifecycle {

enum class MigrationPhase : uint8_t {
  Snapshot = 0,
  Transfer = 1,
  Restore = 2,
  Replay = 3,
  Cutover = 4,
  Complete = 5,
};

// "Snapshot", "Transfer", ...
std::string_view migration_phase_name(MigrationPhase phase);

}  // namespace qel::lifecycle
