/*
 * Wraps POSIX file, directory, lock and random calls behind FileEnv, turning each failing return
 * into FileError::os with the errno of that call. system() hands out one shared instance.
 */
#include "src/adapter/qel/identity/file_env.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace qel::identity {
namespace {

// Zero is success; any other return takes errno, so this must be called straight after the system
// call.
Status<FileError> status_of(int rc) {
  if (rc == 0) return Unit{};
  return FileError::os(errno);
}

}  // namespace

Result<UniqueFd, FileError> FileEnv::open(const std::string& path, int flags, mode_t mode) {
  const int fd = ::open(path.c_str(), flags, mode);
  if (fd < 0) return FileError::os(errno);
  return UniqueFd(fd);
}

Result<std::size_t, FileError> FileEnv::read(int fd, std::span<uint8_t> out) {
  const ssize_t n = ::read(fd, out.data(), out.size());
  if (n < 0) return FileError::os(errno);
  // A short count, and 0 at end of file, is passed on as it is, not retried.
  return static_cast<std::size_t>(n);
}

Result<std::size_t, FileError> FileEnv::write(int fd, std::span<const uint8_t> data) {
  // As with read, a partial write is returned as it is, not retried.
  const ssize_t n = ::write(fd, data.data(), data.size());
  if (n < 0) return FileError::os(errno);
  return static_cast<std::size_t>(n);
}

Result<struct stat, FileError> FileEnv::stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return FileError::os(errno);
  return st;
}

Result<struct stat, FileError> FileEnv::lstat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return FileError::os(errno);
  return st;
}

Result<struct stat, FileError> FileEnv::fstat(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return FileError::os(errno);
  return st;
}

Result<std::string, FileError> FileEnv::real_path(const std::string& path) {
  // With a null buffer, realpath allocates the result; it is copied into a string and then
  // released with free.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return FileError::os(errno);
  std::string out(resolved);
  std::free(resolved);
  return out;
}

Result<std::string, FileError> FileEnv::current_directory() {
  char buffer[PATH_MAX];
  if (::getcwd(buffer, sizeof buffer) == nullptr) return FileError::os(errno);
  return std::string(buffer);
}

Status<FileError> FileEnv::make_directory(const std::string& path, mode_t mode) {
  return status_of(::mkdir(path.c_str(), mode));
}

Status<FileError> FileEnv::change_mode(const std::string& path, mode_t mode) {
  return status_of(::chmod(path.c_str(), mode));
}

Status<FileError> FileEnv::remove_file(const std::string& path) { return status_of(::unlink(path.c_str())); }

Result<std::vector<std::string>, FileError> FileEnv::list_directory(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return FileError::os(errno);
  std::vector<std::string> names;
  // readdir returns null both at the end and on error, and only a changed errno tells the two
  // apart, so errno is cleared first.
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  // Saved before closedir, which may overwrite errno.
  const int failed = errno;
  ::closedir(dir);
  if (failed != 0) return FileError::os(failed);
  return names;
}

Status<FileError> FileEnv::rename(const std::string& from, const std::string& to) {
  return status_of(::rename(from.c_str(), to.c_str()));
}

Status<FileError> FileEnv::lock_exclusive(int fd, bool wait) {
  // Without wait, a lock held elsewhere fails at once instead of blocking.
  return status_of(::flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB));
}

Status<FileError> FileEnv::sync_file(int fd) { return status_of(::fsync(fd)); }

Status<FileError> FileEnv::sync_directory(int fd) { return status_of(::fsync(fd)); }

Status<wire::RandomError> FileEnv::random(std::span<uint8_t> out) { return wire::random_bytes(out); }

FileEnv& FileEnv::system() {
  // A function-local static, built once on the first call; every caller gets the same object.
  static FileEnv env;
  return env;
}

}  // namespace qel::identity
