#pragma once
// The table of one fold kind, kept in the separately shared parts that its expiry sweeper reaches
// by weak reference: the table (entries by key, keys by publisher), the guard, the counters, the
// subscriber slot and the generation signal. A node builds three stores, one per fold kind:
// capability (16-byte keys: subject then publisher, each a little-endian u64), resource and island
// (u64 keys).
//
// An entry lives until its `expires_at` on the monotonic clock; `purge_expired_folds` removes the
// entries whose time has come, at most `kFoldExpiryBatch` per call.
//
// Locks: writers take the table's lock, then the guard's (both exclusive); readers take the
// table's lock shared. The counters and the generation signal are atomic. Any thread.

#include "wire/src/clock.hpp"
#include "wire/src/thread_annotations.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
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

template <typename Key>
struct FoldTable {
  mutable std::shared_mutex mu;
  std::map<Key, FoldEntryLife> entries QEL_GUARDED_BY(mu);
  std::map<uint64_t, std::set<Key>> by_publisher QEL_GUARDED_BY(mu);
};

struct FoldGuard {
  mutable std::shared_mutex mu;
};

struct FoldCounters {
  std::atomic<uint64_t> live{0};
  std::atomic<uint64_t> expired{0};
};

// The slot a subscriber of the store's changes attaches to; the sweeper holds it shared for a pass.
struct FoldSubscriberSlot {
  mutable std::shared_mutex mu;
};

// Raised by one whenever entries were removed or replaced.
struct FoldGenerationSignal {
  std::atomic<uint64_t> generation{0};
  void bump() noexcept { generation.fetch_add(1, std::memory_order_acq_rel); }
  uint64_t value() const noexcept { return generation.load(std::memory_order_acquire); }
};

template <typename Key>
struct FoldStore {
  std::shared_ptr<FoldTable<Key>> table = std::make_shared<FoldTable<Key>>();
  std::shared_ptr<FoldGuard> guard = std::make_shared<FoldGuard>();
  std::shared_ptr<FoldCounters> counters = std::make_shared<FoldCounters>();
  std::shared_ptr<FoldSubscriberSlot> subscriber = std::make_shared<FoldSubscriberSlot>();
  std::shared_ptr<FoldGenerationSignal> generation = std::make_shared<FoldGenerationSignal>();

  // Stores the entry of `key`, replacing one that is there (and moving it to its new publisher).
  void put(const Key& key, uint64_t publisher, MonoTime expires_at) const;
  std::size_t size() const;
};

// The three stores of a node.
struct FoldStores {
  FoldStore<CapabilityFoldKey> capability;
  FoldStore<ResourceFoldKey> resource;
  FoldStore<IslandFoldKey> island;
};

// One purge: collects (under the table's shared lock) up to `kFoldExpiryBatch` keys whose entry
// expires at or before `now`, then, under the table's and the guard's exclusive locks, removes
// each that is still there and still expired (a replacement meanwhile keeps its entry), drops it
// from its publisher's set (and an emptied set with it), and counts it (expired + 1, live - 1).
// Returns the number removed.
template <typename Key>
std::size_t purge_expired_folds(FoldTable<Key>& table, FoldGuard& guard, FoldCounters& counters, MonoTime now);

}  // namespace qel::fold
