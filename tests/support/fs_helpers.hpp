/*
 * Builds and inspects real files and directories with POSIX calls, and fails the test through
 * gtest assertions when a call fails. InDirectory switches the working directory for one scope.
 */
#pragma once
// Small helpers for building real file-system fixtures in a test directory.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qel::test {

// An unused uid for "owned by another user" fixtures.
inline constexpr uid_t kOtherUid = 4242;

// Root passes permission checks, so access-refusal fixtures behave differently under it.
inline bool running_as_root() { return ::geteuid() == 0; }

inline void make_dir(const std::string& path, mode_t mode) {
  // The directory is created as 0700 and then given `mode` with chmod, so the umask never changes
  // the final mode.
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

inline void write_file(const std::string& path, std::string_view content, mode_t mode = 0600) {
  // The file is opened 0600 and chmod'd only after writing, so a read-only `mode` does not block
  // the write and the umask does not alter the result.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path;
  // The content goes out in a single write, and a short write fails the assertion.
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fd);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

inline void write_bytes(const std::string& path, std::span<const uint8_t> bytes, mode_t mode = 0600) {
  write_file(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), mode);
}

inline std::string read_file(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Returns a marker instead of failing, so a missing file shows up in a comparison message.
  if (fd < 0) return "<missing>";
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

inline mode_t mode_of(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  // Keeps the permission, setuid, setgid and sticky bits, and returns 0 when lstat fails. lstat
  // reports a symlink's own mode, not its target's.
  return st.st_mode & 07777;
}

inline bool exists(const std::string& path) {
  struct stat st;
  // Uses lstat, so a dangling symlink still counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

// Makes `path` the process's current directory while it lives, then restores the previous one.
class InDirectory {
 public:
  explicit InDirectory(const std::string& path) {
    if (::getcwd(previous_, sizeof previous_) == nullptr) ADD_FAILURE() << "getcwd failed";
    if (::chdir(path.c_str()) != 0) ADD_FAILURE() << "chdir " << path << " failed";
  }
  ~InDirectory() {
    if (::chdir(previous_) != 0) ADD_FAILURE() << "chdir back to " << previous_ << " failed";
  }
  InDirectory(const InDirectory&) = delete;
  InDirectory& operator=(const InDirectory&) = delete;

 private:
  // getcwd fails when the working directory's path does not fit in these 4096 bytes.
  char previous_[4096] = {};
};

}  // namespace qel::test
