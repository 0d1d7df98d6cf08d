#include "src/adapter/qel/mesh/upkeep/session_state.hpp"

#include "src/adapter/qel/mesh/core/entity_sources.hpp"
#include "wire/src/mutex.hpp"

#include <mutex>
#include <utility>

namespace qel::mesh {

std::vector<channel::Subscription> remove_session_state(const channel::ChannelTables& channels,
                                                        const subnet::SubnetTables& subnets,
                                                        const identity::IdentityTables& identity,
                                                        PerPeerTable& per_peer, uint64_t peer) {
  std::vector<channel::Subscription> subscriptions = channels.roster->remove_peer(peer);
  channels.guard->remove_origin(peer);
  channels.accepted_chains->remove_peer(peer);

  subnets.peer_subnets->with_write(peer, [](auto& map, const auto& k) { map.erase(k); });
  subnets.admission_challenges->remove_peer(peer);
  subnets.admitted->with_write(peer, [](auto& map, const auto& k) { map.erase(k); });
  identity.challenges->remove_peer(peer);
  identity.bindings->forget_proof_session(peer);

  purge_peer_entries(per_peer, peer);
  return subscriptions;
}

namespace {

// What the node learnt of `peer`, all of it under `rebuild_lock` (released once the binding is
// handled, as the last step).
void remove_learnt_state(std::unique_lock<std::mutex> rebuild_lock, const OrgRoutingTables& org_routing,
                         const SessionTable& sessions, const identity::IdentityTables& identity,
                         behavior::CapabilityIndex& capabilities,
                         const std::function<void(uint64_t)>& forget_announcements, uint64_t peer) {
  capabilities.remove_node(peer);
  if (forget_announcements) forget_announcements(peer);
  // Unbinding also drops the origin entry for the peer's key when it names the peer.
  if (identity.bindings->unbind(peer)) {
    const uint64_t changed[] = {peer};
    refresh_entity_index(std::move(rebuild_lock), *org_routing.entity_index, *org_routing.record_index, sessions,
                         *identity.bindings, changed);
  }
}

}  // namespace

std::vector<channel::Subscription> remove_departed_state(
    const SessionTables& sessions, const channel::ChannelTables& channels, const subnet::SubnetTables& subnets,
    const identity::IdentityTables& identity, const OrgRoutingTables& org_routing,
    behavior::CapabilityIndex* capabilities, const std::function<void(uint64_t)>& forget_announcements,
    uint64_t peer, std::optional<uint64_t> lost_session, LearntGoes learnt) {
  std::vector<channel::Subscription> held;  // declared first: released after the locks
  std::unique_lock rebuild_lock(org_routing.entity_index->rebuild_lock());
  {
    wire::MutexLock stripe(sessions.stripes->for_peer(peer));
    bool other_session = false;
    sessions.table->with_read(peer, [&](const SessionTableEntry& e) {
      other_session = !lost_session || (*lost_session != 0 && e.session->session_id() != *lost_session);
    });
    if (other_session) return held;
    held = remove_session_state(channels, subnets, identity, *sessions.per_peer, peer);
  }
  // What it brought to the index holds no share of its own from now on; its own entries count as a
  // session peer's until the lost session is removed.
  if (capabilities) capabilities->holder_left(peer);
  const bool learnt_goes =
      capabilities && (learnt == LearntGoes::Yes ||
                       (learnt == LearntGoes::UnlessRelayed && !relayed_by_others(*capabilities, peer)));
  if (learnt_goes) {
    remove_learnt_state(std::move(rebuild_lock), org_routing, *sessions.table, identity, *capabilities,
                        forget_announcements, peer);
  }
  return held;
}

}  // namespace qel::mesh
