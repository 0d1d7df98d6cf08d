#pragma once
// A peer's stand-by session (core/standby_sessions.hpp) and what the node does when the peer uses
// it: every install that takes a session out of a peer's entry keeps it as the peer's stand-by for
// `standby_hold` (three liveness intervals: the dead mark, by which a pair that parted would find
// out anyway), and so does the connect of the higher id that gave way to the lower's session
// (session_install.hpp) with the session of its own dial. The receive path still matches packets
// and heartbeats of a stand-by, by its session id, and authenticates them with its keys (a data
// packet is delivered as its peer's); each heartbeat that passes authentication asks
// `standby_heard`, which puts the stand-by back in the peer's entry in place of the current
// session only on evidence that the peer still treats the stand-by as its current session: the
// current session has authenticated nothing since it became current, and has been current for
// more than a heartbeat interval (three, when the current session is the preferred of the two).
// Every peer sends a heartbeat on the session it uses once an interval, so a session that has
// been current that long without a word is one the peer never took or has left; a heartbeat the
// peer sent on the stand-by just before it moved to the current session would have to be about
// an interval on its way to count. A data packet never counts (it comes at no pace), nor does a
// heartbeat once the current session was heard. The current session then stands by in its turn,
// with the hold the install gave the pair (a switch does not lengthen it), and the peer's
// sessions switch at most once a liveness interval (a new install starts afresh: the two ends
// hold what its handshake made).
//
// Preferred, of two sessions of a pair: the one initiated by the lower node id; of two initiated
// by the same end, the older handshake. Both ends order any two sessions they both hold alike.
// When each end holds the other's session (two crossed stand-bys), both see the same evidence;
// the end whose stand-by is preferred acts on it after one heartbeat interval, at the latest at
// the second heartbeat of the other end, and stops sending on the other session long before that
// end's three intervals are up, so the pair ends on one session within two heartbeat intervals
// of the crossing. An end that holds only one of
// the two (a lost or late answer) brings the other back to it by its second heartbeat after the
// install that parted them (two heartbeat intervals, and that heartbeat's way) when the session it
// holds is preferred (a redial by the same end: the older one), by its fourth (four intervals)
// when it is not (the lower id redialled a session the higher had dialled); a redial of the way
// back may end the split sooner. Nothing new goes on the wire: a stand-by is never sent on while it stands by, and is
// put back only once its peer used it, so a peer meets only sessions it made a handshake for,
// whatever it runs.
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
// Only a heartbeat can.
bool standby_heard(const InstallTables& tables, uint64_t own, uint64_t peer, uint64_t session_id, bool heartbeat);

}  // namespace qel::mesh
