#pragma once
// Sending the node's announcement to its peers.
//
// The send decision ends each announce attempt, with the announce lock still held. Sends are
// spaced by `announce_ttl_base` (the minimum announce interval, 10 s by default): an attempt sends
// now when nothing was sent yet, when its service generation is above that of the last completed
// send, when it is forced, or when the interval has passed since the last send began. Otherwise it
// schedules one deferred send at the end of the interval (unless one is already scheduled, which
// will carry this attempt's record) and ends the announce. A send releases the lock, refreshes the
// stored announcement (local_announce.hpp) and gives it to every connected peer; a refresh that
// gives nothing puts `last_sent` back (when no other send began meanwhile) and asks for another
// attempt.
//
// The deferred send (`announce_task`) waits out the rest of the interval, then sends what is stored
// by then; only the newest deferral sends, and a failed refresh falls back to a forced announce.
// It ends at once when the node shuts down or is gone.
//
// A peer gets the announcement's JSON on 0x0C00, then each organisation message on 0x0C04 with
// the format byte 1 and the hop count 0 in front, one peer after another; a failed send (no
// session, a blocked address, the transport) is dropped and the rest still go.
//
// Thread-safety: the send state's mutex is held only for its short steps, never across a send or
// a refresh. Any task of the node's runtime.

#include "src/adapter/qel/mesh/node/local_announce.hpp"
#include "wire/src/clock.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace qel::mesh {

inline constexpr uint8_t kOrgCapabilityFormat = 1;

// A stored organisation message as its 0x0C04 payload: format 1, hop count 0, the message.
std::vector<uint8_t> org_message_payload(std::span<const uint8_t> message);

asio::awaitable<SendVerdict> announce_send_decision(AnnounceContext ctx, behavior::AnnounceLock::Guard guard,
                                                    uint64_t service_generation, bool force);

// The deferred send of deferral `token`, after `remaining`.
asio::awaitable<void> announce_task(Nanos remaining, runtime::ShutdownSignal shutdown, std::weak_ptr<MeshNode> node,
                                    uint64_t token);

// To every peer with a session, in turn.
asio::awaitable<void> announce_to_all_peers(AnnounceContext ctx,
                                            std::shared_ptr<const behavior::RefreshedAnnouncement> refreshed);
asio::awaitable<void> send_announcement_to_peer(AnnounceContext ctx, uint64_t peer,
                                                std::shared_ptr<const behavior::RefreshedAnnouncement> refreshed);

// What a peer that has just completed its handshake gets: the stored announcement, when the
// refresh at `now_secs` gives one; no send state changes.
asio::awaitable<void> send_stored_announcement_to_peer(AnnounceContext ctx, uint64_t peer, uint64_t now_secs);

}  // namespace qel::mesh
