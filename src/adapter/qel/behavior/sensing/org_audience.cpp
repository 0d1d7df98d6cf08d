/*
 * Derives organisation audience keys with BLAKE3 derive-key and implements the registration table.
 * Each public RegistrationTable method holds mu_ for its whole body while it works on entries_.
 * remove_member and preview_member_removal share decide, which applies changes only when apply is
 * true, so a preview returns the same answer a removal would. add_member creates registrations,
 * and a registration ends when its last member is removed or remove is called.
 */
#include "src/adapter/qel/behavior/sensing/org_audience.hpp"

#include "wire/src/codec/fixed.hpp"
#include "wire/src/crypto/blake3.hpp"
#include "wire/src/labels.hpp"
#include "wire/src/mutex.hpp"

#include <algorithm>

namespace qel::sensing {

// Uses the fixed kOrgAudience label as context, so the same org key always yields the same
// audience key.
Key32 org_audience_key_for(const Key32& org) { return wire::blake3_derive_key(wire::labels::kOrgAudience, org); }

OrgAudience org_audience_key(const identity::NodeAuthorityConfig& authority) {
  return OrgAudience{.audience_key = org_audience_key_for(authority.owner_org), .org_block = authority.owner_cert};
}

std::vector<uint8_t> RegistrationKey::key_bytes() const {
  std::vector<uint8_t> out;
  // 1 kind byte, 8 node bytes and two 32-byte keys make 73 bytes.
  out.reserve(73);
  out.push_back(kind);
  wire::append_le<uint64_t>(out, node);
  out.insert(out.end(), first.begin(), first.end());
  out.insert(out.end(), second.begin(), second.end());
  return out;
}

std::optional<RegistrationSnapshot> RegistrationTable::lookup(const RegistrationKey& key) const {
  wire::MutexLock lock(mu_);
  const auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  const AudienceRegistration& r = it->second;
  // Returns a copy holding the member count, so nothing inside the table is used after the lock
  // drops.
  return RegistrationSnapshot{r.interval, r.interest, r.generation, r.members.size(), r.org_scoped};
}

// The caller must hold mu_; both public callers lock it first.
MemberRemoval RegistrationTable::decide(const RegistrationKey& key, uint64_t member, bool apply) const {
  const auto it = entries_.find(key);
  if (it == entries_.end()) return MemberRemoval::keep();
  AudienceRegistration& r = it->second;
  const auto m = r.members.find(member);
  if (m == r.members.end()) return MemberRemoval::keep();
  // When the last member leaves, the registration is withdrawn and its interest is handed back.
  if (r.members.size() == 1) {
    MemberRemoval out{MemberRemoval::Kind::Withdraw, r.interest, {}};
    if (apply) entries_.erase(it);
    return out;
  }
  // The smallest remaining interval matters only when it is above the registration's: another
  // member at or below it settles the answer (Keep) without looking at the rest.
  std::optional<Duration> smallest;
  // Example: interval 10 s with members 1:10, 2:30 and 3:20. Removing 1 scans 30 and then 20; the
  // smallest, 20, is above 10, so the result is Register at 20. Removing 2 stops at member 1 (10 ≤
  // 10) and gives Keep.
  for (const auto& [id, interval] : r.members) {
    if (id == member) continue;
    if (!smallest || interval < *smallest) smallest = interval;
    if (interval <= r.interval) break;
  }
  if (apply) r.members.erase(m);
  if (*smallest > r.interval) {
    if (apply) r.interval = *smallest;
    return MemberRemoval{MemberRemoval::Kind::Register, r.interest, *smallest};
  }
  return MemberRemoval::keep();
}

MemberRemoval RegistrationTable::remove_member(const RegistrationKey& key, uint64_t member) {
  wire::MutexLock lock(mu_);
  return decide(key, member, true);
}

MemberRemoval RegistrationTable::preview_member_removal(const RegistrationKey& key, uint64_t member) const {
  wire::MutexLock lock(mu_);
  return decide(key, member, false);
}

bool RegistrationTable::has_member(const RegistrationKey& key, uint64_t member) const {
  wire::MutexLock lock(mu_);
  const auto it = entries_.find(key);
  return it != entries_.end() && it->second.members.contains(member);
}

bool RegistrationTable::remove(const RegistrationKey& key) {
  wire::MutexLock lock(mu_);
  return entries_.erase(key) > 0;
}

std::optional<MemberRemoval> RegistrationTable::current_register(const RegistrationKey& key) const {
  wire::MutexLock lock(mu_);
  const auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return MemberRemoval{MemberRemoval::Kind::Register, it->second.interest, it->second.interval};
}

uint64_t RegistrationTable::add_member(const RegistrationKey& key, std::shared_ptr<const SensingInterest> interest,
                                       uint64_t member, Duration interval, uint64_t generation, bool org_scoped) {
  wire::MutexLock lock(mu_);
  // An existing registration keeps its interest, generation and org_scoped, and only a smaller
  // interval lowers it. Re-adding a member replaces that member's interval without raising the
  // registration's interval.
  auto [it, created] = entries_.try_emplace(key);
  AudienceRegistration& r = it->second;
  if (created) {
    r = AudienceRegistration{interval, std::move(interest), {}, generation, org_scoped};
  } else if (interval < r.interval) {
    r.interval = interval;
  }
  r.members[member] = interval;
  return r.generation;
}

}  // namespace qel::sensing
