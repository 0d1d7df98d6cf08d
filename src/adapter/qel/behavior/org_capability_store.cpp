/*
 * Keeps organisation capability rows under a packed key of kind, scope, audience and announcer,
 * with side indexes that insert_locked and erase_locked keep in step: expiry order, rows per
 * announcer, counts per audience group, and granted rows split by whether their payload opened.
 * Each public mutator takes the mutex, records generation_a_, runs the matching locked method, and
 * sends the new generation on the watch channel after the lock is released, only when it moved.
 * Digest changes feed the pending sets and bump generation_a_ for any row, and generation_b_ for
 * owner rows. apply enforces rising issue values, a total row limit made room for by purging
 * expired rows and evicting unprotected granted rows, and a per-group limit.
 */
#include "src/adapter/qel/behavior/org_capability_store.hpp"

#include "wire/src/mutex.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

namespace qel::behavior {

namespace {

using Layout = OrgRowKeyLayout;

// Copies 32 bytes starting at offset out of the packed key.
Bytes32 field32(const OrgRowKey& key, std::size_t offset) {
  Bytes32 out;
  std::memcpy(out.data(), key.data() + offset, out.size());
  return out;
}

// Saturates at the maximum: max-1 steps to max and sets overflow, and overflow then stays set on
// every later call.
void bump(uint64_t& generation, bool& overflow) {
  if (generation < std::numeric_limits<uint64_t>::max()) ++generation;
  if (generation == std::numeric_limits<uint64_t>::max()) overflow = true;
}

// Only granted rows of unprotected grants may be evicted; owner rows never are.
bool evictable(const OrgRowKey& key, const std::set<Bytes32>& protected_grants) {
  return org_row_kind(key) == kGrantedRowKind && !protected_grants.contains(org_row_scope(key));
}

}  // namespace

OrgRowKey org_row_key(uint8_t kind, const Bytes32& org_or_grant, const Bytes32& audience, const Bytes32& announcer) {
  OrgRowKey key{};
  key[Layout::kind] = kind;
  std::memcpy(key.data() + Layout::scope, org_or_grant.data(), 32);
  std::memcpy(key.data() + Layout::audience, audience.data(), 32);
  std::memcpy(key.data() + Layout::announcer, announcer.data(), 32);
  return key;
}

uint8_t org_row_kind(const OrgRowKey& key) { return key[Layout::kind]; }
Bytes32 org_row_scope(const OrgRowKey& key) { return field32(key, Layout::scope); }
Bytes32 org_row_announcer(const OrgRowKey& key) { return field32(key, Layout::announcer); }

// The group is the key's leading bytes, so keys sharing that prefix share one group count.
OrgAudienceGroup org_row_group(const OrgRowKey& key) {
  OrgAudienceGroup group;
  std::memcpy(group.data(), key.data(), group.size());
  return group;
}

// Duplicates do not grow the set; once it passes the limit it clears and sets all_changed, after
// which every add returns at once.
void PendingDigests::add(std::span<const CapabilityDigest> d) {
  if (all_changed) return;
  for (const CapabilityDigest& digest : d) {
    digests.insert(digest);
    if (digests.size() > kPendingDigestLimit) {
      all_changed = true;
      digests.clear();
      return;
    }
  }
}

OrgCapabilityStore::OrgCapabilityStore() : published_(runtime::watch::channel<uint64_t>(0).first) {}

// Only granted rows are filed, so eviction never sees owner rows.
void OrgCapabilityStore::file_locked(const OrgRowKey& key, bool opened) {
  if (org_row_kind(key) != kGrantedRowKind) return;
  (opened ? granted_opened_ : granted_bare_).insert(key);
}

void OrgCapabilityStore::unfile_locked(const OrgRowKey& key, bool opened) {
  if (org_row_kind(key) != kGrantedRowKind) return;
  (opened ? granted_opened_ : granted_bare_).erase(key);
}

std::vector<OrgRowKey> OrgCapabilityStore::choose_evictions_locked(std::size_t needed,
                                                                   const std::set<Bytes32>& protected_grants) {
  // Rows whose payload did not open first, then the others; each in key order. A grant's rows are
  // one run of that order (kind, then grant id), so a protected grant is stepped over at once.
  std::vector<OrgRowKey> chosen;
  for (const std::set<OrgRowKey>* rows : {&granted_bare_, &granted_opened_}) {
    auto it = rows->begin();
    while (it != rows->end() && chosen.size() < needed) {
      ++eviction_visits_;
      const Bytes32 grant = org_row_scope(*it);
      if (protected_grants.contains(grant)) {
        // Filling the audience and announcer bytes with 0xFF builds the greatest key of this
        // grant, so upper_bound skips all its rows in one step.
        OrgRowKey last_of_grant = org_row_key(kGrantedRowKind, grant, Bytes32{}, Bytes32{});
        std::fill(last_of_grant.begin() + Layout::audience, last_of_grant.end(), uint8_t{0xFF});
        it = rows->upper_bound(last_of_grant);
        continue;
      }
      chosen.push_back(*it);
      ++it;
    }
  }
  return chosen;
}

// Waiters are notified only when the store was empty or the new expiry is strictly earlier than
// the current earliest, so a waiter can re-read the earliest expiry.
void OrgCapabilityStore::insert_locked(const OrgRowKey& key, OrgCapabilityRow row) {
  const bool was_empty = expiries_.empty();
  const bool earlier = !was_empty && row.expiry < expiries_.begin()->first;
  expiries_.emplace(row.expiry, key);
  by_announcer_[org_row_announcer(key)].insert(key);
  ++group_counts_[org_row_group(key)];
  file_locked(key, row.payload.has_value());
  rows_.emplace(key, std::move(row));
  if (was_empty || earlier) wake_.notify_waiters();
}

void OrgCapabilityStore::erase_locked(std::map<OrgRowKey, OrgCapabilityRow>::iterator it,
                                      std::vector<CapabilityDigest>& all, std::vector<CapabilityDigest>& owner) {
  // The key is copied because the erase at the end destroys the node it refers to.
  const OrgRowKey key = it->first;
  const OrgCapabilityRow& row = it->second;
  all.insert(all.end(), row.digests.begin(), row.digests.end());
  if (org_row_kind(key) == kOwnerRowKind) owner.insert(owner.end(), row.digests.begin(), row.digests.end());
  // Erases the exact (expiry, key) pair, so the stored expiry must match the index, as apply keeps
  // it.
  expiries_.erase({row.expiry, key});
  if (auto a = by_announcer_.find(org_row_announcer(key)); a != by_announcer_.end()) {
    a->second.erase(key);
    if (a->second.empty()) by_announcer_.erase(a);
  }
  if (auto g = group_counts_.find(org_row_group(key)); g != group_counts_.end() && --g->second == 0) {
    group_counts_.erase(g);
  }
  unfile_locked(key, row.payload.has_value());
  rows_.erase(it);
}

// Empty lists bump nothing, so rows without digests never move a generation.
void OrgCapabilityStore::note_changes_locked(std::span<const CapabilityDigest> all,
                                             std::span<const CapabilityDigest> owner) {
  if (!all.empty()) {
    pending_all_.add(all);
    bump(generation_a_, overflow_);
  }
  if (!owner.empty()) {
    pending_owner_.add(owner);
    bump(generation_b_, overflow_);
  }
}

std::size_t OrgCapabilityStore::purge_expired_locked(uint64_t now, std::vector<OrgRowKey>& removed) {
  std::vector<CapabilityDigest> all, owner;
  std::size_t count = 0;
  // Inclusive: a row with expiry 100 is removed at now 100; index entries without a row are
  // dropped and not counted.
  while (!expiries_.empty() && expiries_.begin()->first <= now) {
    const OrgRowKey key = expiries_.begin()->second;
    auto it = rows_.find(key);
    if (it == rows_.end()) {
      expiries_.erase(expiries_.begin());
      continue;
    }
    erase_locked(it, all, owner);
    removed.push_back(key);
    ++count;
  }
  // A single note for the whole batch bumps each generation at most once.
  note_changes_locked(all, owner);
  return count;
}

OrgApplyResult OrgCapabilityStore::apply_locked(const OrgRowKey& key, OrgCapabilityRow row, std::size_t limit,
                                                uint64_t now, const std::set<Bytes32>& protected_grants) {
  OrgApplyResult result;
  // Too many digests is refused before any state changes.
  if (row.digests.size() > kMaxRowDigests) {
    result.outcome = OrgCapabilityOutcome::TooManyTags;
    return result;
  }
  const bool owner_kind = org_row_kind(key) == kOwnerRowKind;

  if (auto it = rows_.find(key); it != rows_.end()) {
    OrgCapabilityRow& stored = it->second;
    // The issue must rise strictly; an equal issue is Stale.
    if (stored.issue >= row.issue) {
      result.outcome = OrgCapabilityOutcome::Stale;
      return result;
    }
    // Old and new digests are both reported, so removed tags and added tags are each noted.
    std::vector<CapabilityDigest> changed = stored.digests;
    changed.insert(changed.end(), row.digests.begin(), row.digests.end());
    // The horizon keeps the latest expiry the row has ever had.
    const uint64_t horizon = std::max(stored.horizon, row.expiry);
    if (stored.expiry != row.expiry) {
      expiries_.erase({stored.expiry, key});
      const bool earlier = expiries_.empty() || row.expiry < expiries_.begin()->first;
      expiries_.emplace(row.expiry, key);
      if (earlier) wake_.notify_waiters();
    }
    stored.issue = row.issue;
    stored.expiry = row.expiry;
    // Refiled only when whether the payload opened changes, so eviction order stays right.
    if (stored.payload.has_value() != row.payload.has_value()) {
      unfile_locked(key, stored.payload.has_value());
      file_locked(key, row.payload.has_value());
    }
    stored.payload = std::move(row.payload);
    stored.digests = std::move(row.digests);
    stored.horizon = horizon;
    stored.cert_org = row.cert_org;
    stored.cert_generation = row.cert_generation;
    note_changes_locked(changed, owner_kind ? std::span<const CapabilityDigest>(changed)
                                            : std::span<const CapabilityDigest>());
    result.outcome = OrgCapabilityOutcome::Refreshed;
    return result;
  }

  // Room under the row limit: expired rows first, then unprotected kind-2 rows, but only when
  // evicting them gets below the limit and the group then admits the row.
  if (rows_.size() >= limit) purge_expired_locked(now, result.evicted);
  const OrgAudienceGroup group = org_row_group(key);
  const auto group_count = [&] {
    auto g = group_counts_.find(group);
    return g == group_counts_.end() ? std::size_t{0} : g->second;
  };
  if (rows_.size() >= limit) {
    // With 10 rows and a limit of 10, one row must go.
    const std::size_t needed = rows_.size() - limit + 1;
    // A full group is admitted only when one of its own rows goes, and none may go from the owner
    // audience's group or a protected grant's.
    if (group_count() >= kAudienceGroupLimit && !evictable(key, protected_grants)) {
      result.outcome = OrgCapabilityOutcome::NoRoom;
      return result;
    }
    const std::vector<OrgRowKey> chosen = choose_evictions_locked(needed, protected_grants);
    std::size_t same_group = 0;
    for (const OrgRowKey& k : chosen) same_group += org_row_group(k) == group;
    // Refused when too few rows can go, or the group stays full after its own chosen rows leave.
    if (chosen.size() < needed || group_count() - same_group >= kAudienceGroupLimit) {
      result.outcome = OrgCapabilityOutcome::NoRoom;
      return result;
    }
    std::vector<CapabilityDigest> all, owner;
    for (const OrgRowKey& k : chosen) {
      erase_locked(rows_.find(k), all, owner);
      result.evicted.push_back(k);
    }
    note_changes_locked(all, owner);
  }
  // Even below the total limit a full group gets one expiry purge before the row is refused.
  if (group_count() >= kAudienceGroupLimit) {
    purge_expired_locked(now, result.evicted);
    if (group_count() >= kAudienceGroupLimit) {
      result.outcome = OrgCapabilityOutcome::NoRoom;
      return result;
    }
  }
  // A new row's horizon starts at its expiry.
  row.horizon = row.expiry;
  const std::vector<CapabilityDigest> added = row.digests;
  insert_locked(key, std::move(row));
  note_changes_locked(added, owner_kind ? std::span<const CapabilityDigest>(added)
                                        : std::span<const CapabilityDigest>());
  result.outcome = OrgCapabilityOutcome::Inserted;
  return result;
}

void OrgCapabilityStore::remove_rows_locked(std::span<const OrgRowKey> keys) {
  std::vector<CapabilityDigest> all, owner;
  for (const OrgRowKey& key : keys) {
    if (auto it = rows_.find(key); it != rows_.end()) erase_locked(it, all, owner);
  }
  note_changes_locked(all, owner);
}

std::size_t OrgCapabilityStore::remove_revoked_locked(std::span<const identity::RaisedFloor> floors) {
  std::vector<OrgRowKey> doomed;
  for (const identity::RaisedFloor& f : floors) {
    auto listed = by_announcer_.find(f.member.bytes());
    if (listed == by_announcer_.end()) continue;
    for (const OrgRowKey& key : listed->second) {
      // at() relies on by_announcer_ naming only live rows, which insert_locked and erase_locked
      // keep true.
      const OrgCapabilityRow& row = rows_.at(key);
      if (row.cert_org == f.org && row.cert_generation < f.floor) doomed.push_back(key);
    }
  }
  // A key can match several floors, so duplicates are removed before the rows are erased.
  std::sort(doomed.begin(), doomed.end());
  doomed.erase(std::unique(doomed.begin(), doomed.end()), doomed.end());
  remove_rows_locked(doomed);
  return doomed.size();
}

std::size_t OrgCapabilityStore::expire_locked(uint64_t now) {
  std::vector<OrgRowKey> removed;
  return purge_expired_locked(now, removed);
}

// The generation is read under the lock and sent after it is released.
void OrgCapabilityStore::publish_if_moved(uint64_t before) {
  uint64_t after;
  {
    wire::MutexLock lock(mu_);
    after = generation_a_;
  }
  if (after != before) published_.send(after);
}

OrgApplyResult OrgCapabilityStore::apply(const OrgRowKey& key, OrgCapabilityRow row, std::size_t limit, uint64_t now,
                                         const std::set<Bytes32>& protected_grants) {
  uint64_t before, after;
  OrgApplyResult result;
  {
    wire::MutexLock lock(mu_);
    before = generation_a_;
    result = apply_locked(key, std::move(row), limit, now, protected_grants);
    after = generation_a_;
  }
  if (after != before) published_.send(after);
  return result;
}

std::size_t OrgCapabilityStore::expire(uint64_t now) {
  uint64_t before, after;
  std::size_t removed;
  {
    wire::MutexLock lock(mu_);
    before = generation_a_;
    removed = expire_locked(now);
    after = generation_a_;
  }
  if (after != before) published_.send(after);
  return removed;
}

void OrgCapabilityStore::remove_rows(std::span<const OrgRowKey> keys) {
  uint64_t before;
  {
    wire::MutexLock lock(mu_);
    before = generation_a_;
    remove_rows_locked(keys);
  }
  publish_if_moved(before);
}

std::size_t OrgCapabilityStore::walk_revocation_floors(std::span<const identity::RaisedFloor> floors) {
  uint64_t before;
  std::size_t removed;
  {
    wire::MutexLock lock(mu_);
    before = generation_a_;
    removed = remove_revoked_locked(floors);
  }
  publish_if_moved(before);
  return removed;
}

const OrgCapabilityRow* OrgCapabilityStore::row_locked(const OrgRowKey& key) const {
  auto it = rows_.find(key);
  return it == rows_.end() ? nullptr : &it->second;
}

std::size_t OrgCapabilityStore::group_count_locked(const OrgAudienceGroup& group) const {
  auto it = group_counts_.find(group);
  return it == group_counts_.end() ? 0 : it->second;
}

std::vector<OrgRowKey> OrgCapabilityStore::rows_of_announcer_locked(const Bytes32& announcer) const {
  auto it = by_announcer_.find(announcer);
  return it == by_announcer_.end() ? std::vector<OrgRowKey>{} : std::vector<OrgRowKey>(it->second.begin(), it->second.end());
}

// Nullopt when the store holds no rows.
std::optional<uint64_t> OrgCapabilityStore::earliest_expiry_locked() const {
  if (expiries_.empty()) return std::nullopt;
  return expiries_.begin()->first;
}

runtime::watch::Receiver<uint64_t> OrgCapabilityStore::subscribe() { return published_.subscribe(); }

}  // namespace qel::behavior
