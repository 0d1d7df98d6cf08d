#pragma once
// What the resource and island folds share once a record is verified: the generation check, the
// lifetime of a stored entry, the bounds on what one publisher may store, and the insert / replace
// / reject bookkeeping under the store's locks.
//
// Bounds (publishers choose their ttl and their keys, so neither may grow a table without end):
// a ttl above `max_ttl_secs` is cut to it, and a publisher holding `max_keys_per_publisher` keys
// of one store has every record for a further key refused (`Rejected`, counted in `rejected` and
// `over_publisher_cap`); records for keys it already holds still replace.

#include "src/adapter/qel/behavior/fold/fold_handler.hpp"
#include "src/adapter/qel/behavior/fold/fold_record.hpp"
#include "src/adapter/qel/behavior/fold/fold_store.hpp"
#include "wire/src/clock.hpp"
#include "wire/src/mutex.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

namespace qel::fold {

struct FoldLimits {
  uint32_t max_ttl_secs = 3600;
  std::size_t max_keys_per_publisher = 1024;
};

// The lifetimes a record gets without a ttl of its own.
inline constexpr uint32_t kCapabilityFoldDefaultTtl = 60;
inline constexpr uint32_t kResourceFoldDefaultTtl = 30;
inline constexpr uint32_t kIslandFoldDefaultTtl = 30;

// `now` + the record's ttl (or `default_ttl`), cut to the limit; `now` when the sum overflows.
MonoTime fold_expiry(MonoTime now, std::optional<uint32_t> ttl_secs, uint32_t default_ttl, const FoldLimits& limits);

enum class FoldDecision : uint8_t { Insert, Replace, Reject };

// The generation-0 refusal (counted as rejected).
FoldError invalid_generation(const FoldRecordHeader& header, FoldCounters& counters);

// A stats row from a store's counters.
FoldStats fold_stats(std::string name, uint16_t kind, const FoldCounters& counters, const FoldSubscriberSlot& subscriber);

// Folds one verified record into `store` under `key`, both locks held: `decide(stored)` (the stored
// entry or null) chooses, `build()` makes the new entry. Counts, moves the key between publishers'
// sets and bumps the generation as the outcome requires.
template <typename Key, typename Entry, typename Decide, typename Build>
FoldResult fold_into(const FoldStore<Key, Entry>& store, const FoldRecordHeader& header, const FoldLimits& limits,
                     const Key& key, Decide decide, Build build) {
  FoldCounters& counters = *store.counters;
  if (header.generation == 0) return invalid_generation(header, counters);
  auto& table = *store.table;
  wire::MutexLock table_lock(table.mu);
  wire::MutexLock guard_lock(store.guard->mu);
  const auto it = table.entries.find(key);
  const Entry* stored = it == table.entries.end() ? nullptr : &it->second;
  FoldDecision decision = decide(stored);
  if (decision != FoldDecision::Reject && (stored == nullptr || stored->publisher != header.publisher)) {
    const auto held = table.by_publisher.find(header.publisher);
    if (held != table.by_publisher.end() && held->second.size() >= limits.max_keys_per_publisher) {
      counters.over_publisher_cap.fetch_add(1, std::memory_order_relaxed);
      decision = FoldDecision::Reject;
    }
  }
  switch (decision) {
    case FoldDecision::Reject:
      counters.rejected.fetch_add(1, std::memory_order_relaxed);
      return FoldOutcome::Rejected;
    case FoldDecision::Insert:
      table.entries.emplace(key, build());
      add_publisher_key(table, header.publisher, key);
      counters.inserted.fetch_add(1, std::memory_order_relaxed);
      counters.live.fetch_add(1, std::memory_order_relaxed);
      store.generation->bump();
      return FoldOutcome::Inserted;
    case FoldDecision::Replace:
      remove_publisher_key(table, it->second.publisher, key);
      it->second = build();
      add_publisher_key(table, header.publisher, key);
      counters.replaced.fetch_add(1, std::memory_order_relaxed);
      store.generation->bump();
      return FoldOutcome::Replaced;
  }
  return FoldOutcome::Rejected;
}

}  // namespace qel::fold
