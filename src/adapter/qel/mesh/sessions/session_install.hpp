#pragma once
// Replacing a peer's session after the node's own connect finished a handshake with it.
//
// Installation is a compare-and-replace: the new session goes in only when the peer's session
// table entry still carries `expected_session_id`. A peer without an entry, or one that was given
// another session meanwhile (by the responder side or another connect), gets nothing: every table
// stays as it was, no watch event is published, and the session built for it is released.
//
// On success the session table entry is rewritten in place (route, session, node id, the keys'
// remote static key, mark cleared) and every table derived from it follows: the peer-address
// map, the node's registry entry (a watch event for the replaced session, which fails the calls
// that went to it), the session-id index, the address index (the new address maps to the peer;
// the old one, when it differs, goes if it still names the peer), the per-peer table (every entry
// of the peer removed), the adjacency reports the peer made (its next one counts as newer), the
// address book (the peer's rank-1 candidate; a relayed session moves candidates at the old
// address to the new one, a direct session that replaces a relayed one withdraws every candidate
// learned via the peer), and finally the entity index is rebuilt and the record index purged with
// the new generation.
//
// This operation never creates or removes a session table entry; the responder-side
// installation creates them.
//
// Locks, in order: the entity index's rebuild lock (held throughout the table changes and the
// rebuild), the install stripe of the peer (peer node id mod 64; released before the rebuild),
// then one shard lock at a time. The rebuild lock is released before the record index is purged,
// so it is never held with the record index's mutex. The registry entry's mutex is taken while
// the stripe is held; the completions of the calls the watch event fails (their signals and
// callbacks) run last, after every lock is released. Thread-safe; blocks on those locks.

#include "src/adapter/qel/mesh/core/node_registry.hpp"
#include "src/adapter/qel/mesh/core/session_table.hpp"
#include "src/adapter/qel/mesh/sessions/inbound_install.hpp"
#include "wire/src/crypto/noise_handshake.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

namespace qel::mesh {

struct SessionInstallResult {
  std::optional<uint64_t> session_id;  // the new session's id when installed; for a dial that gave
                                       // way, the id of the session the pair shares instead
  std::optional<uint64_t> generation;  // the peer's address-book generation as the install left it;
                                       // present only when installed
  bool installed = false;
  friend bool operator==(const SessionInstallResult&, const SessionInstallResult&) = default;
};

// Installs a session built from `keys` for `peer` over `route` in place of the session whose id
// is `expected_session_id`. `tables.instance` names the node in `registry` for the watch event.
// `session_value` is stored in the new session (the connect task passes the handshake hash).
SessionInstallResult install_outbound_session(const InstallTables& tables, NodeRegistry& registry, uint64_t peer,
                                              const SessionRoute& route, const wire::SessionKeys& keys,
                                              const std::optional<std::array<uint8_t, 32>>& session_value,
                                              uint64_t expected_session_id);

// What became of the session of this node's own dial (`install_own_dial`).
struct OwnDialInstall {
  SessionInstallResult result;           // installed, or not
  std::optional<uint64_t> gave_way_to;   // not installed: the peer's own session, which the pair shares
};

// Installs the session of this node's own dial of `peer` (`own` is this node's id; `keys` and
// `hops` the dial's outcome, `route` how the peer was dialled): in place of the session the peer's
// entry held when the dial began (`expected`, by the outbound install), or as a new entry when it
// holds none (none when the dial began, or the teardown took that session meanwhile; by the inbound
// install, whose keep rules apply should an entry of the dial's own kind be there). An entry that
// the peer's own handshake made meanwhile (this node answered its first message while the dial
// waited, or after the dial's reply was read and before this install: a session the peer
// initiated that was not there when the dial began) is the crossing of two dials: this node's
// session takes its place when this node has the lower id (the lower id's dial is the pair's, and
// the peer holds it since it answered), and is not installed when this node has the higher one
// (the dial gave way: `gave_way_to`). Nothing else is installed over an entry that changed
// meanwhile.
//
// The entry is read, then written (each under the peer's stripe); a write that finds the entry
// changed since the read decides again on what it finds, once. `after_read` (a test seam: what
// the receive path may do on another thread meanwhile) runs between the first read and its write.
OwnDialInstall install_own_dial(const InstallTables& tables, NodeRegistry& registry, uint64_t own, uint64_t peer,
                                const SessionRoute& route, uint8_t hops, const wire::SessionKeys& keys,
                                std::optional<uint64_t> expected, const std::function<void()>& after_read = {});

}  // namespace qel::mesh
