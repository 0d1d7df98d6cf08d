/*
 * Bounds how many path repairs run at once through a shared counter, and runs one repair: it finds
 * a path to the peer that avoids the direct edge, then offers that path's first hop to the address
 * book.
 */
#include "src/adapter/qel/mesh/path_repair.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace qel::mesh {

bool admit_path_repair(std::atomic<uint64_t>& in_flight, uint64_t limit) {
  // Taking the slot before checking makes admission one atomic step. A refused caller gives its
  // increment back, so the counter never stays above the limit.
  if (in_flight.fetch_add(1, std::memory_order_acq_rel) >= limit) {
    in_flight.fetch_sub(1, std::memory_order_acq_rel);
    return false;
  }
  return true;
}

bool repair_path(const PathRepair& repair) {
  const NodeKey peer_key = NodeKey::from_node_id(repair.peer);
  const NodeKey& own = repair.routes->own_key();
  const auto path = find_path(*repair.routes, peer_key, LinkEdge{own, peer_key});
  if (!path || path->size() < 2) return false;
  const uint64_t first_hop = (*path)[1].node_id();
  const auto addr = repair.neighbour_addr ? repair.neighbour_addr(first_hop) : std::nullopt;
  if (!addr) return false;
  const uint64_t keys = std::max<uint64_t>(path->size(), 2);
  const auto rank = static_cast<uint16_t>(std::min<uint64_t>(keys, std::numeric_limits<uint16_t>::max()));
  repair.book->merge_route_candidate(repair.peer, *addr, first_hop, rank);
  return true;
}

}  // namespace qel::mesh
