/*
 * Derives member liveness from the heartbeat period: the silence limit is period × miss limit, and
 * an entry is live while the time since it was heard stays below that limit.
 */
#include "src/adapter/qel/redex/peer_view.hpp"

#include "wire/src/saturating.hpp"

#include <chrono>
#include <limits>

namespace qel::redex {

Nanos PeerView::silence_limit() const {
  // The product saturates at the 64-bit maximum. A miss_limit of 0 gives a zero limit, so no entry
  // is ever live.
  const uint64_t ms = miss_limit != 0 && heartbeat_ms > wire::kMaxU64 / miss_limit ? wire::kMaxU64
                                                                                   : heartbeat_ms * miss_limit;
  // Milliseconds beyond what nanoseconds hold stand for "never silent for long enough".
  constexpr uint64_t kMaxMs = static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / 1'000'000);
  if (ms > kMaxMs) return Nanos::max();
  return std::chrono::milliseconds(ms);
}

bool PeerView::live(const PeerViewEntry& entry, MonoTime now) const {
  if (!entry.last_seen) return false;
  // A last_seen after now counts as no time elapsed.
  const Nanos since = now > *entry.last_seen ? now - *entry.last_seen : Nanos::zero();
  return since < silence_limit();
}

}  // namespace qel::redex
