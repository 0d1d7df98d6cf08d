/*
 * Keeps the entity index: a persistent two-level hash table from entity key to serving entry, plus
 * the index's own copy of the bindings (bound_, nodes_of_), which carries over from one call to
 * the next. A writer first takes a generation from next_generation. It then recomputes entries,
 * from every binding in rebuild or only for the keys its named nodes touch in refresh, with served
 * choosing each key's entry. Last, publish swaps in a new immutable snapshot and only then
 * advances the shared generation.
 */
#include "src/adapter/qel/mesh/core/entity_index.hpp"

#include <algorithm>
#include <functional>
#include <limits>

namespace qel::mesh {

namespace {
// Marks an exhausted generation; next_generation never hands this value out.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
}

// ---- entries ---------------------------------------------------------------------------------

std::pair<size_t, size_t> EntityEntries::slot(const Key32& entity) const {
  // The hash modulo 64 picks the root slot and the quotient modulo 64 picks the leaf slot: h =
  // 4100 gives i = 4100 % 64 = 4 and j = (4100 / 64) % 64 = 64 % 64 = 0.
  const uint64_t h = hasher_(entity);
  return {static_cast<size_t>(h % kFanout), static_cast<size_t>((h / kFanout) % kFanout)};
}

std::optional<EntityIndexEntry> EntityEntries::find(const Key32& entity) const {
  // Any level may be null where nothing was stored, so each is checked before the bucket is
  // scanned linearly.
  if (!root_) return std::nullopt;
  const auto [i, j] = slot(entity);
  const std::shared_ptr<const Leaf>& leaf = (*root_)[i];
  if (!leaf) return std::nullopt;
  const std::shared_ptr<const Bucket>& bucket = (*leaf)[j];
  if (!bucket) return std::nullopt;
  for (const auto& [key, entry] : *bucket) {
    if (key == entity) return entry;
  }
  return std::nullopt;
}

EntityEntries EntityEntries::with(const Key32& entity, const std::optional<EntityIndexEntry>& entry,
                                  uint64_t* copied) const {
  const auto [i, j] = slot(entity);
  // Only the root, the one leaf and the one bucket on the entity's path are copied; the other 63
  // handles at each level stay shared with this table, which is left untouched.
  auto root = root_ ? std::make_shared<Root>(*root_) : std::make_shared<Root>();
  auto leaf = (*root)[i] ? std::make_shared<Leaf>(*(*root)[i]) : std::make_shared<Leaf>();
  auto bucket = (*leaf)[j] ? std::make_shared<Bucket>(*(*leaf)[j]) : std::make_shared<Bucket>();
  // Counted before the change, so replacing one entry in a bucket of 3 adds 3, and inserting into
  // an absent bucket adds 0.
  if (copied) *copied += bucket->size();
  EntityEntries out(hasher_);
  out.size_ = size_;
  const auto it = std::find_if(bucket->begin(), bucket->end(), [&](const auto& kv) { return kv.first == entity; });
  // Replacing a present key keeps the size, removing it decrements it and inserting a new key
  // increments it; removing an absent key changes nothing but the copied path.
  if (it != bucket->end()) {
    if (entry) {
      it->second = *entry;
    } else {
      bucket->erase(it);
      --out.size_;
    }
  } else if (entry) {
    bucket->emplace_back(entity, *entry);
    ++out.size_;
  }
  (*leaf)[j] = bucket->empty() ? nullptr : std::shared_ptr<const Bucket>(std::move(bucket));
  (*root)[i] = std::move(leaf);
  // An emptied bucket was stored as null just above so find and for_each skip it; its leaf stays
  // even if all its buckets are null.
  out.root_ = std::move(root);
  return out;
}

EntityEntries EntityEntries::built(const wire::SipHasher& hasher,
                                   const std::vector<std::pair<Key32, EntityIndexEntry>>& pairs) {
  EntityEntries out(hasher);
  if (pairs.empty()) return out;
  // A flat 64 × 64 grid indexed i * 64 + j collects mutable buckets, so each is built in place
  // rather than copied per pair.
  std::vector<std::shared_ptr<Bucket>> grid(kFanout * kFanout);
  for (const auto& pair : pairs) {
    const Key32& entity = pair.first;  // named apart, not bound: the lambda below captures it
    const EntityIndexEntry& entry = pair.second;
    const auto [i, j] = out.slot(entity);
    std::shared_ptr<Bucket>& bucket = grid[i * kFanout + j];
    if (!bucket) bucket = std::make_shared<Bucket>();
    const auto it = std::find_if(bucket->begin(), bucket->end(), [&](const auto& kv) { return kv.first == entity; });
    // A repeated key overwrites its entry without being counted twice.
    if (it != bucket->end()) {
      it->second = entry;
    } else {
      bucket->emplace_back(entity, entry);
      ++out.size_;
    }
  }
  auto root = std::make_shared<Root>();
  for (size_t i = 0; i < kFanout; ++i) {
    std::shared_ptr<Leaf> leaf;
    for (size_t j = 0; j < kFanout; ++j) {
      if (!grid[i * kFanout + j]) continue;
      // A leaf is allocated only for a row holding at least one bucket; other root slots stay
      // null.
      if (!leaf) leaf = std::make_shared<Leaf>();
      (*leaf)[j] = std::move(grid[i * kFanout + j]);
    }
    (*root)[i] = std::move(leaf);
  }
  out.root_ = std::move(root);
  return out;
}

// ---- index -----------------------------------------------------------------------------------

EntityIndex::EntityIndex()
    : generation_(std::make_shared<std::atomic<uint64_t>>(0)), snapshot_(std::make_shared<const EntitySnapshot>()) {}

std::optional<uint64_t> EntityIndex::next_generation() {
  const uint64_t gen = generation_->load(std::memory_order_acquire);
  if (gen == kMax) return std::nullopt;
  // At kMax - 1 the cell itself is set to kMax, so generation() shows exhaustion and later calls
  // stop at the check above; otherwise the value is only returned, and publish stores it.
  if (gen == kMax - 1) {
    generation_->store(kMax, std::memory_order_release);
    return std::nullopt;
  }
  return gen + 1;
}

void EntityIndex::publish(EntityEntries entries, uint64_t generation) {
  // The snapshot is stored before the generation, so a reader that sees the new generation with
  // acquire then loads this snapshot or a later one.
  snapshot_.store(std::make_shared<const EntitySnapshot>(EntitySnapshot{generation, std::move(entries)}),
                  std::memory_order_release);
  generation_->store(generation, std::memory_order_release);
}

std::optional<EntityIndexEntry> EntityIndex::served(const EntitySources& sources, const Key32& entity) {
  const auto it = nodes_of_.find(entity);
  if (it == nodes_of_.end()) return std::nullopt;
  // The highest node id first: of two nodes bound to one key, that one serves it.
  std::vector<uint64_t> nodes = it->second;
  std::sort(nodes.begin(), nodes.end(), std::greater<>());
  for (const uint64_t node_id : nodes) {
    visited_.fetch_add(1, std::memory_order_relaxed);
    const auto session = sources.session_of(node_id);
    // A session reported under another node id does not count for this node.
    if (!session || session->node_id != node_id) continue;
    // Both may have moved since they were read: the pair counts only when neither did.
    const auto binding_again = sources.binding_of(node_id);
    const auto session_again = sources.session_of(node_id);
    if (!binding_again || *binding_again != entity) continue;
    if (!session_again || *session_again != *session) continue;
    return EntityIndexEntry{session->direct ? 1u : 0u, node_id, session->session_id};
  }
  return std::nullopt;
}

void EntityIndex::forget_binding(uint64_t node, const Key32& entity) {
  const auto it = nodes_of_.find(entity);
  if (it == nodes_of_.end()) return;
  std::erase(it->second, node);
  // Drops the key once no node is bound to it, so nodes_of_ holds no empty lists.
  if (it->second.empty()) nodes_of_.erase(it);
}

EntityIndex::RebuildResult EntityIndex::rebuild(const EntitySources& sources) {
  const std::optional<uint64_t> gen = next_generation();
  // When exhausted, nothing is cleared and the old snapshot stays published.
  if (!gen) return {false, 0};
  bound_.clear();
  nodes_of_.clear();
  for (const auto& [node_id, entity] : sources.bindings()) {
    visited_.fetch_add(1, std::memory_order_relaxed);
    bound_.insert_or_assign(node_id, entity);
    nodes_of_[entity].push_back(node_id);
  }
  std::vector<std::pair<Key32, EntityIndexEntry>> served_now;
  for (const auto& [entity, nodes] : nodes_of_) {
    if (const auto entry = served(sources, entity)) served_now.emplace_back(entity, *entry);
  }
  // Reuses the current snapshot's hasher, so every snapshot places keys the same way.
  publish(EntityEntries::built(snapshot()->entries.hasher(), served_now), *gen);
  return {true, *gen};
}

EntityIndex::RebuildResult EntityIndex::refresh(const EntitySources& sources, std::span<const uint64_t> nodes) {
  const std::optional<uint64_t> gen = next_generation();
  if (!gen) return {false, 0};
  std::vector<Key32> touched;
  for (const uint64_t node_id : nodes) {
    visited_.fetch_add(1, std::memory_order_relaxed);
    const std::optional<Key32> now = sources.binding_of(node_id);
    const auto was = bound_.find(node_id);
    // Example: node 7 moving from key A to key B touches both. A is recomputed from its remaining
    // nodes and dropped if none serves it, and B is recomputed with node 7 among its candidates. A
    // node whose binding is unchanged touches only its current key.
    if (was != bound_.end() && (!now || *now != was->second)) {
      touched.push_back(was->second);
      forget_binding(node_id, was->second);
      bound_.erase(was);
    }
    if (!now) continue;
    touched.push_back(*now);
    const auto [at, added] = bound_.try_emplace(node_id, *now);
    if (added) nodes_of_[*now].push_back(node_id);
  }
  // Sorting and deduplicating means each key is recomputed once, even when several named nodes
  // share it.
  std::sort(touched.begin(), touched.end());
  touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
  EntityEntries entries = snapshot()->entries;
  uint64_t copied = 0;
  for (const Key32& entity : touched) entries = entries.with(entity, served(sources, entity), &copied);
  visited_.fetch_add(copied, std::memory_order_relaxed);
  publish(std::move(entries), *gen);
  return {true, *gen};
}

}  // namespace qel::mesh
