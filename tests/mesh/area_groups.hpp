#pragma once
// Table groups built empty from an option record as a node builds them, for tests of one area
// that hold the groups and handles the area takes and no node.

#include "src/adapter/qel/mesh/core/address_tables.hpp"
#include "src/adapter/qel/mesh/core/config.hpp"
#include "src/adapter/qel/mesh/core/liveness_tables.hpp"
#include "src/adapter/qel/mesh/core/session_tables.hpp"
#include "src/adapter/qel/mesh/packet/receive_context.hpp"
#include "src/adapter/qel/mesh/packet/receive_tables.hpp"
#include "src/adapter/qel/mesh/routing/route_tables.hpp"
#include "src/adapter/qel/mesh/streams/stream_tables.hpp"
#include "wire/src/clock.hpp"

#include <cstdint>
#include <memory>

namespace qel::mesh::test {

// The address group over `sessions` (its resolver reads their table).
inline AddressTables address_tables(const MeshNodeConfig& config, uint64_t node_id, const Clock& clock,
                                    const SessionTables& sessions) {
  return AddressTables::create(node_id, clock, derive(config).address_book_ttl_ns, config.advertised_addr,
                               sessions.table);
}

// The receive path's context over the given groups, with the route, liveness (no hooks) and
// stream groups it also reads built empty; the handlers are those installed in `receive` now.
inline ReceiveContext receive_context(const MeshNodeConfig& config, uint64_t node_id, const Clock& clock,
                                      const SessionTables& sessions, const AddressTables& addresses,
                                      const ReceiveTables& receive, std::shared_ptr<adapter::Transport> transport) {
  return ReceiveContext::of(node_id, clock, sessions, addresses, RouteTables::create(node_id, clock),
                            LivenessTables::create(config, clock, {}, {}), receive, StreamTables::create(),
                            ReceiveSettings::of(config), std::move(transport));
}

}  // namespace qel::mesh::test
