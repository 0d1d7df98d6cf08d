#pragma once
// The background task that removes expired entries from one fold store.
//
// The task holds only weak references to the store's parts, so it never keeps a store alive. It
// ticks every `period` (the first tick, due at once, is consumed without a pass); at each further
// tick it upgrades the table, guard and counters (ending by itself when any is gone), holds the
// subscriber slot shared when it still exists, purges what expired by the runtime clock's `now`
// (`purge_expired_folds`), and bumps the generation signal, if it still exists, when something was
// removed. No reference is held across the wait for the next tick.
//
// Spawn it on the runtime; nothing needs to wait on it. `life`, when given, is held for exactly as
// long as the task runs (a test observes the task's end through a weak reference to it).

#include "src/adapter/qel/behavior/fold/fold_store.hpp"
#include "src/runtime/time.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace qel::fold {

inline constexpr Nanos kFoldExpiryPeriod = std::chrono::milliseconds(500);

template <typename Key, typename Entry = FoldEntryLife>
struct FoldSweeperRefs {
  std::weak_ptr<FoldTable<Key, Entry>> table;
  std::weak_ptr<FoldGuard> guard;
  std::weak_ptr<FoldCounters> counters;
  std::weak_ptr<FoldSubscriberSlot> subscriber;
  std::weak_ptr<FoldGenerationSignal> generation;

  static FoldSweeperRefs of(const FoldStore<Key, Entry>& store) {
    return FoldSweeperRefs{store.table, store.guard, store.counters, store.subscriber, store.generation};
  }
};

template <typename Key, typename Entry>
asio::awaitable<void> run_fold_expiry_sweeper(FoldSweeperRefs<Key, Entry> refs, Nanos period = kFoldExpiryPeriod,
                                              std::shared_ptr<const void> life = {});

}  // namespace qel::fold
