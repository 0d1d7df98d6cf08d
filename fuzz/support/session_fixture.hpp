#pragma once
// Sessions for the targets that run over a node's tables: one put straight into the tables, as an
// install leaves them, without a handshake.

#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "wire/src/clock.hpp"
#include "wire/src/peer_session.hpp"

#include <cstdint>
#include <memory>

namespace qel::fuzzing {

// A session with `peer` at `addr` carrying session id `sid` (its send key starts with the peer's
// low byte): the session table entry, the session-id and address indexes, and the address book's
// session candidate.
inline std::shared_ptr<wire::PeerSession> install_session(mesh::NodeTables& t, uint64_t peer,
                                                          const wire::PeerAddr& addr, uint64_t sid, Clock& clock) {
  wire::SessionKeys keys;
  keys.session_id = sid;
  keys.send_key.data()[0] = static_cast<uint8_t>(peer);
  auto session = std::make_shared<wire::PeerSession>(keys, addr, 1, false, 0, clock);
  t.sessions.table->insert_or_assign(peer, mesh::SessionTableEntry{mesh::SessionRoute::direct(addr), session, peer, {}, 0});
  t.sessions.session_ids->insert_or_assign(sid, peer);
  t.sessions.address_index->insert_or_assign(addr, peer);
  t.addresses.book->note_session_addr(peer, addr);
  return session;
}

}  // namespace qel::fuzzing
