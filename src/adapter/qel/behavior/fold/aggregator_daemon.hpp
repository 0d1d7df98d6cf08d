#pragma once
// An aggregator daemon: folds records of some fold kinds from one source subnet into summaries,
// once per period, and publishes each new list of summaries whole.
//
// Its settings (fold kinds, period, source subnet) are fixed at construction. The current source
// (the last published list of summaries, immutable once published) sits in a slot behind a
// reader/writer lock; readers take a new reference to it and read it without any lock. The
// generation counts publications. Thread-safe.

#include "src/adapter/qel/subnet/subnet_id.hpp"
#include "wire/src/duration.hpp"
#include "wire/src/mutex.hpp"
#include "wire/src/thread_annotations.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

namespace qel::fold {

// One published summary: counts per bucket name for one fold kind in one subnet.
struct AggregatorSummary {
  std::vector<std::pair<std::string, uint64_t>> buckets;
  uint64_t generation = 0;
  subnet::SubnetId subnet;
  uint16_t kind = 0;
  friend bool operator==(const AggregatorSummary&, const AggregatorSummary&) = default;
};

// What an aggregator publishes: the summaries of one run, oldest first.
using AggregatorSource = std::vector<AggregatorSummary>;

// A copy of an aggregator's state for the console; `source` is shared with the aggregator.
struct AggregatorSnapshot {
  std::vector<uint16_t> fold_kinds;
  wire::Duration period;
  std::shared_ptr<const AggregatorSource> source;  // never null
  uint64_t generation = 0;
  subnet::SubnetId source_subnet;
};

class AggregatorDaemon {
 public:
  AggregatorDaemon(std::vector<uint16_t> fold_kinds, wire::Duration period, subnet::SubnetId source_subnet);
  AggregatorDaemon(const AggregatorDaemon&) = delete;
  AggregatorDaemon& operator=(const AggregatorDaemon&) = delete;

  // Absent without an aggregator; otherwise copies of the settings, the generation (read
  // atomically) and a new reference to the current source (taken under the slot's read lock).
  static std::optional<AggregatorSnapshot> snapshot(const AggregatorDaemon* aggregator);

  // Makes `source` the current source, then advances the generation (saturating at u64::MAX).
  void publish(AggregatorSource source);

  const std::vector<uint16_t>& fold_kinds() const { return fold_kinds_; }
  wire::Duration period() const { return period_; }
  subnet::SubnetId source_subnet() const { return source_subnet_; }
  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

 private:
  const std::vector<uint16_t> fold_kinds_;
  const wire::Duration period_;
  const subnet::SubnetId source_subnet_;
  mutable wire::SharedMutex source_mu_;
  std::shared_ptr<const AggregatorSource> source_ QEL_GUARDED_BY(source_mu_);
  std::atomic<uint64_t> generation_{0};
};

}  // namespace qel::fold
