/*
 * Keeps a node's kind 1 sensing registrations in step with the installed authority and the org
 * audience it yields, and applies members' pending removals to them. `reconcile` re-registers one
 * registration of a known generation; `refresh` applies one pending member removal; both call
 * `retry_or_drop` through `second_attempt` when a failure asks to drop the registration.
 * Org-scoped paths take the audience refresh lock before the audience operation lock, and the
 * operation lock is released before anything is sent. Outcomes are counted in the org audience
 * stats or in the registration table's counters.
 */
#include "src/adapter/qel/mesh/sensing/audience_reconcile.hpp"

#include "src/adapter/qel/identity/owner_cert.hpp"
#include "src/adapter/qel/mesh/sensing/audience_schedule.hpp"
#include "wire/src/mutex.hpp"

#include <mutex>
#include <utility>

namespace qel::mesh {

namespace {

using sensing::MemberRemoval;
using sensing::PendingRemoval;
using sensing::RegistrationKey;

using sensing::count_in;

// Pointer views of an optional binding, null when there is none.
const sensing::OrgAudience* audience_of(const std::optional<AudienceBinding>& binding) {
  return binding ? &binding->audience : nullptr;
}
const AudienceBinding* binding_of(const std::optional<AudienceBinding>& binding) {
  return binding ? &*binding : nullptr;
}

// The second attempt after a failure that asked to drop the registration: with a Register built
// from the registration as it is now (none when it is gone). The caller holds the operation lock.
std::optional<LocalInterestPlan> second_attempt(const SensingContext& ctx, const RegistrationKey& key,
                                                const std::optional<AudienceBinding>& binding, bool org_scoped) {
  const auto current = ctx.sensing.registrations->current_register(key);
  // The registration may be gone by now; then nothing is retried and nothing is sent.
  if (!current) return std::nullopt;
  // The change is a Register rebuilt from the registration as it now stands.
  return retry_or_drop(ctx, key, LocalInterestChange::of(*current), binding_of(binding), org_scoped);
}

void send_plan(const SensingContext& ctx, std::optional<LocalInterestPlan> plan,
               const std::optional<AudienceBinding>& binding) {
  if (plan) send_to_audience(ctx, std::move(*plan), audience_of(binding));
}

// The counted outcome that ends a reconcile when the registration is gone or another generation.
std::optional<uint8_t> gone_or_superseded(sensing::OrgAudienceStats& stats,
                                          const std::optional<sensing::RegistrationSnapshot>& registration,
                                          uint64_t generation) {
  if (!registration) {
    count_in(stats.reconcile_missing);
    return kReconcileMissing;
  }
  if (registration->generation != generation) {
    count_in(stats.reconcile_superseded);
    return kReconcileSuperseded;
  }
  return std::nullopt;
}

// A member leaving a registration that names no node, or a plain one: the member goes first.
std::optional<PendingRemoval> refresh_plain(const SensingContext& ctx, const PendingRemoval& removal) {
  sensing::RegistrationTable& table = *ctx.sensing.registrations;
  wire::MutexLock operation(*ctx.sensing.audience_operation_lock);
  // The member is removed before the re-registration, so a failure below cannot restore it.
  const MemberRemoval change = table.remove_member(removal.key, removal.member);
  // Only kind 1 registrations are registered again; other kinds just lose the member.
  if (removal.key.kind != 1) return std::nullopt;
  auto registered =
      register_local_interest(ctx, 1, removal.key.node, LocalInterestChange::of(change), nullptr, false);
  if (registered) {
    operation.unlock();
    send_to_audience(ctx, std::move(*registered), nullptr);
    return std::nullopt;
  }
  std::optional<LocalInterestPlan> plan;
  if (registered.error().drop_registration) plan = second_attempt(ctx, removal.key, std::nullopt, false);
  count_in(table.reregistration_failed);
  operation.unlock();
  send_plan(ctx, std::move(plan), std::nullopt);
  // A plain removal is never deferred: nothing is returned even after a failure, since the member
  // is already gone.
  return std::nullopt;
}

}  // namespace

std::optional<AudienceBinding> obtain_audience(const SensingContext& ctx, const RegistrationKey& key,
                                               const sensing::SensingInterest* addressed) {
  // Each early return means no binding: sensing disabled, no installed authority, a key that is
  // not the owner org's audience key, an interest aimed at another node, or no capturable
  // authority state.
  if (!ctx.settings.enabled) return std::nullopt;
  const auto installed = ctx.authority.installed_authority->load();
  if (!installed) return std::nullopt;
  const identity::OrgId org = installed->config().owner_org;
  if (sensing::org_audience_key_for(org) != key.first) return std::nullopt;
  if (addressed && !addressed->target.eq_canonical(sensing::SensingTarget::for_node(key.node))) return std::nullopt;
  auto stamp = capture_authority_state(ctx.authority);
  if (!stamp) return std::nullopt;
  const uint64_t now_unix = identity::unix_seconds(ctx.clock->wall());
  const auto loaded = load_audience_authority(ctx.authority, ctx.keypair->entity_id(), org,
                                              now_unix > 0 ? std::optional<uint64_t>(now_unix) : std::nullopt);
  if (!loaded) return std::nullopt;
  return AudienceBinding{sensing::org_audience_key(loaded->authority->config()), std::move(*stamp)};
}

uint8_t reconcile(const SensingContext& ctx, const RegistrationKey& key, uint64_t generation,
                  const std::function<void()>& before_operation) {
  // Only kind 1 registrations are reconciled; any other kind reads as missing.
  if (key.kind != 1) return kReconcileMissing;
  sensing::OrgAudienceStats& stats = ctx.sensing.org_audiences->stats;
  const sensing::RegistrationTable& table = *ctx.sensing.registrations;
  auto registration = table.lookup(key);
  // Checked before the callback, so a gone or superseded registration returns without running it.
  if (const auto ended = gone_or_superseded(stats, registration, generation)) return *ended;
  if (before_operation) before_operation();

  std::optional<AudienceBinding> binding;
  // Declared before the operation lock so it is destroyed after it; for org-scoped registrations
  // it is still held during the send.
  std::unique_lock<std::mutex> refreshing;  // released last: after the operation lock and the sends
  if (registration->org_scoped) {
    binding = obtain_audience(ctx, key, registration->interest.get());
    if (!binding) {
      count_in(stats.reconcile_unavailable);
      return kReconcileUnavailable;
    }
    refreshing = std::unique_lock(*ctx.sensing.audience_refresh_lock);
  }
  // The operation lock comes after the refresh lock, the same order `refresh` uses.
  wire::MutexLock operation(*ctx.sensing.audience_operation_lock);
  if (registration->org_scoped) {
    // Obtaining the binding ran without the operation lock, so the registration is read again and
    // checked for removal or a newer generation.
    registration = table.lookup(key);
    if (const auto ended = gone_or_superseded(stats, registration, generation)) return *ended;
  }

  auto registered = register_local_interest(
      ctx, 1, key.node, LocalInterestChange::register_at(registration->interest, registration->interval),
      binding_of(binding), registration->org_scoped);
  if (registered) {
    operation.unlock();
    send_to_audience(ctx, std::move(*registered), audience_of(binding));
    count_in(stats.reconcile_ok);
    return kReconcileOk;
  }
  // A failure that does not ask to drop leaves the registration in place.
  if (!registered.error().drop_registration) {
    operation.unlock();
    count_in(stats.reconcile_failed);
    return kReconcileFailed;
  }
  // A drop-asking failure is counted as both failed and dropped, whether or not the second attempt
  // succeeds.
  std::optional<LocalInterestPlan> plan = second_attempt(ctx, key, binding, registration->org_scoped);
  operation.unlock();
  send_plan(ctx, std::move(plan), binding);
  count_in(stats.reconcile_failed);
  count_in(stats.reconcile_dropped);
  return kReconcileFailed;
}

std::optional<LocalInterestPlan> retry_or_drop(const SensingContext& ctx, const RegistrationKey& key,
                                               LocalInterestChange change, const AudienceBinding* binding,
                                               bool org_scoped) {
  auto registered = register_local_interest(ctx, key.kind, key.node, std::move(change), binding, org_scoped);
  // On success nothing is removed or purged.
  if (registered) return std::move(*registered);
  sensing::RegistrationTable& table = *ctx.sensing.registrations;
  // Counted only when an entry was actually removed.
  if (table.remove(key)) count_in(table.registration_dropped);
  sensing::OrgAudienceState& state = *ctx.sensing.org_audiences;
  size_t purged = 0;
  std::optional<uint64_t> scheduled;
  {
    wire::MutexLock lock(state.mu);
    // The pending removals for this key are purged and the refresh entry's generation is read
    // under the state mutex; the orphan entry is dropped after the mutex is released.
    purged = state.drop_pending_if([&](const PendingRemoval& p) { return p.key == key; });
    if (const auto it = state.refresh_entries.find(key); it != state.refresh_entries.end()) {
      scheduled = it->second.generation;
    }
  }
  count_in(state.stats.removals_stale, purged);
  if (scheduled) drop_orphan_entry(ctx, key, *scheduled);
  return std::nullopt;
}

std::optional<PendingRemoval> refresh(const SensingContext& ctx, const PendingRemoval& removal) {
  const RegistrationKey& key = removal.key;
  sensing::RegistrationTable& table = *ctx.sensing.registrations;
  // Other kinds, and registrations that are gone or not org-scoped, take the plain path.
  if (key.kind != 1) return refresh_plain(ctx, removal);
  const auto registration = table.lookup(key);
  if (!registration || !registration->org_scoped) return refresh_plain(ctx, removal);

  wire::MutexLock refreshing(*ctx.sensing.audience_refresh_lock);
  // The preview shows what removing the member would change without touching the table; only a
  // Register needs an audience binding.
  const MemberRemoval preview = table.preview_member_removal(key, removal.member);
  std::optional<AudienceBinding> binding;
  if (preview.kind == MemberRemoval::Kind::Register) {
    binding = obtain_audience(ctx, key, nullptr);
    if (!binding) {
      count_in(table.refresh_deferred);
      // Returning the removal defers it; the member stays registered.
      return removal;
    }
  }
  wire::MutexLock operation(*ctx.sensing.audience_operation_lock);
  auto registered =
      register_local_interest(ctx, 1, key.node, LocalInterestChange::of(table.preview_member_removal(key, removal.member)),
                              binding_of(binding), true);
  if (registered) {
    (void)table.remove_member(key, removal.member);
    operation.unlock();
    send_to_audience(ctx, std::move(*registered), audience_of(binding));
    return std::nullopt;
  }
  std::optional<LocalInterestPlan> plan;
  if (registered.error().drop_registration) plan = second_attempt(ctx, key, binding, true);
  count_in(table.refresh_deferred);
  operation.unlock();
  send_plan(ctx, std::move(plan), binding);
  return removal;
}

}  // namespace qel::mesh
