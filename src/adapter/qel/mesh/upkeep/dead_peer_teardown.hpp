#pragma once
// The teardown of peers that are gone for good, the last step of every maintenance tick (after
// the liveness sweep).
//
// A peer the sweep holds Dead whose session has received nothing authenticated for longer than
// `remove_after` (30 liveness intervals) loses, when that session is still its current one:
// - its session table entry, with a watch event for the session (calls still waiting on it fail);
// - the address-index mapping of the session's address and the session-id index entry, each only
//   while it still names the peer, and the peer-address map entry while it holds that address;
// - its hint, its identity-proof and subnet-admission challenges, its route-hop admission
//   records and its proof session;
// then the entity index is rebuilt and the record index purged, as after a session install (once
// for every batch of up to 256 sessions: the cost of a teardown grows with what it removes).
// Then, for each peer whose session went and that holds no session again, what it held by way of
// the session goes (`remove_departed_state`, under the rebuild lock and the peer's install stripe,
// so a session installed meanwhile keeps what is made on it): what it made on the session after
// its departure was reported (its data still came after the sweep found it silent) goes with the
// session. So does what the node learnt of such a peer (its key binding, its capability
// entries, the announcements seen of it, from its own announcement or an identity proof on the
// session after its departure was reported), unless another peer brought a copy of its
// announcement: it lives on through others, and keeps its binding while an entry of it stays.
// Whether or not the session was still there, the peer-table entry goes when it records that
// session (or none), and so do the adjacency reports the peer made and every link from or to it,
// and those of the peers whose sessions were evicted since the last teardown (`evict_sessions`)
// and that hold no session again.
//
// A session whose peer has no peer-table entry (no heartbeat was ever accepted from it) counts as
// heard at its install: once it has received nothing authenticated for longer than `remove_after`
// it is torn down the same way (the session and the per-peer entries above, the peer's reports and
// links), so sessions opened and never used do not stay for the node's whole life. No sweep
// declares such a peer dead, so the peer table's down hook runs for it here (just before its
// session goes), as the sweep runs it for a peer heard by heartbeat: every loss of a peer's last
// session runs the same hook. The session keeps a mark that its loss was reported
// (`wire::PeerSession::take_loss_report`), so when this and an eviction take it at once, one of
// them reports it. So too for a dead peer's session whose loss its peer-table entry does not
// record: one the hook gave back unreported (the sweep found it silent while the peer announced
// another Noise key, a run the connect scheduler was to replace: `PeerTable::hold_report`), so a
// replaced run whose replacement never came departs here, once, through the peer table, just
// before its session goes; and one installed while the peer was held dead and never heard since.
// Every peer that goes also leaves the selective-acknowledgement and restart caches and the
// reconnect table. Each pass ends with the cut-off check of the departures that waited for it
// (`CutOffChecks`: sessions evicted since the last pass, and the pass's own never-heard and held
// ones), and then unbinds the nodes whose last capability-index entry left while they held a key
// binding and that hold no session and no entry by now (`BindingChecks`): a binding of a node
// without a session lasts no longer than its entries.
//
// A Dead peer without a session is not torn down; its peer-table entry alone goes once it has been
// silent (by its last heartbeat) for longer than `remove_after`, so the table does not keep every
// node ever heard. A session re-established meanwhile (another session id) stays, and so does a
// peer-table entry that already records it. `remove_after` at its largest means never.
//
// Locks: per batch of torn-down sessions the entity index's rebuild lock (the install lock), and
// per session inside it the peer's install stripe, as session install takes them, with one table
// shard lock at a time inside; the rebuild lock is released before the record index is purged,
// and the completions of the failed calls run once every lock is released; the removal of what
// a peer held by way of its session takes that peer's stripe alone, after the batches, with one
// table's lock at a time inside. The peer-down hook runs before, the peer-table, adjacency and
// link removals after, with no lock held. Never call it with a node lock held.

#include "src/adapter/qel/behavior/capability_index.hpp"
#include "src/adapter/qel/channel/channel_tables.hpp"
#include "src/adapter/qel/identity/identity_tables.hpp"
#include "src/adapter/qel/mesh/core/address_tables.hpp"
#include "src/adapter/qel/mesh/core/liveness_tables.hpp"
#include "src/adapter/qel/mesh/core/node_registry.hpp"
#include "src/adapter/qel/mesh/core/reconnect_table.hpp"
#include "src/adapter/qel/mesh/core/session_tables.hpp"
#include "src/adapter/qel/mesh/upkeep/upkeep_tables.hpp"
#include "src/adapter/qel/mesh/org/org_routing_tables.hpp"
#include "src/adapter/qel/mesh/routing/route_tables.hpp"
#include "src/adapter/qel/mesh/streams/stream_tables.hpp"
#include "src/adapter/qel/subnet/subnet_tables.hpp"
#include "wire/src/clock.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace qel::mesh {

struct NodeTables;

// What the teardown removes from, and where it reports a removed session.
struct TeardownContext {
  const Clock* clock = nullptr;
  NodeRegistry* registry = nullptr;  // the watch event goes to `instance`'s entry here
  uint64_t instance = 0;
  SessionTables sessions;
  AddressTables addresses;
  RouteTables routes;
  LivenessTables liveness;
  UpkeepTables upkeep;
  identity::IdentityTables identity;
  subnet::SubnetTables subnets;
  channel::ChannelTables channels;  // what a peer holds by way of its session, with the two above
  OrgRoutingTables org_routing;
  std::shared_ptr<AckRangesCache> ack_ranges;   // null: nothing to forget there
  std::shared_ptr<StreamRestartCache> stream_restart;  // null: nothing to forget there
  std::shared_ptr<ReconnectTable> reconnect;    // null: nothing to forget there
  // What the node learnt of its peers, removed with a peer whose session went (see
  // `remove_departed_state`). Null: nothing learnt is removed here (the peer-down hook's alone).
  std::shared_ptr<behavior::CapabilityIndex> capabilities;
  std::function<void(uint64_t peer)> forget_announcements;  // may be empty

  // Over the node's own tables, reporting to `registry` (the process's registry by default).
  static TeardownContext of(const NodeTables& tables, uint64_t instance, NodeRegistry* registry = nullptr);
};

struct TeardownReport {
  size_t sessions_removed = 0;  // sessions torn down (of dead peers, and never heard by heartbeat)
  size_t peers_removed = 0;     // peer-table entries removed (torn down or long dead without a session)
  friend bool operator==(const TeardownReport&, const TeardownReport&) = default;
};

TeardownReport teardown_dead_peers(const TeardownContext& ctx, Nanos remove_after);

// Evicts each of `sessions` that is still its peer's current session, as the teardown removes a
// session never heard by heartbeat: the peer-down hook while it stands, through the peer table
// (`PeerTable::report_lost`, its event marked as a session the node takes away, so the hook runs
// though the peer's entry is alive, and leaves the check of other nodes cut off by the departure
// to the next pass; not at all when the sweep already declared the peer dead on that session and
// it was not heard since, or when the teardown reports the same session at once: its departure
// is reported once), then the session with its per-peer entries, what the peer held by way of it
// (as the teardown removes it: also what it made since its departure was reported) and the
// peer's peer-table entry, and what the node learnt of the peer unless another peer brought a
// copy of its announcement (as the teardown removes it). Its reports, links, acknowledgement-range and restart answers and
// reconnect state go with the next teardown's peers (`EvictedPeers`: one walk of those tables
// for all, not one for each session a handshake evicts), unless the peer holds a session again by
// then. Returns how many went. Same locks as the teardown.
size_t evict_sessions(const TeardownContext& ctx, std::span<const SessionRef> sessions);

// The session's last authenticated receipt, wall-clock nanoseconds since the Unix epoch: what the
// teardown measures a session's silence by.
uint64_t session_receipt_ns(const SessionTableEntry& entry) noexcept;

}  // namespace qel::mesh
