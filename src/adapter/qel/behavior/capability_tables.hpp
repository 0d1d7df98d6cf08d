#pragma once
// The node's capability tables: the two-part capability store (entries of live nodes, and the
// entries kept after their node departed) with its counters, the capability index's generation
// signal, and the node's change signal.
//
// A value of shared handles: a copy shares the tables, so a context or loop that holds one sees
// every change made through the node. Each table states its own locking; the signals are watch
// channels of a u64 generation, raised through their sending side.

#include "src/adapter/qel/behavior/capability_index.hpp"
#include "src/runtime/watch.hpp"

#include <cstdint>
#include <memory>

namespace qel::behavior {

struct CapabilityTables {
  std::shared_ptr<CapabilityIndex> index;     // first part: entries of live nodes
  std::shared_ptr<CapabilityIndex> departed;  // second part: entries moved here when their node departs
  std::shared_ptr<CapabilityStoreStats> stats;
  // Raised by the node's publication of a local change and by the peer hooks when sensing is
  // enabled.
  std::shared_ptr<runtime::watch::Sender<uint64_t>> generation;
  // Raised by the tables that capability announcements read; the node's change watcher
  // re-announces after each raise.
  std::shared_ptr<runtime::watch::Sender<uint64_t>> change_signal;

  // Both parts empty, counters and signals at 0.
  static CapabilityTables create();
};

}  // namespace qel::behavior
