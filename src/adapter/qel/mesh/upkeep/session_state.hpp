#pragma once
// What a peer holds at the node by way of its session, as against what the node learnt of the
// peer (its capability entries, its key binding, the announcements seen of it): its channel
// memberships (roster entries, guard pairs and the token chains accepted with them), its subnet
// and its subnet admission with its pending admission challenges, its pending identity-proof
// challenges and the session its identity was proven on, and its per-peer entries.
//
// All of it goes when the session goes: with the peer's departure (the peer-down hook), and again
// whenever the node takes a session away itself and the peer holds none by then (the teardown,
// the session bound's eviction), so that what a peer made on a session after its departure was
// reported (a Subscribe on a session the sweep found silent) goes with that session too.
//
// `remove_session_state` is idempotent and costs the peer's own entries: every table keeps them
// per peer (the per-peer table is no longer walked once it is empty). It takes each table's own
// locks, one at a time, and holds none on return.
//
// What the node learnt of a peer goes with its departure (the peer-down hook, for a lost run), and
// again whenever the node takes a session away itself and the peer holds none by then, unless
// another peer brought a copy of its announcement (it lives on through others, and what the node
// learnt of it is that run's): so a key binding the peer made on its session after its departure
// was reported (its own announcement, an identity proof) goes with that session too.
//
// `remove_departed_state` does both under the entity index's rebuild lock and the peer's install
// stripe, the locks a session install takes in that order, having looked under them at the session
// the peer holds: a session installed while the departure was judged or its sensing ended keeps
// what is made on it and what the node learns of it, and none can be installed while the removal
// runs. It looks up the peer's node id alone in each table, takes each table's own locks one at a
// time inside those two, and holds none on return. Call it with no other lock held.
#include "src/adapter/qel/behavior/capability_index.hpp"
#include "src/adapter/qel/channel/channel_tables.hpp"
#include "src/adapter/qel/identity/identity_tables.hpp"
#include "src/adapter/qel/mesh/core/session_tables.hpp"
#include "src/adapter/qel/mesh/org/org_routing_tables.hpp"
#include "src/adapter/qel/subnet/subnet_tables.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace qel::mesh {

// Removes what `peer` holds by way of its session from each of the tables. Returns its roster
// subscriptions, for the caller to release once it is done with the tables that named them.
std::vector<channel::Subscription> remove_session_state(const channel::ChannelTables& channels,
                                                        const subnet::SubnetTables& subnets,
                                                        const identity::IdentityTables& identity,
                                                        PerPeerTable& per_peer, uint64_t peer);

// What of a departed peer the node learnt goes with it (see `remove_departed_state`).
enum class LearntGoes : uint8_t {
  No,             // a run that lives on: what the node learnt of it is that run's
  Yes,            // a run that is lost
  UnlessRelayed,  // unless another peer brought a copy of its announcement (`relayed_by_others`)
};

// Removes what `peer` held by way of its session (`remove_session_state`) and, as `learnt` says,
// what the node learnt of it: its identity binding (the entity index rebuilt and the record index
// purged, only when it had one), its capability index entries (`capabilities`, null: nothing
// learnt goes), and the announcements seen of it (`forget_announcements`, may be empty), so its
// next announcement is taken again; and it tells the capability index the peer's session is lost
// (`CapabilityIndex::holder_left`: what it brought holds no share of its own from then on, and its
// own entries stop counting as a session peer's once the session is removed). Nothing goes when
// the peer holds a session other than `lost_session` (any session, when none is given; id 0 names
// whichever the peer holds). Returns the peer's roster subscriptions (none when nothing went),
// released by the caller: no lock is held by then.
std::vector<channel::Subscription> remove_departed_state(
    const SessionTables& sessions, const channel::ChannelTables& channels, const subnet::SubnetTables& subnets,
    const identity::IdentityTables& identity, const OrgRoutingTables& org_routing,
    behavior::CapabilityIndex* capabilities, const std::function<void(uint64_t)>& forget_announcements,
    uint64_t peer, std::optional<uint64_t> lost_session, LearntGoes learnt);

// Whether another peer brought a copy of `peer`'s announcement that the index still holds: the
// peer lives on through others.
inline bool relayed_by_others(const behavior::CapabilityIndex& capabilities, uint64_t peer) {
  return capabilities.relayed_since(peer, MonoTime::min());
}

}  // namespace qel::mesh
