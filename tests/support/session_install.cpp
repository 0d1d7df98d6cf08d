/*
 * Writes a new session into the session and address groups the way a responder would. All of the
 * writes happen under the peer's stripe lock.
 */
#include "tests/support/session_install.hpp"

#include <mutex>

namespace qel::test {

std::shared_ptr<wire::PeerSession> install_session(const mesh::SessionTables& sessions,
                                                   const mesh::AddressTables& addresses, const Clock& clock,
                                                   const mesh::MeshNodeConfig& config, uint64_t peer,
                                                   const mesh::SessionRoute& route, const wire::SessionKeys& keys) {
  const wire::PeerAddr& addr = route.addr;
  // The peer's stripe is held across all five writes, so anything else that takes that stripe sees
  // either none of them or all of them.
  std::lock_guard stripe(sessions.stripes->for_peer(peer));
  auto session = std::make_shared<wire::PeerSession>(keys, addr, static_cast<size_t>(config.packet_pool_size),
                                                     config.reliable_streams_default, unix_nanos(clock.wall()), clock);
  // insert_or_assign replaces any entry already held for this peer, address or session id, so
  // installing a peer twice leaves the later session in place.
  sessions.table->insert_or_assign(peer, mesh::SessionTableEntry{route, session, peer, keys.remote_static, 0});
  sessions.session_ids->insert_or_assign(keys.session_id, peer);
  sessions.address_index->insert_or_assign(addr, peer);
  addresses.peer_addrs->insert_or_assign(peer, addr);
  addresses.book->note_session_addr(peer, addr);
  return session;
}

}  // namespace qel::test
