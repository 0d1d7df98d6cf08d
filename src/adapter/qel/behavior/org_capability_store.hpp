#pragma once
// The organisation capability store: one row per announcer and audience, holding the capability
// digests the announcer last announced there, kept until the message's expiry. Rows come from
// accepted organisation capability messages and leave by expiry, eviction, revocation or a
// refresh that replaces them.
//
// Bounds: 8192 rows for a new owner-audience row (kind 1), 7168 for a granted-audience row
// (kind 2), 1024 rows per audience group (the first 65 bytes of the row key), 64 digests a row.
// When the store is full, expired rows are purged, then unprotected kind-2 rows are evicted in key
// order, but only when evicting them actually makes room and the group limit then admits the row:
// a row that cannot be admitted evicts nothing (purging expired rows aside).
//
// The kind-2 rows are also kept in key order by whether their payload opened, so that choosing the
// rows to evict visits only those it takes (and skips a protected grant's rows at once): a full
// store costs a new row what its eviction takes, not a walk of every row. A row that cannot be
// admitted because its own group is full and none of its group's rows may go is refused before
// anything is chosen.
//
// Every change records the changed digests in two pending-change sets (all rows; kind-1 rows only),
// each with a generation that grows by one per update that added digests to it (saturating, which
// sets the overflow flag). A set of more than 256 digests becomes the all-changed marker. The
// first generation is published on a watch channel after the store's lock is released.
//
// Thread-safety: one mutex guards every part. The `_locked` members expect the caller to hold it;
// the others take it themselves and publish after releasing it.

#include "src/adapter/qel/identity/revocation_store.hpp"
#include "src/runtime/notify.hpp"
#include "src/runtime/watch.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <vector>

namespace qel::behavior {

inline constexpr std::size_t kOrgRowKeySize = 97;
inline constexpr std::size_t kOrgAudienceGroupSize = 65;
inline constexpr std::size_t kOwnerRowLimit = 8192;
inline constexpr std::size_t kGrantedRowLimit = 7168;
inline constexpr std::size_t kAudienceGroupLimit = 1024;
inline constexpr std::size_t kMaxRowDigests = 64;
inline constexpr std::size_t kPendingDigestLimit = 256;

inline constexpr uint8_t kOwnerRowKind = 1;
inline constexpr uint8_t kGrantedRowKind = 2;

using OrgRowKey = std::array<uint8_t, kOrgRowKeySize>;
using OrgAudienceGroup = std::array<uint8_t, kOrgAudienceGroupSize>;
using Bytes32 = std::array<uint8_t, 32>;
using CapabilityDigest = Bytes32;

// Offsets of the row key: kind (1), organisation key or grant id (32), audience id (32), announcer
// entity key (32).
struct OrgRowKeyLayout {
  static constexpr std::size_t kind = 0;
  static constexpr std::size_t scope = 1;
  static constexpr std::size_t audience = 33;
  static constexpr std::size_t announcer = 65;
};

OrgRowKey org_row_key(uint8_t kind, const Bytes32& org_or_grant, const Bytes32& audience, const Bytes32& announcer);
uint8_t org_row_kind(const OrgRowKey& key);
Bytes32 org_row_scope(const OrgRowKey& key);  // the organisation key (kind 1) or grant id (kind 2)
Bytes32 org_row_announcer(const OrgRowKey& key);
OrgAudienceGroup org_row_group(const OrgRowKey& key);

struct OrgCapabilityRow {
  std::optional<std::vector<uint8_t>> payload;  // the opened payload, when it opened
  uint64_t issue = 0;
  uint64_t expiry = 0;   // wall-clock seconds
  uint64_t horizon = 0;  // the latest expiry the row has had
  std::vector<CapabilityDigest> digests;  // ascending, each once
  // The organisation and generation of the announcer's certificate: a floor above the generation
  // revokes the row.
  Bytes32 cert_org{};
  uint32_t cert_generation = 0;
  friend bool operator==(const OrgCapabilityRow&, const OrgCapabilityRow&) = default;
};

enum class OrgCapabilityOutcome : uint8_t { Inserted = 0, Refreshed = 1, Stale = 2, NoRoom = 4, TooManyTags = 5 };

struct OrgApplyResult {
  OrgCapabilityOutcome outcome = OrgCapabilityOutcome::Stale;
  std::vector<OrgRowKey> evicted;  // removed to make room (expired or evicted), in removal order
};

// Changed digests since the reader last emptied the set; `all_changed` stands for every digest.
struct PendingDigests {
  bool all_changed = false;
  std::set<CapabilityDigest> digests;
  // Adds `d`; past kPendingDigestLimit the set becomes the all-changed marker.
  void add(std::span<const CapabilityDigest> d);
};

class OrgCapabilityStore {
 public:
  OrgCapabilityStore();
  OrgCapabilityStore(const OrgCapabilityStore&) = delete;
  OrgCapabilityStore& operator=(const OrgCapabilityStore&) = delete;

  std::mutex& mutex() { return mu_; }

  // Applies a row under `limit` (kOwnerRowLimit or kGrantedRowLimit) at `now` (wall seconds):
  // a known key is refreshed when the issue value rises (no limit applies), else stale; a new key
  // is inserted when there is room. More than kMaxRowDigests digests gives TooManyTags and changes
  // nothing. The row's horizon is set here.
  OrgApplyResult apply_locked(const OrgRowKey& key, OrgCapabilityRow row, std::size_t limit, uint64_t now,
                              const std::set<Bytes32>& protected_grants);
  // Removes the listed rows (unknown keys skipped), recording their digests.
  void remove_rows_locked(std::span<const OrgRowKey> keys);
  // Removes every row whose expiry is not after `now`; returns how many.
  std::size_t expire_locked(uint64_t now);
  // Removes the rows of announcers whose certificate lies below one of `floors`; returns how many.
  std::size_t remove_revoked_locked(std::span<const identity::RaisedFloor> floors);

  // The same, taking the lock and publishing the first generation when it moved.
  OrgApplyResult apply(const OrgRowKey& key, OrgCapabilityRow row, std::size_t limit, uint64_t now,
                       const std::set<Bytes32>& protected_grants);
  std::size_t expire(uint64_t now);
  void remove_rows(std::span<const OrgRowKey> keys);
  // The removal that rising revocation floors ask for.
  std::size_t walk_revocation_floors(std::span<const identity::RaisedFloor> floors);

  // Readers; the caller holds the lock.
  std::size_t size_locked() const { return rows_.size(); }
  const OrgCapabilityRow* row_locked(const OrgRowKey& key) const;
  std::size_t group_count_locked(const OrgAudienceGroup& group) const;
  std::vector<OrgRowKey> rows_of_announcer_locked(const Bytes32& announcer) const;
  std::optional<uint64_t> earliest_expiry_locked() const;
  uint64_t generation_a_locked() const { return generation_a_; }
  uint64_t generation_b_locked() const { return generation_b_; }
  bool overflowed_locked() const { return overflow_; }
  PendingDigests& pending_all_locked() { return pending_all_; }
  PendingDigests& pending_owner_locked() { return pending_owner_; }

  // Rows looked at while choosing rows to evict, over the store's life.
  uint64_t eviction_visits_locked() const { return eviction_visits_; }

  // The published first generation.
  runtime::watch::Receiver<uint64_t> subscribe();
  // Woken whenever a row enters an empty expiry index or an earlier expiry appears.
  runtime::Notify& expiry_wake() { return wake_; }

 private:
  void insert_locked(const OrgRowKey& key, OrgCapabilityRow row);
  void erase_locked(std::map<OrgRowKey, OrgCapabilityRow>::iterator it, std::vector<CapabilityDigest>& all,
                    std::vector<CapabilityDigest>& owner);
  void note_changes_locked(std::span<const CapabilityDigest> all, std::span<const CapabilityDigest> owner);
  void publish_if_moved(uint64_t before);
  std::size_t purge_expired_locked(uint64_t now, std::vector<OrgRowKey>& removed);
  // Files a kind-2 row under whether its payload opened; `unfile_locked` takes it out again.
  void file_locked(const OrgRowKey& key, bool opened);
  void unfile_locked(const OrgRowKey& key, bool opened);
  // The first `needed` rows that may go, in eviction order (fewer when there are not as many).
  std::vector<OrgRowKey> choose_evictions_locked(std::size_t needed, const std::set<Bytes32>& protected_grants);

  std::mutex mu_;
  std::map<OrgRowKey, OrgCapabilityRow> rows_;            // guarded by mu_
  std::map<Bytes32, std::set<OrgRowKey>> by_announcer_;   // guarded by mu_
  std::set<std::pair<uint64_t, OrgRowKey>> expiries_;     // guarded by mu_
  std::map<OrgAudienceGroup, std::size_t> group_counts_;  // guarded by mu_
  std::set<OrgRowKey> granted_bare_;                      // kind-2 rows without a payload; guarded by mu_
  std::set<OrgRowKey> granted_opened_;                    // kind-2 rows with one; guarded by mu_
  uint64_t eviction_visits_ = 0;                          // guarded by mu_
  PendingDigests pending_all_;                            // guarded by mu_
  PendingDigests pending_owner_;                          // guarded by mu_
  uint64_t generation_a_ = 0;                             // guarded by mu_
  uint64_t generation_b_ = 0;                             // guarded by mu_
  bool overflow_ = false;                                 // guarded by mu_
  runtime::watch::Sender<uint64_t> published_;
  runtime::Notify wake_;
};

}  // namespace qel::behavior
