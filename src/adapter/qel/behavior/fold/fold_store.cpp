/*
 * Implements the fold store's write, read and expiry paths. Writers lock the table mutex and then
 * the guard mutex, in that order, and keep each key in its publisher's set alongside the entries
 * map. Readers take the table mutex shared. Explicit instantiations at the end build the templates
 * for four key and entry pairs.
 */
#include "src/adapter/qel/behavior/fold/fold_store.hpp"

#include "src/adapter/qel/behavior/fold/island_fold.hpp"
#include "src/adapter/qel/behavior/fold/resource_fold.hpp"
#include "wire/src/mutex.hpp"

#include <mutex>
#include <vector>

namespace qel::fold {

CapabilityFoldKey capability_fold_key(uint64_t subject, uint64_t publisher) {
  CapabilityFoldKey key{};
  // Packs both ids little-endian: bytes 0 to 7 hold the subject and bytes 8 to 15 the publisher.
  // For example, subject 0x0102 gives key[0]=0x02 and key[1]=0x01.
  for (std::size_t i = 0; i < 8; ++i) {
    key[i] = static_cast<uint8_t>(subject >> (8 * i));
    key[8 + i] = static_cast<uint8_t>(publisher >> (8 * i));
  }
  return key;
}

template <typename Key, typename Entry>
void FoldStore<Key, Entry>::put(const Key& key, Entry entry) const {
  wire::MutexLock table_lock(table->mu);
  wire::MutexLock guard_lock(guard->mu);
  const uint64_t publisher = entry.publisher;
  // try_emplace copies `entry` only when the key is new; an existing entry is overwritten below by
  // a move.
  auto [it, inserted] = table->entries.try_emplace(key, entry);
  if (!inserted) {
    // Only a change of owner removes the key from the old publisher's set; add_publisher_key below
    // records it under the current one.
    if (it->second.publisher != publisher) remove_publisher_key(*table, it->second.publisher, key);
    it->second = std::move(entry);
  } else {
    // `live` counts entries, so a replacement leaves it unchanged.
    counters->live.fetch_add(1, std::memory_order_relaxed);
  }
  add_publisher_key(*table, publisher, key);
  guard_lock.unlock();
  table_lock.unlock();
  // The generation is bumped after both locks are released, and only on replacement; a fresh
  // insert through put does not signal.
  if (!inserted) generation->bump();
}

template <typename Key, typename Entry>
std::size_t FoldStore<Key, Entry>::size() const {
  wire::ReaderLock lock(table->mu);
  return table->entries.size();
}

template <typename Key, typename Entry>
std::optional<Entry> FoldStore<Key, Entry>::get(const Key& key) const {
  wire::ReaderLock lock(table->mu);
  const auto it = table->entries.find(key);
  if (it == table->entries.end()) return std::nullopt;
  return it->second;
}

template <typename Key, typename Entry>
std::size_t purge_expired_folds(FoldTable<Key, Entry>& table, FoldGuard& guard, FoldCounters& counters, MonoTime now) {
  // Two phases: due keys are collected under a shared lock, then erased under exclusive locks.
  // Each call handles at most kFoldExpiryBatch keys, and later ones wait for the next call.
  std::vector<Key> due;
  {
    wire::ReaderLock lock(table.mu);
    for (const auto& [key, life] : table.entries) {
      if (life.expires_at > now) continue;
      due.push_back(key);
      if (due.size() == kFoldExpiryBatch) break;
    }
  }
  if (due.empty()) return 0;

  std::size_t removed = 0;
  wire::MutexLock table_lock(table.mu);
  wire::MutexLock guard_lock(guard.mu);
  for (const Key& key : due) {
    auto it = table.entries.find(key);
    // Rechecked because the locks were dropped between the phases: a key removed meanwhile, or
    // replaced with a later expiry, is skipped.
    if (it == table.entries.end() || it->second.expires_at > now) continue;
    const uint64_t publisher = it->second.publisher;
    table.entries.erase(it);
    remove_publisher_key(table, publisher, key);
    counters.expired.fetch_add(1, std::memory_order_relaxed);
    counters.live.fetch_sub(1, std::memory_order_relaxed);
    ++removed;
  }
  return removed;
}

template struct FoldStore<CapabilityFoldKey>;
template struct FoldStore<uint64_t>;
template std::size_t purge_expired_folds(FoldTable<CapabilityFoldKey>&, FoldGuard&, FoldCounters&, MonoTime);
template std::size_t purge_expired_folds(FoldTable<uint64_t>&, FoldGuard&, FoldCounters&, MonoTime);
template struct FoldStore<ResourceFoldKey, ResourceFoldEntry>;
template struct FoldStore<IslandFoldKey, IslandFoldEntry>;
template std::size_t purge_expired_folds(FoldTable<ResourceFoldKey, ResourceFoldEntry>&, FoldGuard&, FoldCounters&,
                                         MonoTime);
template std::size_t purge_expired_folds(FoldTable<IslandFoldKey, IslandFoldEntry>&, FoldGuard&, FoldCounters&, MonoTime);

}  // namespace qel::fold
