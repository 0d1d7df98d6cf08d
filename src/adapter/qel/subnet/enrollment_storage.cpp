/*
 * Gives one process at a time a private enrollment directory holding a single snapshot file.
 * `acquire_enrollment_lock` opens the lock file through the secure file layer and takes a
 * non-blocking exclusive `flock`, and the constructor takes over that descriptor. Once the lock is
 * held, the constructor deletes temporary snapshot files left by an earlier writer. Reads cap the
 * snapshot at its size limit. Replacements check the directory and any existing target, then
 * publish through `write_file_atomically`. A failed directory sync sets `poisoned_`, and from then
 * on every read or replacement fails.
 */
#include "src/adapter/qel/subnet/enrollment_storage.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace qel::subnet {

using identity::IoError;
using identity::PrivateFileOpen;
using identity::UniqueFd;
using Kind = EnrollmentStorageError::Kind;

namespace {

// The refusal or I/O error of an `open_private_file` that did not open.
EnrollmentStorageError private_open_error(const PrivateFileOpen& opened) {
  // `Rejected` means the secure file layer refused the path or the file; any other outcome that
  // did not open passes on the open's own I/O error.
  if (opened.kind == PrivateFileOpen::Kind::Rejected) return EnrollmentStorageError::of(Kind::SecurityValidation);
  return EnrollmentStorageError::of_io(opened.error);
}

// A slash is added only when the directory does not already end in one, so "/a" and "/a/" both
// give "/a/enrollment.lock"; an empty directory gives "/enrollment.lock".
std::string join(const std::string& directory, std::string_view name) {
  std::string out = directory;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

}  // namespace

std::string EnrollmentStorageError::text() const {
  switch (kind) {
    case Kind::SecurityValidation: return "enrollment storage security validation failed";
    case Kind::AlreadyExists: return "enrollment storage directory already exists";
    case Kind::AlreadyOwned: return "enrollment storage is already owned";
    case Kind::Io: return fmt::format("enrollment storage I/O: {}", io.text());
    case Kind::TooLarge: return "enrollment snapshot exceeds its size limit";
    case Kind::Poisoned: return "enrollment storage durability uncertain; close and reopen before use";
  }
  // Reached only for a `kind` value outside the six named members.
  return "enrollment storage error";
}

Result<UniqueFd, EnrollmentStorageError> acquire_enrollment_lock(const std::string& directory) {
  PrivateFileOpen opened = identity::open_private_file(join(directory, kEnrollmentLockName));
  if (opened.kind != PrivateFileOpen::Kind::Opened) return private_open_error(opened);
  UniqueFd lock = std::move(opened.file);
  // Only `EINTR` retries; with `LOCK_NB`, `EWOULDBLOCK` means another open of the file holds the
  // lock. The lock lasts while the returned descriptor stays open.
  for (;;) {
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) return lock;
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EWOULDBLOCK) return EnrollmentStorageError::of(Kind::AlreadyOwned);
    return EnrollmentStorageError::of_io(IoError::from_errno(err));
  }
}

EnrollmentStorage::EnrollmentStorage(std::string directory, UniqueFd lock, identity::FileEnv& env)
    : directory_(std::move(directory)), lock_(std::move(lock)), env_(&env) {
  // Runs after the lock is already held, so no live writer can own the temporaries being deleted.
  remove_leftover_snapshot_temps();
}

void EnrollmentStorage::remove_leftover_snapshot_temps() const {
  // Only the lock holder writes snapshots, so every temporary file here was left by a writer that
  // died before its rename.
  const std::string prefix = std::string(kEnrollmentSnapshotName) + ".tmp.";
  DIR* dir = ::opendir(directory_.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    // The name must be strictly longer than the prefix, so "enrollment.snapshot.tmp.7" is removed
    // but a file named exactly "enrollment.snapshot.tmp." is kept.
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) continue;
    struct stat st;
    // Because `AT_SYMLINK_NOFOLLOW` is set, a symbolic link is itself unlinked rather than
    // followed; directories and entries that cannot be stat'ed are skipped, and unlink failures
    // are ignored.
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    (void)::unlinkat(::dirfd(dir), entry->d_name, 0);
  }
  ::closedir(dir);
}

std::string EnrollmentStorage::snapshot_path() const { return join(directory_, kEnrollmentSnapshotName); }

Result<std::vector<uint8_t>, EnrollmentStorageError> EnrollmentStorage::read_enrollment_snapshot() const {
  if (poisoned_) return EnrollmentStorageError::of(Kind::Poisoned);
  PrivateFileOpen opened = identity::open_private_file(snapshot_path());
  if (opened.kind != PrivateFileOpen::Kind::Opened) return private_open_error(opened);
  const int fd = opened.file.get();
  struct stat st;
  if (::fstat(fd, &st) != 0) return EnrollmentStorageError::of_io(IoError::from_errno(errno));
  // The size is checked before any buffer is allocated.
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > kEnrollmentSnapshotMaxBytes) {
    return EnrollmentStorageError::of(Kind::TooLarge);
  }
  // Read at most one byte past the limit, so a file that grows after the size query is still
  // caught without reading it all.
  constexpr std::size_t kReadLimit = kEnrollmentSnapshotMaxBytes + 1;
  // The buffer starts at the reported size plus one, so an unchanged file fills it short and the
  // next read returns 0. For example, a 100-byte file gets 101 bytes: one read returns 100, the
  // next returns 0.
  std::vector<uint8_t> out(std::min(static_cast<std::size_t>(st.st_size) + 1, kReadLimit));
  std::size_t used = 0;
  for (;;) {
    if (used == out.size()) {
      if (out.size() == kReadLimit) break;
      // When a grown file fills the buffer, it doubles, but never past the limit plus one byte; a
      // full buffer at that size ends the loop.
      out.resize(std::min(out.size() * 2, kReadLimit));
    }
    const ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n > 0) {
      used += static_cast<std::size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      return EnrollmentStorageError::of_io(IoError::from_errno(errno));
    }
  }
  // More than the limit was read only if the file grew past it after the `fstat`.
  if (used > kEnrollmentSnapshotMaxBytes) return EnrollmentStorageError::of(Kind::TooLarge);
  out.resize(used);
  return out;
}

Status<EnrollmentStorageError> EnrollmentStorage::replace_enrollment_snapshot(std::span<const uint8_t> bytes) {
  if (poisoned_) return EnrollmentStorageError::of(Kind::Poisoned);
  // Size and directory checks happen before anything on disk changes.
  if (bytes.size() > kEnrollmentSnapshotMaxBytes) return EnrollmentStorageError::of(Kind::TooLarge);
  if (!identity::ensure_authority_directory(directory_).ok()) {
    return EnrollmentStorageError::of(Kind::SecurityValidation);
  }
  const std::string target = snapshot_path();
  struct stat st;
  // `lstat` sees a symbolic link at the target instead of following it; `ENOENT` is the first
  // write and needs no further check.
  if (::lstat(target.c_str(), &st) != 0) {
    if (errno != ENOENT) return EnrollmentStorageError::of_io(IoError::from_errno(errno));
  } else {
    // Whatever is there must be our private file before we replace it.
    PrivateFileOpen opened = identity::open_private_file(target);
    if (opened.kind != PrivateFileOpen::Kind::Opened) return private_open_error(opened);
  }
  auto written = identity::write_file_atomically(target, bytes, *env_);
  if (written.ok()) return Unit{};
  // Only a directory-sync failure poisons the storage, since the rename has already happened;
  // every other write error becomes a generic `Io` and loses its detail.
  if (written.error().kind == identity::WriteError::Kind::DirectorySync) {
    poisoned_ = true;
    return EnrollmentStorageError::of(Kind::Poisoned);
  }
  return EnrollmentStorageError::of_io(
      IoError{IoError::Kind::Other, 0, "snapshot replacement failed before publication"});
}

}  // namespace qel::subnet
