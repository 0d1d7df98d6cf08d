#include "src/adapter/qel/behavior/fold/fold_store.hpp"

#include <mutex>
#include <vector>

namespace qel::fold {

CapabilityFoldKey capability_fold_key(uint64_t subject, uint64_t publisher) {
  CapabilityFoldKey key{};
  for (std::size_t i = 0; i < 8; ++i) {
    key[i] = static_cast<uint8_t>(subject >> (8 * i));
    key[8 + i] = static_cast<uint8_t>(publisher >> (8 * i));
  }
  return key;
}

template <typename Key>
void FoldStore<Key>::put(const Key& key, uint64_t publisher, MonoTime expires_at) const {
  std::unique_lock table_lock(table->mu);
  std::unique_lock guard_lock(guard->mu);
  auto [it, inserted] = table->entries.try_emplace(key, FoldEntryLife{publisher, expires_at});
  if (!inserted) {
    if (it->second.publisher != publisher) {
      auto old = table->by_publisher.find(it->second.publisher);
      if (old != table->by_publisher.end()) {
        old->second.erase(key);
        if (old->second.empty()) table->by_publisher.erase(old);
      }
    }
    it->second = FoldEntryLife{publisher, expires_at};
  } else {
    counters->live.fetch_add(1, std::memory_order_relaxed);
  }
  table->by_publisher[publisher].insert(key);
  guard_lock.unlock();
  table_lock.unlock();
  if (!inserted) generation->bump();
}

template <typename Key>
std::size_t FoldStore<Key>::size() const {
  std::shared_lock lock(table->mu);
  return table->entries.size();
}

template <typename Key>
std::size_t purge_expired_folds(FoldTable<Key>& table, FoldGuard& guard, FoldCounters& counters, MonoTime now) {
  std::vector<Key> due;
  {
    std::shared_lock lock(table.mu);
    for (const auto& [key, life] : table.entries) {
      if (life.expires_at > now) continue;
      due.push_back(key);
      if (due.size() == kFoldExpiryBatch) break;
    }
  }
  if (due.empty()) return 0;

  std::size_t removed = 0;
  std::unique_lock table_lock(table.mu);
  std::unique_lock guard_lock(guard.mu);
  for (const Key& key : due) {
    auto it = table.entries.find(key);
    if (it == table.entries.end() || it->second.expires_at > now) continue;
    const uint64_t publisher = it->second.publisher;
    table.entries.erase(it);
    if (auto set = table.by_publisher.find(publisher); set != table.by_publisher.end()) {
      set->second.erase(key);
      if (set->second.empty()) table.by_publisher.erase(set);
    }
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

}  // namespace qel::fold
