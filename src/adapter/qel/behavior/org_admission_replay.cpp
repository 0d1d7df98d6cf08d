/*
 * Validates the replay cache limits and builds the empty cache. check tests the rules in a fixed
 * order and returns the first broken one, with the two numbers its message needs. text renders
 * that error. try_validate turns a passing check into a new shared cache, while validate ends the
 * process on failure. Each accessor of the cache takes the lock for a single read.
 */
#include "src/adapter/qel/behavior/org_admission_replay.hpp"

#include "wire/src/bug.hpp"
#include "wire/src/mutex.hpp"

#include <fmt/format.h>

namespace qel::behavior {

std::string AdmissionReplayConfigError::text() const {
  switch (kind) {
    case Kind::ZeroMaxEntries: return "replay max_entries must be > 0";
    case Kind::ZeroPerCaller: return "replay max_entries_per_caller must be > 0";
    case Kind::PerCallerNotBelowMax:
      // A per-caller cap of 4096 with max_entries 4096 gives "(4096) must be < max_entries
      // (4096)".
      return fmt::format("replay max_entries_per_caller ({}) must be < max_entries ({})", first, second);
    case Kind::ZeroPerExternalOrg: return "replay max_entries_per_external_org must be > 0";
    case Kind::OwnerReserveNotBelowMax:
      return fmt::format(
          "replay owner_reserved_entries ({}) must be < max_entries ({}); a reserve at or above the global cap "
          "leaves external callers nothing",
          first, second);
    case Kind::PerExternalOrgAboveExternalPool:
      return fmt::format(
          "replay max_entries_per_external_org ({}) must be <= the external pool ({} = max_entries - "
          "owner_reserved_entries)",
          first, second);
  }
  // Every enumerator returns above, so this line is reached only for a kind value outside the
  // enumeration.
  return "invalid replay limits";
}

Status<AdmissionReplayConfigError> AdmissionReplayConfig::check() const {
  using K = AdmissionReplayConfigError::Kind;
  if (max_entries == 0) return Err{AdmissionReplayConfigError{K::ZeroMaxEntries}};
  if (max_entries_per_caller == 0) return Err{AdmissionReplayConfigError{K::ZeroPerCaller}};
  // Equality also fails, so a single caller can never fill the whole cache.
  if (max_entries_per_caller >= max_entries) {
    return Err{AdmissionReplayConfigError{K::PerCallerNotBelowMax, max_entries_per_caller, max_entries}};
  }
  if (max_entries_per_external_org == 0) return Err{AdmissionReplayConfigError{K::ZeroPerExternalOrg}};
  // With the defaults, 16384 < 65536 passes and leaves an external pool of 49152.
  if (owner_reserved_entries >= max_entries) {
    return Err{AdmissionReplayConfigError{K::OwnerReserveNotBelowMax, owner_reserved_entries, max_entries}};
  }
  // Because the reserve is now known to be below max_entries, the pool is at least 1. With max 100
  // and reserve 90 the pool is 10, so a per-organisation cap of 20 fails with (20, 10).
  if (max_entries_per_external_org > external_pool()) {
    return Err{
        AdmissionReplayConfigError{K::PerExternalOrgAboveExternalPool, max_entries_per_external_org, external_pool()}};
  }
  return Unit{};
}

Result<std::shared_ptr<AdmissionReplayCache>, AdmissionReplayConfigError> AdmissionReplayConfig::try_validate() const {
  // On failure only the error is returned, and no cache is built.
  if (auto ok = check(); !ok) return Err{ok.error()};
  return std::make_shared<AdmissionReplayCache>(*this);
}

std::shared_ptr<AdmissionReplayCache> AdmissionReplayConfig::validate() const {
  auto cache = try_validate();
  if (!cache) panic(fmt::format("invalid AdmissionReplayConfig: {}", cache.error().text()));
  return std::move(cache).value();
}

AdmissionReplayCache::AdmissionReplayCache(const AdmissionReplayConfig& limits) : limits_(limits) {}

std::size_t AdmissionReplayCache::caller_entries() const {
  wire::MutexLock lock(mutex_);
  return by_caller_.size();
}

std::size_t AdmissionReplayCache::org_entries() const {
  wire::MutexLock lock(mutex_);
  return by_org_.size();
}

// The counters are copied under the lock, so all six values come from the same moment.
std::array<uint64_t, 6> AdmissionReplayCache::bookkeeping() const {
  wire::MutexLock lock(mutex_);
  return bookkeeping_;
}

}  // namespace qel::behavior
