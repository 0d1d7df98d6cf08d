#pragma once
// Security state on disk: trusted directories, refusing file opens, bounded reads, advisory state
// locks and atomic replacement.
//
// Everything another account could have planted or redirected is refused: symbolic links,
// non-regular files, files with extra hard links or loose permissions, directories owned by
// another user, and ancestor directories that another account could rewrite. A relative directory
// is judged by its absolute path under the current directory, so "auth" and "/home/me/auth" get
// the same verdict. Replacement writes a fresh temporary file beside the target, syncs it, renames
// it over the target and syncs the directory; a failed directory sync is reported apart
// (`FileError::Kind::DirectorySync`), since the new content is then in place but not proven
// durable. Reads are bounded by the largest file their format allows, so no file can make the
// process allocate without bound.
//
// All calls are synchronous and go through the given `FileEnv`, so tests can make any of them
// fail; `lock_state_file` blocks until the lock is granted. No failure here is fatal: every
// refusal is a `FileError`. Functions are thread-safe (the temporary-name counter is one atomic).

#include "src/adapter/qel/identity/file_env.hpp"
#include "src/adapter/qel/identity/file_error.hpp"
#include "wire/src/result.hpp"
#include "wire/src/unique_fd.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qel::identity {

using qel::UniqueFd;

// An exclusive advisory lock on a state file's ".lock" side file, held while this object lives.
class StateLock {
 public:
  explicit StateLock(UniqueFd fd) : fd_(std::move(fd)) {}
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

// The path without its last component: "." when that is empty; "" when there is none ("/", "").
std::string parent_path(std::string_view path);

// The absolute, lexically cleaned path: repeated separators, "." components (after a leading one)
// and a trailing separator go; ".." stays. Symbolic links are not resolved. Fails only when a
// relative path meets an unreadable current directory (`Os`).
Result<std::string, FileError> normalize_path(std::string_view path, FileEnv& env = FileEnv::system());

// Checks the existing ancestors of `directory` (not the directory itself), taken as an absolute
// path: every directory on the canonical chain of the nearest existing ancestor, up to "/", must
// be owned by the effective user or root and, when group- or other-writable, carry the sticky bit.
// Failures: `UntrustedDirectory` ("ancestor {} {} — another account could replace the authority
// directory entry through it"), `AncestorOs`; their path is `directory` as given.
Status<FileError> check_directory_ancestors(const std::string& directory, FileEnv& env = FileEnv::system());

// Makes `directory` (taken as an absolute path) a trusted authority directory: after the ancestor
// checks, accepts an existing directory owned by the effective user and not group/other-writable,
// or creates a missing one (each missing level with mode 0700) and checks the ancestors again;
// then sets its mode to exactly 0700. Failures: `UntrustedDirectory`, `DirectoryOs`, `AncestorOs`.
Status<FileError> ensure_authority_directory(const std::string& directory, FileEnv& env = FileEnv::system());

// Opens a regular file read-only, refusing a final symbolic link (`Symlink`) and any non-regular
// file (`NotRegular`); a FIFO never blocks the open. A missing file is `Os` with `not_found()`.
Result<UniqueFd, FileError> open_authority_file(const std::string& path, FileEnv& env = FileEnv::system());

// Opens a private file read-only: a regular file with one hard link, no group/other permission
// bit, owned by the effective user. Anything else that exists is `NotPrivate`; a failed open of a
// missing path or of a regular file is `Os`.
Result<UniqueFd, FileError> open_private_file(const std::string& path, FileEnv& env = FileEnv::system());

// Reads an open file from its current offset to the end. A file whose size or content passes
// `limit` bytes is `TooLarge` (with the limit); the buffer is sized once from the file's status
// and grows, up to `limit` + 1 bytes, only when the file grew since.
Result<std::vector<uint8_t>, FileError> read_to_end(int fd, std::size_t limit, FileEnv& env = FileEnv::system());

// Reads an open file of a secret of fixed size into `out`: from the current offset, the file must
// hold exactly `out.size()` more bytes, else `SizeChanged`. Nothing is read anywhere but `out`,
// which is wiped on every failure.
Status<FileError> read_secret_exactly(int fd, std::span<uint8_t> out, FileEnv& env = FileEnv::system());

// Takes the exclusive advisory lock on `state_path` + ".lock" (created with mode 0600 when
// missing, never deleted), waiting until it is granted. Failures: `LockOs`, `LockNotRegular`,
// `LockHardLinked` (their texts start "state lock: ").
Result<StateLock, FileError> lock_state_file(const std::string& state_path, FileEnv& env = FileEnv::system());

// A fresh temporary name beside `target`: ".tmp.{pid}.{counter}.{16 hex random digits}" appended
// to the last component. Failure: `TempNameEntropy`.
Result<std::string, FileError> temp_path_for(const std::string& target, FileEnv& env = FileEnv::system());

// Replaces `target` with `bytes` atomically (temporary file, sync, rename, directory sync). Missing
// parent directories are created first. A failure before the rename leaves the target and no
// temporary file; after it, the failure is `DirectorySync`.
Status<FileError> write_file_atomically(const std::string& target, std::span<const uint8_t> bytes,
                                        FileEnv& env = FileEnv::system());

// Syncs the directory that holds `path`.
Status<FileError> sync_parent_directory(const std::string& path, FileEnv& env = FileEnv::system());

// Test seam: the next value of the temporary-name counter (no increment).
uint64_t temp_name_counter_for_testing();

}  // namespace qel::identity
