/*
 * Builds a node's session tables, each new and empty; copies of the returned value share them.
 */
#include "src/adapter/qel/mesh/session_tables.hpp"

namespace qel::mesh {

SessionTables SessionTables::create() {
  return SessionTables{
      .table = std::make_shared<SessionTable>(),
      .session_ids = std::make_shared<SessionIdMap>(),
      .address_index = std::make_shared<AddressIndex>(),
      .stripes = std::make_shared<SessionStripes>(),
      .per_peer = std::make_shared<PerPeerTable>(),
      .departures = std::make_shared<DepartureTable>(),
  };
}

}  // namespace qel::mesh
