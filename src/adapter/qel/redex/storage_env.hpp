#pragma once
// The file-system calls of the event-log store, as a replaceable seam.
//
// `StorageEnv::system()` performs the real system calls. Tests derive from `StorageEnv` and
// override a call to inject a failure (a write, truncation, fsync or rename that reports EIO, a
// directory that cannot be created or listed) so that every rollback, refusal and poisoned state
// can be exercised. Calls that yield a value return it (>= 0) or -errno; the others return 0 or
// the errno of the failure. Interrupted calls are retried by the helpers below, not here.
//
// `system()` is stateless and thread-safe; a test environment is as thread-safe as its author
// makes it.

#include "wire/src/result.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qel::redex {

// Modes of everything the store creates: event logs are private to the owner.
inline constexpr unsigned kDirectoryMode = 0700;
inline constexpr unsigned kFileMode = 0600;

enum class FileType : uint8_t { Missing, Regular, Directory, Symlink, Other };

struct FileStatus {
  FileType type = FileType::Missing;
  uint64_t size = 0;
};

struct DirEntry {
  std::string name;
  FileType type = FileType::Other;  // as lstat sees it (a symbolic link is not followed)
};

// An operating-system error number, shown as its display text ("... (os error 5)").
struct OsError {
  int code = 0;
  std::string text() const;
  friend bool operator==(const OsError&, const OsError&) = default;
};

class StorageEnv {
 public:
  virtual ~StorageEnv() = default;

  // open(2) with O_CLOEXEC added: a descriptor or -errno.
  virtual int open(const std::string& path, int flags, unsigned mode);
  virtual void close(int fd);
  // read(2) / write(2): bytes moved or -errno.
  virtual long read(int fd, void* data, std::size_t size);
  virtual long write(int fd, const void* data, std::size_t size);
  // fsync(2) of a file or a directory.
  virtual int sync(int fd);
  // ftruncate(2).
  virtual int truncate(int fd, uint64_t length);
  // fcntl(F_DUPFD_CLOEXEC): a descriptor or -errno.
  virtual int duplicate(int fd);
  // The size of an open file, or -errno.
  virtual long long size_of(int fd);
  // rename(2), replacing `to`.
  virtual int rename(const std::string& from, const std::string& to);
  // rename(2) that never replaces: EEXIST when something is at `to` already
  // (`wire::rename_no_replace`, which says how a file system without such a rename is served).
  virtual int rename_no_replace(const std::string& from, const std::string& to);
  // mkdir(2) of one directory; EEXIST when something is there already.
  virtual int make_directory(const std::string& path, unsigned mode);
  // unlink(2).
  virtual int remove_file(const std::string& path);
  // Removes a directory with everything in it (symbolic links inside are removed, not followed).
  virtual int remove_tree(const std::string& path);
  // stat(2) when `follow`, else lstat(2). A missing path is `Missing`, not an error.
  virtual Result<FileStatus, OsError> status(const std::string& path, bool follow);
  // The entries of a directory, "." and ".." left out; entries that cannot be examined are
  // skipped.
  virtual Result<std::vector<DirEntry>, OsError> list(const std::string& directory);

  static StorageEnv& system();
};

// An owned descriptor of the env that opened it, closed through that env.
class EnvFd {
 public:
  EnvFd() = default;
  EnvFd(StorageEnv& env, int fd) : env_(&env), fd_(fd) {}
  EnvFd(EnvFd&& other) noexcept : env_(other.env_), fd_(other.fd_) { other.fd_ = -1; }
  EnvFd& operator=(EnvFd&& other) noexcept;
  EnvFd(const EnvFd&) = delete;
  EnvFd& operator=(const EnvFd&) = delete;
  ~EnvFd() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  void reset() noexcept;

 private:
  StorageEnv* env_ = nullptr;
  int fd_ = -1;
};

// The helpers every caller uses: interrupted calls retried, short reads and writes continued.
Result<EnvFd, OsError> open_file(StorageEnv& env, const std::string& path, int flags, unsigned mode = kFileMode);
Status<OsError> write_all(StorageEnv& env, int fd, std::span<const uint8_t> bytes);
// Everything from the descriptor's position to the end.
Result<std::vector<uint8_t>, OsError> read_all(StorageEnv& env, int fd);
// Up to `size` bytes from the position (fewer only at the end of the file).
Result<std::size_t, OsError> read_up_to(StorageEnv& env, int fd, uint8_t* out, std::size_t size);
Status<OsError> sync_fd(StorageEnv& env, int fd);
Status<OsError> truncate_fd(StorageEnv& env, int fd, uint64_t length);
// Creates `path` and every missing parent with kDirectoryMode; an existing directory is fine.
Status<OsError> make_directories(StorageEnv& env, const std::string& path);

// `a` + "/" + `b`.
std::string join_path(const std::string& a, const std::string& b);

}  // namespace qel::redex
