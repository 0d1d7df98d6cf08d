#include "src/adapter/qel/subnet/enrollment_storage.hpp"

#include <cerrno>

namespace qel::subnet {

using identity::FileError;
using identity::UniqueFd;
using Kind = EnrollmentStorageError::Kind;

namespace {

// The refusal or I/O error of an `open_private_file` that did not open.
EnrollmentStorageError private_open_error(const FileError& e) {
  if (e.kind == FileError::Kind::NotPrivate) return EnrollmentStorageError::of(Kind::SecurityValidation);
  return EnrollmentStorageError::of_io(e);
}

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
    case Kind::Io: return fmt::format("enrollment storage I/O: {}", io);
    case Kind::TooLarge: return "enrollment snapshot exceeds its size limit";
    case Kind::Poisoned: return "enrollment storage durability uncertain; close and reopen before use";
  }
  return "enrollment storage error";
}

Result<UniqueFd, EnrollmentStorageError> acquire_enrollment_lock(const std::string& directory,
                                                                 identity::FileEnv& env) {
  auto lock = identity::open_private_file(join(directory, kEnrollmentLockName), env);
  if (!lock) return private_open_error(lock.error());
  for (;;) {
    auto locked = env.lock_exclusive(lock->get(), false);
    if (locked) return std::move(*lock);
    if (locked.error().interrupted()) continue;
    if (locked.error().os_error == EWOULDBLOCK) return EnrollmentStorageError::of(Kind::AlreadyOwned);
    return EnrollmentStorageError::of_io(locked.error());
  }
}

EnrollmentStorage::EnrollmentStorage(std::string directory, UniqueFd lock, identity::FileEnv& env)
    : directory_(std::move(directory)), lock_(std::move(lock)), env_(&env) {
  remove_leftover_snapshot_temps();
}

void EnrollmentStorage::remove_leftover_snapshot_temps() const {
  // Only the lock holder writes snapshots, so every temporary file here was left by a writer that
  // died before its rename.
  const std::string prefix = std::string(kEnrollmentSnapshotName) + ".tmp.";
  auto names = env_->list_directory(directory_);
  if (!names) return;
  for (const std::string& name : *names) {
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string path = join(directory_, name);
    auto st = env_->lstat(path);
    if (!st || S_ISDIR(st->st_mode)) continue;
    (void)env_->remove_file(path);
  }
}

std::string EnrollmentStorage::snapshot_path() const { return join(directory_, kEnrollmentSnapshotName); }

Result<std::vector<uint8_t>, EnrollmentStorageError> EnrollmentStorage::read_enrollment_snapshot() const {
  if (poisoned_) return EnrollmentStorageError::of(Kind::Poisoned);
  auto file = identity::open_private_file(snapshot_path(), *env_);
  if (!file) return private_open_error(file.error());
  auto bytes = identity::read_to_end(file->get(), kEnrollmentSnapshotMaxBytes, *env_);
  if (!bytes) {
    if (bytes.error().kind == FileError::Kind::TooLarge) return EnrollmentStorageError::of(Kind::TooLarge);
    return EnrollmentStorageError::of_io(bytes.error());
  }
  return std::move(*bytes);
}

Status<EnrollmentStorageError> EnrollmentStorage::replace_enrollment_snapshot(std::span<const uint8_t> bytes) {
  if (poisoned_) return EnrollmentStorageError::of(Kind::Poisoned);
  if (bytes.size() > kEnrollmentSnapshotMaxBytes) return EnrollmentStorageError::of(Kind::TooLarge);
  if (!identity::ensure_authority_directory(directory_, *env_)) {
    return EnrollmentStorageError::of(Kind::SecurityValidation);
  }
  const std::string target = snapshot_path();
  if (auto st = env_->lstat(target); !st) {
    if (!st.error().not_found()) return EnrollmentStorageError::of_io(st.error());
  } else {
    // Whatever is there must be our private file before we replace it.
    auto existing = identity::open_private_file(target, *env_);
    if (!existing) return private_open_error(existing.error());
  }
  auto written = identity::write_file_atomically(target, bytes, *env_);
  if (written) return Unit{};
  if (written.error().kind == FileError::Kind::DirectorySync) {
    poisoned_ = true;
    return EnrollmentStorageError::of(Kind::Poisoned);
  }
  return EnrollmentStorageError::of_io("snapshot replacement failed before publication");
}

}  // namespace qel::subnet
