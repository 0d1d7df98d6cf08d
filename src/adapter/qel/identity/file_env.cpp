#include "src/adapter/qel/identity/file_env.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace qel::identity {

int FileEnv::sync_file(int fd) { return ::fsync(fd) == 0 ? 0 : errno; }

int FileEnv::sync_directory(int fd) { return ::fsync(fd) == 0 ? 0 : errno; }

int FileEnv::rename(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

long FileEnv::write(int fd, const void* data, std::size_t size) {
  const ssize_t n = ::write(fd, data, size);
  return n >= 0 ? static_cast<long>(n) : -static_cast<long>(errno);
}

Status<wire::RandomError> FileEnv::random(std::span<uint8_t> out) { return wire::random_bytes(out); }

FileEnv& FileEnv::system() {
  static FileEnv env;
  return env;
}

}  // namespace qel::identity
