/*
 * Answers reachability from the address index, with the peer table only able to veto: a peer that
 * has no entry in that table counts as not known down.
 */
#include "src/adapter/qel/mesh/core/session_liveness.hpp"

namespace qel::mesh {

namespace {

bool not_known_down(const PeerTable& peers, uint64_t peer) {
  const auto e = peers.get(peer);
  return !e || e->state == PeerState::Alive;
}

}  // namespace

bool has_live_session_addr(const SessionAddrFn& session_addr, const AddressIndex& index, const PeerTable* peers,
                           uint64_t peer) {
  // With no lookup function, the peer is treated as having no session.
  const auto s = session_addr ? session_addr(peer) : std::nullopt;
  if (!s) return false;
  const auto owner = index.get(*s);
  // The address must still map back to this peer. Once another node's session takes the address,
  // the index names that node and the check fails.
  if (!owner || *owner != peer) return false;
  return peers == nullptr || not_known_down(*peers, peer);
}

bool other_live_session_addr(const AddressIndex& index, const PeerTable& peers, uint64_t peer,
                             const PeerAddr& candidate, const PeerAddr& reference) {
  if (candidate == reference) return false;
  const auto owner = index.get(candidate);
  if (!owner || *owner != peer) return false;
  return not_known_down(peers, peer);
}

}  // namespace qel::mesh
