#pragma once
// The table of one fold kind, kept in the separately shared parts that its expiry sweeper reaches
// by weak reference: the table (entries by key, keys by publisher), the guard, the counters, the
// subscriber slot and the generation signal. A node builds one store for resource claims and one
// for island reports (u64 keys); capability folds live in the node's capability index, keyed by
// (subject, publisher) (16-byte keys here: subject then publisher, each a little-endian u64).
// An entry type carries at least `publisher` and `expires_at`.
//
// An entry lives until its `expires_at` on the monotonic clock; `purge_expired_folds` removes the
// entries whose time has come, at most `kFoldExpiryBatch` per call.
//
// Locks: writers take the table's lock, then the guard's (both exclusive); readers take the
// table's lock shared. The counters and the generation signal are atomic. Any thread.

#include "wire/src/clock.hpp"
#include "wire/src/mutex.hpp"
#include "wire/src/thread_annotations.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>

namespace qel::fold {

using CapabilityFoldKey = std::array<uint8_t, 16>;
using ResourceFoldKey = uint64_t;
using IslandFoldKey = uint64_t;

// (subject, publisher) as the capability store keys them.
CapabilityFoldKey capability_fold_key(uint64_t subject, uint64_t publisher);

inline constexpr std::size_t kFoldExpiryBatch = 1024;

// What the expiry of an entry needs to know about it.
struct FoldEntryLife {
  uint64_t publisher = 0;
  MonoTime expires_at{};
};

template <typename Key, typename Entry = FoldEntryLife>
struct FoldTable {
  mutable wire::SharedMutex mu;
  std::map<Key, Entry> entries QEL_GUARDED_BY(mu);
  std::map<uint64_t, std::set<Key>> by_publisher QEL_GUARDED_BY(mu);
};

struct FoldGuard {
  mutable wire::SharedMutex mu;
};

struct FoldCounters {
  std::atomic<uint64_t> live{0};
  std::atomic<uint64_t> inserted{0};
  std::atomic<uint64_t> replaced{0};
  std::atomic<uint64_t> rejected{0};
  std::atomic<uint64_t> expired{0};
  std::array<std::atomic<uint64_t>, 4> reserved{};  // no operation changes them
  // Records refused because their publisher already holds its share of the table (counted in
  // `rejected` as well).
  std::atomic<uint64_t> over_publisher_cap{0};
};

// The slot a subscriber of the store's changes attaches to; the sweeper holds it shared for a pass.
// Nothing attaches one yet: only the statistics look at it.
struct FoldSubscriberSlot {
  mutable wire::SharedMutex mu;
  std::function<void(uint64_t generation)> callback QEL_GUARDED_BY(mu);
};

// Raised by one whenever entries were removed or replaced.
struct FoldGenerationSignal {
  std::atomic<uint64_t> generation{0};
  void bump() noexcept { generation.fetch_add(1, std::memory_order_acq_rel); }
  uint64_t value() const noexcept { return generation.load(std::memory_order_acquire); }
};

template <typename Key, typename Entry = FoldEntryLife>
struct FoldStore {
  using Table = FoldTable<Key, Entry>;
  std::shared_ptr<Table> table = std::make_shared<Table>();
  std::shared_ptr<FoldGuard> guard = std::make_shared<FoldGuard>();
  std::shared_ptr<FoldCounters> counters = std::make_shared<FoldCounters>();
  std::shared_ptr<FoldSubscriberSlot> subscriber = std::make_shared<FoldSubscriberSlot>();
  std::shared_ptr<FoldGenerationSignal> generation = std::make_shared<FoldGenerationSignal>();

  // Stores `entry` under `key`, replacing one that is there (and moving the key to the new
  // publisher's set). The second form stores an entry with only those two fields set.
  void put(const Key& key, Entry entry) const;
  void put(const Key& key, uint64_t publisher, MonoTime expires_at) const {
    Entry entry{};
    entry.publisher = publisher;
    entry.expires_at = expires_at;
    put(key, std::move(entry));
  }
  std::size_t size() const;
  // A copy of the entry under `key`, or nothing.
  std::optional<Entry> get(const Key& key) const;
};

// One purge: collects (under the table's shared lock) up to `kFoldExpiryBatch` keys whose entry
// expires at or before `now`, then, under the table's and the guard's exclusive locks, removes
// each that is still there and still expired (a replacement meanwhile keeps its entry), drops it
// from its publisher's set (and an emptied set with it), and counts it (expired + 1, live - 1).
// Returns the number removed.
template <typename Key, typename Entry>
std::size_t purge_expired_folds(FoldTable<Key, Entry>& table, FoldGuard& guard, FoldCounters& counters, MonoTime now);

// The key bookkeeping of a table under its write lock: `key` joins / leaves `publisher`'s set (an
// emptied set is dropped).
template <typename Key, typename Entry>
void add_publisher_key(FoldTable<Key, Entry>& table, uint64_t publisher, const Key& key) QEL_REQUIRES(table.mu) {
  table.by_publisher[publisher].insert(key);
}
template <typename Key, typename Entry>
void remove_publisher_key(FoldTable<Key, Entry>& table, uint64_t publisher, const Key& key)
    QEL_REQUIRES(table.mu) {
  auto set = table.by_publisher.find(publisher);
  if (set == table.by_publisher.end()) return;
  set->second.erase(key);
  if (set->second.empty()) table.by_publisher.erase(set);
}

}  // namespace qel::fold
