#pragma once
// The node's sensing and audience tables, as node construction builds them: empty containers with
// their locks, limits and markers. What fills and drains them belongs to the sensing interests,
// the delivery loop and the audience registration side; the node core only builds them, reads
// their presence and markers, closes the audience state at shutdown, and releases audience
// registrations through the audience state's release hooks and `OrgAudienceState::remove`.
//
// Thread-safety: each table is guarded by its own mutex. The subscription table, the delivery
// state, the relay state and the window keep theirs private and take it inside every call; the
// others expose it (`mu`) and the caller holds it for every access to the fields below it (the
// audience state's release hooks excepted: see there; the forward log locks its own shards). Every
// hash map keys SipHash-1-3 with a key of its own.

#include "src/adapter/qel/behavior/sensing/org_audience_schedule.hpp"
#include "src/adapter/qel/behavior/sensing/delivery_state.hpp"
#include "src/adapter/qel/behavior/sensing/evaluation_gate.hpp"
#include "src/adapter/qel/behavior/sensing/expected_producers.hpp"
#include "src/adapter/qel/behavior/sensing/forward_log.hpp"
#include "src/adapter/qel/behavior/sensing/org_audience.hpp"
#include "src/adapter/qel/behavior/sensing/relay_state.hpp"
#include "src/adapter/qel/behavior/sensing/replay_guard.hpp"
#include "src/adapter/qel/behavior/sensing/sensing_stats.hpp"
#include "src/adapter/qel/behavior/sensing/sensing_key.hpp"
#include "src/adapter/qel/behavior/sensing/sensor_registry.hpp"
#include "src/adapter/qel/behavior/sensing/window.hpp"
#include "src/runtime/notify.hpp"
#include "src/runtime/swap_slot.hpp"
#include "src/runtime/take_slot.hpp"
#include "src/runtime/task.hpp"
#include "wire/src/clock.hpp"
#include "wire/src/crypto/siphash.hpp"
#include "wire/src/duration.hpp"
#include "wire/src/mutex.hpp"
#include "wire/src/thread_annotations.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace qel::sensing {

// The node's sensing window behind its own mutex; every call holds it for its own span only.
class SharedSensingWindow {
 public:
  explicit SharedSensingWindow(SensingWindow w) : window_(std::move(w)) {}

  // Runs `f(window)` under the lock and returns what it returns (never a reference into it).
  template <typename F>
  auto with(F&& f) {
    wire::MutexLock lock(mu_);
    return std::forward<F>(f)(window_);
  }

  bool enabled() {
    wire::MutexLock lock(mu_);
    return window_.enabled();
  }
  uint64_t generation() {
    wire::MutexLock lock(mu_);
    return window_.generation();
  }
  // The window's generation, or none while the window is off.
  std::optional<uint64_t> enabled_generation() {
    wire::MutexLock lock(mu_);
    if (!window_.enabled()) return std::nullopt;
    return window_.generation();
  }
  // Deactivates the interest's entry unless it was admitted after generation `g` was read;
  // nothing while the window is off.
  void deactivate_if_enabled(const Key32& interest_key, uint64_t g) {
    wire::MutexLock lock(mu_);
    if (window_.enabled()) window_.deactivate(interest_key, g);
  }

 private:
  wire::Mutex mu_;
  SensingWindow window_ QEL_GUARDED_BY(mu_);
};

// The node's own delivery replay guard behind its own mutex.
struct SharedReplayGuard {
  wire::Mutex mu;
  DeliveryReplayGuard guard QEL_GUARDED_BY(mu);
};

// ---- organisation audiences ---------------------------------------------------------------

// An interest's audience key: form 1 carries a u64 beside the 32 bytes; the other forms only
// the 32 bytes (`scope` stays 0).
struct AudienceKey {
  uint8_t form = 0;
  uint64_t scope = 0;
  Key32 key{};
  std::vector<uint8_t> key_bytes() const;
  friend bool operator==(const AudienceKey&, const AudienceKey&) = default;
  friend auto operator<=>(const AudienceKey&, const AudienceKey&) = default;
};

struct AudienceEntry {
  uint64_t deadline = 0;  // wall-clock seconds
  uint64_t holders = 0;
  uint64_t token = 0;  // the owning registration's
};

// The scope record of an interest: opaque to the node core, read only by the audience state's
// release hooks.
struct AudienceScopeRecord {
  std::vector<uint8_t> bytes;
  friend bool operator==(const AudienceScopeRecord&, const AudienceScopeRecord&) = default;
};

// What the release of an audience registration reads of one of its interests.
struct AudienceInterest {
  AudienceKey key;
  AudienceScopeRecord scope;
  uint64_t token = 0;  // the owning registration's
};

// The audience state's release of one interest, installed by the sensing side. Both are called
// with no lock of the node held and may take any of them.
struct AudienceReleaseHooks {
  // A value while the state still serves the interest's scope (the caller then releases it with
  // `expire_due`); none when it does not.
  std::function<std::optional<uint32_t>(const AudienceScopeRecord&)> refresh;
  // Releases the interest; returns 0, 1 or 2, each counted apart by the caller.
  std::function<uint8_t(const AudienceScopeRecord&, uint8_t flag)> expire_due;
};

// The slot of the audience state's sweeper task.
class SweeperSlot : public runtime::TakeSlot<std::optional<runtime::JoinHandle<void>>> {
 public:
  // Aborts the sweeper when the slot can be locked without waiting and holds one; the handle stays
  // in the slot. A slot held by someone else is left alone. Returns whether a task was aborted.
  bool try_abort();
};

// Besides the audience entries the node core releases, the state holds the refresh schedule of
// the audience registrations: one `OrgAudienceEntry` per registration key with a row in
// `refresh_deadlines` (ordered by instant, then seq; the two always hold the same keys), and the
// deferred member removals, all processed together at `pending_deadline`. The mesh's audience
// sweeper (started once, into `sweeper`) works through both.
class OrgAudienceState {
 public:
  static constexpr uint32_t kNoMarker = UINT32_MAX;
  // Pending removals from which adding one compacts the list first; refresh entries at most.
  static constexpr uint64_t kDefaultPendingLimit = 4096;
  static constexpr uint64_t kDefaultEntryLimit = 65536;

  OrgAudienceState() : sweeper(std::make_shared<SweeperSlot>()) {}

  // Marks the state closed (for good) and empties it: entries and deadlines gone (the table keeps
  // its buckets), counter 0, marker none, the refresh schedule empty (pending removals stay until
  // the state goes; nothing processes them any more), the release hooks replaced by ones that serve
  // no scope (`expire_due` would answer 2). Returns the sweeper's slot, which the caller
  // aborts (`SweeperSlot::try_abort`) once it no longer holds `mu`; close itself takes only `mu`.
  std::shared_ptr<SweeperSlot> close();

  bool closed() const {
    wire::MutexLock lock(mu);
    return closed_;
  }
  bool closed_locked() const QEL_REQUIRES(mu) { return closed_; }

  // Installs the release hooks, replacing any installed before; both must be set (fatal
  // otherwise), so once `refresh` has yielded a value an `expire_due` is always there. Callers
  // already inside a hook finish with the pair they loaded. Thread-safe; takes no lock.
  void install_release_hooks(AudienceReleaseHooks hooks);
  // The installed `refresh` hook's answer; none while no hooks are installed. Takes no lock.
  std::optional<uint32_t> refresh(const AudienceScopeRecord& scope) const;
  // The installed `expire_due` hook's outcome, 0, 1 or 2. Fatal when no hooks are installed or
  // the hook answers anything else. Takes no lock.
  uint8_t expire_due(const AudienceScopeRecord& scope, uint8_t flag) const;

  // Removes the audience's entry and its deadline row and returns the entry; none when absent.
  // The caller holds `mu`.
  std::optional<AudienceEntry> remove(const AudienceKey& key) QEL_REQUIRES(mu);
  // Removes the key's refresh entry and its deadline row and returns the entry; none when absent.
  // The caller holds `mu`.
  std::optional<OrgAudienceEntry> remove(const RegistrationKey& key) QEL_REQUIRES(mu);
  // The earlier of the pending removals' deadline (while any are pending) and the first refresh
  // instant; none when neither exists. The caller holds `mu`.
  std::optional<MonoTime> earliest() const QEL_REQUIRES(mu);
  // Drops the pending removals for which `stale` holds, keeping the others in order; clears the
  // deadline once the list is empty. Returns how many were dropped. The caller holds `mu`.
  template <typename F>
  size_t drop_pending_if(F&& stale) QEL_REQUIRES(mu) {
    const size_t before = pending.size();
    std::erase_if(pending, std::forward<F>(stale));
    if (pending.empty()) pending_deadline.reset();
    return before - pending.size();
  }

  mutable wire::Mutex mu;  // guards everything below but the sweeper slot
  uint64_t counter QEL_GUARDED_BY(mu) = 0;
  uint32_t marker QEL_GUARDED_BY(mu) = kNoMarker;
  std::unordered_map<AudienceKey, AudienceEntry, wire::SipHasher> entries QEL_GUARDED_BY(mu);
  std::multimap<uint64_t, AudienceKey> deadlines QEL_GUARDED_BY(mu);  // deadline -> audience

  // The refresh schedule.
  std::vector<PendingRemoval> pending QEL_GUARDED_BY(mu);  // in arrival order
  std::optional<MonoTime> pending_deadline QEL_GUARDED_BY(mu);  // absent while `pending` is empty
  std::unordered_map<RegistrationKey, OrgAudienceEntry, wire::SipHasher> refresh_entries QEL_GUARDED_BY(mu);
  std::map<std::pair<MonoTime, uint64_t>, RegistrationKey> refresh_deadlines QEL_GUARDED_BY(mu);
  uint64_t next_seq QEL_GUARDED_BY(mu) = 0;
  uint64_t pending_limit QEL_GUARDED_BY(mu) = kDefaultPendingLimit;  // positive
  uint64_t entry_limit QEL_GUARDED_BY(mu) = kDefaultEntryLimit;      // positive
  OrgAudienceStats stats;  // atomics: no lock

  // The sweeper task, put in once and never cleared.
  const std::shared_ptr<SweeperSlot> sweeper;

 private:
  bool closed_ QEL_GUARDED_BY(mu) = false;
  runtime::SwapSlot<const AudienceReleaseHooks> hooks_;
};

struct AudienceRegistrationEntry {
  uint64_t token = 0;  // the owning registration's
};

struct AudienceRegistrationTable {
  wire::Mutex mu;
  std::unordered_map<AudienceKey, AudienceRegistrationEntry, wire::SipHasher> entries QEL_GUARDED_BY(mu);
};

// The node's audience release counters; relaxed additions, read only by statistics.
struct AudienceReleaseCounters {
  std::array<std::atomic<uint64_t>, 3> by_outcome{};  // indexed by the `expire_due` outcome
  std::atomic<uint64_t> refresh_none{0};              // interests for which `refresh` yielded none
};

// ---- the node's sensing tables ------------------------------------------------------------

// Every sensing and audience table of a node, as one value of shared handles: a copy shares the
// tables, so a context or loop that holds one sees every change made through the node.
//
// Lock order, never taken the other way: `audience_refresh_lock`, `audience_operation_lock`,
// `registration_lock`, the subscription table's mutex; the audience state's mutex before the
// registration table's (a leaf); the delivery state's, window's, relay state's, replay guard's and sensor registry's mutexes are each
// taken alone (the registry's before the delivery state's in the delivery loop).
struct SensingTables {
  std::shared_ptr<SharedSensingTable> table;
  std::shared_ptr<SharedDeliveryState> delivery;
  std::shared_ptr<SharedRelayState> relay;  // absent until installed
  std::shared_ptr<EvaluationGate> evaluation_gate;  // re-planning of relayed names after announcements
  std::shared_ptr<ExpectedProducers> expected;
  std::shared_ptr<std::mutex> registration_lock;
  // Around every local registration of an audience registration and the table changes with it.
  std::shared_ptr<std::mutex> audience_operation_lock;
  // Serialises the organisation-scoped member removals and reconciles, sends included.
  std::shared_ptr<std::mutex> audience_refresh_lock;
  std::shared_ptr<RegistrationTable> registrations;
  std::shared_ptr<SensorRegistry> sensors;
  std::shared_ptr<runtime::Notify> notifier;  // wakes the delivery loop
  // The node's announcement version counter itself (shared with the node's own announcement
  // tables): its value when a delivery or floor notice is made is the revision written into it,
  // so a consumer sees the revision move with every announce.
  std::shared_ptr<std::atomic<uint64_t>> revision;
  std::shared_ptr<OrgAudienceState> org_audiences;  // closed by the node's shutdown
  std::shared_ptr<AudienceRegistrationTable> audience_registrations;
  std::shared_ptr<AudienceReleaseCounters> audience_release_counters;
  std::shared_ptr<SharedSensingWindow> window;  // disabled unless built from an epoch
  std::shared_ptr<InterestForwardLog> forward_log;
  std::shared_ptr<SharedReplayGuard> replay_guard;
  std::shared_ptr<SensingStats> stats;

  // Every table empty, no relay state. `subscriber_limit` bounds the streams one subscriber may
  // hold in the node's subscription table; `window` is the node's production window (disabled
  // when none is given); `announcement_version` is the node's announcement version counter, which
  // `revision` shares (a counter of its own at 0 when none is given).
  static SensingTables create(uint64_t subscriber_limit, std::optional<SensingWindow> window = std::nullopt,
                              std::shared_ptr<std::atomic<uint64_t>> announcement_version = nullptr);

  // Installs a relay state (replacing any installed before), with the controller's limits, the
  // delivery table's subscriber limit and lease multiplier, and the longest lease it grants.
  void install_relay(SensingController limits, uint64_t subscriber_limit, uint32_t multiplier,
                     Duration lease_bound = Duration::from_secs(30)) const;
};

}  // namespace qel::sensing
