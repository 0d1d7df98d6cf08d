#include "src/adapter/qel/identity/secure_file.hpp"

#include "wire/src/hex.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace qel::identity {
namespace {

std::atomic<uint64_t> temp_counter{0};

std::string os_text(int err) {
  const char* description = strerrordesc_np(err);
  return fmt::format("{} (os error {})", description ? description : "Unknown error", err);
}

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

// "/": the root; otherwise the last component of a lexically cleaned path.
bool is_root(std::string_view path) { return !path.empty() && split_components(path).empty() && path[0] == '/'; }

Result<std::string, int> canonicalize(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return Err{errno};
  std::string out(resolved);
  std::free(resolved);
  return out;
}

int stat_follow(const std::string& path, struct stat* st) { return ::stat(path.c_str(), st) == 0 ? 0 : errno; }
int stat_nofollow(const std::string& path, struct stat* st) { return ::lstat(path.c_str(), st) == 0 ? 0 : errno; }

DirectoryError untrusted(const std::string& dir, std::string reason) {
  return {DirectoryError::Kind::Untrusted, dir, std::move(reason)};
}
DirectoryError dir_io(const std::string& dir, std::string_view context, int err) {
  return {DirectoryError::Kind::Io, dir, fmt::format("{}: {}", context, os_text(err))};
}

constexpr std::string_view kDirContext = "authority directory";
constexpr std::string_view kAncestorContext = "authority directory ancestor";

// Checks one directory of the canonical ancestor chain; the reason text when it fails.
std::optional<std::string> ancestor_problem(const struct stat& st, uid_t euid) {
  if (st.st_uid != euid && st.st_uid != 0) {
    return fmt::format("owned by uid {}, neither the current user {} nor root", st.st_uid, euid);
  }
  if ((st.st_mode & 022) != 0 && (st.st_mode & 01000) == 0) {
    return fmt::format("group/other-writable without the sticky bit (mode {:04o})", st.st_mode & 06777);
  }
  return std::nullopt;
}

int sync_retrying(FileEnv& env, int fd, bool directory) {
  for (;;) {
    const int err = directory ? env.sync_directory(fd) : env.sync_file(fd);
    if (err != EINTR) return err;
  }
}

// mkdir -p with mode 0777 (before the umask).
int create_dir_all(const std::string& dir) {
  if (dir.empty() || dir == "." || dir == "/") return 0;
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : EEXIST;
  const std::string parent = parent_path(dir);
  if (!parent.empty() && parent != dir) {
    if (const int err = create_dir_all(parent); err != 0) return err;
  }
  if (::mkdir(dir.c_str(), 0777) == 0) return 0;
  const int err = errno;
  if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  return err;
}

}  // namespace

IoError IoError::from_errno(int err) {
  Kind kind = Kind::Other;
  if (err == ENOENT) kind = Kind::NotFound;
  if (err == EEXIST) kind = Kind::AlreadyExists;
  if (err == EINVAL) kind = Kind::InvalidInput;
  return {kind, err, os_text(err)};
}

std::string DirectoryError::text() const {
  if (kind == Kind::Untrusted) return fmt::format("untrusted directory {}: {}", directory, detail);
  return fmt::format("{} ({})", detail, directory);
}

std::string WriteError::text() const {
  if (kind == Kind::Message) return message;
  return fmt::format("directory sync failed after rename: {}", io.text());
}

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

Result<std::string, IoError> normalize_path(std::string_view path) {
  std::string absolute;
  if (!path.empty() && path[0] == '/') {
    absolute = std::string(path);
  } else {
    char buffer[PATH_MAX];
    if (::getcwd(buffer, sizeof buffer) == nullptr) return IoError::from_errno(errno);
    absolute = std::string(buffer) + "/" + std::string(path);
  }
  std::string out;
  for (const std::string_view c : split_components(absolute)) {
    if (c == ".") continue;
    out += '/';
    out += c;
  }
  if (out.empty()) out = "/";
  return out;
}

Status<DirectoryError> check_directory_ancestors(const std::string& directory) {
  std::string current = directory;
  for (;;) {
    const std::string parent = parent_path(current);
    if (parent.empty() || parent == "." || is_root(parent)) return Unit{};
    struct stat st;
    if (stat_follow(parent, &st) != 0) {
      current = parent;
      continue;
    }
    const uid_t euid = ::geteuid();
    auto canonical = canonicalize(parent);
    if (!canonical) return dir_io(directory, kAncestorContext, canonical.error());
    std::string step = *canonical;
    for (;;) {
      struct stat ast;
      if (const int err = stat_nofollow(step, &ast); err != 0) return dir_io(directory, kAncestorContext, err);
      if (auto problem = ancestor_problem(ast, euid)) {
        return untrusted(directory,
                         fmt::format("ancestor {} {} \u2014 another account could replace the authority directory "
                                     "entry through it",
                                     step, *problem));
      }
      if (is_root(step)) return Unit{};
      step = parent_path(step);
      if (step.empty()) return Unit{};
    }
  }
}

Status<DirectoryError> ensure_authority_directory(const std::string& directory) {
  if (auto checked = check_directory_ancestors(directory); !checked) return checked;
  struct stat st;
  const int err = stat_nofollow(directory, &st);
  if (err == ENOENT) {
    std::vector<std::string> missing;
    std::string current = directory;
    for (;;) {
      struct stat probe;
      if (stat_follow(current, &probe) == 0) break;
      missing.push_back(current);
      const std::string parent = parent_path(current);
      if (parent.empty() || is_root(current)) break;
      current = parent;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (::mkdir(it->c_str(), 0700) != 0) return dir_io(directory, kDirContext, errno);
    }
    if (auto checked = check_directory_ancestors(directory); !checked) return checked;
  } else if (err != 0) {
    return dir_io(directory, kDirContext, err);
  } else {
    if (!S_ISDIR(st.st_mode)) return untrusted(directory, "path exists but is not a directory");
    const uid_t euid = ::geteuid();
    if (st.st_uid != euid) {
      return untrusted(directory, fmt::format("owned by uid {}, not the current effective user {}", st.st_uid, euid));
    }
    if ((st.st_mode & 022) != 0) {
      return untrusted(directory, fmt::format("group/other-writable (mode {:04o})", st.st_mode & 0777));
    }
  }
  if (::fchmodat(AT_FDCWD, directory.c_str(), 0700, 0) != 0) return dir_io(directory, kDirContext, errno);
  return Unit{};
}

bool is_trusted_directory(const std::string& directory) { return ensure_authority_directory(directory).ok(); }

Result<UniqueFd, IoError> open_authority_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP) return IoError::invalid_input("refusing symlink: authority files must be regular files");
    return IoError::from_errno(err);
  }
  UniqueFd file(fd);
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return IoError::from_errno(errno);
  if (!S_ISREG(st.st_mode)) {
    return IoError::invalid_input("refusing non-regular file: authority files must be regular files");
  }
  return file;
}

PrivateFileOpen open_private_file(const std::string& path) {
  int failure = 0;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    UniqueFd file(fd);
    struct stat st;
    if (::fstat(file.get(), &st) == 0) {
      if (!S_ISREG(st.st_mode)) return {PrivateFileOpen::Kind::Rejected, {}, {}};
      struct stat again;
      if (::fstat(file.get(), &again) != 0) return {PrivateFileOpen::Kind::Io, {}, IoError::from_errno(errno)};
      if (again.st_nlink == 1 && (again.st_mode & 077) == 0 && again.st_uid == ::geteuid()) {
        return {PrivateFileOpen::Kind::Opened, std::move(file), {}};
      }
      return {PrivateFileOpen::Kind::Rejected, {}, {}};
    }
    failure = errno;
  } else {
    failure = errno;
  }
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) {
    return {PrivateFileOpen::Kind::Io, {}, IoError::from_errno(failure)};
  }
  return {PrivateFileOpen::Kind::Rejected, {}, {}};
}

Result<StateLock, std::string> lock_state_file(const std::string& state_path) {
  const std::string lock_path = state_path + ".lock";
  const int fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return fmt::format("state lock: {}", IoError::from_errno(errno).text());
  UniqueFd file(fd);
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return fmt::format("state lock: {}", IoError::from_errno(errno).text());
  if (!S_ISREG(st.st_mode)) return std::string("state lock: refusing non-regular file: inodes must be regular files");
  while (::flock(file.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return fmt::format("state lock: {}", IoError::from_errno(errno).text());
  }
  if (::fstat(file.get(), &st) != 0) return fmt::format("state lock: {}", IoError::from_errno(errno).text());
  if (st.st_nlink != 1) {
    return fmt::format(
        "state lock: refusing .lock sidecar with {} hard links (expected 1) \u2014 a hard-linked sidecar would alias "
        "two backing paths",
        st.st_nlink);
  }
  return StateLock(std::move(file));
}

Result<std::string, WriteError> temp_path_for(const std::string& target, FileEnv& env) {
  std::array<uint8_t, 8> noise{};
  for (;;) {
    auto drawn = env.random(noise);
    if (drawn) break;
    if (drawn.error().os_error == EINTR) continue;
    return WriteError::of_message(fmt::format("temp-name entropy unavailable: {}", drawn.error().text()));
  }
  const uint64_t n = temp_counter.fetch_add(1, std::memory_order_relaxed);
  return fmt::format("{}.tmp.{}.{}.{}", target, ::getpid(), n, wire::hex_encode(noise));
}

Status<WriteError> write_file_atomically(const std::string& target, std::span<const uint8_t> bytes, FileEnv& env) {
  const std::string parent = parent_path(target);
  if (!parent.empty()) {
    if (const int err = create_dir_all(parent); err != 0) return WriteError::of_message(IoError::from_errno(err).text());
  }
  std::string temp;
  UniqueFd file;
  for (int attempt = 0; attempt < 4 && !file.valid(); ++attempt) {
    auto name = temp_path_for(target, env);
    if (!name) return name.error();
    const int fd = ::open(name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      temp = *name;
      file = UniqueFd(fd);
    } else if (errno != EEXIST) {
      return WriteError::of_message(IoError::from_errno(errno).text());
    }
  }
  if (!file.valid()) return WriteError::of_message("could not create a fresh temp file after 4 attempts");

  auto fail = [&](std::string message) -> Status<WriteError> {
    file.reset();
    ::unlink(temp.c_str());
    return WriteError::of_message(std::move(message));
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    const long n = env.write(file.get(), bytes.data() + done, bytes.size() - done);
    if (n == -EINTR) continue;
    if (n < 0) return fail(IoError::from_errno(static_cast<int>(-n)).text());
    if (n == 0) return fail("failed to write whole buffer");
    done += static_cast<std::size_t>(n);
  }
  if (const int err = sync_retrying(env, file.get(), false); err != 0) return fail(IoError::from_errno(err).text());
  file.reset();
  if (const int err = env.rename(temp, target); err != 0) return fail(IoError::from_errno(err).text());
  if (auto synced = sync_parent_directory(target, env); !synced) return WriteError::directory_sync(synced.error());
  return Unit{};
}

Status<IoError> sync_parent_directory(const std::string& path, FileEnv& env) {
  std::string parent = parent_path(path);
  if (parent.empty()) parent = "/";
  const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return IoError::from_errno(errno);
  UniqueFd dir(fd);
  if (const int err = sync_retrying(env, dir.get(), true); err != 0) return IoError::from_errno(err);
  return Unit{};
}

Result<std::vector<uint8_t>, IoError> read_to_end(int fd) {
  // Read straight into the result, sized from the file's status, so no intermediate buffer holds a
  // copy of what may be secret.
  std::vector<uint8_t> out;
  struct stat st;
  std::size_t capacity = 4096;
  if (::fstat(fd, &st) == 0 && st.st_size >= 0) capacity = static_cast<std::size_t>(st.st_size) + 1;
  out.resize(capacity);
  std::size_t used = 0;
  for (;;) {
    if (used == out.size()) out.resize(out.size() * 2);
    const ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n > 0) {
      used += static_cast<std::size_t>(n);
    } else if (n == 0) {
      out.resize(used);
      return out;
    } else if (errno != EINTR) {
      return IoError::from_errno(errno);
    }
  }
}

uint64_t temp_name_counter_for_testing() { return temp_counter.load(); }

}  // namespace qel::identity
