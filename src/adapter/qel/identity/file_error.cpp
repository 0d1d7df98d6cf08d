/*
 * Gives each secure-file failure its text and answers the two questions callers ask of an
 * operating-system failure: was the path missing, and was the call interrupted. Both predicates
 * look only at the Os kind, so an ENOENT or EINTR carried by a stage kind such as DirectoryOs,
 * AncestorOs or LockOs counts as neither. The text never includes `path`.
 */
#include "src/adapter/qel/identity/file_error.hpp"

#include "wire/src/os_error.hpp"

#include <cerrno>

namespace qel::identity {

bool FileError::not_found() const { return kind == Kind::Os && os_error == ENOENT; }

bool FileError::interrupted() const { return kind == Kind::Os && os_error == EINTR; }

std::string FileError::text() const {
  switch (kind) {
    case Kind::Os: return wire::os_error_text(os_error);
    case Kind::Symlink: return "refusing symlink: authority files must be regular files";
    case Kind::NotRegular: return "refusing non-regular file: authority files must be regular files";
    case Kind::NotPrivate:
      return "refusing a file that is not private: it must be a regular file with one hard link, owned by the "
             "current user, with no group or other permission";
    // The reason string given to `untrusted` is the whole text, with no prefix added here.
    case Kind::UntrustedDirectory: return detail;
    case Kind::DirectoryOs: return fmt::format("authority directory: {}", wire::os_error_text(os_error));
    case Kind::AncestorOs: return fmt::format("authority directory ancestor: {}", wire::os_error_text(os_error));
    case Kind::LockOs: return fmt::format("state lock: {}", wire::os_error_text(os_error));
    case Kind::LockNotRegular: return "state lock: refusing non-regular file: inodes must be regular files";
    case Kind::LockHardLinked:
      // `count` is the number of hard links found: a value of 2 reads "refusing .lock sidecar with
      // 2 hard links (expected 1)" followed by the aliasing explanation.
      return fmt::format(
          "state lock: refusing .lock sidecar with {} hard links (expected 1) \u2014 a hard-linked sidecar would "
          "alias two backing paths",
          count);
    case Kind::TooLarge: return fmt::format("file larger than {} bytes, the most its format allows", count);
    case Kind::SizeChanged: return "file changed size while it was read";
    case Kind::TempNameEntropy: return fmt::format("temp-name entropy unavailable: {}", detail);
    case Kind::TempNamesTaken: return "could not create a fresh temp file after 4 attempts";
    case Kind::ShortWrite: return "failed to write whole buffer";
    case Kind::DirectorySync: return fmt::format("directory sync failed after rename: {}", wire::os_error_text(os_error));
  }
  // Reached only for a Kind value outside the enumeration, such as one cast from an out-of-range
  // integer.
  return "file error";
}

}  // namespace qel::identity
