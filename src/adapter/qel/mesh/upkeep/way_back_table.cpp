/*
 * Keeps two bounded parts, told and lost, each pairing a node-keyed map with a sequence-ordered
 * map so the oldest entry can be found and pushed out. One counter, `next_`, stamps every put in
 * both parts. Every public method holds the mutex for its whole body. For the same node, a lost
 * entry wins over a told one.
 */
#include "src/adapter/qel/mesh/upkeep/way_back_table.hpp"

#include <utility>

namespace qel::mesh {

// Erasing the node first makes a repeated put replace its entry and move it to newest, so it never
// evicts another node. Example: capacity 2 holding A (seq 0) and B (seq 1); putting C evicts A.
void WayBackTable::Part::put(WayBackEntry e, uint64_t seq) {
  if (capacity == 0) return;
  const uint64_t node = e.node_id;
  erase(node);
  if (entries.size() >= capacity && !order.empty()) erase(order.begin()->second);
  entries.emplace(node, std::make_pair(std::move(e), seq));
  order.emplace(seq, node);
}

void WayBackTable::Part::erase(uint64_t node) {
  const auto it = entries.find(node);
  if (it == entries.end()) return;
  order.erase(it->second.second);
  entries.erase(it);
}

WayBackTable::WayBackTable(std::size_t told_capacity, std::size_t lost_capacity) {
  wire::MutexLock lock(mu_);
  told_.capacity = told_capacity;
  lost_.capacity = lost_capacity;
}

void WayBackTable::note_told(uint64_t node, const wire::PeerAddr& addr, const NoiseKey& key) {
  wire::MutexLock lock(mu_);
  told_.put(WayBackEntry{node, addr, key, true}, next_++);
}

bool WayBackTable::note_lost(uint64_t node, const wire::PeerAddr& addr, const std::optional<NoiseKey>& key) {
  wire::MutexLock lock(mu_);
  std::optional<NoiseKey> kept = key;
  if (!kept) {
    // Only the lost part is asked for a key to keep, not the told part.
    if (const auto it = lost_.entries.find(node); it != lost_.entries.end()) kept = it->second.first.key;
  }
  if (!kept) return false;
  lost_.put(WayBackEntry{node, addr, kept, false}, next_++);
  return true;
}

void WayBackTable::found(uint64_t node) {
  wire::MutexLock lock(mu_);
  lost_.erase(node);
}

std::optional<WayBackEntry> WayBackTable::get(uint64_t node) const {
  wire::MutexLock lock(mu_);
  if (const auto it = lost_.entries.find(node); it != lost_.entries.end()) return it->second.first;
  if (const auto it = told_.entries.find(node); it != told_.entries.end()) return it->second.first;
  return std::nullopt;
}

std::vector<WayBackEntry> WayBackTable::entries() const {
  wire::MutexLock lock(mu_);
  std::vector<WayBackEntry> out;
  out.reserve(lost_.entries.size() + told_.entries.size());
  for (const auto& [seq, node] : lost_.order) out.push_back(lost_.entries.at(node).first);
  for (const auto& [seq, node] : told_.order) {
    // Skipped when the node also has a lost entry, which `get` would give instead, so each node
    // appears once.
    if (!lost_.entries.contains(node)) out.push_back(told_.entries.at(node).first);
  }
  return out;
}

std::size_t WayBackTable::told_size() const {
  wire::MutexLock lock(mu_);
  return told_.entries.size();
}

std::size_t WayBackTable::lost_size() const {
  wire::MutexLock lock(mu_);
  return lost_.entries.size();
}

}  // namespace qel::mesh
