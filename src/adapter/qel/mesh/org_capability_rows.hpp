#pragma once
// The organisation capability rows of a node: rows under `RowKey`s, each resting on a grant and
// carrying its owner binding and a deadline, indexed by subject and by grant.
//
// Thread-safety: everything sits under `mutex`, except the closed flag (also readable without it)
// and the change notifier, which has a lock of its own (`notifier_lock`). Lock order: a verified
// view of the keyed store holds the revocation epoch's mutex, then `notifier_lock`, then the grant
// map's change lock, and only then takes `mutex` briefly; `publish_change` takes `notifier_lock`
// on its own, so it waits while a view lives.

#include "src/adapter/qel/mesh/row_key.hpp"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace qel::mesh {

struct CapabilityRow {
  bool removed = false;
  uint8_t kind = 0;
  Key32 grant_id{};
  uint64_t deadline = 0;  // wall-clock seconds
  Key32 org{};
  Key32 member{};
  uint32_t generation = 0;  // of the owner binding
};

class OrgCapabilityRows {
 public:
  // Guards every field below but `closed_` and the notifier.
  std::mutex mutex;
  uint64_t generation = 0;
  std::map<Key32, std::vector<RowKey>> by_subject;
  std::map<Key32, std::set<RowKey>> by_grant;
  std::map<RowKey, CapabilityRow> rows;

  // The caller holds `mutex`. Adds or replaces a row and indexes it; advances the generation.
  void put_locked(const RowKey& key, const CapabilityRow& row) {
    auto [it, fresh] = rows.insert_or_assign(key, row);
    (void)it;
    if (fresh) by_subject[key.subject()].push_back(key);
    by_grant[row.grant_id].insert(key);
    ++generation;
  }
  // The caller holds `mutex`. Marks a row removed; advances the generation.
  void remove_locked(const RowKey& key) {
    auto it = rows.find(key);
    if (it == rows.end() || it->second.removed) return;
    it->second.removed = true;
    by_grant[it->second.grant_id].erase(key);
    ++generation;
  }

  bool closed() const { return closed_.load(std::memory_order_acquire); }
  // One-way. The caller holds `mutex`.
  void close_locked() { closed_.store(true, std::memory_order_release); }

  // The change notifier: publishing the rows' generation waits for any live verified view.
  std::mutex notifier_lock;
  void publish_change() {
    std::lock_guard lock(notifier_lock);
    uint64_t g;
    {
      std::lock_guard rows_lock(mutex);
      g = generation;
    }
    published_.store(g, std::memory_order_release);
  }
  uint64_t published() const { return published_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> closed_{false};
  std::atomic<uint64_t> published_{0};
};

}  // namespace qel::mesh
