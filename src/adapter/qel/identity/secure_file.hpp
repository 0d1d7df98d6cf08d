#pragma once
// Security state on disk: trusted directories, refusing file opens, advisory state locks and
// atomic replacement.
//
// Everything another account could have planted or redirected is refused: symbolic links,
// non-regular files, files with extra hard links or loose permissions, directories owned by
// another user, and ancestor directories that another account could rewrite. Replacement writes a
// fresh temporary file beside the target, syncs it, renames it over the target and syncs the
// directory; a failed directory sync is reported apart (`WriteError::Kind::DirectorySync`), since
// the new content is then in place but not proven durable.
//
// All calls are synchronous system calls; `lock_state_file` blocks until the lock is granted. No
// failure here is fatal: every refusal is a value. Functions are thread-safe (the temporary-name
// counter is one atomic). Durability calls and the random source go through `FileEnv` so tests can
// make them fail.

#include "src/adapter/qel/identity/file_env.hpp"
#include "wire/src/error_text.hpp"
#include "wire/src/result.hpp"
#include "wire/src/unique_fd.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qel::identity {

// An I/O failure: the operating system's errors keep their kind and text ("No such file or
// directory (os error 2)"); refusals of this layer are `InvalidInput` with their own text.
struct IoError {
  enum class Kind { NotFound, InvalidInput, AlreadyExists, Other };

  Kind kind = Kind::Other;
  int os_error = 0;  // errno, 0 for refusals of this layer
  std::string message;

  static IoError from_errno(int err);
  static IoError invalid_input(std::string message) { return {Kind::InvalidInput, 0, std::move(message)}; }

  std::string text() const { return message; }
  friend bool operator==(const IoError&, const IoError&) = default;
};

using qel::UniqueFd;

// Failure of the directory checks; both forms name the directory that was being checked.
struct DirectoryError {
  enum class Kind {
    Untrusted,  // `detail` is the reason ("path exists but is not a directory", ...)
    Io,         // `detail` is "authority directory: {}" or "authority directory ancestor: {}"
  };

  Kind kind = Kind::Io;
  std::string directory;
  std::string detail;

  std::string text() const;
  friend bool operator==(const DirectoryError&, const DirectoryError&) = default;
};

// Result of `open_private_file`.
struct PrivateFileOpen {
  enum class Kind {
    Opened,    // `file` is open read-only
    Rejected,  // the path exists but is not an acceptable private file
    Io,        // `error` says why
  };

  Kind kind = Kind::Rejected;
  UniqueFd file;
  IoError error;
};

// An exclusive advisory lock on a state file's ".lock" side file, held while this object lives.
class StateLock {
 public:
  explicit StateLock(UniqueFd fd) : fd_(std::move(fd)) {}
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

struct WriteError {
  enum class Kind {
    Message,        // nothing was replaced; `message` says why
    DirectorySync,  // the new content is in place, but the directory entry could not be synced
  };

  Kind kind = Kind::Message;
  std::string message;  // Message
  IoError io;           // DirectorySync

  static WriteError of_message(std::string m) { return {Kind::Message, std::move(m), {}}; }
  static WriteError directory_sync(IoError e) { return {Kind::DirectorySync, {}, std::move(e)}; }

  std::string text() const;
  friend bool operator==(const WriteError&, const WriteError&) = default;
};

// The path without its last component: "." when that is empty; "" when there is none ("/", "").
std::string parent_path(std::string_view path);

// The absolute, lexically cleaned path: repeated separators, "." components (after a leading one)
// and a trailing separator go; ".." stays. Symbolic links are not resolved. Fails only when a
// relative path meets an unreadable current directory.
Result<std::string, IoError> normalize_path(std::string_view path);

// Checks the existing ancestors of `directory` (not the directory itself): every directory on the
// canonical chain of the nearest existing ancestor, up to "/", must be owned by the effective user
// or root and, when group- or other-writable, carry the sticky bit.
Status<DirectoryError> check_directory_ancestors(const std::string& directory);

// Accepts an existing directory owned by the effective user and not group/other-writable, or
// creates a missing one (each missing level with mode 0700), after the ancestor checks; then sets
// its mode to exactly 0700.
Status<DirectoryError> ensure_authority_directory(const std::string& directory);

// `ensure_authority_directory` succeeded (it may have created the directory).
bool is_trusted_directory(const std::string& directory);

// Opens a regular file read-only, refusing a final symbolic link ("refusing symlink: authority files
// must be regular files") and any non-regular file ("refusing non-regular file: authority files
// must be regular files"); a FIFO never blocks the open. A missing file is `NotFound`.
Result<UniqueFd, IoError> open_authority_file(const std::string& path);

// Opens a private file: a regular file with one hard link, no group/other permission bit, owned by
// the effective user. Anything else that exists is `Rejected`.
PrivateFileOpen open_private_file(const std::string& path);

// Takes the exclusive advisory lock on `state_path` + ".lock" (created with mode 0600 when
// missing, never deleted), waiting until it is granted. Failure: a detail text starting
// "state lock: ".
Result<StateLock, std::string> lock_state_file(const std::string& state_path);

// A fresh temporary name beside `target`: ".tmp.{pid}.{counter}.{16 hex random digits}" appended
// to the last component.
Result<std::string, WriteError> temp_path_for(const std::string& target, FileEnv& env = FileEnv::system());

// Replaces `target` with `bytes` atomically (temporary file, sync, rename, directory sync). Missing
// parent directories are created first.
Status<WriteError> write_file_atomically(const std::string& target, std::span<const uint8_t> bytes,
                                         FileEnv& env = FileEnv::system());

// Syncs the directory that holds `path`.
Status<IoError> sync_parent_directory(const std::string& path, FileEnv& env = FileEnv::system());

// Reads an open file from its current offset to the end.
Result<std::vector<uint8_t>, IoError> read_to_end(int fd);

// Test seam: the next value of the temporary-name counter (no increment).
uint64_t temp_name_counter_for_testing();

}  // namespace qel::identity
