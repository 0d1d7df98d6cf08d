/*
 * Pairs an aggregator's fixed settings with a swappable, immutable list of summaries and a
 * publication count. publish swaps the list under the write lock and then advances the generation.
 * snapshot reads the generation first and the list afterwards, so the list it returns is at least
 * as new as that generation.
 */
#include "src/adapter/qel/behavior/fold/aggregator_daemon.hpp"

#include "wire/src/mutex.hpp"

#include <cstdint>
#include <mutex>

namespace qel::fold {

AggregatorDaemon::AggregatorDaemon(std::vector<uint16_t> fold_kinds, wire::Duration period,
                                   subnet::SubnetId source_subnet)
    : fold_kinds_(std::move(fold_kinds)),
      period_(period),
      source_subnet_(source_subnet),
      source_(std::make_shared<const AggregatorSource>()) {}

std::optional<AggregatorSnapshot> AggregatorDaemon::snapshot(const AggregatorDaemon* aggregator) {
  if (aggregator == nullptr) return std::nullopt;
  AggregatorSnapshot out;
  out.fold_kinds = aggregator->fold_kinds_;
  out.period = aggregator->period_;
  out.source_subnet = aggregator->source_subnet_;
  out.generation = aggregator->generation();
  {
    wire::ReaderLock lock(aggregator->source_mu_);
    out.source = aggregator->source_;
  }
  return out;
}

void AggregatorDaemon::publish(AggregatorSource source) {
  // The list is allocated before locking, so the lock covers only the pointer swap.
  auto next = std::make_shared<const AggregatorSource>(std::move(source));
  {
    wire::MutexLock lock(source_mu_);
    source_ = std::move(next);
  }
  // Saturates at u64::MAX rather than wrapping back to an old generation.
  uint64_t current = generation_.load(std::memory_order_acquire);
  // The loop retries after a lost race and stops at u64::MAX.
  while (current != UINT64_MAX &&
         !generation_.compare_exchange_weak(current, current + 1, std::memory_order_acq_rel)) {
  }
}

}  // namespace qel::fold
