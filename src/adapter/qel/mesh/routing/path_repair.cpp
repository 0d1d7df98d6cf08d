/*
 * Admits path repairs against a shared counter and runs the synchronous search.
 * `admit_path_repair` reserves a slot by incrementing first. `repair_path` asks for a path that
 * avoids this node's edge to the reporter, vets its first hop's session address, and merges it
 * into the address book as a candidate.
 */
#include "src/adapter/qel/mesh/routing/path_repair.hpp"

#include <algorithm>
#include <limits>

namespace qel::mesh {

bool admit_path_repair(std::atomic<uint64_t>& in_flight, uint64_t limit) {
  // Increment first, then back out if the old value was already at the limit: with limit 64 and 64
  // in flight, the 65th caller sees 64 and undoes its add.
  if (in_flight.fetch_add(1, std::memory_order_acq_rel) >= limit) {
    in_flight.fetch_sub(1, std::memory_order_acq_rel);
    return false;
  }
  return true;
}

bool repair_path(const PathRepair& repair) {
  const NodeKey& own = repair.routes->own_key();
  const auto path = find_path(*repair.routes, NodeKey::from_node_id(repair.peer),
                              LinkEdge{own, NodeKey::from_node_id(repair.reporter)});
  // A single-node path means the target is the own key, so there is no first hop to offer.
  if (!path || path->size() < 2) return false;
  const uint64_t next_hop = (*path)[1].node_id();
  if (next_hop == repair.reporter) return false;
  const auto addr = repair.peer_addrs->get(next_hop);
  if (!addr) return false;
  if (!other_live_session_addr(*repair.address_index, *repair.peers, next_hop, *addr, repair.reference)) return false;
  // The path has at least two nodes here, so the max is only a floor; the rank is clamped to 65535
  // to fit in uint16.
  const uint64_t nodes = std::max<uint64_t>(path->size(), 2);
  const auto rank = static_cast<uint16_t>(std::min<uint64_t>(nodes, std::numeric_limits<uint16_t>::max()));
  repair.book->merge_route_candidate(repair.peer, *addr, next_hop, rank);
  return true;
}

}  // namespace qel::mesh
