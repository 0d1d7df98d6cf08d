#pragma once
// The runtime's hook for stopping a migration that an operator killed. A runtime that drives no
// migration has the no-op aborter; the commit path then records that the kill did nothing here.
// Called by the event-loop task only.

#include "wire/src/result.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <string>

namespace qel::grivix {

struct MigrationAbortError {
  std::string detail;
  std::string text() const { return fmt::format("migration-abort dispatcher failed: {}", detail); }
  friend bool operator==(const MigrationAbortError&, const MigrationAbortError&) = default;
};

class MigrationAborter {
 public:
  virtual ~MigrationAborter() = default;
  // Whether `abort` does nothing.
  virtual bool is_noop() const = 0;
  // Stops the migration with this id (the migrating daemon's origin).
  virtual Status<MigrationAbortError> abort(uint64_t migration) = 0;
};

class NoopMigrationAborter final : public MigrationAborter {
 public:
  bool is_noop() const override { return true; }
  Status<MigrationAbortError> abort(uint64_t) override { return Unit{}; }
};

}  // namespace qel::grivix
