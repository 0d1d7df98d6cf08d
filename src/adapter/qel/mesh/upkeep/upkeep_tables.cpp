/*
 * Creates the upkeep tables, counters and cells, each empty and behind its own shared pointer.
 */
#include "src/adapter/qel/mesh/upkeep/upkeep_tables.hpp"

#include "src/adapter/qel/mesh/upkeep/adjacency_report_sender.hpp"
#include "src/adapter/qel/mesh/upkeep/binding_checks.hpp"

#include <algorithm>

namespace qel::mesh {

UpkeepTables UpkeepTables::create(const Clock& clock) {
  // The report sequence starts at wall-clock microseconds, never below 1. A clock before the Unix
  // epoch gives 0, which becomes 1.
  const uint64_t start = std::max<uint64_t>(unix_nanos(clock.wall()) / 1000, 1);
  return UpkeepTables{
      .adjacency = std::make_shared<AdjacencyTable>(),
      .report_rates = std::make_shared<ReportRateTable>(),
      .report_sequence = std::make_shared<std::atomic<uint64_t>>(start),
      .repairs = std::make_shared<std::atomic<uint64_t>>(0),
      .hints = std::make_shared<HintTable>(),
      .report_sender = std::make_shared<AdjacencyReportSenderCell>(),
      .cut_offs = std::make_shared<CutOffChecks>(),
      .binding_checks = std::make_shared<BindingChecks>(),
  };
}

}  // namespace qel::mesh
