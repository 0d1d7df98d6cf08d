#pragma once
// Installing a session after a handshake this node answered (and after a first dial to a peer the
// node had no entry for): the operation that creates session table entries. The outbound install
// (session_install.hpp) only replaces the session of an existing entry.
//
// A peer without an entry gets one. A peer with an entry E keeps E, and nothing is installed, when:
//   - E's session is the one on which the peer proved its identity (the identity bindings' proof
//     session), E authenticated a packet or heartbeat within `liveness_interval` (30 s by default)
//     and the handshake is answered by this node (no static key reported for the peer: an unproven
//     initiator in the peer's name);
//   - the handshake reports E's remote static key and repeats E's initiator ephemeral key (a
//     retransmitted first message);
//   - it reports E's remote static key, E authenticated a packet or heartbeat within the liveness
//     window (min(liveness_interval, 3 x heartbeat_interval), 15 s by default) and E is in use
//     (see session_in_use.hpp);
//   - it reports another remote static key and E authenticated a packet or heartbeat within
//     `liveness_interval` (30 s by default).
// Otherwise the new session replaces E. Ages are wall-clock nanoseconds; a stamp in the future is
// age 0, a duration too long for nanoseconds is the longest. Of the rules that keep E, all but the
// repeat keep it because it looks live: for a handshake this node answered, the caller is then
// asked (`take_over`) whether E's peer is really there (see takeover_probe.hpp), and a false
// appearance lets the new session replace E after all.
//
// An install writes: the entry (route: direct for a handshake that came straight, hop count 0,
// else relayed; the previous holder of the address when the address index mapped it to another
// node; the session, whose session value is the handshake hash; the keys' remote static key; the
// initiator's ephemeral key), the peer-address map, the address book (the session address as the
// peer's rank-1 candidate), the session-id map (the new id; a replaced session's id leaves when it
// still names the peer), the address index (the address maps to the peer, except that a relayed
// handshake leaves a previous holder's mapping alone; a replaced session's other address leaves
// when it still names the peer), the per-peer adjacency entries of the peer (purged), the
// adjacency reports the peer made (forgotten, so its next report counts as newer), the peer's
// liveness entry and the capability index's note that it holds a session (`note_installed`), and
// the entity and record indexes. A
// replaced session is published as a watch event (the calls that
// went to it fail).
//
// The armed `InstallGuard` an install returns undoes it when released armed (`post_handshake_task`
// disarms it once the reply went out): when the entry still holds the installed session, the
// session leaves (its watch event published) and a session it replaced is put back, with the
// peer-address map, session-id map, address index and address-book candidate of the one or the
// other; the address book's candidate is withdrawn only while the peer's book entry still has the
// generation the install gave it; the peer's liveness entry names the session put back, and one the
// install made goes when nothing was heard since; a peer left with no session is so told to the
// capability index, whose entries of the peer stop counting as a session peer's. A newer install
// is left alone.
//
// A peer without an entry gets one only within the session bound (core/session_bound.hpp): before
// any lock is taken, the sessions the bound names are evicted (`InstallTables::evict`), and a
// newcomer the bound refuses gets nothing; a session installed for a node that has neither
// announced nor proven itself is noted with the bound.
//
// Locks, as the outbound install: the entity index's rebuild lock, then the peer's install stripe,
// then one shard lock at a time; the stripe is released before the entity index is rebuilt, the
// rebuild lock before the record index is purged, and the watch event's completions run last.

#include "src/adapter/qel/behavior/capability_index.hpp"
#include "src/adapter/qel/identity/identity_tables.hpp"
#include "src/adapter/qel/mesh/core/adjacency_table.hpp"
#include "src/adapter/qel/mesh/core/address_tables.hpp"
#include "src/adapter/qel/mesh/org/org_routing_tables.hpp"
#include "src/adapter/qel/mesh/core/peer_table.hpp"
#include "src/adapter/qel/mesh/core/session_tables.hpp"
#include "wire/src/clock.hpp"
#include "wire/src/crypto/noise_handshake.hpp"
#include "wire/src/duration.hpp"
#include "wire/src/peer_addr.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

namespace qel::mesh {

struct DerivedConfig;
struct MeshNodeConfig;
struct NodeTables;

struct InstallSettings {
  uint64_t packet_pool_size = 64;
  bool reliable_default = false;
  wire::Duration heartbeat_interval;
  wire::Duration liveness_interval;
  wire::Duration liveness_window;  // min(liveness_interval, 3 x heartbeat_interval)
  wire::Duration standby_hold;     // how long a replaced session stands by: 3 x liveness_interval

  // From the node's option record and the values derived from it.
  static InstallSettings of(const MeshNodeConfig& config, const DerivedConfig& derived);
};

// The tables an install writes, shared with the node.
struct InstallTables {
  SessionTables sessions;
  AddressTables addresses;
  OrgRoutingTables org_routing;
  identity::IdentityTables identity;
  std::shared_ptr<AdjacencyTable> adjacency;  // a new session's first adjacency report counts as newer
  const Clock* clock = nullptr;
  uint64_t instance = 0;  // names the node in the registry for watch events
  InstallSettings settings;
  // Takes out sessions the session bound names to make room (as the teardown does); empty: no
  // session can go, so a newcomer that needs room is refused.
  std::function<void(std::span<const SessionRef>)> evict;
  // The liveness table, in which every install gives its peer an entry naming the session
  // (`note_installed`); empty: none is made.
  std::shared_ptr<PeerTable> peers;
  // Told of every install (`CapabilityIndex::holder_joined`, in `note_installed`) and of a rollback
  // that leaves the peer without a session (`CapabilityIndex::holder_left`), as every removal of a
  // peer's last session tells it; null: not told.
  std::shared_ptr<behavior::CapabilityIndex> capabilities;

  static InstallTables of(const NodeTables& tables, uint64_t instance);
};

using EphemeralKey = std::array<uint8_t, 32>;

class InstallGuard {
 public:
  InstallGuard(InstallTables tables, uint64_t peer, uint64_t session_id, uint64_t generation,
               wire::PeerAddr source, bool mapped_source, std::optional<SessionTableEntry> replaced);
  InstallGuard(InstallGuard&& other) noexcept;
  InstallGuard& operator=(InstallGuard&&) = delete;
  InstallGuard(const InstallGuard&) = delete;
  InstallGuard& operator=(const InstallGuard&) = delete;
  ~InstallGuard();

  uint64_t peer() const noexcept { return peer_; }
  uint64_t session_id() const noexcept { return session_id_; }
  uint64_t generation() const noexcept { return generation_; }
  // The session this install replaced, or null.
  const std::shared_ptr<wire::PeerSession>* replaced_session() const noexcept {
    return replaced_ ? &replaced_->session : nullptr;
  }
  bool armed() const noexcept { return armed_; }
  // The install stands.
  void disarm() noexcept;
  // Undoes the install now (see above); afterwards the guard is disarmed.
  void rollback();

 private:
  InstallTables tables_;
  uint64_t peer_;
  uint64_t session_id_;
  uint64_t generation_;
  wire::PeerAddr source_;
  bool mapped_source_;
  std::optional<SessionTableEntry> replaced_;
  bool armed_ = true;
};

// Whether an existing entry stays in place of a session from `keys` (see above), at `now_ns`, and
// why. `proven`: E's session is the peer's identity-proof session.
enum class KeepVerdict : uint8_t {
  Replace,  // the new session goes in
  Repeat,   // a retransmitted first message: E stays
  Live,     // E looks live (heard, or in use): E stays unless its peer turns out to be gone
};
KeepVerdict keep_existing_session(const SessionTableEntry& existing, const wire::SessionKeys& keys,
                                  const std::optional<EphemeralKey>& initiator_ephemeral, uint64_t now_ns,
                                  const InstallSettings& settings, bool proven = false);

// Gives `peer` a liveness entry (alive as of now, at `addr` on session `session_id`, no heartbeat
// counted) when it has none, and has an entry it has name that session: every path that installs
// a session for a peer calls it (this node's answer, its own dial, a stand-by put back, a rollback
// that puts one back), so the session's heartbeats are watched from its install on and the peer's
// down event names the session it holds. A session its peer never speaks on (one the peer does not
// hold) is then held dead by the liveness sweep after three silent intervals, as one that fell
// silent, rather than left unwatched until the teardown. An entry this node could not watch (silent
// past the dead mark with no sweep since: the node was stopped) starts afresh (peer_table.hpp).
// The capability index is told that the peer holds a session (`CapabilityIndex::holder_joined`),
// so its announcement entry counts as a session peer's from then on. Call it with no lock held.
void note_installed(const InstallTables& tables, uint64_t peer, const wire::PeerAddr& addr, uint64_t session_id);

// Installs a session for `peer` from `keys`, reached at `source` (the handshake datagram's source
// address) with the route header's hop count `hops`. `initiator_ephemeral`: the first 32 bytes of
// the first message, on the responder; none on the initiator. `refuse`, when given, is asked once
// the peer's stripe is held, before the keep rules: true installs nothing (the connect task reads
// the peer's entry under the same stripe, so the two see each other in one order). `take_over`,
// when given, is asked under the same locks about an entry kept as live on the responder: true
// replaces it after all (it must not block or take a node lock). The armed guard, or nothing when
// nothing was installed.
std::optional<InstallGuard> install_session(const InstallTables& tables, uint64_t peer, const wire::PeerAddr& source,
                                            uint8_t hops, const wire::SessionKeys& keys,
                                            const std::optional<EphemeralKey>& initiator_ephemeral,
                                            const std::function<bool()>& refuse = {},
                                            const std::function<bool(const SessionTableEntry&)>& take_over = {});

}  // namespace qel::mesh
