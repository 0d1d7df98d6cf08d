#pragma once
// The node's session-upkeep tables: what it keeps about adjacency reports (the table of reports
// heard, the rate table of reports sent, the counter that numbers its own reports), the count of
// path repairs running, the hint table that the maintenance loop ages, the cell through which
// the node's reports leave, the departures whose cut-off check waits for the next teardown, and
// the nodes whose key binding the next teardown looks at once their last index entry left.
//
// A value of shared handles: a copy shares the tables. Each table states its own locking; the
// counters are atomics.

#include "src/adapter/qel/mesh/core/adjacency_table.hpp"
#include "src/adapter/qel/mesh/upkeep/cut_off_checks.hpp"
#include "src/adapter/qel/mesh/upkeep/hint_table.hpp"
#include "wire/src/clock.hpp"

#include <atomic>
#include <cstdint>
#include <memory>

namespace qel::mesh {

class AdjacencyReportSenderCell;  // adjacency_report_sender.hpp
class BindingChecks;              // binding_checks.hpp

struct UpkeepTables {
  std::shared_ptr<AdjacencyTable> adjacency;         // (reporter, neighbour) -> latest report
  std::shared_ptr<ReportRateTable> report_rates;     // (neighbour, excluded) -> last report sent
  // The next report's sequence. It starts at the wall clock in microseconds, so a node that
  // restarts goes on above the sequences its peers kept from its previous life.
  std::shared_ptr<std::atomic<uint64_t>> report_sequence;
  std::shared_ptr<std::atomic<uint64_t>> repairs;    // path repairs running (at most 64)
  std::shared_ptr<HintTable> hints;
  // Where the node's reports leave once the send path that carries them is installed.
  std::shared_ptr<AdjacencyReportSenderCell> report_sender;
  // The departures of sessions the node took away itself, whose cut-off check the next teardown
  // runs (the peer-down hook installs the check).
  std::shared_ptr<CutOffChecks> cut_offs;
  // Nodes whose last capability-index entry left while they held a key binding: the next teardown
  // unbinds those that hold no session and no entry by then.
  std::shared_ptr<BindingChecks> binding_checks;

  // Every table empty, no repair running. The clock must outlive the tables.
  static UpkeepTables create(const Clock& clock);
};

}  // namespace qel::mesh
