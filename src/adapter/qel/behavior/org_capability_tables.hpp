#pragma once
// The node's organisation capability tables: the store, its counters, the flood memory of
// received messages, the work counters of the receive path, and the organisation state the
// handler reads (a snapshot slot, empty until the node's organisation state is published into it).
//
// A value of shared handles: a copy shares the tables. Each part states its own locking; the slot
// is swapped as a whole.

#include "src/adapter/qel/behavior/org_capability_message.hpp"

#include <atomic>
#include <memory>

namespace qel::behavior {

struct OrgCapabilityTables {
  std::shared_ptr<OrgCapabilityStore> store;
  std::shared_ptr<OrgCapabilityStats> stats;
  std::shared_ptr<OrgCapabilityFlood> flood;
  std::shared_ptr<OrgCapabilityCost> cost;
  std::shared_ptr<std::atomic<std::shared_ptr<const OrgCapabilityState>>> state;

  static OrgCapabilityTables create();
  // Reads the slot; a directory is listed when the process-wide path registry holds it.
  OrgCapabilitySource source() const;
};

}  // namespace qel::behavior
