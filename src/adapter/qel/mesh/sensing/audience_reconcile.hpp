#pragma once
// What the node tells a serving node about one audience registration, and whether it can still be
// served.
//
// `reconcile` (a refresh fell due) registers the registration's interest again at its addressed
// node, renewing the lease there, and answers an outcome the sweeper reschedules from:
//   0 registered and sent, 1 the organisation audience is unavailable now, 2 the registration
//   failed, 3 no registration (or a key naming no node: nothing counted), 4 another generation.
// `refresh` (a member leaves) removes the member and registers again at the new interval or
// withdraws the interest; it answers the removal back when it must be retried later.
// Organisation-scoped registrations first obtain the organisation audience (the installed
// authority of the key's organisation, its certificate checked), so their interests go out as
// kind-4 messages carrying the node's owner certificate. A plain member removal is committed
// before the registration; an organisation-scoped one only once its registration succeeded.
// `retry_or_drop` is the last resort of both: one more attempt, else the registration goes with
// its pending removals and its schedule.
//
// Locks, never the other way: `audience_refresh_lock` (organisation-scoped paths, held to their
// end, sends included), `audience_operation_lock` (around every local registration and the table
// changes with it), then those of `register_local_interest`; the registration table's and the
// audience state's mutexes are taken and released inside. Sends follow the operation lock's
// release and are never awaited.

#include "src/adapter/qel/behavior/sensing/org_audience_schedule.hpp"
#include "src/adapter/qel/mesh/sensing/local_interest.hpp"

#include <cstdint>
#include <functional>
#include <optional>

namespace qel::mesh {

inline constexpr uint8_t kReconcileOk = 0;
inline constexpr uint8_t kReconcileUnavailable = 1;
inline constexpr uint8_t kReconcileFailed = 2;
inline constexpr uint8_t kReconcileMissing = 3;
inline constexpr uint8_t kReconcileSuperseded = 4;

// The organisation audience of the key's organisation with the authority state it was loaded
// under; none while it is unavailable (sensing off, no authority, another organisation, the state
// busy, closed or changing, the certificate refused). With `addressed` the interest must also be
// addressed exactly to the key's node.
std::optional<AudienceBinding> obtain_audience(const SensingContext& ctx, const sensing::RegistrationKey& key,
                                               const sensing::SensingInterest* addressed);

// `before_operation` (tests) runs after the first look at the registration, before any lock.
uint8_t reconcile(const SensingContext& ctx, const sensing::RegistrationKey& key, uint64_t generation,
                  const std::function<void()>& before_operation = {});

std::optional<sensing::PendingRemoval> refresh(const SensingContext& ctx, const sensing::PendingRemoval& removal);

// Called with `audience_operation_lock` held; `change` is a Register built from the registration.
std::optional<LocalInterestPlan> retry_or_drop(const SensingContext& ctx, const sensing::RegistrationKey& key,
                                               LocalInterestChange change, const AudienceBinding* binding,
                                               bool org_scoped);

}  // namespace qel::mesh
