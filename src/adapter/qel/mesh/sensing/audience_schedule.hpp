#pragma once
// The refresh schedule of the node's audience registrations and the sweeper that works through it.
//
// Each registration key has at most one refresh entry (`maintain`): mode 0 after a successful
// reconcile (next refresh one interval ahead, the serving node's lease running the node's longest
// interval from now), mode 1 to refresh now (unless the key is already scheduled for this
// generation), mode 2 after a failed attempt (half the interval, or half the lease left when that
// is sooner, never under 1 ms). A later generation replaces an entry, an older one is counted stale
// and ignored; for the same generation the earlier refresh wins. Member removals are deferred
// (`enqueue_member_removal`) and processed all together half the node's longest interval after
// the first of them.
//
// One sweeper per node, started by the first scheduling call made on a runtime thread, never
// restarted: it waits for the earliest refresh or the removals' deadline (or a wake), reconciles
// due keys and reschedules them from the outcome, and processes due removals, yielding after every
// key and before every 32nd removal of a batch. It holds the node only for one pass and ends when
// the node is gone or the state is closed (node shutdown closes it, wakes the notifier and aborts
// the task).
//
// Locks: the state's mutex only for bookkeeping, then the registration table's (a leaf) inside it;
// never held across a reconcile, a removal, a send or a wait. Wakes follow the unlock.

#include "src/adapter/qel/behavior/sensing/sensing_tables.hpp"
#include "src/adapter/qel/mesh/sensing/sensing_context.hpp"

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

namespace qel::mesh {

// `maintain` modes.
inline constexpr uint8_t kRefreshAfterSuccess = 0;
inline constexpr uint8_t kRefreshNow = 1;
inline constexpr uint8_t kRefreshAfterFailure = 2;

// `enqueue_member_removal` results.
inline constexpr uint8_t kRemovalQueued = 0;
inline constexpr uint8_t kRemovalStale = 1;
inline constexpr uint8_t kRemovalRefusedClosed = 2;

// How many removals of a batch the sweeper processes between two yields.
inline constexpr size_t kBatchYieldEvery = 32;

// The delay of a mode-2 refresh: half the interval, or half of what is left of the lease when that
// is sooner; 1 ms at least.
Duration retry_delay(Duration interval, std::optional<Duration> lease_left);

void maintain(const SensingContext& ctx, const sensing::RegistrationKey& key, uint64_t generation, Duration interval,
              uint8_t mode, std::optional<MonoTime> lease_expiry);

// Defers one member removal; `no_compaction` skips compacting a full list first (re-queues).
uint8_t enqueue_member_removal(const SensingContext& ctx, const sensing::PendingRemoval& removal, bool no_compaction);

// Removes the key's refresh entry when it was scheduled for `generation` and the registration
// table no longer holds the key at that generation.
void drop_orphan_entry(const SensingContext& ctx, const sensing::RegistrationKey& key, uint64_t generation);

// Called before the removal at `index` of a batch when the sweeper yields there (tests watch it).
using BatchYieldObserver = std::function<void(size_t index)>;

// Starts the sweeper unless one was started before; nothing without a runtime on this thread or a
// notifier in `ctx`. Thread-safe.
void start_org_audience_sweeper(const SensingContext& ctx, BatchYieldObserver on_batch_yield = {});

// The sweeper task itself.
asio::awaitable<void> org_audience_sweeper(SensingContext ctx, BatchYieldObserver on_batch_yield);

// What `release_audience_member` did with a removal.
inline constexpr uint8_t kReleaseApplied = 0;   // done at once
inline constexpr uint8_t kReleaseDeferred = 1;  // queued for the sweeper
inline constexpr uint8_t kReleaseDropped = 2;   // stale (member or registration gone) or refused (closed)

// A holder let go of its member of a registration: the removal done at once when it can be (the
// key's refresh entry dropped once the registration is gone, counted as applied), else deferred
// with compaction (counted as deferred, stale or refused). Returns which of the three it was.
uint8_t release_audience_member(const SensingContext& ctx, const sensing::PendingRemoval& removal);

// The release hooks the node installs in its audience state. An interest's scope is the removal of
// the holder's member (`removal_scope`): `refresh` yields the registration's member count while
// the registration of that generation still lists the member (none otherwise, and for a scope that
// names no removal); `expire_due` releases it with `release_audience_member` and answers its
// outcome. The hooks hold `ctx`, whose tables hold the state: the state's close drops them.
sensing::AudienceReleaseHooks audience_release_hooks(SensingContext ctx);

// Creates the registration for `key` (or adds to it): `member` at `interval`, the registration's
// interval lowered to it when smaller; a new registration gets a fresh generation and its first
// refresh now (mode 1). Returns the registration's generation.
uint64_t add_audience_member(const SensingContext& ctx, const sensing::RegistrationKey& key,
                             std::shared_ptr<const sensing::SensingInterest> interest, uint64_t member,
                             Duration interval, bool org_scoped);

}  // namespace qel::mesh
