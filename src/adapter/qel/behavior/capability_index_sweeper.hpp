#pragma once
// The capability index's expiry sweeper: a background task that, every `period` (500 ms), reads
// the runtime clock once and runs one sweep pass (`sweep_expired_entries`: at most 1024 expired
// entries, then a generation bump when any went). The first tick, due at once, is consumed
// without a pass.
//
// The task holds only weak references to the index's parts and upgrades them for each pass, so it
// never keeps an index alive; it ends at the first tick after the index is gone. Spawn it on the
// runtime; nothing needs to wait on it. `life`, when given, is held for exactly as long as the task
// runs.

#include "src/adapter/qel/behavior/capability_index.hpp"
#include "src/runtime/time.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace qel::behavior {

inline constexpr Nanos kCapabilitySweepPeriod = std::chrono::milliseconds(500);

struct CapabilitySweeperRefs {
  std::weak_ptr<CapabilityEntryTable> table;
  std::weak_ptr<CapabilityPostings> postings;
  std::weak_ptr<CapabilityIndexStats> stats;
  std::weak_ptr<GenerationCell> generation;

  static CapabilitySweeperRefs of(const CapabilityIndex& index) {
    return CapabilitySweeperRefs{index.table(), index.postings(), index.stats(), index.generation_cell()};
  }
};

asio::awaitable<void> run_capability_index_sweeper(CapabilitySweeperRefs refs, Nanos period = kCapabilitySweepPeriod,
                                                   std::shared_ptr<const void> life = {});

}  // namespace qel::behavior
