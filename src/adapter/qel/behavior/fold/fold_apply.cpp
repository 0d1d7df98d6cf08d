/*
 * Computes the expiry time for a stored entry, builds the counted generation-0 refusal, and reads
 * a stats row from a store's counters and subscriber slot. Each counter is read with its own
 * relaxed load, so a row is a set of separate snapshots, not one consistent moment.
 */
#include "src/adapter/qel/behavior/fold/fold_apply.hpp"

#include "wire/src/mutex.hpp"

#include <algorithm>
#include <utility>

namespace qel::fold {

MonoTime fold_expiry(MonoTime now, std::optional<uint32_t> ttl_secs, uint32_t default_ttl, const FoldLimits& limits) {
  // A missing ttl takes the kind's default, and either is then capped: ttl 7200 with max_ttl_secs
  // 3600 gives 3600.
  const uint32_t secs = std::min(ttl_secs.value_or(default_ttl), limits.max_ttl_secs);
  const auto span = std::chrono::duration_cast<Nanos>(std::chrono::seconds(secs));
  // The comparison uses raw counts so the addition is never attempted when it would pass
  // MonoTime::max. Such an entry gets `now` and is due at the next sweep.
  if (now.time_since_epoch().count() > MonoTime::max().time_since_epoch().count() - span.count()) return now;
  return now + span;
}

FoldError invalid_generation(const FoldRecordHeader& header, FoldCounters& counters) {
  counters.rejected.fetch_add(1, std::memory_order_relaxed);
  return FoldError{.kind = FoldError::Kind::InvalidGeneration, .generation = 0, .publisher = header.publisher};
}

FoldStats fold_stats(std::string name, uint16_t kind, const FoldCounters& counters, const FoldSubscriberSlot& subscriber) {
  FoldStats s;
  s.name = std::move(name);
  s.live = counters.live.load(std::memory_order_relaxed);
  s.inserted = counters.inserted.load(std::memory_order_relaxed);
  s.replaced = counters.replaced.load(std::memory_order_relaxed);
  s.rejected = counters.rejected.load(std::memory_order_relaxed);
  // Summed from the three values just loaded, so it agrees with them even if the counters move
  // meanwhile. Unsigned addition wraps.
  s.total = s.inserted + s.replaced + s.rejected;
  s.expired = counters.expired.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < s.reserved.size(); ++i) s.reserved[i] = counters.reserved[i].load(std::memory_order_relaxed);
  s.kind = kind;
  {
    wire::ReaderLock lock(subscriber.mu);
    s.subscriber_attached = static_cast<bool>(subscriber.callback);
  }
  return s;
}

}  // namespace qel::fold
