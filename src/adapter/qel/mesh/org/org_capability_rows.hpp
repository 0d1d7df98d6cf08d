#pragma once
// The organisation capability rows of a node: rows under `RowKey`s, each resting on a grant and
// carrying its owner binding and a deadline, indexed by subject and by grant.
//
// Thread-safety: everything sits under `mutex`, except the closed flag (also readable without it)
// and the change notifier, which has a lock of its own (`notifier_lock`). A verified view of the
// keyed store holds `notifier_lock` for its life, so `publish_change` waits while a view lives.
// Both locks' places among the node's locks are in authority_locks.hpp.

#include "src/adapter/qel/mesh/core/row_key.hpp"
#include "src/runtime/watch.hpp"
#include "wire/src/mutex.hpp"
#include "wire/src/thread_annotations.hpp"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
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

// What the rows ask of the routing loop: nothing, the rows listed under some keys, or a full
// re-evaluation.
struct RowsWorkRequest {
  enum class Kind : uint8_t { None, Keys, Full };
  Kind kind = Kind::None;
  std::set<Key32> keys;  // Keys only
  static RowsWorkRequest full() { return {Kind::Full, {}}; }
  friend bool operator==(const RowsWorkRequest&, const RowsWorkRequest&) = default;
};

class OrgCapabilityRows {
 public:
  OrgCapabilityRows() {
    auto [tx, rx] = runtime::watch::channel<uint64_t>(0);
    change_tx_.emplace(std::move(tx));
    closed_rx_.emplace(std::move(rx));
  }

  // Guards every field below but `closed_` and the notifier.
  wire::Mutex mutex;
  uint64_t generation QEL_GUARDED_BY(mutex) = 0;
  std::map<Key32, std::vector<RowKey>> by_subject QEL_GUARDED_BY(mutex);
  std::map<Key32, std::set<RowKey>> by_grant QEL_GUARDED_BY(mutex);
  std::map<Key32, std::set<RowKey>> by_member QEL_GUARDED_BY(mutex);
  std::map<RowKey, CapabilityRow> rows QEL_GUARDED_BY(mutex);
  // The routing loop's work-request slot; taking the request leaves it empty. Whoever changes it
  // publishes a change afterwards.
  RowsWorkRequest work_request QEL_GUARDED_BY(mutex);

  // The caller holds `mutex`. Adds or replaces a row and indexes it; advances the generation.
  void put_locked(const RowKey& key, const CapabilityRow& row) QEL_REQUIRES(mutex) {
    auto [it, fresh] = rows.insert_or_assign(key, row);
    (void)it;
    if (fresh) by_subject[key.subject()].push_back(key);
    by_grant[row.grant_id].insert(key);
    by_member[row.member].insert(key);
    ++generation;
  }
  // The caller holds `mutex`. Marks a row removed; advances the generation.
  void remove_locked(const RowKey& key) QEL_REQUIRES(mutex) {
    auto it = rows.find(key);
    if (it == rows.end() || it->second.removed) return;
    it->second.removed = true;
    by_grant[it->second.grant_id].erase(key);
    by_member[it->second.member].erase(key);
    ++generation;
  }
  // The caller holds `mutex`. Removes every row whose owner binding is below one of `floors` (same
  // org and member, smaller generation); returns how many it removed.
  template <typename Floors>
  size_t remove_below_floors_locked(const Floors& floors) QEL_REQUIRES(mutex) {
    size_t removed = 0;
    for (const auto& f : floors) {
      auto listed = by_member.find(f.member.bytes());
      if (listed == by_member.end()) continue;
      std::vector<RowKey> doomed;
      for (const auto& key : listed->second) {
        auto it = rows.find(key);
        if (it == rows.end() || it->second.removed) continue;
        if (it->second.org == f.org && it->second.member == f.member.bytes() && it->second.generation < f.floor)
          doomed.push_back(key);
      }
      for (const auto& key : doomed) {
        remove_locked(key);
        ++removed;
      }
    }
    return removed;
  }

  bool closed() const { return closed_.load(std::memory_order_acquire); }
  // One-way. The caller holds `mutex`.
  void close_locked() { closed_.store(true, std::memory_order_release); }

  // The change notifier: publishing the rows' generation waits for any live verified view.
  std::mutex notifier_lock;
  void publish_change() {
    wire::MutexLock lock(notifier_lock);
    uint64_t g;
    {
      wire::MutexLock rows_lock(mutex);
      g = generation;
    }
    publish_locked(g);
  }
  // Takes `notifier_lock`, then `mutex`: removes the rows below `floors` and publishes the new
  // generation when any went.
  template <typename Floors>
  void remove_below_floors_and_publish(const Floors& floors) {
    wire::MutexLock notifier(notifier_lock);
    uint64_t before, after;
    {
      wire::MutexLock lock(mutex);
      before = generation;
      remove_below_floors_locked(floors);
      after = generation;
    }
    if (after != before) publish_locked(after);
  }
  // The caller holds `notifier_lock`: publishes `g` as the rows' generation and wakes the receivers.
  void publish_locked(uint64_t g) {
    published_.store(g, std::memory_order_release);
    if (change_tx_) change_tx_->send(g);
  }
  // A receiver of the published generations; it has seen the current one. After
  // `close_change_notifier` it reports closed.
  runtime::watch::Receiver<uint64_t> subscribe_changes() {
    wire::MutexLock lock(notifier_lock);
    if (change_tx_) return change_tx_->subscribe();
    return *closed_rx_;
  }
  // Drops the notifier's sending side: every receiver reports closed.
  void close_change_notifier() {
    wire::MutexLock lock(notifier_lock);
    change_tx_.reset();
  }
  uint64_t published() const { return published_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> closed_{false};
  std::atomic<uint64_t> published_{0};
  std::optional<runtime::watch::Sender<uint64_t>> change_tx_;    // under notifier_lock
  std::optional<runtime::watch::Receiver<uint64_t>> closed_rx_;  // a receiver kept for after the close
};

}  // namespace qel::mesh
