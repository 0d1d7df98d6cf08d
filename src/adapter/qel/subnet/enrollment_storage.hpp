#pragma once
// The enrollment directory: one process at a time owns it through an exclusive, non-blocking
// advisory lock on "enrollment.lock", and keeps in it one snapshot file, "enrollment.snapshot",
// that is only ever replaced whole and atomically (at most 64 MiB).
//
// Every file is opened through the secure file layer (private files only: one hard link, owner-only
// permissions, owned by the effective user, no symbolic links). A replacement whose directory sync
// fails after the rename leaves the new content in place without proof that it is durable: the
// storage is then poisoned for good, and every later read or replacement fails with `Poisoned`
// until the storage is released and the directory opened again.
//
// An `EnrollmentStorage` is not thread-safe (its owner serialises calls); releasing it closes the
// lock file, which releases the lock. Nothing here is fatal.

#include "src/adapter/qel/identity/file_env.hpp"
#include "src/adapter/qel/identity/secure_file.hpp"
#include "wire/src/error_text.hpp"
#include "wire/src/result.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qel::subnet {

inline constexpr std::string_view kEnrollmentLockName = "enrollment.lock";
inline constexpr std::string_view kEnrollmentSnapshotName = "enrollment.snapshot";
inline constexpr std::size_t kEnrollmentSnapshotMaxBytes = 64u * 1024 * 1024;

struct EnrollmentStorageError {
  enum class Kind : uint8_t {
    SecurityValidation = 0,  // a path or file failed a security check, or the path has no parent
    AlreadyExists = 1,       // creating a directory that already exists
    AlreadyOwned = 2,        // another process holds the lock
    Io = 3,                  // `io` says why
    TooLarge = 4,            // a snapshot larger than 64 MiB
    Poisoned = 5,            // an earlier replacement's durability is uncertain
  };

  Kind kind = Kind::Io;
  identity::IoError io;  // Io only

  static EnrollmentStorageError of(Kind k) { return {k, {}}; }
  static EnrollmentStorageError of_io(identity::IoError e) { return {Kind::Io, std::move(e)}; }

  uint8_t code() const { return static_cast<uint8_t>(kind); }
  std::string text() const;
  friend bool operator==(const EnrollmentStorageError&, const EnrollmentStorageError&) = default;
};

// Opens "enrollment.lock" in `directory` (it must already exist and be a private file) and takes
// an exclusive advisory lock on it without waiting. A lock held elsewhere, by another process or by
// another open of the same directory in this process, is `AlreadyOwned`. The lock lasts as long as
// the returned descriptor stays open.
Result<identity::UniqueFd, EnrollmentStorageError> acquire_enrollment_lock(const std::string& directory);

class EnrollmentStorage {
 public:
  // Takes over an open, locked "enrollment.lock" of `directory` (a normalised absolute path) and
  // removes the "enrollment.snapshot.tmp.*" files a killed writer left. `env` must outlive the
  // storage.
  EnrollmentStorage(std::string directory, identity::UniqueFd lock, identity::FileEnv& env);

  EnrollmentStorage(EnrollmentStorage&&) = default;
  EnrollmentStorage& operator=(EnrollmentStorage&&) = default;

  const std::string& directory() const { return directory_; }
  std::string snapshot_path() const;
  bool poisoned() const { return poisoned_; }

  // The whole snapshot. A missing snapshot is `Io` (kind NotFound).
  Result<std::vector<uint8_t>, EnrollmentStorageError> read_enrollment_snapshot() const;

  // Replaces the snapshot atomically. A failure before the new content was published is `Io`
  // ("snapshot replacement failed before publication") and leaves the old snapshot intact; a
  // failed directory sync after publication poisons the storage and is `Poisoned`.
  Status<EnrollmentStorageError> replace_enrollment_snapshot(std::span<const uint8_t> bytes);

 private:
  void remove_leftover_snapshot_temps() const;

  std::string directory_;
  identity::UniqueFd lock_;
  identity::FileEnv* env_;
  bool poisoned_ = false;
};

}  // namespace qel::subnet
