/*
 * Implements the real system calls behind StorageEnv and the retrying helpers built on them. Each
 * virtual call makes exactly one system call and reports failure as errno: negated when the call
 * also returns a value, returned alone otherwise. The free helpers retry EINTR, continue short
 * reads and writes, and wrap the code in OsError. EnvFd owns one descriptor and closes it through
 * the env that opened it, so a test env sees the closes of its own descriptors.
 */
#include "src/adapter/qel/redex/storage_env.hpp"

#include "wire/src/os_error.hpp"
#include "wire/src/rename_no_replace.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace qel::redex {
namespace {

// Classifies an st_mode from stat or lstat; anything not regular, a directory or a symbolic link
// (a socket, a device, a pipe) is Other.
FileType type_of(mode_t mode) {
  if (S_ISREG(mode)) return FileType::Regular;
  if (S_ISDIR(mode)) return FileType::Directory;
  if (S_ISLNK(mode)) return FileType::Symlink;
  return FileType::Other;
}

}  // namespace

std::string OsError::text() const { return wire::os_error_text(code); }

int StorageEnv::open(const std::string& path, int flags, unsigned mode) {
  // O_CLOEXEC is always added so descriptors do not pass into a child process; failure comes back
  // as -errno, so the sign tells a descriptor from an error.
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
  return fd >= 0 ? fd : -errno;
}

void StorageEnv::close(int fd) { ::close(fd); }

long StorageEnv::read(int fd, void* data, std::size_t size) {
  const ssize_t n = ::read(fd, data, size);
  return n >= 0 ? static_cast<long>(n) : -static_cast<long>(errno);
}

long StorageEnv::write(int fd, const void* data, std::size_t size) {
  const ssize_t n = ::write(fd, data, size);
  return n >= 0 ? static_cast<long>(n) : -static_cast<long>(errno);
}

int StorageEnv::sync(int fd) { return ::fsync(fd) == 0 ? 0 : errno; }

int StorageEnv::truncate(int fd, uint64_t length) {
  return ::ftruncate(fd, static_cast<off_t>(length)) == 0 ? 0 : errno;
}

int StorageEnv::duplicate(int fd) {
  const int out = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  return out >= 0 ? out : -errno;
}

long long StorageEnv::size_of(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return -errno;
  return static_cast<long long>(st.st_size);
}

int StorageEnv::rename(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int StorageEnv::rename_no_replace(const std::string& from, const std::string& to) {
  return wire::rename_no_replace(from.c_str(), to.c_str());
}

int StorageEnv::make_directory(const std::string& path, unsigned mode) {
  return ::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0 ? 0 : errno;
}

int StorageEnv::remove_file(const std::string& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

int StorageEnv::remove_tree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  // remove_all reports through ec; an error whose value is 0 becomes EIO, so a failed removal
  // never returns 0.
  return ec ? (ec.value() != 0 ? ec.value() : EIO) : 0;
}

Result<FileStatus, OsError> StorageEnv::status(const std::string& path, bool follow) {
  struct stat st;
  const int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) {
    // A missing path is a default FileStatus (Missing, size 0) rather than an error; any other
    // failure passes its errno on.
    if (errno == ENOENT) return FileStatus{};
    return Err{OsError{errno}};
  }
  return FileStatus{type_of(st.st_mode), static_cast<uint64_t>(st.st_size)};
}

Result<std::vector<DirEntry>, OsError> StorageEnv::list(const std::string& directory) {
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return Err{OsError{errno}};
  std::vector<DirEntry> out;
  for (;;) {
    // readdir returns null both at the end and on an error, and sets errno only on an error, so
    // errno is cleared before each call to tell the two apart after the loop.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    // An entry that vanished or cannot be examined since readdir returned it is skipped rather
    // than failing the whole listing.
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    out.push_back({name, type_of(st.st_mode)});
  }
  // errno is captured before closedir, which may change it.
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return Err{OsError{err}};
  return out;
}

StorageEnv& StorageEnv::system() {
  static StorageEnv env;
  return env;
}

EnvFd& EnvFd::operator=(EnvFd&& other) noexcept {
  if (this != &other) {
    // The held descriptor is closed first; the other's env comes along with its descriptor so the
    // later close goes to the env that opened it.
    reset();
    env_ = other.env_;
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void EnvFd::reset() noexcept {
  if (fd_ >= 0) env_->close(fd_);
  fd_ = -1;
}

Result<EnvFd, OsError> open_file(StorageEnv& env, const std::string& path, int flags, unsigned mode) {
  for (;;) {
    const int fd = env.open(path, flags, mode);
    if (fd >= 0) return EnvFd(env, fd);
    // Only EINTR retries; the env returns -errno, so negating gives the positive code.
    if (fd != -EINTR) return Err{OsError{-fd}};
  }
}

Status<OsError> write_all(StorageEnv& env, int fd, std::span<const uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const long n = env.write(fd, bytes.data() + done, bytes.size() - done);
    if (n == -EINTR) continue;
    if (n < 0) return Err{OsError{static_cast<int>(-n)}};
    if (n == 0) return Err{OsError{EIO}};  // a write that makes no progress would loop for ever
    done += static_cast<std::size_t>(n);
  }
  return Unit{};
}

Result<std::size_t, OsError> read_up_to(StorageEnv& env, int fd, uint8_t* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const long n = env.read(fd, out + done, size - done);
    if (n == -EINTR) continue;
    if (n < 0) return Err{OsError{static_cast<int>(-n)}};
    // A read of 0 is end of file, and the count so far is returned, which is below size only
    // there.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Result<std::vector<uint8_t>, OsError> read_all(StorageEnv& env, int fd) {
  const long long hint = env.size_of(fd);
  // One byte beyond the reported size lets a file that did not grow be read without a resize: a
  // 100-byte file gets 101 bytes, reads 100, then a read of 0 ends the loop. A failed or zero size
  // starts at 4096.
  std::vector<uint8_t> out(hint > 0 ? static_cast<std::size_t>(hint) + 1 : 4096);
  std::size_t used = 0;
  for (;;) {
    // The buffer doubles whenever it is full, so a file that grew past the hint is still read to
    // its end.
    if (used == out.size()) out.resize(out.size() * 2);
    auto got = read_up_to(env, fd, out.data() + used, out.size() - used);
    if (!got) return Err{got.error()};
    if (*got == 0) break;
    used += *got;
  }
  out.resize(used);
  return out;
}

Status<OsError> sync_fd(StorageEnv& env, int fd) {
  for (;;) {
    const int err = env.sync(fd);
    if (err == 0) return Unit{};
    if (err != EINTR) return Err{OsError{err}};
  }
}

Status<OsError> truncate_fd(StorageEnv& env, int fd, uint64_t length) {
  for (;;) {
    const int err = env.truncate(fd, length);
    if (err == 0) return Unit{};
    if (err != EINTR) return Err{OsError{err}};
  }
}

Status<OsError> make_directories(StorageEnv& env, const std::string& path) {
  if (path.empty()) return Unit{};
  // Walk down from the root, creating each missing component.
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    // Each slash after the first character ends a prefix: "/a/b" gives "/a", then "/a/b" once find
    // returns npos; starting at pos + 1 keeps a leading slash from ending an empty first
    // component.
    pos = path.find('/', pos + 1);
    const std::string prefix = path.substr(0, pos);
    if (prefix.empty() || prefix == "/") continue;
    const int err = env.make_directory(prefix, kDirectoryMode);
    if (err == 0) continue;
    // EEXIST is accepted only when a directory is there (links followed); anything else is
    // ENOTDIR, and a failed status passes its own error.
    if (err == EEXIST) {
      auto st = env.status(prefix, true);
      if (st && st->type == FileType::Directory) continue;
      return Err{OsError{st ? ENOTDIR : st.error().code}};
    }
    return Err{OsError{err}};
  }
  return Unit{};
}

std::string join_path(const std::string& a, const std::string& b) {
  // An empty base yields b alone, and a base ending in a slash gets no second one: "d/" and "f"
  // give "d/f".
  if (a.empty()) return b;
  if (a.back() == '/') return a + b;
  return a + "/" + b;
}

}  // namespace qel::redex
