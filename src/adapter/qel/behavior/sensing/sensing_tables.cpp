/*
 * Implements closing the audience state, calling its release hooks, removing schedule rows, and
 * building the node's shared sensing tables. The release hooks sit in a swap slot that is read
 * without `mu`. Each `refresh` or `expire_due` call loads one hook pair and keeps using it, even
 * if `close` or a later install replaces the pair meanwhile. `close` empties the tables under
 * `mu`, swaps in inert hooks after releasing it, and returns the sweeper slot for the caller to
 * abort.
 */
#include "src/adapter/qel/behavior/sensing/sensing_tables.hpp"

#include "wire/src/bug.hpp"
#include "wire/src/codec/fixed.hpp"

#include <utility>

namespace qel::sensing {

std::vector<uint8_t> AudienceKey::key_bytes() const {
  std::vector<uint8_t> out;
  // One form byte, eight scope bytes and the 32 key bytes make 41. The scope is written for every
  // form, even when it is 0, so the result is always 41 bytes long.
  out.reserve(41);
  out.push_back(form);
  wire::append_le<uint64_t>(out, scope);
  out.insert(out.end(), key.begin(), key.end());
  return out;
}

std::shared_ptr<SweeperSlot> OrgAudienceState::close() {
  std::multimap<uint64_t, AudienceKey> dropped;  // released outside the lock
  std::shared_ptr<SweeperSlot> slot;
  {
    wire::MutexLock lock(mu);
    closed_ = true;
    // Swapping empties `deadlines` under the lock in constant time. Its nodes are freed only when
    // `dropped` is destroyed on return.
    dropped.swap(deadlines);
    entries.clear();  // keeps the bucket array
    counter = 0;
    marker = kNoMarker;
    refresh_entries.clear();
    refresh_deadlines.clear();
    slot = sweeper;
  }
  // The installed hooks may hold the tables that hold this state: they go, and a release from now
  // on finds nothing served (a caller inside the old pair finishes with it).
  hooks_.store(std::make_shared<const AudienceReleaseHooks>(AudienceReleaseHooks{
      .refresh = [](const AudienceScopeRecord&) { return std::optional<uint32_t>(); },
      .expire_due = [](const AudienceScopeRecord&, uint8_t) -> uint8_t { return 2; },
  }));
  // The caller must abort the sweeper after `mu` is released. `close` only hands the slot back.
  return slot;
}

bool SweeperSlot::try_abort() {
  bool aborted = false;
  // An empty slot or an invalid handle leaves `aborted` false. A later call on a handle already
  // aborted follows the same check.
  try_with([&](std::optional<runtime::JoinHandle<void>>& task) {
    if (!task || !task->valid()) return;
    task->abort();
    aborted = true;
  });
  return aborted;
}

void OrgAudienceState::install_release_hooks(AudienceReleaseHooks hooks) {
  // Refusing a half-set pair guarantees that `expire_due` can be called whenever `refresh` has
  // yielded a value.
  if (!hooks.refresh || !hooks.expire_due) bug("audience release hooks installed without both hooks");
  hooks_.store(std::make_shared<const AudienceReleaseHooks>(std::move(hooks)));
}

std::optional<uint32_t> OrgAudienceState::refresh(const AudienceScopeRecord& scope) const {
  const auto hooks = hooks_.load();
  // Before any install, every scope reads as not served.
  if (!hooks) return std::nullopt;
  return hooks->refresh(scope);
}

uint8_t OrgAudienceState::expire_due(const AudienceScopeRecord& scope, uint8_t flag) const {
  const auto hooks = hooks_.load();
  if (!hooks) bug("OrgAudienceState::expire_due called with no release hooks installed");
  const uint8_t outcome = hooks->expire_due(scope, flag);
  // Values 0 to 2 index the three `AudienceReleaseCounters::by_outcome` slots, so a larger value
  // would fall outside that array.
  if (outcome > 2) bug("OrgAudienceState::expire_due hook answered outcome {} (expected 0, 1 or 2)", outcome);
  return outcome;
}

std::optional<AudienceEntry> OrgAudienceState::remove(const AudienceKey& key) {
  const auto it = entries.find(key);
  if (it == entries.end()) return std::nullopt;
  const AudienceEntry entry = it->second;
  entries.erase(it);
  // Several audiences can share one deadline. The scan erases only the row whose audience matches
  // `key` and leaves the others.
  auto [first, last] = deadlines.equal_range(entry.deadline);
  for (auto row = first; row != last; ++row) {
    if (row->second == key) {
      deadlines.erase(row);
      break;
    }
  }
  return entry;
}

std::optional<OrgAudienceEntry> OrgAudienceState::remove(const RegistrationKey& key) {
  const auto it = refresh_entries.find(key);
  if (it == refresh_entries.end()) return std::nullopt;
  const OrgAudienceEntry entry = it->second;
  refresh_entries.erase(it);
  // The (instant, seq) pair identifies exactly one row, so it can be erased directly without a
  // scan.
  refresh_deadlines.erase({entry.next_refresh, entry.seq});
  return entry;
}

// For example, with removals pending at 5s and a first refresh at 3s, the result is 3s. With
// nothing pending and no refresh rows, it is none.
std::optional<MonoTime> OrgAudienceState::earliest() const {
  std::optional<MonoTime> out;
  // `pending_deadline` is consulted only while removals are pending.
  if (!pending.empty()) out = pending_deadline;
  if (!refresh_deadlines.empty()) {
    const MonoTime first = refresh_deadlines.begin()->first.first;
    if (!out || first < *out) out = first;
  }
  return out;
}

SensingTables SensingTables::create(uint64_t subscriber_limit, std::optional<SensingWindow> window,
                                    std::shared_ptr<std::atomic<uint64_t>> announcement_version) {
  // Without a shared counter, the tables get a private one starting at 0.
  if (!announcement_version) announcement_version = std::make_shared<std::atomic<uint64_t>>(0);
  // The default window is built disabled.
  if (!window) window = SensingWindow::from_options(false, std::nullopt, 0, Duration::zero(), Duration::zero());
  return SensingTables{
      .table = std::make_shared<SharedSensingTable>(subscriber_limit),
      .delivery = std::make_shared<SharedDeliveryState>(),
      .relay = std::make_shared<SharedRelayState>(),
      .evaluation_gate = std::make_shared<EvaluationGate>(),
      .expected = std::make_shared<ExpectedProducers>(),
      .registration_lock = std::make_shared<std::mutex>(),
      .audience_operation_lock = std::make_shared<std::mutex>(),
      .audience_refresh_lock = std::make_shared<std::mutex>(),
      .registrations = std::make_shared<RegistrationTable>(),
      .sensors = std::make_shared<SensorRegistry>(),
      .notifier = std::make_shared<runtime::Notify>(),
      .revision = std::move(announcement_version),
      .org_audiences = std::make_shared<OrgAudienceState>(),
      .audience_registrations = std::make_shared<AudienceRegistrationTable>(),
      .audience_release_counters = std::make_shared<AudienceReleaseCounters>(),
      .window = std::make_shared<SharedSensingWindow>(std::move(*window)),
      .forward_log = std::make_shared<InterestForwardLog>(),
      .replay_guard = std::make_shared<SharedReplayGuard>(),
      .stats = std::make_shared<SensingStats>(),
  };
}

void SensingTables::install_relay(SensingController limits, uint64_t subscriber_limit, uint32_t multiplier,
                                  Duration lease_bound) const {
  // The method is `const` because it changes the shared relay object, not the handle, so every
  // copy of the tables sees the install.
  relay->install(limits, subscriber_limit, multiplier, lease_bound);
}

}  // namespace qel::sensing
