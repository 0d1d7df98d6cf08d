#pragma once
// A peer's stand-by session (core/standby_sessions.hpp) and what the node does when the peer uses
// it: every install that takes a session out of a peer's entry keeps it as the peer's stand-by for
// `standby_hold` (three liveness intervals: the dead mark, by which a pair that parted would find
// out anyway), and so does the connect of the higher id that gave way to the lower's session
// (session_install.hpp) with the session of its own dial. The receive path still matches packets
// and heartbeats of a stand-by, by its session id, and authenticates them with its keys; each one
// that passes authentication asks `standby_heard`, which puts the stand-by back in the peer's
// entry in place of the current session when
//   1. it was a heartbeat, and the current session has authenticated nothing since it became
//      current (the peer never took it: its dial had ended, or the answer was lost; a heartbeat,
//      not any packet, since the packets a peer sent just before it moved to the current session
//      are still on their way then, while its heartbeats come once an interval), or
//   2. the stand-by is the preferred of the two (`standby_preferred`), or
//   3. it was a heartbeat, and the one before it on the stand-by came with nothing authenticated
//      on the current session in between (the peer uses the stand-by alone);
// the current session then stands by in its turn. Preferred, of two sessions of a pair: the one
// initiated by the lower node id; of two initiated by the same end, the newer handshake. Both ends
// order any two sessions they both hold alike, so when each has put the other's first, the next
// packet each hears settles them on the same one; and an end that holds only one of the two
// brings the other back to it by the first two rules. Both ends thus hold one session again within
// a heartbeat interval of hearing each other. Nothing new goes on the wire: a stand-by is never
// sent on while it stands by, and is put back only once its peer used it, so a peer meets only
// sessions it made a handshake for, whatever it runs.
//
// Putting a stand-by back rewrites the peer's entry as an outbound install does (route, session,
// remote static key, initiator ephemeral key; the peer-address map, the session-id index and the
// address index follow, the address book takes a direct session's address) and publishes a watch
// event for the session that stood down (the calls that went to it fail). Locks as the installs:
// the entity index's rebuild lock, the peer's stripe, one shard lock at a time, completions last.

#include "src/adapter/qel/mesh/core/standby_sessions.hpp"
#include "src/adapter/qel/mesh/sessions/inbound_install.hpp"

#include <cstdint>

namespace qel::mesh {

// Whether stand-by `standby` is preferred to `peer`'s current session `current`, on the node `own`.
bool standby_preferred(uint64_t own, uint64_t peer, const StandbySession& standby, const SessionTableEntry& current);

// Keeps `replaced`, which an install just took out of `peer`'s entry for `current`, as the peer's
// stand-by (`newer`: its handshake is the newer of the two).
void keep_standby(const InstallTables& tables, uint64_t peer, SessionTableEntry replaced,
                  const wire::PeerSession& current, bool newer = false);

// A packet (or, `heartbeat`, a heartbeat) of `peer`'s stand-by session `session_id` passed
// authentication on the node `own`: puts the stand-by back by the rules above; whether it did.
bool standby_heard(const InstallTables& tables, uint64_t own, uint64_t peer, uint64_t session_id, bool heartbeat);

}  // namespace qel::mesh
