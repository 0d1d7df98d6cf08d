#pragma once
// The node's organisation routing tables: the record index that the routing loop consumes, the
// keyed store that evaluates its rows over the entity index, the organisation capability rows,
// the installed revocation store and the grant map; the grant registrations; and the routing
// loop's own state (health, one-run claim, statistics, task, whether it was spawned).
//
// A value of shared handles: a copy shares the tables, so a context or loop that holds one sees
// every change made through the node. Each table states its own locking.

#include "src/adapter/qel/mesh/org/authority_tables.hpp"
#include "src/adapter/qel/mesh/core/entity_index.hpp"
#include "src/adapter/qel/mesh/org/grant_map.hpp"
#include "src/adapter/qel/mesh/org/grant_registration.hpp"
#include "src/adapter/qel/mesh/org/keyed_store.hpp"
#include "src/adapter/qel/mesh/org/org_capability_rows.hpp"
#include "src/adapter/qel/mesh/org/org_routing_loop.hpp"
#include "src/adapter/qel/mesh/core/record_index.hpp"
#include "src/runtime/notify.hpp"
#include "src/runtime/take_slot.hpp"
#include "src/runtime/task.hpp"
#include "wire/src/clock.hpp"

#include <atomic>
#include <memory>
#include <optional>

namespace qel::mesh {

// The organisation routing loop's task, once node start spawned it.
using TaskSlot = runtime::TakeSlot<std::optional<runtime::JoinHandle<void>>>;

struct OrgRoutingTables {
  std::shared_ptr<EntityIndex> entity_index;
  std::shared_ptr<OrgCapabilityRows> rows;
  std::shared_ptr<runtime::Notify> rows_notifier;
  std::shared_ptr<GrantMap> grants;
  std::shared_ptr<GrantRegistrationTable> grant_registrations;
  std::shared_ptr<runtime::Notify> registration_notifier;
  std::shared_ptr<KeyedStore> keyed_store;
  std::shared_ptr<RecordIndex> record_index;
  // Shutdown puts a fresh empty state back.
  std::shared_ptr<OrgRoutingStateCell> state;
  std::shared_ptr<std::atomic<bool>> active;  // claimed for the life of a run
  std::shared_ptr<RoutingStats> stats;
  std::shared_ptr<TaskSlot> task;
  std::shared_ptr<CounterCell> started;  // flag: the routing loop was spawned

  // Every table empty, the routing loop stopped and never spawned. The keyed store reads the
  // authority's installed store and revocation epoch; the clock must outlive the tables.
  static OrgRoutingTables create(const AuthorityTables& authority, const Clock& clock);
};

}  // namespace qel::mesh
