#pragma once
// The node's sensing and audience tables, as node construction builds them: empty containers with
// their locks, limits and markers. What fills and drains them belongs to the sensing interests,
// the delivery loop and the audience registration side; the node core only builds them, reads
// their presence and markers, closes the audience state at shutdown, and releases audience
// registrations through the audience state's release hooks and `OrgAudienceState::remove`.
//
// Thread-safety: each table is guarded by its own mutex (`mu`); the caller holds it for every
// access to the fields below it (the audience state's release hooks excepted: see there). Every hash map keys SipHash-1-3 with a key of its own.

#include "src/runtime/notify.hpp"
#include "src/runtime/task.hpp"
#include "wire/src/clock.hpp"
#include "wire/src/crypto/siphash.hpp"
#include "wire/src/duration.hpp"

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

using Key32 = std::array<uint8_t, 32>;
using wire::Duration;

inline constexpr uint32_t kNoStream = UINT32_MAX;
inline constexpr uint8_t kStateEnded = 2;

// (name, 32-byte key): one sensing interest.
struct InterestKey {
  std::string name;
  Key32 key{};
  std::vector<uint8_t> key_bytes() const;
  friend bool operator==(const InterestKey&, const InterestKey&) = default;
};

// (name, 32-byte key, node id): one interest as held at, or by, one node.
struct SensingKey {
  std::string name;
  Key32 key{};
  uint64_t node_id = 0;
  std::vector<uint8_t> key_bytes() const;
  friend bool operator==(const SensingKey&, const SensingKey&) = default;
};

// ---- sensing table ------------------------------------------------------------------------

struct SensingSubscription {
  uint8_t subscriber_kind = 0;  // 3: held by a remote peer, named by `subscriber`
  uint64_t subscriber = 0;
  wire::Duration interval;
  MonoTime expires{};
  Key32 org_root{};
};

inline constexpr uint8_t kRemoteSubscriber = 3;

struct SensingEntry {
  std::vector<SensingSubscription> subscriptions;
};

// An entry whose interval changed when subscriptions were taken out of it: the new smallest
// interval of its unexpired subscriptions, or none when no unexpired subscription is left.
struct DrainedSensing {
  SensingKey key;
  std::optional<wire::Duration> interval;
};

class SensingTable {
 public:
  // `peer_limit`: how many subscriptions one remote peer may hold.
  explicit SensingTable(uint64_t peer_limit) : peer_limit_(peer_limit) {}

  uint64_t peer_limit() const { return peer_limit_; }

  // Takes every subscription held by remote peer `node_id` (kind 3) out of every entry, removes
  // entries left without subscriptions and the peer's held count, and returns the entries whose
  // interval changed. The caller holds the table's lock.
  std::vector<DrainedSensing> drain_peer(uint64_t node_id, MonoTime now);
  // The smallest interval among the key's subscriptions whose expiry lies after `now`.
  std::optional<wire::Duration> next_expiry_after(const SensingKey& key, MonoTime now) const;
  // The subscription of one subscriber of a key, or none.
  std::optional<SensingSubscription> subscriber_entry(const SensingKey& key, uint8_t kind, uint64_t subscriber) const;
  bool empty() const { return entries.empty() && per_peer.empty(); }

  std::unordered_map<SensingKey, SensingEntry, wire::SipHasher> entries;
  std::unordered_map<uint64_t, uint64_t, wire::SipHasher> per_peer;  // remote node id -> held

 private:
  uint64_t peer_limit_;
};

// A shared mutex around the node's sensing table.
struct SharedSensingTable {
  explicit SharedSensingTable(uint64_t peer_limit) : table(peer_limit) {}
  std::mutex mu;
  SensingTable table;
};

// ---- subscription tables ------------------------------------------------------------------

struct SubscriptionRecord {
  std::string name;
  Key32 key{};
  uint64_t node_id = 0;
  uint32_t stream = kNoStream;
  uint8_t flags = 0;
  uint8_t stream_state = 0;
  uint8_t state = 0;  // kStateEnded once ended; records are ended in place, never removed
  uint8_t end_reason = 0;
};

struct SubscriptionTables {
  std::mutex mu;  // guards both tables and the watch value
  std::vector<SubscriptionRecord> first;
  std::vector<SubscriptionRecord> second;
  uint64_t watch_version = 0;
  runtime::Notify watch_changed;

  bool empty() const { return first.empty() && second.empty(); }
};

// ---- delivery table -----------------------------------------------------------------------

struct ContinuityRecord {
  wire::Duration interval;
  MonoTime deadline{};

  // Takes a new interval; the deadline is re-planned by the delivery side on its next pass.
  void set_interval(wire::Duration next) { interval = next; }
};

struct DeliveryRegistration {
  uint64_t peer = 0;
  uint32_t stream = kNoStream;
  uint8_t stream_state = 0;
  uint8_t state = 0;
  uint8_t end_reason = 0;
  ContinuityRecord continuity;
};

// The one subscription (kind, value) of the delivery table's own sensing table that a
// registration holds.
struct DeliverySubscriber {
  uint8_t kind = 0;
  uint64_t value = 0;
};

struct DeliveryTable {
  static constexpr uint32_t kInactive = UINT32_MAX;

  explicit DeliveryTable(uint64_t peer_limit) : sensing(peer_limit) {}

  bool empty() const {
    return registrations.empty() && interests.empty() && subscribers.empty() && sensing.empty();
  }

  std::mutex mu;  // guards everything below
  uint32_t active = kInactive;
  std::unordered_map<SensingKey, DeliveryRegistration, wire::SipHasher> registrations;
  std::unordered_map<InterestKey, std::vector<uint64_t>, wire::SipHasher> interests;
  std::unordered_map<SensingKey, DeliverySubscriber, wire::SipHasher> subscribers;
  SensingTable sensing;
};

// ---- subscription registry ----------------------------------------------------------------

struct RegistryRecord {
  uint8_t state = 0;  // kStateEnded once ended
};

struct SubscriptionRegistry {
  std::mutex mu;
  // By (name, key, peer) of a subscription, and by the key of a delivery registration.
  std::unordered_map<SensingKey, RegistryRecord, wire::SipHasher> by_subscription;
  std::unordered_map<SensingKey, RegistryRecord, wire::SipHasher> by_delivery;

  bool empty() const { return by_subscription.empty() && by_delivery.empty(); }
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
struct SweeperSlot {
  // Aborts the sweeper when the slot can be locked without waiting and holds one; the handle stays
  // in the slot. A slot held by someone else is left alone. Returns whether a task was aborted.
  bool try_abort();

  std::mutex mu;
  std::optional<runtime::JoinHandle<void>> task;
};

class OrgAudienceState {
 public:
  static constexpr uint32_t kNoMarker = UINT32_MAX;

  OrgAudienceState() : sweeper(std::make_shared<SweeperSlot>()) {}

  // Marks the state closed (for good) and empties it: entries and deadlines gone (the table keeps
  // its buckets), counter 0, marker none. Returns the sweeper's slot, which the caller aborts
  // (`SweeperSlot::try_abort`) once it no longer holds `mu`; close itself takes only `mu`.
  std::shared_ptr<SweeperSlot> close();

  bool closed() const {
    std::lock_guard lock(mu);
    return closed_;
  }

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
  std::optional<AudienceEntry> remove(const AudienceKey& key);

  mutable std::mutex mu;  // guards everything below but the sweeper slot
  uint64_t counter = 0;
  uint32_t marker = kNoMarker;
  std::unordered_map<AudienceKey, AudienceEntry, wire::SipHasher> entries;
  std::multimap<uint64_t, AudienceKey> deadlines;  // deadline -> audience
  const std::shared_ptr<SweeperSlot> sweeper;

 private:
  bool closed_ = false;
  std::atomic<std::shared_ptr<const AudienceReleaseHooks>> hooks_;
};

struct AudienceRegistration {
  uint64_t token = 0;  // the owning registration's
};

struct AudienceRegistrationTable {
  std::mutex mu;
  std::unordered_map<AudienceKey, AudienceRegistration, wire::SipHasher> entries;
};

// The node's audience release counters; relaxed additions, read only by statistics.
struct AudienceReleaseCounters {
  std::array<std::atomic<uint64_t>, 3> by_outcome{};  // indexed by the `expire_due` outcome
  std::atomic<uint64_t> refresh_none{0};              // interests for which `refresh` yielded none
};

// ---- sensing delivery ---------------------------------------------------------------------

// The sensing delivery loop's state; the node has one only when sensing is enabled and a delivery
// limit is configured.
struct SensingDeliveryState {
  uint64_t node_id = 0;
  uint64_t limit = 0;
  uint64_t attested = 0;
  uint64_t delivered = 0;
  wire::Duration interval;  // never zero (the option record's effective delivery interval)
};

struct SensingDeliverySlot {
  std::mutex mu;
  std::optional<SensingDeliveryState> state;
};

// ---- the node's sensing tables ------------------------------------------------------------

// Every sensing and audience table of a node, as one value of shared handles: a copy shares the
// tables, so a context or loop that holds one sees every change made through the node.
struct SensingTables {
  std::shared_ptr<SharedSensingTable> table;
  std::shared_ptr<SubscriptionTables> subscriptions;
  std::shared_ptr<DeliveryTable> delivery;  // inactive until sensing delivery starts
  std::shared_ptr<SubscriptionRegistry> registry;
  std::shared_ptr<SensingDeliverySlot> delivery_state;
  std::shared_ptr<OrgAudienceState> org_audiences;  // closed by the node's shutdown
  std::shared_ptr<AudienceRegistrationTable> audience_registrations;
  std::shared_ptr<AudienceReleaseCounters> audience_release_counters;

  // Every table empty. `peer_limit` bounds the subscriptions one remote peer may hold in the
  // node's sensing table and in the delivery table's own; `delivery` fills the delivery slot.
  static SensingTables create(uint64_t peer_limit, std::optional<SensingDeliveryState> delivery);
};

}  // namespace qel::sensing
