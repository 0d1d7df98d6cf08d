#pragma once
// The failure of a secure-file operation (file_env.hpp, secure_file.hpp): one kind per way it can
// fail, each with its text.
//
// `path` names the file or directory concerned and is not part of the text: callers that report
// the error name the path themselves ("authority I/O at {path}: {text}"). An operating-system
// failure keeps its errno and shows as "No such file or directory (os error 2)"; the stage kinds
// (`DirectoryOs`, `AncestorOs`, `LockOs`) put the stage before it ("state lock: ...").

#include "wire/src/error_text.hpp"

#include <cstdint>
#include <string>

namespace qel::identity {

struct FileError {
  enum class Kind : uint8_t {
    Os,                  // a system call failed; `os_error` is its errno
    Symlink,             // a final symbolic link where a regular file must be
    NotRegular,          // something other than a regular file where one must be
    NotPrivate,          // not a private file: another hard link, a group/other bit, another owner, or no regular file
    UntrustedDirectory,  // the directory or an ancestor is open to another account; `detail` is the reason
    DirectoryOs,         // a system call on the directory itself failed (`os_error`)
    AncestorOs,          // a system call on an ancestor of the directory failed (`os_error`)
    LockOs,              // a system call on the state lock's side file failed (`os_error`)
    LockNotRegular,      // the state lock's side file is not a regular file
    LockHardLinked,      // the state lock's side file has `count` hard links
    TooLarge,            // the file holds more than `count` bytes, the most its format allows
    SizeChanged,         // the file changed size while it was read
    TempNameEntropy,     // no random bytes for a temporary name; `detail` is the random source's error
    TempNamesTaken,      // four fresh temporary names in a row already existed
    ShortWrite,          // a write made no progress
    DirectorySync,       // the new content is in place, but its directory could not be synced (`os_error`)
  };

  Kind kind = Kind::Os;
  int os_error = 0;    // Os, DirectoryOs, AncestorOs, LockOs, DirectorySync
  uint64_t count = 0;  // LockHardLinked: the links; TooLarge: the limit in bytes
  std::string path;    // the file or directory concerned (may be empty)
  std::string detail;  // UntrustedDirectory, TempNameEntropy

  static FileError os(int err, std::string path = {}) { return {Kind::Os, err, 0, std::move(path), {}}; }
  static FileError of(Kind kind, std::string path = {}) { return {kind, 0, 0, std::move(path), {}}; }
  static FileError at_stage(Kind stage, int err, std::string path) { return {stage, err, 0, std::move(path), {}}; }
  static FileError untrusted(std::string directory, std::string reason) {
    return {Kind::UntrustedDirectory, 0, 0, std::move(directory), std::move(reason)};
  }
  static FileError too_large(uint64_t limit, std::string path = {}) {
    return {Kind::TooLarge, 0, limit, std::move(path), {}};
  }

  // The operating system reported that the path does not exist.
  bool not_found() const;
  // The operating system reported an interrupted call (to be retried).
  bool interrupted() const;

  std::string text() const;
  friend bool operator==(const FileError&, const FileError&) = default;
};

}  // namespace qel::identity
