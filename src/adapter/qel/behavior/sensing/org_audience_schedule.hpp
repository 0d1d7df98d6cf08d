#pragma once
// The values of the audience registrations' refresh schedule: one `OrgAudienceEntry` per
// registration key (when the sweeper reconciles it next, and until when the serving node's last
// lease runs), the deferred member removals (`PendingRemoval`) and the schedule's counters.
// The schedule itself lives in the node's `OrgAudienceState` (sensing_tables.hpp); the mesh's
// audience sweeper drives it.

#include "src/adapter/qel/behavior/sensing/org_audience.hpp"
#include "wire/src/clock.hpp"
#include "wire/src/duration.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qel::sensing {

struct OrgAudienceEntry {
  std::optional<MonoTime> lease_expiry;  // absent before the first successful reconcile
  uint64_t seq = 0;                      // tie-break of equal refresh instants
  uint64_t generation = 0;               // the registration generation it was scheduled for
  MonoTime next_refresh{};
  Duration interval;  // the registration's refresh interval
};

// One deferred member removal. `extra` is carried through unchanged for whoever queued it.
struct PendingRemoval {
  RegistrationKey key;
  uint64_t member = 0;
  uint64_t generation = 0;
  uint64_t extra = 0;
  friend bool operator==(const PendingRemoval&, const PendingRemoval&) = default;
};

// The scope an audience interest's holder keeps for its member of a registration: the removal its
// release asks for, as 97 bytes (key kind u8, key node u64, the key's two 32-byte halves, then
// member, generation and extra as u64; integers little-endian).
inline constexpr size_t kRemovalScopeLen = 97;
std::vector<uint8_t> removal_scope(const PendingRemoval& removal);
// The removal a scope names; none unless it is exactly `kRemovalScopeLen` bytes.
std::optional<PendingRemoval> removal_from_scope(std::span<const uint8_t> scope);

// Counters of the refresh schedule, the sweeper and the reconcile outcomes; relaxed additions,
// read only by statistics.
struct OrgAudienceStats {
  std::atomic<uint64_t> member_removals_applied{0};
  std::atomic<uint64_t> entries_refused_full{0};
  std::atomic<uint64_t> reconcile_ok{0};
  std::atomic<uint64_t> reconcile_missing{0};
  std::atomic<uint64_t> reconcile_superseded{0};
  std::atomic<uint64_t> reconcile_unavailable{0};
  std::atomic<uint64_t> reconcile_failed{0};
  std::atomic<uint64_t> reconcile_dropped{0};
  std::atomic<uint64_t> schedule_stale{0};
  std::atomic<uint64_t> schedule_immediate{0};
  std::atomic<uint64_t> removals_deferred{0};
  std::atomic<uint64_t> batch_items{0};
  std::atomic<uint64_t> batch_removals_applied{0};
  std::atomic<uint64_t> removal_refused_closed{0};
  std::atomic<uint64_t> removals_stale{0};
  std::atomic<uint64_t> pending_over_limit{0};
};

}  // namespace qel::sensing
