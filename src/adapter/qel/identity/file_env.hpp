#pragma once
// The file-system calls of the secure-file layer and its users, as a replaceable seam.
//
// `FileEnv::system()` performs the real system calls. Every file operation of the layer (open,
// read, write, status queries, path resolution, directory creation, mode changes, removal,
// rename, locks, syncs) and the random source go through an environment, so a test can derive
// from `FileEnv`, override one call and make it fail (an fsync that reports EIO, a mkdir refused,
// a read that stops half way) to exercise each refusal and each poisoned state.
//
// A failed call returns `FileError::os(errno)`, with EINTR as it came: interrupted calls are
// retried by the callers, not here. `system()` is stateless and thread-safe; a test environment is
// as thread-safe as its author makes it.

#include "src/adapter/qel/identity/file_error.hpp"
#include "wire/src/crypto/random.hpp"
#include "wire/src/result.hpp"
#include "wire/src/unique_fd.hpp"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qel::identity {

class FileEnv {
 public:
  virtual ~FileEnv() = default;

  // open(2) with `flags` (and `mode` when creating).
  virtual Result<UniqueFd, FileError> open(const std::string& path, int flags, mode_t mode = 0);
  // read(2) into `out`: the bytes read, 0 at the end of the file.
  virtual Result<std::size_t, FileError> read(int fd, std::span<uint8_t> out);
  // write(2): the bytes written.
  virtual Result<std::size_t, FileError> write(int fd, std::span<const uint8_t> data);
  // stat(2) (follows symbolic links), lstat(2) (does not) and fstat(2).
  virtual Result<struct stat, FileError> stat(const std::string& path);
  virtual Result<struct stat, FileError> lstat(const std::string& path);
  virtual Result<struct stat, FileError> fstat(int fd);
  // realpath(3): the canonical path, every symbolic link, "." and ".." resolved.
  virtual Result<std::string, FileError> real_path(const std::string& path);
  // getcwd(3).
  virtual Result<std::string, FileError> current_directory();
  // mkdir(2) of one level, with `mode` before the umask.
  virtual Status<FileError> make_directory(const std::string& path, mode_t mode);
  // chmod(2) (follows symbolic links).
  virtual Status<FileError> change_mode(const std::string& path, mode_t mode);
  // unlink(2).
  virtual Status<FileError> remove_file(const std::string& path);
  // The names in a directory, "." and ".." left out, in no particular order.
  virtual Result<std::vector<std::string>, FileError> list_directory(const std::string& path);
  // rename(2).
  virtual Status<FileError> rename(const std::string& from, const std::string& to);
  // flock(2) with LOCK_EX, waiting for it when `wait`, else failing with EWOULDBLOCK at once.
  virtual Status<FileError> lock_exclusive(int fd, bool wait);
  // fsync(2) of an open regular file.
  virtual Status<FileError> sync_file(int fd);
  // fsync(2) of an open directory (makes a rename in it durable).
  virtual Status<FileError> sync_directory(int fd);
  // Bytes from the operating system's random source.
  virtual Status<wire::RandomError> random(std::span<uint8_t> out);

  static FileEnv& system();
};

}  // namespace qel::identity
