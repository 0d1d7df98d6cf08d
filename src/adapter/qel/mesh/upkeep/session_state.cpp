#include "src/adapter/qel/mesh/upkeep/session_state.hpp"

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

}  // namespace qel::mesh
