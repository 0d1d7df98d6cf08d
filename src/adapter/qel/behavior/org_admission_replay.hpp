#pragma once
// Limits of the node's organisation admission replay cache, and the empty cache built from them.
//
// The cache is shared between callers of the node's own organisation (the owner) and callers of
// other organisations: `owner_reserved_entries` of the global cap belong to the owner's callers,
// the rest (the external pool) to everyone else. Node construction validates the limits and keeps
// the empty cache for the node's whole life; nothing fills or consults it yet.
//
// An invalid configuration is a programming error of the embedding program: `validate` ends the
// process with "invalid AdmissionReplayConfig: {}". `check` and `try_validate` give the same
// verdict as a value, for a constructor that reports it as its own error before doing any work.

#include "wire/src/crypto/siphash.hpp"
#include "wire/src/error_text.hpp"
#include "wire/src/mutex.hpp"
#include "wire/src/result.hpp"
#include "wire/src/thread_annotations.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace qel::behavior {

struct AdmissionReplayConfigError {
  enum class Kind {
    ZeroMaxEntries,                 // "replay max_entries must be > 0"
    ZeroPerCaller,                  // "replay max_entries_per_caller must be > 0"
    PerCallerNotBelowMax,           // "replay max_entries_per_caller ({}) must be < max_entries ({})"
    ZeroPerExternalOrg,             // "replay max_entries_per_external_org must be > 0"
    OwnerReserveNotBelowMax,        // "replay owner_reserved_entries ({}) must be < max_entries ({}); ..."
    PerExternalOrgAboveExternalPool,// "replay max_entries_per_external_org ({}) must be <= the external pool ..."
  };

  Kind kind;
  uint64_t first = 0;   // the value the rule names first (per-caller cap, reserve, per-org cap)
  uint64_t second = 0;  // the bound it broke (global cap, external pool)

  std::string text() const;
  friend bool operator==(const AdmissionReplayConfigError&, const AdmissionReplayConfigError&) = default;
};

class AdmissionReplayCache;

struct AdmissionReplayConfig {
  uint64_t max_entries = 65536;
  uint64_t max_entries_per_caller = 4096;
  uint64_t owner_reserved_entries = 16384;
  uint64_t max_entries_per_external_org = 4096;

  // max_entries - owner_reserved_entries (saturating at 0).
  uint64_t external_pool() const { return max_entries > owner_reserved_entries ? max_entries - owner_reserved_entries : 0; }

  // The first broken rule, in this order: max_entries > 0; max_entries_per_caller > 0;
  // max_entries_per_caller < max_entries; max_entries_per_external_org > 0;
  // owner_reserved_entries < max_entries; max_entries_per_external_org <= the external pool.
  Status<AdmissionReplayConfigError> check() const;
  // The empty cache, or the first broken rule.
  Result<std::shared_ptr<AdmissionReplayCache>, AdmissionReplayConfigError> try_validate() const;
  // The empty cache; fatal ("invalid AdmissionReplayConfig: {}") when a rule is broken.
  std::shared_ptr<AdmissionReplayCache> validate() const;

  friend bool operator==(const AdmissionReplayConfig&, const AdmissionReplayConfig&) = default;
};

// The replay cache: its limits, a lock, the per-caller and per-organisation tables (each hashed
// under its own per-process random key) and six bookkeeping counters, all empty when built.
// Thread-safe through its lock; immutable limits.
class AdmissionReplayCache {
 public:
  explicit AdmissionReplayCache(const AdmissionReplayConfig& limits);

  const AdmissionReplayConfig& limits() const { return limits_; }
  std::size_t caller_entries() const;
  std::size_t org_entries() const;
  std::array<uint64_t, 6> bookkeeping() const;
  // The hash keys of the two tables (distinct per table and per process).
  wire::SipKey caller_table_key() const {
    wire::MutexLock lock(mutex_);
    return by_caller_.hash_function().key();
  }
  wire::SipKey org_table_key() const {
    wire::MutexLock lock(mutex_);
    return by_org_.hash_function().key();
  }

 private:
  const AdmissionReplayConfig limits_;
  mutable wire::Mutex mutex_;
  std::unordered_map<uint64_t, uint64_t, wire::SipHasher> by_caller_ QEL_GUARDED_BY(mutex_);
  std::unordered_map<uint64_t, uint64_t, wire::SipHasher> by_org_ QEL_GUARDED_BY(mutex_);
  std::array<uint64_t, 6> bookkeeping_ QEL_GUARDED_BY(mutex_){};
};

}  // namespace qel::behavior
