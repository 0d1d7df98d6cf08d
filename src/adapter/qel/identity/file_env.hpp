#pragma once
// The file-system calls through which security state is made durable, as a replaceable seam.
//
// `FileEnv::system()` performs the real system calls. Tests derive from `FileEnv` and override a
// call to inject a failure (an fsync that reports EIO, a rename that fails, a random source that is
// empty) so that each refusal and each poisoned state can be exercised. Every call returns 0 or
// the errno of the failure (the random source returns its own error value). Interrupted calls are
// retried by the callers, not here.
//
// `system()` is stateless and thread-safe; a test environment is as thread-safe as its author makes
// it.

#include "wire/src/crypto/random.hpp"
#include "wire/src/result.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace qel::identity {

class FileEnv {
 public:
  virtual ~FileEnv() = default;

  // fsync(2) of an open regular file.
  virtual int sync_file(int fd);
  // fsync(2) of an open directory (makes a rename in it durable).
  virtual int sync_directory(int fd);
  // rename(2).
  virtual int rename(const std::string& from, const std::string& to);
  // write(2): bytes written (>= 0), or -errno.
  virtual long write(int fd, const void* data, std::size_t size);
  // Bytes from the operating system's random source.
  virtual Status<wire::RandomError> random(std::span<uint8_t> out);

  static FileEnv& system();
};

}  // namespace qel::identity
