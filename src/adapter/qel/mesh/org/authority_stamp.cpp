/*
 * Captures the installed authority and revocation directory under the install lock as a stamp, and
 * loads the authority in two locked phases: a first read and stamp, the owner-certificate check
 * without the lock, then a second read whose stamp must equal the first. Refusals come back as
 * CaptureError or LoadError codes.
 */
#include "src/adapter/qel/mesh/org/authority_stamp.hpp"

#include "src/adapter/qel/identity/owner_cert.hpp"
#include "src/adapter/qel/identity/path_registry.hpp"
#include "wire/src/mutex.hpp"

#include <limits>

namespace qel::mesh {

namespace {

// A counter at this value fails authority_state_equal on either side, so a saturated change
// counter never lets two stamps agree.
constexpr uint64_t kNeverMatches = std::numeric_limits<uint64_t>::max();

// A directory the process path registry still lists is refused as busy by both the capture and the
// load.
bool listed(const identity::RevocationCore& directory) {
  return identity::path_registry_contains(directory.key(), directory.path());
}

// The stamp of an installed authority and its directory; the caller holds the install lock and
// has checked the directory is open.
AuthorityStamp stamp_of(const AuthorityTables& tables, std::shared_ptr<const identity::NodeAuthority> authority,
                        std::shared_ptr<identity::RevocationCore> directory, uint64_t generation) {
  // registry_flag is always false here because callers reject listed directories first, so
  // matching stamps compare true.
  AuthorityStamp s;
  s.present = true;
  s.dir_generation = generation;
  s.floors = directory->current_floors();
  s.counter = tables.changes->load(std::memory_order_acquire);
  s.registry_flag = false;
  s.owner_org = authority->config().owner_org;
  s.verification_skew_secs = authority->config().verification_skew_secs;
  s.installed = std::move(authority);
  s.directory = std::move(directory);
  return s;
}

// The certificate check's failure as a load error: a subject mismatch is 5, a revocation floor
// above the certificate 7, anything else 6.
LoadError certificate_rejected(const identity::NodeAuthorityError& e) {
  using K = identity::NodeAuthorityError::Kind;
  const uint8_t code = e.kind == K::SubjectMismatch ? 5 : e.kind == K::BelowRevocationFloor ? 7 : 6;
  return LoadError{LoadError::Kind::CertificateRejected, code};
}

}  // namespace

bool authority_state_equal(const AuthorityStamp& a, const AuthorityStamp& b) {
  if (!a.present || !b.present) return false;
  // Both counters at kNeverMatches still fail, even though they are equal.
  if (a.counter == kNeverMatches || b.counter == kNeverMatches || a.counter != b.counter) return false;
  if (a.registry_flag != b.registry_flag) return false;
  if (a.installed != b.installed || a.directory != b.directory || a.dir_generation != b.dir_generation) return false;
  return !a.registry_flag;
}

Result<AuthorityStamp, CaptureError> capture_authority_state(const AuthorityTables& tables) {
  using R = Result<AuthorityStamp, CaptureError>;
  wire::MutexLock lock(*tables.install_lock);
  auto authority = tables.installed_authority->load();
  auto directory = tables.installed_store->load();
  if (!authority || !directory) return R(Err{CaptureError::NoAuthority});
  if (listed(*directory)) return R(Err{CaptureError::DirectoryBusy});
  const auto [generation, closed] = directory->generation_state();
  if (closed) return R(Err{CaptureError::DirectoryClosed});
  return R(stamp_of(tables, std::move(authority), std::move(directory), generation));
}

Result<LoadedAuthority, LoadError> load_audience_authority(const AuthorityTables& tables, const identity::EntityId& self,
                                                           const identity::OrgId& expected_org,
                                                           std::optional<uint64_t> now_unix_secs,
                                                           const std::function<void()>& between_phases) {
  using R = Result<LoadedAuthority, LoadError>;
  AuthorityStamp before;
  {
    wire::MutexLock lock(*tables.install_lock);
    auto authority = tables.installed_authority->load();
    auto directory = tables.installed_store->load();
    if (!authority || !directory) return R(Err{LoadError::of(LoadError::Kind::NoAuthority)});
    if (listed(*directory)) return R(Err{LoadError::of(LoadError::Kind::DirectoryBusy)});
    // Checked only in the first phase; in the second, a different authority shows up as a
    // different installed object and fails the stamp comparison.
    if (authority->config().owner_org != expected_org) return R(Err{LoadError::of(LoadError::Kind::OrgChanged)});
    const auto [generation, closed] = directory->generation_state();
    if (closed) return R(Err{LoadError::of(LoadError::Kind::DirectoryClosed)});
    before = stamp_of(tables, std::move(authority), std::move(directory), generation);
  }

  // Without the lock: a change made meanwhile shows in the second stamp. Before the Unix epoch the
  // certificate cannot be valid yet.
  const auto checked = identity::verify_owner_cert(before.installed->config(), self, before.floors.get(),
                                                   now_unix_secs.value_or(0));
  // The test hook runs with no lock held, between the stamp and the recheck, so a test can install
  // or close things there and observe StateChanged or DirectoryClosed.
  if (between_phases) between_phases();

  wire::MutexLock lock(*tables.install_lock);
  auto authority = tables.installed_authority->load();
  auto directory = tables.installed_store->load();
  // An authority or directory gone since the first phase reads as StateChanged rather than
  // NoAuthority.
  if (!authority || !directory) return R(Err{LoadError::of(LoadError::Kind::StateChanged)});
  const auto [generation, closed] = directory->generation_state();
  if (closed) return R(Err{LoadError::of(LoadError::Kind::DirectoryClosed)});
  // This phase tests closed before listed, the reverse of the first, so a directory both closed
  // and listed reports DirectoryClosed here.
  if (listed(*directory)) return R(Err{LoadError::of(LoadError::Kind::DirectoryBusy)});
  const AuthorityStamp after = stamp_of(tables, authority, directory, generation);
  // Equality is tested before the certificate result, so a change made during the check outranks a
  // rejection computed against stale floors.
  if (!authority_state_equal(before, after)) return R(Err{LoadError::of(LoadError::Kind::StateChanged)});
  if (!checked) return R(Err{certificate_rejected(checked.error())});
  return R(LoadedAuthority{std::move(authority), std::move(directory)});
}

}  // namespace qel::mesh
