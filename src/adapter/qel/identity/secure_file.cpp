/*
 * Implements the on-disk security routines declared in the header, with every system access going
 * through `FileEnv` except the effective-uid and pid lookups. Lexical path helpers
 * (`split_components`, `parent_path`, `normalize_path`) feed the ancestor walk, and the ancestor
 * walk runs before and after `ensure_authority_directory` creates anything. Opens check the type,
 * owner and mode with `fstat` on the opened descriptor. Reads loop over `read_into`, which retries
 * interrupted reads. `write_file_atomically` names its temporary file with `temp_path_for`, whose
 * process-wide atomic counter is the only state the functions share.
 */
#include "src/adapter/qel/identity/secure_file.hpp"

#include "wire/src/crypto/secure_memory.hpp"
#include "wire/src/hex.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

namespace qel::identity {
namespace {

using Kind = FileError::Kind;

// Relaxed ordering is enough here: only the distinctness of each fetched value matters, and
// `fetch_add` gives each caller its own value.
std::atomic<uint64_t> temp_counter{0};

// Returns views into `path`, so `path` must outlive the result. Empty components are dropped, so
// "//a///b/" gives {"a", "b"}, and "" and "/" both give an empty vector.
std::vector<std::string_view> split_components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    const std::size_t start = i;
    while (i < path.size() && path[i] != '/') ++i;
    if (i > start) out.push_back(path.substr(start, i - start));
  }
  return out;
}

// "/" (or any run of separators only).
bool is_root(std::string_view path) { return !path.empty() && split_components(path).empty() && path[0] == '/'; }

// The errno of an operating-system failure, for re-labelling it with the stage it happened in.
int errno_of(const FileError& e) { return e.kind == Kind::Os ? e.os_error : EIO; }

// Checks one directory of the canonical ancestor chain; the reason text when it fails.
std::optional<std::string> ancestor_problem(const struct stat& st, uid_t euid) {
  // Root ownership is accepted for ancestors, unlike the authority directory itself, which must
  // belong to the effective user.
  if (st.st_uid != euid && st.st_uid != 0) {
    return fmt::format("owned by uid {}, neither the current user {} nor root", st.st_uid, euid);
  }
  // 022 are the group/other write bits and 01000 is the sticky bit, so a mode-1777 directory such
  // as /tmp passes and a mode-0775 one fails.
  if ((st.st_mode & 022) != 0 && (st.st_mode & 01000) == 0) {
    return fmt::format("group/other-writable without the sticky bit (mode {:04o})", st.st_mode & 06777);
  }
  return std::nullopt;
}

// Only an interrupted sync is retried; success or any other failure is returned as it is.
Status<FileError> sync_retrying(FileEnv& env, int fd, bool directory) {
  for (;;) {
    auto synced = directory ? env.sync_directory(fd) : env.sync_file(fd);
    if (synced || !synced.error().interrupted()) return synced;
  }
}

// Reads into `out` until it is full or the file ends; the bytes read.
Result<std::size_t, FileError> read_into(FileEnv& env, int fd, std::span<uint8_t> out) {
  std::size_t used = 0;
  while (used < out.size()) {
    auto n = env.read(fd, out.subspan(used));
    if (!n) {
      // An interrupted read is retried without advancing `used`.
      if (n.error().interrupted()) continue;
      return n.error();
    }
    // A zero-byte read ends the loop, so the count can be short of `out.size()` only at end of
    // file.
    if (*n == 0) break;
    used += *n;
  }
  return used;
}

// mkdir -p with mode 0777 (before the umask).
Status<FileError> create_dir_all(FileEnv& env, const std::string& dir) {
  // "", "." and "/" always exist, so there is nothing to create.
  if (dir.empty() || dir == "." || is_root(dir)) return Unit{};
  if (auto st = env.stat(dir)) {
    if (S_ISDIR(st->st_mode)) return Unit{};
    // A non-directory in the way is reported as EEXIST on that path.
    return FileError::os(EEXIST, dir);
  }
  const std::string parent = parent_path(dir);
  if (!parent.empty() && parent != dir) {
    // The parent is created first, so the levels are made top-down.
    if (auto made = create_dir_all(env, parent); !made) return made;
  }
  auto made = env.make_directory(dir, 0777);
  if (made) return Unit{};
  // EEXIST is accepted only when a directory now stands at the path, for example one created by
  // another process between the stat and the mkdir.
  if (made.error().os_error == EEXIST) {
    if (auto st = env.stat(dir); st && S_ISDIR(st->st_mode)) return Unit{};
  }
  return made;
}

// `directory` as an absolute path; a failure to read the current directory is labelled `stage`.
Result<std::string, FileError> absolute_directory(const std::string& directory, Kind stage, FileEnv& env) {
  auto absolute = normalize_path(directory, env);
  // `normalize_path` fails only while reading the current directory; the errno is kept, but the
  // stage and the path as the caller gave it replace the original label.
  if (!absolute) return FileError::at_stage(stage, errno_of(absolute.error()), directory);
  return absolute;
}

}  // namespace

// Worked examples: "a/b/" gives "a", "a" gives ".", "/a" gives "/", and "//a//b" gives "//a" (cut
// stops at the 'b', keep backs over the two separators).
std::string parent_path(std::string_view path) {
  // Drop trailing separators, then the last component, then the separators before it.
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  if (end == 0) return "";  // "" or "/": no parent
  std::size_t cut = end;
  while (cut > 0 && path[cut - 1] != '/') --cut;
  if (cut == 0) return ".";
  std::size_t keep = cut;
  while (keep > 0 && path[keep - 1] == '/') --keep;
  if (keep == 0) return "/";
  return std::string(path.substr(0, keep));
}

// Purely lexical: with a current directory of "/home/me", "./auth/" becomes "/home/me/./auth/" and
// then "/home/me/auth". Any ".." is kept.
Result<std::string, FileError> normalize_path(std::string_view path, FileEnv& env) {
  std::string absolute;
  if (!path.empty() && path[0] == '/') {
    absolute = std::string(path);
  } else {
    auto cwd = env.current_directory();
    if (!cwd) return cwd.error();
    absolute = *cwd + "/" + std::string(path);
  }
  std::string out;
  for (const std::string_view c : split_components(absolute)) {
    if (c == ".") continue;
    out += '/';
    out += c;
  }
  // An input made only of separators and "." components yields "/".
  if (out.empty()) out = "/";
  return out;
}

// Climbs lexically to the nearest existing ancestor, canonicalises it, and then checks each
// directory from there up to "/" with `lstat`.
Status<FileError> check_directory_ancestors(const std::string& directory, FileEnv& env) {
  auto absolute = absolute_directory(directory, Kind::AncestorOs, env);
  if (!absolute) return absolute.error();
  std::string current = *absolute;
  for (;;) {
    const std::string parent = parent_path(current);
    // When the first existing ancestor would be "/" itself (or the path is "/"), nothing is
    // examined, not even root.
    if (parent.empty() || is_root(parent)) return Unit{};
    // A parent whose `stat` fails for any reason is skipped as missing; for /home/me/a/b with only
    // /home/me present, the walk checks from /home/me.
    if (!env.stat(parent)) {
      current = parent;
      continue;
    }
    const uid_t euid = ::geteuid();
    // `real_path` resolves symbolic links, so the chain checked is the one the kernel actually
    // traverses.
    auto canonical = env.real_path(parent);
    if (!canonical) return FileError::at_stage(Kind::AncestorOs, errno_of(canonical.error()), directory);
    std::string step = *canonical;
    for (;;) {
      auto st = env.lstat(step);
      if (!st) return FileError::at_stage(Kind::AncestorOs, errno_of(st.error()), directory);
      if (auto problem = ancestor_problem(*st, euid)) {
        return FileError::untrusted(
            directory, fmt::format("ancestor {} {} \u2014 another account could replace the authority directory "
                                   "entry through it",
                                   step, *problem));
      }
      if (is_root(step)) return Unit{};
      step = parent_path(step);
      if (step.empty()) return Unit{};
    }
  }
}

Status<FileError> ensure_authority_directory(const std::string& directory, FileEnv& env) {
  auto absolute = absolute_directory(directory, Kind::DirectoryOs, env);
  if (!absolute) return absolute.error();
  const std::string& dir = *absolute;
  const auto dir_os = [&](const FileError& e) { return FileError::at_stage(Kind::DirectoryOs, errno_of(e), directory); };

  // Ancestors are checked before anything is created or inspected, and the error keeps the
  // caller's spelling of the path.
  if (auto checked = check_directory_ancestors(dir, env); !checked) {
    FileError e = std::move(checked.error());
    e.path = directory;
    return e;
  }
  // `lstat` does not follow a final symbolic link, so a link at `dir` fails the S_ISDIR test
  // below.
  auto st = env.lstat(dir);
  if (!st && st.error().not_found()) {
    // Create the missing chain top-down, one level at a time.
    std::vector<std::string> missing;
    std::string current = dir;
    for (;;) {
      if (env.stat(current)) break;
      missing.push_back(current);
      const std::string parent = parent_path(current);
      if (parent.empty() || is_root(current)) break;
      current = parent;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      // Mode 0700 is still reduced by the umask; only `dir` itself is set explicitly at the end.
      if (auto made = env.make_directory(*it, 0700); !made) return dir_os(made.error());
    }
    // The newly created levels are now part of the ancestor chain, so the chain is checked again.
    if (auto checked = check_directory_ancestors(dir, env); !checked) {
      FileError e = std::move(checked.error());
      e.path = directory;
      return e;
    }
  } else if (!st) {
    return dir_os(st.error());
  } else {
    if (!S_ISDIR(st->st_mode)) return FileError::untrusted(directory, "path exists but is not a directory");
    const uid_t euid = ::geteuid();
    // Stricter than the ancestor rule: root ownership is not accepted, and no sticky-bit exemption
    // applies.
    if (st->st_uid != euid) {
      return FileError::untrusted(directory,
                                  fmt::format("owned by uid {}, not the current effective user {}", st->st_uid, euid));
    }
    if ((st->st_mode & 022) != 0) {
      return FileError::untrusted(directory, fmt::format("group/other-writable (mode {:04o})", st->st_mode & 0777));
    }
  }
  // Runs on both paths, clearing any bits left by the umask or by an earlier mode.
  if (auto changed = env.change_mode(dir, 0700); !changed) return dir_os(changed.error());
  return Unit{};
}

Result<UniqueFd, FileError> open_authority_file(const std::string& path, FileEnv& env) {
  // O_NOFOLLOW makes a final symbolic link fail with ELOOP; O_NONBLOCK keeps the open of a FIFO
  // from waiting for a writer.
  auto file = env.open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (!file) {
    if (file.error().kind == Kind::Os && file.error().os_error == ELOOP) return FileError::of(Kind::Symlink, path);
    return FileError::os(file.error().os_error, path);
  }
  // `fstat` on the descriptor judges the object actually opened, not whatever the path names
  // afterwards.
  auto st = env.fstat(file->get());
  if (!st) return FileError::os(errno_of(st.error()), path);
  if (!S_ISREG(st->st_mode)) return FileError::of(Kind::NotRegular, path);
  return std::move(*file);
}

Result<UniqueFd, FileError> open_private_file(const std::string& path, FileEnv& env) {
  FileError failure;
  if (auto file = env.open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)) {
    auto st = env.fstat(file->get());
    if (st) {
      if (!S_ISREG(st->st_mode)) return FileError::of(Kind::NotPrivate, path);
      auto again = env.fstat(file->get());
      if (!again) return FileError::os(errno_of(again.error()), path);
      // The file must have exactly one link, no group/other permission bits, and the effective
      // user as owner.
      if (again->st_nlink == 1 && (again->st_mode & 077) == 0 && again->st_uid == ::geteuid()) {
        return std::move(*file);
      }
      return FileError::of(Kind::NotPrivate, path);
    }
    failure = std::move(st.error());
  } else {
    failure = std::move(file.error());
  }
  // The open or the status query failed: a path that is there but is not a regular file (a
  // symbolic link, a directory, a FIFO) is refused; anything else is the failure itself.
  auto st = env.lstat(path);
  // If `lstat` also fails, or it shows a regular file, the original open or stat failure is
  // reported; any other existing type is NotPrivate.
  if (!st || S_ISREG(st->st_mode)) return FileError::os(errno_of(failure), path);
  return FileError::of(Kind::NotPrivate, path);
}

Result<std::vector<uint8_t>, FileError> read_to_end(int fd, std::size_t limit, FileEnv& env) {
  auto st = env.fstat(fd);
  if (!st) return st.error();
  // The limit is enforced before allocation, so a huge reported size costs nothing.
  if (st->st_size < 0 || static_cast<uint64_t>(st->st_size) > limit) return FileError::too_large(limit);
  // One byte past the reported size shows whether the file grew since; only then does the buffer
  // grow, and never past one byte over the limit.
  const std::size_t most = limit == SIZE_MAX ? limit : limit + 1;
  // Example: size 100 with limit 1000 gives a 101-byte buffer and most = 1001. A full buffer means
  // the file grew, so it doubles (202, 404, 808, then 1001), and filling 1001 bytes is TooLarge.
  std::vector<uint8_t> out(std::min(static_cast<std::size_t>(st->st_size) + 1, most));
  std::size_t used = 0;
  for (;;) {
    auto n = read_into(env, fd, std::span<uint8_t>(out).subspan(used));
    if (!n) return n.error();
    used += *n;
    // `read_into` returns short only at end of file.
    if (used < out.size()) break;  // the end of the file
    if (out.size() == most) return FileError::too_large(limit);
    out.resize(std::min(out.size() * 2, most));
  }
  if (used > limit) return FileError::too_large(limit);
  out.resize(used);
  return out;
}

Status<FileError> read_secret_exactly(int fd, std::span<uint8_t> out, FileEnv& env) {
  uint8_t extra = 0;
  const auto fail = [&](FileError e) -> Status<FileError> {
    // The one-byte probe is wiped too, since it may hold a byte of the file.
    wire::secure_wipe(out);
    wire::secure_wipe(&extra, 1);
    return e;
  };
  auto n = read_into(env, fd, out);
  if (!n) return fail(n.error());
  if (*n < out.size()) return fail(FileError::of(Kind::SizeChanged));
  // A successful one-byte read past `out` shows the file holds more than expected.
  auto more = read_into(env, fd, std::span<uint8_t>(&extra, 1));
  if (!more) return fail(more.error());
  if (*more != 0) return fail(FileError::of(Kind::SizeChanged));
  return Unit{};
}

Result<StateLock, FileError> lock_state_file(const std::string& state_path, FileEnv& env) {
  const std::string lock_path = state_path + ".lock";
  const auto lock_os = [&](const FileError& e) { return FileError::at_stage(Kind::LockOs, errno_of(e), lock_path); };
  // O_CREAT without O_EXCL reuses an existing lock file; O_NOFOLLOW refuses a symbolic link at the
  // lock path.
  auto file = env.open(lock_path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (!file) return lock_os(file.error());
  auto st = env.fstat(file->get());
  if (!st) return lock_os(st.error());
  if (!S_ISREG(st->st_mode)) return FileError::of(Kind::LockNotRegular, lock_path);
  for (;;) {
    auto locked = env.lock_exclusive(file->get(), true);
    if (locked) break;
    // Only interrupted attempts are retried.
    if (!locked.error().interrupted()) return lock_os(locked.error());
  }
  // The link count is read again after the lock is held, when it reflects the file actually
  // locked. A second hard link (nlink 2) is refused, and the count is recorded in the error.
  st = env.fstat(file->get());
  if (!st) return lock_os(st.error());
  if (st->st_nlink != 1) {
    FileError e = FileError::of(Kind::LockHardLinked, lock_path);
    e.count = st->st_nlink;
    return e;
  }
  return StateLock(std::move(*file));
}

Result<std::string, FileError> temp_path_for(const std::string& target, FileEnv& env) {
  std::array<uint8_t, 8> noise{};
  for (;;) {
    auto drawn = env.random(noise);
    if (drawn) break;
    // Only EINTR is retried; any other entropy failure is returned with its text.
    if (drawn.error().os_error == EINTR) continue;
    FileError e = FileError::of(Kind::TempNameEntropy, target);
    e.detail = drawn.error().text();
    return e;
  }
  // The pid separates processes, and the counter separates calls within this process even if the
  // random bytes repeated. The result looks like "state.tmp.4242.7." followed by 16 hex digits.
  const uint64_t n = temp_counter.fetch_add(1, std::memory_order_relaxed);
  return fmt::format("{}.tmp.{}.{}.{}", target, ::getpid(), n, wire::hex_encode(noise));
}

Status<FileError> write_file_atomically(const std::string& target, std::span<const uint8_t> bytes, FileEnv& env) {
  // For a bare file name the parent is ".", which `create_dir_all` accepts without creating
  // anything.
  if (const std::string parent = parent_path(target); !parent.empty()) {
    if (auto made = create_dir_all(env, parent); !made) return made;
  }
  std::string temp;
  UniqueFd file;
  // O_EXCL guarantees a new file; an existing name draws a fresh one, up to four tries, and any
  // other error stops at once.
  for (int attempt = 0; attempt < 4 && !file.valid(); ++attempt) {
    auto name = temp_path_for(target, env);
    if (!name) return name.error();
    auto created = env.open(*name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (created) {
      temp = std::move(*name);
      file = std::move(*created);
    } else if (created.error().os_error != EEXIST) {
      return created.error();
    }
  }
  if (!file.valid()) return FileError::of(Kind::TempNamesTaken, target);

  // Closes the descriptor before removing the temporary file; the target is left untouched.
  const auto fail = [&](FileError e) -> Status<FileError> {
    file.reset();
    (void)env.remove_file(temp);  // best effort: the failure that matters is `e`
    return e;
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    auto n = env.write(file.get(), bytes.subspan(done));
    if (!n) {
      if (n.error().interrupted()) continue;
      return fail(n.error());
    }
    // A zero-byte write would loop forever, so it is reported as ShortWrite.
    if (*n == 0) return fail(FileError::of(Kind::ShortWrite, temp));
    done += *n;
  }
  // Syncing before the rename ensures the name never points at unwritten data.
  if (auto synced = sync_retrying(env, file.get(), false); !synced) return fail(synced.error());
  file.reset();
  if (auto renamed = env.rename(temp, target); !renamed) return fail(renamed.error());
  // The target has already been replaced here, so nothing is removed; only the durability of the
  // rename is in doubt.
  if (auto synced = sync_parent_directory(target, env); !synced) {
    return FileError::at_stage(Kind::DirectorySync, errno_of(synced.error()), target);
  }
  return Unit{};
}

Status<FileError> sync_parent_directory(const std::string& path, FileEnv& env) {
  std::string parent = parent_path(path);
  // `parent_path` gives "" only for "" or "/", both of which live under "/".
  if (parent.empty()) parent = "/";
  auto dir = env.open(parent, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!dir) return dir.error();
  return sync_retrying(env, dir->get(), true);
}

// Reads the counter without incrementing it.
uint64_t temp_name_counter_for_testing() { return temp_counter.load(); }

}  // namespace qel::identity
