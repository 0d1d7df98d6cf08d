#pragma once
// The node's authority as seen at one moment (`AuthorityStamp`), and the load of the installed
// authority for speaking on its organisation's behalf. Organisation-scoped sensing compares a stamp
// taken before a step with the node's state after it, so a change made meanwhile (a new authority
// installed, even with equal contents; the directory's store moving on, turning unusable or
// being listed as not proven durable) is noticed.
//
// The directory state is the installed revocation store: its generation, its unusable mark
// (closed) and its floors; the process path registry lists it while its last write is unproven.
//
// Locks: the install lock is held only for the reads; the certificate check of a load runs
// without it. Thread-safe.

#include "src/adapter/qel/identity/node_authority.hpp"
#include "src/adapter/qel/mesh/org/authority_tables.hpp"
#include "wire/src/result.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace qel::mesh {

struct AuthorityStamp {
  bool present = false;
  uint64_t dir_generation = 0;
  std::shared_ptr<const identity::NodeAuthority> installed;  // compared by identity
  std::shared_ptr<identity::RevocationCore> directory;       // compared by identity
  uint64_t counter = 0;                                      // u64::MAX never matches
  bool registry_flag = false;
  std::shared_ptr<const identity::FloorMap> floors;
  identity::OrgId owner_org{};
  uint64_t verification_skew_secs = 0;
};

enum class CaptureError : uint8_t { NoAuthority = 1, DirectoryBusy = 2, DirectoryClosed = 3 };

// `CertificateRejected` is 5, 6 or 7 by the certificate check's failure (see `load_error_code`).
struct LoadError {
  enum class Kind : uint8_t {
    NoAuthority = 1,
    DirectoryBusy = 2,
    DirectoryClosed = 3,
    OrgChanged = 4,
    CertificateRejected = 5,
    StateChanged = 8,
  };
  Kind kind = Kind::NoAuthority;
  uint8_t code = 1;  // the kind's code; 5, 6 or 7 for CertificateRejected

  static LoadError of(Kind k) { return {k, static_cast<uint8_t>(k)}; }
  friend bool operator==(const LoadError&, const LoadError&) = default;
};

struct LoadedAuthority {
  std::shared_ptr<const identity::NodeAuthority> authority;
  std::shared_ptr<identity::RevocationCore> directory;
};

// Equal when both are present, both counters equal and not u64::MAX, the registry flags equal, the
// same installed authority and directory objects and the same directory generation; then true
// exactly when the (common) registry flag is false.
bool authority_state_equal(const AuthorityStamp& a, const AuthorityStamp& b);

Result<AuthorityStamp, CaptureError> capture_authority_state(const AuthorityTables& tables);

// The installed authority for `expected_org`, its owner certificate checked for `self` at
// `now_unix_secs` against the captured floors, with the state unchanged across the check.
// `between_phases` (tests) runs after the first read, with no lock held.
Result<LoadedAuthority, LoadError> load_audience_authority(const AuthorityTables& tables, const identity::EntityId& self,
                                                           const identity::OrgId& expected_org,
                                                           std::optional<uint64_t> now_unix_secs,
                                                           const std::function<void()>& between_phases = {});

}  // namespace qel::mesh
