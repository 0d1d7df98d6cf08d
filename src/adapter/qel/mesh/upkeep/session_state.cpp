#include "src/adapter/qel/mesh/upkeep/session_state.hpp"

#include "src/adapter/qel/mesh/core/entity_sources.hpp"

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

void remove_learnt_state(std::unique_lock<std::mutex> rebuild_lock, const OrgRoutingTables& org_routing,
                         const SessionTable& sessions, const identity::IdentityTables& identity,
                         behavior::CapabilityIndex& capabilities,
                         const std::function<void(uint64_t)>& forget_announcements, uint64_t peer) {
  // Unbinding also drops the origin entry for the peer's key when it names the peer.
  if (identity.bindings->unbind(peer)) {
    const uint64_t changed[] = {peer};
    refresh_entity_index(std::move(rebuild_lock), *org_routing.entity_index, *org_routing.record_index, sessions,
                         *identity.bindings, changed);
  } else {
    rebuild_lock.unlock();
  }
  capabilities.remove_node(peer);
  if (forget_announcements) forget_announcements(peer);
}

}  // namespace qel::mesh
