/*
 * Builds the receive-path tables of a new node, each table, the handler slot and the counters in a
 * fresh shared allocation.
 */
#include "src/adapter/qel/mesh/packet/receive_tables.hpp"

namespace qel::mesh {

ReceiveTables ReceiveTables::create() {
  return ReceiveTables{
      .relays = std::make_shared<RelayServerTable>(),
      .inboxes = std::make_shared<HandshakeInboxTable>(),
      .punch_waiters = std::make_shared<PunchWaiterTable>(),
      .handlers = std::make_shared<ReceiveHandlerSlot>(),
      .counters = std::make_shared<ReceiveCounters>(),
  };
}

}  // namespace qel::mesh
