#pragma once
// The peer-down hook: when the liveness sweep declares a peer dead, removes it from everything the
// node keeps about it, so nothing goes on routing, subscribing, delivering or trusting through a
// peer that is gone.
//
// With sensing enabled it first ends (reason 0) the subscriptions and deliveries of every node cut
// off by the departure (the peer itself, nodes whose preferred address is the peer's session
// address, and nodes with no address in the book and no live direct session; for a session the
// node takes away itself, such as one the session bound evicts in a newcomer's handshake, the
// peer's own at once and the other nodes' at the next teardown pass, in one walk for every
// departure since: `CutOffChecks`), takes the peer's
// sensing subscriptions out of the node's sensing table (and this node's relay subscriptions to
// the streams the peer served) and out of the relay's delivery table (dropping registrations,
// the pacing states of the streams the peer held and relayed interests nothing unexpired wants
// any more; other lapsed pacing states go with the sensing tick), hands the node table's
// changed streams to the requeue callable, moves this node's own relay subscription of each
// relayed stream whose downstream interval changed (refreshed at the new interval, or withdrawn and
// requeued when nobody downstream is left), and raises the capability generation. Then, always:
// the address book withdraws candidates via the peer (session and incarnation checked; for a
// session the node takes away itself, at the next teardown pass, in one walk for all); what the
// peer held by way of its session goes (`remove_session_state`: roster, guard and accepted token
// chains, subnet, admission and identity-proof state, per-peer entries); its identity binding is
// removed (entity index rebuilt, record index purged, only when it had one); its capability index
// entries are removed; its departure is sequenced; the adjacency report is requested; the direct
// link to it is removed. The session state and what the node learnt go together
// (`remove_departed_state`), and not at all when a session other than the event's holds the peer
// by then: one installed while the hook ran keeps what is made on it.
//
// Which run of the peer the event names decides what goes:
// - A run gone already (the replaced run): nothing goes. For a sweep's event, the peer was heard
//   again since the sweep (its peer-table entry is no longer dead), or its session was dialled
//   with a Noise key other than the one the peer now announces (it restarted, what the node holds
//   of it is the new run's, and the connect scheduler replaces that session); for any event, its
//   current session is not the event's. In the second case the sweep's report goes back to the
//   peer table (`PeerTable::hold_report`): should no session heard by heartbeat replace that one,
//   the node's taking it (or a replacement never heard) away (the teardown, the session bound's
//   eviction) reports its loss then, as a session the node takes away, once; a taking that came
//   while the report was held has it reported at once.
// - A run that lives on: an announcement of the peer that another peer brought (the index's
//   `via` is not the peer itself) was indexed after its last heartbeat here (restarted, or reached
//   through others), or the session the node takes away (the event's, still the current one) was
//   dialled with another Noise key than the one the peer now announces in such a copy (it
//   restarted elsewhere, and no later session will stand in for this one). The peer's own
//   announcement on its session proves nothing: a peer that announces itself, however, and falls
//   silent or is evicted is lost. What the node learnt of a run that lives on is that run's and
//   stays: its capability entries, its key binding (and so the entity and record indexes), the
//   announcements seen of it; no way back is noted. The binding of a peer that holds no session
//   lasts no longer than its entries (the teardown after its last one left unbinds it:
//   `BindingChecks`). Everything of the session lost goes as for any departure: the sensing steps, the
//   candidates, the session state, the departure sequence, the adjacency report and the direct
//   link.
// - Otherwise everything goes.
// For a session the node takes away itself (`session_taken`: evicted by the session bound, torn
// down never heard by heartbeat, or torn down after its sweep's report was held) whether the
// peer's entry is dead says nothing, and is not asked.
// One departure runs the hook once: the peer table sees to that for the sweep's events and the
// node's own takings alike (`PeerTable::report_lost`), so a session taken away is reported through
// the table, never to the hook directly. What a peer makes on its session after its departure
// was reported goes when the node removes that session (the teardown, `evict_sessions`), and so
// does what the node learnt of it meanwhile (a key binding from its own announcement or an
// identity proof) unless another peer brought a copy of its announcement (`remove_departed_state`,
// the removal the hook makes for a lost run).
// Whenever the hook removes what the node learnt of the peer, it first notes a vouched peer (one
// with a key binding, from a verified announcement or an identity proof) as a way back (the
// address it announced, else its session's; the key the session was dialled with, else the one
// it announced; a peer with neither key is not noted unless the way back holds one of it), and
// afterwards has the node forget the announcements it saw of the peer, so the peer's next
// announcement is taken again. A peer that was never vouched (a node id a holder of the mesh key
// made up for a session of its own) thus leaves nothing in the way back, and nothing among the
// seen announcements, which held none of it.
//
// The hook never fails and never waits on the network; a peer no table knows changes only the
// departure table, the adjacency request and (with sensing) the capability generation. Events of
// another kind than Down are ignored. Each step takes only its own table's locks, one at a time.
// Call it with no node lock held (the peer table calls it after releasing its shards).

#include "src/adapter/qel/behavior/capability_tables.hpp"
#include "src/adapter/qel/behavior/sensing/sensing_tables.hpp"
#include "src/adapter/qel/channel/channel_tables.hpp"
#include "src/adapter/qel/identity/identity_tables.hpp"
#include "src/adapter/qel/mesh/core/address_tables.hpp"
#include "src/adapter/qel/mesh/core/session_tables.hpp"
#include "src/adapter/qel/mesh/org/org_routing_tables.hpp"
#include "src/adapter/qel/mesh/routing/route_tables.hpp"
#include "src/adapter/qel/subnet/subnet_tables.hpp"
#include "src/adapter/qel/mesh/org/origin_binding.hpp"
#include "src/adapter/qel/mesh/core/peer_table.hpp"
#include "src/adapter/qel/mesh/core/session_liveness.hpp"
#include "src/adapter/qel/mesh/upkeep/cut_off_checks.hpp"
#include "src/adapter/qel/mesh/upkeep/way_back_table.hpp"
#include "src/runtime/swap_slot.hpp"

#include <atomic>
#include <functional>
#include <memory>

namespace qel::mesh {

// Starts the adjacency report that tells the remaining sessions the peer is gone. Must not block:
// the report runs as a task of its own.
using AdjacencyReportFn = std::function<void(uint64_t departed)>;
// Re-plans the continuity of one stream of the node's sensing table whose effective interval the
// departure changed (a new interval, or cleared). Called with no lock held.
using SensingRequeueFn = std::function<void(const sensing::StreamChange& drained)>;

// What the hook acts on: the node's settings it reads, its callables and the groups of tables it
// touches. Every table the hook reads is required (fatal when one is null). It must not hold the
// peer table, which holds the hook.
struct PeerEventHookState {
  uint64_t node_id = 0;
  bool sensing_enabled = false;
  bool accept_adjacency_reports = false;
  const Clock* clock = nullptr;
  wire::Duration sensing_interval_cap;  // the lease of this node's relay subscriptions
  sensing::Key32 sensing_root{};        // their scope

  SensingRequeueFn requeue_continuity;    // may be empty: drained entries are not re-planned
  AdjacencyReportFn adjacency_report;     // may be empty: nothing is sent
  // Makes the node take the peer's next announcement again (any version); may be empty.
  std::function<void(uint64_t peer)> forget_announcements;
  // May be empty: a revival is not looked for, and a replaced run's report is not held.
  std::weak_ptr<PeerTable> peers;
  std::shared_ptr<WayBackTable> way_back;  // may be null: no way back is noted
  // Where the cut-off check of a session the node took away itself waits for the next teardown;
  // may be null: every departure's check runs at once. The hook installs its check there.
  std::shared_ptr<CutOffChecks> cut_offs;

  SessionTables sessions;
  AddressTables addresses;
  RouteTables routes;
  OrgRoutingTables org_routing;  // the entity index and the record index
  identity::IdentityTables identity;
  channel::ChannelTables channels;
  subnet::SubnetTables subnets;
  behavior::CapabilityTables capabilities;
  sensing::SensingTables sensing;
};

PeerHook make_peer_event_hook(PeerEventHookState state);

// A hook installed after the peer table that calls it was built (the hook's tables are built with
// the peer table). Until `install` the forwarder does nothing; a later install replaces the hook.
// Thread-safe.
class PeerHookCell {
 public:
  void install(PeerHook hook) { hook_.store(std::make_shared<const PeerHook>(std::move(hook))); }
  // A callable that runs the installed hook; it keeps the cell alive.
  static PeerHook forwarder(const std::shared_ptr<PeerHookCell>& cell) {
    return [cell](const PeerEvent& e) {
      if (auto hook = cell->hook_.load(); hook && *hook) (*hook)(e);
    };
  }

 private:
  runtime::SwapSlot<const PeerHook> hook_;
};

}  // namespace qel::mesh
