/*
 * Holds audience registrations under 32-byte keys. When the set is destroyed, it releases each
 * interest of each registration: either the audience state expires it, or the state's entry is
 * removed once the registration table no longer holds that token.
 */
#include "src/adapter/qel/mesh/delivery/audience_registration.hpp"

#include "wire/src/bug.hpp"
#include "wire/src/mutex.hpp"

#include <utility>

namespace qel::mesh {

namespace {

void release_interest(const AudienceRegistrationParts& parts, const sensing::AudienceInterest& interest) {
  sensing::OrgAudienceState& state = *parts.state;
  sensing::AudienceReleaseCounters& counters = *parts.counters;
  // Only the outcome index that `expire_due` returns is counted here; the release itself is the
  // state's work.
  if (state.refresh(interest.scope)) {
    const uint8_t outcome = state.expire_due(interest.scope, 0);
    counters.by_outcome[outcome].fetch_add(1, std::memory_order_relaxed);
    return;
  }
  bool still_registered = false;
  {
    wire::MutexLock lock(parts.table->mu);
    const auto it = parts.table->entries.find(interest.key);
    still_registered = it != parts.table->entries.end() && it->second.token == interest.token;
  }
  if (!still_registered) {
    wire::MutexLock lock(state.mu);
    const auto it = state.entries.find(interest.key);
    // The token check leaves an entry alone when another registration has since taken the key.
    if (it != state.entries.end() && it->second.token == interest.token) state.remove(interest.key);
  }
  counters.refresh_none.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

AudienceRegistrationHandle::AudienceRegistrationHandle(AudienceRegistrationParts parts,
                                                       std::vector<sensing::AudienceInterest> interests)
    : parts_(std::move(parts)), interests_(std::move(interests)) {
  if (!parts_.state || !parts_.table || !parts_.counters) bug("audience registration without its node parts");
}

bool AudienceRegistrationSet::insert(const Key& key, std::shared_ptr<const AudienceRegistrationHandle> registration) {
  if (!registration) return false;
  wire::MutexLock lock(mu_);
  // `try_emplace` keeps the first registration for a key; a refused one is not stored, so this set
  // never releases it.
  return registrations_.try_emplace(key, std::move(registration)).second;
}

size_t AudienceRegistrationSet::size() const {
  wire::MutexLock lock(mu_);
  return registrations_.size();
}

AudienceRegistrationSet::~AudienceRegistrationSet() {
  std::vector<std::shared_ptr<const AudienceRegistrationHandle>> taken;
  {
    wire::MutexLock lock(mu_);
    auto map = std::move(registrations_);
    // A moved-from map is valid but unspecified, so it is cleared to leave the set certainly
    // empty.
    registrations_.clear();
    taken.reserve(map.size());
    for (auto& [key, registration] : map) taken.push_back(std::move(registration));
  }
  for (const auto& registration : taken) {
    for (const auto& interest : registration->interests()) release_interest(registration->parts(), interest);
  }
  taken.clear();
}

}  // namespace qel::mesh
