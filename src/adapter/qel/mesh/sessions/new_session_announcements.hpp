#pragma once
// What follows every session the node installs for a handshake it took part in, whichever side
// dialled: the new peer gets the node's own announcement 250 ms later (`announce_to_new_peer`),
// and, when the handshake came straight (hop count 0), the announcements of other nodes the node
// holds (the hooks' replay: twice, 250 ms and 2 s later).
//
// The responder does this once its reply went out (handshake_completion.hpp); the dialling side
// once its dial's session is installed (an operator's connect, the connect scheduler's dials, the
// way back). So both ends of a new session hold each other's entries within a heartbeat interval,
// whoever dialled: a restarted node that its peers dial learns them as soon as one that dials them
// does. A dial that installed nothing sends nothing: the session that stands was made by a
// handshake whose own follow-up does it.
//
// The sends bypass the announce interval (announce_send.hpp) and change no send state; the
// receiver drops what it holds already as a duplicate. First messages the node answers cost what
// the responder's follow-up costs; the dialling side adds its sends only for dials the node made.
// With the node's `AnnouncementReplays` given, replays run in turn, so many at a time and one per
// peer (announcement_replays.hpp): a peer that makes session after session, or many peers at
// once, do not make the node replay once per handshake.

#include "src/adapter/qel/mesh/core/announcement_hooks.hpp"
#include "src/adapter/qel/mesh/sessions/announcement_replays.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>

namespace qel::mesh {

class MeshNode;

// Spawns the own announcement and awaits the replay (when `direct`); ends quietly once the node
// is gone.
asio::awaitable<void> announce_new_session(std::weak_ptr<MeshNode> node, uint64_t peer, bool direct,
                                           std::shared_ptr<PeerAnnouncementHooks> hooks,
                                           std::shared_ptr<AnnouncementReplays> replays = nullptr);

// The same on a task of its own, spawned on the calling thread's runtime; nothing when the node
// is gone already.
void spawn_new_session_announcements(std::weak_ptr<MeshNode> node, uint64_t peer, bool direct,
                                     std::shared_ptr<PeerAnnouncementHooks> hooks,
                                     std::shared_ptr<AnnouncementReplays> replays = nullptr);

}  // namespace qel::mesh
