#pragma once
// Installs a session into a node's session and address groups as a handshake's responder side
// would, for tests that hold those groups without a node: the session table entry, the session-id
// and address indexes, the peer-address map and the address book's rank-1 candidate. The session
// is built from `keys` with the record's packet pool size and reliable-streams default, stamped
// with `clock`'s wall time. Returns the session.

#include "src/adapter/qel/mesh/core/address_tables.hpp"
#include "src/adapter/qel/mesh/core/config.hpp"
#include "src/adapter/qel/mesh/core/session_table.hpp"
#include "src/adapter/qel/mesh/core/session_tables.hpp"
#include "wire/src/clock.hpp"
#include "wire/src/crypto/noise_handshake.hpp"
#include "wire/src/peer_session.hpp"

#include <cstdint>
#include <memory>

namespace qel::test {

std::shared_ptr<wire::PeerSession> install_session(const mesh::SessionTables& sessions,
                                                   const mesh::AddressTables& addresses, const Clock& clock,
                                                   const mesh::MeshNodeConfig& config, uint64_t peer,
                                                   const mesh::SessionRoute& route, const wire::SessionKeys& keys);

}  // namespace qel::test
