#pragma once
// The connect scheduler: once a second it looks at every peer the node holds a session with and
// dials the ones it should reach directly but does not, one connect task per peer at a time, with
// backoff after failures and cooldowns after unfavourable NAT pairs (reconnect_table.hpp).
//
// Who dials: the node with the lower id, unless exactly one end knows a public address of its own
// (the node: its reflexive address, else its advertised address; the peer: the address it
// announced). Then the lower node dials when it has the address and the pair is not favourable,
// the higher node when the peer has it and the pair is favourable (`should_initiate`; each end
// puts its own class first). Favourable (own, peer): unknown with unknown or open; open with
// unknown, open or cone; cone with open.
//
// A tick pass: every peer the node should dial, that is not directly connected (the address
// index does not map its session's address to it), whose Noise static key is known (the session's
// remote static key, or else the key it announced: a session this node accepted as responder
// knows none, and a dial without the key cannot complete), and whose reconnect entry is due, gets
// its entry claimed and a connect task spawned. So does every node the node holds no session with
// but whose announcements carry an address and a Noise key (the announcement hooks'
// `dialable_peers`), when the node should dial it, its address is not blocked and its entry is due.
// An entry that backs off from failed dials is forgiven (no failures, due at once) when the peer
// now announces another Noise key or address than the latest failure dialled (those were dials of
// a run that is gone, or of where it no longer is); a new announcement of what was dialled forgives
// nothing, so a peer that keeps announcing but cannot be reached backs off all the same.
//
// A connect task for peer P: reads P's entry under P's install stripe (so that it and the
// responder's install see each other in one order); settles P when it is directly connected;
// puts the dial off by 1 s when P's session is in use; after an unfavourable NAT pair sets a
// cooldown (table below, jittered); dials the address P announced (none: a failure; the session's
// own address: settled) up to `handshake_retries` times, 100 ms x n apart; installs the session
// with the outbound install (direct, in place of the session it read), settles P and sends it the
// node's announcements (new_session_announcements.hpp), or records a failure. It releases P's
// claim on every way out, an abort included. While it dials, the task holds a connect mark on P
// (pending_handshake.hpp), which outranks P's first message when the dial can still complete
// (`dial_outranks`); a dial that crossed P's own ends as `install_own_dial` says
// (session_install.hpp), and one that gave way to it (handshake_completion.hpp) settles P as well
// (the announcements are then the follow-up of P's handshake).
//
// A peer restarted under the same identity announces a new Noise key: a session this node dialled
// with another key belongs to the run that is gone. Such a session counts as not directly
// connected (a settled reconnect entry, made for the earlier run, starts afresh), and its connect
// task neither settles nor waits for it (in use, or at the announced address already): it dials
// the announced address with the announced key and replaces it.
//
// When P has no session (a node known only from its announcement), the task opens the first one:
// the same NAT cooldowns, then the same dials at the announced address with the announced key
// (a blocked address is never dialled); a session installed as new (the responder's keep rules
// apply when P dialled this node meanwhile) settles P, and P gets the node's announcements, as a
// peer that dialled this node does.
//
//   own \ peer   unknown  open  cone  symmetric
//   unknown      dial     dial  30 s  300 s
//   open         dial     dial  dial  30 s
//   cone         30 s     dial  30 s  30 s
//   symmetric    300 s    30 s  30 s  300 s
//
// A peer the liveness sweep holds dead that announced since its last heartbeat here (restarted,
// or cut off from this node alone) is treated as one restarted with a new key: its session belongs
// to a run that went silent, and it is dialled at its announced address with its announced key.
// Only once nothing of the peer was heard (no heartbeat, nothing on the session the node holds)
// for as long as it may be silent, though: the dead mark, or three of the peer's heartbeat
// intervals when that is longer. The sweep's marks count this node's own intervals, so a healthy
// peer whose heartbeats are further apart than the dead mark is held dead between two of them;
// heard on the session the node holds, it is never redialled.
// No node announces its heartbeat interval: the peer's liveness entry learns it from the spacing of
// the heartbeats the peer sends here (the middle one of the three latest gaps), from its second
// heartbeat on. Until then this node's own interval stands in for the peer's, and a peer is taken
// for restarted this way only once unheard for twice the dead mark. So a new peer whose heartbeats
// are further apart than that, or a way-back peer whose heartbeat interval is more than twice this
// node's and that sends nothing on a new session before its first heartbeat (a node of this build
// announces itself at once), can be redialled at the reconnect pace, each redial replacing its
// session, until its heartbeats show its interval.
//
// Way back (way_back_table.hpp): after those, each pass takes the nodes the node lost or was told
// to dial while they are cut off, whoever of the pair should dial and whatever the NAT pair, at
// most 8 a pass, each when its reconnect entry is due. Cut off: no session (torn down, or never
// reached); a session not heard within two heartbeat intervals of its install (the peer's, when
// they are longer than this node's; nothing of it passed authentication: one its peer does not
// hold, such as one this node answered from a first message its peer had given up on, while the
// peer holds the one this node's own dial made); or one whose peer is held dead and unheard (no
// heartbeat, nothing on the session) for twice as long as it may be silent (six liveness
// intervals, twice the dead mark, or six of the peer's heartbeat intervals when longer: its peer
// tore it down). A node counts as reached again only once it is heard on its session: then its
// lost entry leaves.
// A way-back task dials the address and key the peer announces, else the ones kept: one dial per
// attempt, which outranks no first message of the peer (its key may be one the peer's present run
// does not hold: a restarted peer dialling this node is answered at once), and which the pass ends
// when the peer announces another key while it waits; a failed attempt is then forgiven, and the
// task makes the next one, one dial again, at once to the key and address announced now. It installs the session as new, or in place of the lost run's (or gives way to the
// peer's own), and for a session of its own sends the peer the node's announcements (from which
// the mesh rebuilds as at start). The peer is not settled then: the attempt counts in its row,
// and the next one is due two heartbeat intervals later (the peer's, when longer; or after the
// backoff of the attempts before it, when longer still), so a pass redials it when the session it
// ended on is not heard by then.
// Heard on its session once a pass found it cut off (it came back; so does a peer dialled as
// restarted because it was held dead and announced since), or once a redial reached it, the entry
// has no failures again (one a redial left waiting settles). Heard all along, it keeps its row: a
// told node that reached this node over a relay, whose announced address the pass above dials and
// fails, backs off from those dials to one a minute. A failure backs off as any other.
//
// Passes: one a second, and one at once when asked (`ConnectTables::wake`), unless a pass of the
// last second started a dial; the ticks then go on a second from it. Back from a pause (the liveness
// sweep overdue by the dead mark and two maintenance ticks) the node makes no pass until the
// maintenance loop has read its socket through and judged its peers: a full socket would drop the
// answers to its dials. That loop then forgives every backoff from before the pause and asks for a
// pass, so the peers lost meanwhile are redialled at once (maintenance.hpp).
//
// The scheduler ends at shutdown, when the node is gone, or at once when
// `connect_scheduler_enabled` is off. Connect tasks end at shutdown.

#include "src/adapter/qel/mesh/sessions/connect_via.hpp"
#include "src/adapter/qel/mesh/traversal/nat_tables.hpp"
#include "src/adapter/qel/mesh/upkeep/way_back_table.hpp"
#include "src/runtime/shutdown_signal.hpp"
#include "wire/src/clock.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace qel::mesh {

class MeshNode;
struct NodeTables;

bool nat_favourable(NatClass own, NatClass peer) noexcept;

bool should_initiate(uint64_t own, uint64_t peer, bool own_public, bool peer_public, NatClass own_class,
                     NatClass peer_class) noexcept;

// The cooldown before a dial is worth trying for the pair, or nothing: dial now.
std::optional<Nanos> nat_cooldown(NatClass own, NatClass peer) noexcept;

// What the scheduler and its tasks hold of the node (not the node itself).
struct ConnectContext {
  std::shared_ptr<NodeTables> tables;
  DialContext dial;
  uint64_t instance = 0;
  runtime::ShutdownSignal shutdown;

  static ConnectContext of(const MeshNode& node);
};

bool should_initiate(const ConnectContext& ctx, uint64_t peer);

// Whether a dial of `peer` with `key` outranks a first message of the peer (on the lower node;
// see handshake_completion.hpp): it can still complete, as far as the node knows. It cannot when
// the peer announces another key, or when the liveness sweep holds the peer dead (its run went
// silent) and no announcement of it was taken since its last heartbeat here (the key may be one
// its present run does not hold). A connect task's dial (`told` false) cannot either when the
// session this node's own dial made with the peer names another key: the announcement it dials
// by may be older than that session, and its key one of a run that is gone. A redial of the way
// back never outranks.
bool dial_outranks(const NodeTables& tables, uint64_t peer, const NoiseKey& key, bool told = true);

// One tick pass; spawns a connect task for each peer it claims and returns them, in order.
std::vector<uint64_t> connect_tick(const ConnectContext& ctx);

asio::awaitable<void> connect_peer_task(ConnectContext ctx, uint64_t peer);

asio::awaitable<void> way_back_task(ConnectContext ctx, WayBackEntry way);

asio::awaitable<void> connect_scheduler_task(std::weak_ptr<MeshNode> node, runtime::ShutdownSignal shutdown);

}  // namespace qel::mesh
