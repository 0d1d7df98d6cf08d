/*
 * Builds a node's organisation routing tables in one step. The keyed store, the record index and
 * the returned value share the same entity index, capability rows and grant map handles. Only the
 * revocation store and epoch come from the authority tables; every other table is new.
 */
#include "src/adapter/qel/mesh/org/org_routing_tables.hpp"

#include <utility>

namespace qel::mesh {

OrgRoutingTables OrgRoutingTables::create(const AuthorityTables& authority, const Clock& clock) {
  auto entity_index = std::make_shared<EntityIndex>();
  auto rows = std::make_shared<OrgCapabilityRows>();
  auto grants = std::make_shared<GrantMap>();
  // The keyed store gets the same handles that are returned below, so changes made through the
  // returned tables are what the store evaluates.
  auto keyed_store = std::make_shared<KeyedStore>(KeyedStoreParts{.entity_index = entity_index,
                                                                  .rows = rows,
                                                                  .revocation = authority.installed_store,
                                                                  .grants = grants,
                                                                  .epoch = authority.revocation_epoch},
                                                  clock);
  // The wake event and stats made here are not kept in the returned value; they are reachable only
  // through the record index.
  auto record_index =
      std::make_shared<RecordIndex>(keyed_store, std::make_shared<WakeEvent>(), std::make_shared<RecordIndexStats>());
  // `started` begins at 0 and the state cell at its default Stopped state, so a fresh value reads
  // as a loop never spawned.
  return OrgRoutingTables{
      .entity_index = std::move(entity_index),
      .rows = std::move(rows),
      .rows_notifier = std::make_shared<runtime::Notify>(),
      .grants = std::move(grants),
      .grant_registrations = std::make_shared<GrantRegistrationTable>(),
      .registration_notifier = std::make_shared<runtime::Notify>(),
      .keyed_store = std::move(keyed_store),
      .record_index = std::move(record_index),
      .state = std::make_shared<OrgRoutingStateCell>(),
      .active = std::make_shared<std::atomic<bool>>(false),
      .stats = std::make_shared<RoutingStats>(),
      .task = std::make_shared<TaskSlot>(),
      .started = std::make_shared<CounterCell>(0),
  };
}

}  // namespace qel::mesh
