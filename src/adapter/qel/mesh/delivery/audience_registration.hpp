#pragma once
// Audience registrations: a holder keeps its audience registrations in an
// `AudienceRegistrationSet`, each under a 32-byte key. A registration lists its interests and holds
// the node parts its release reaches: the organisation audience state, the audience registration
// table and the node's audience release counters. When the set's last reference goes, it empties
// itself and releases every interest of every registration, in key order and then interest order:
//   - when the audience state's `refresh` yields a value, its `expire_due` (flag 0) releases the
//     interest and the outcome (0, 1 or 2) is counted in `by_outcome`;
//   - otherwise, when the registration table still has the interest's audience key under the
//     interest's token, it is left there; failing that, the audience state's entry for the key is
//     removed (with its deadline row) when it carries the interest's token, and left alone when it
//     carries another; either way `refresh_none` counts the interest.
// Entries owned by another registration (another token) are never touched.
//
// Thread-safety: the set is a mutex around an ordered map; the release takes the map out under
// that mutex and lets it go before any node lock. The audience registration table and the audience
// state are then locked one at a time, never together, and the state's hooks run with no lock held.
// The release runs on the thread that drops the set's last reference.

#include "src/adapter/qel/behavior/sensing/sensing_tables.hpp"
#include "wire/src/mutex.hpp"
#include "wire/src/thread_annotations.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace qel::mesh {

// What a registration's release reaches in its node.
struct AudienceRegistrationParts {
  std::shared_ptr<sensing::OrgAudienceState> state;
  std::shared_ptr<sensing::AudienceRegistrationTable> table;
  std::shared_ptr<sensing::AudienceReleaseCounters> counters;
};

// One audience registration as its holder keeps it: its interests and its node's parts. Immutable.
class AudienceRegistrationHandle {
 public:
  // Every part must be set (fatal otherwise).
  AudienceRegistrationHandle(AudienceRegistrationParts parts, std::vector<sensing::AudienceInterest> interests);

  const AudienceRegistrationParts& parts() const { return parts_; }
  const std::vector<sensing::AudienceInterest>& interests() const { return interests_; }

 private:
  AudienceRegistrationParts parts_;
  std::vector<sensing::AudienceInterest> interests_;
};

class AudienceRegistrationSet {
 public:
  using Key = std::array<uint8_t, 32>;

  AudienceRegistrationSet() = default;
  AudienceRegistrationSet(const AudienceRegistrationSet&) = delete;
  AudienceRegistrationSet& operator=(const AudienceRegistrationSet&) = delete;
  // Runs the release (see the top of this file) on the thread that drops the last reference.
  ~AudienceRegistrationSet();

  // Keeps `registration` under `key`. Refused (false, the set unchanged) when the key is taken or
  // the registration is null, so no registration leaves the set unreleased.
  bool insert(const Key& key, std::shared_ptr<const AudienceRegistrationHandle> registration);
  size_t size() const;

 private:
  mutable wire::Mutex mu_;
  std::map<Key, std::shared_ptr<const AudienceRegistrationHandle>> registrations_ QEL_GUARDED_BY(mu_);
};

}  // namespace qel::mesh
