#pragma once
// A file environment whose durability calls, rename, writes and random source fail on demand.

#include "src/adapter/qel/identity/file_env.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>

namespace qel::test {

class FaultEnv : public identity::FileEnv {
 public:
  int sync_file_error = 0;
  int sync_directory_error = 0;
  int rename_error = 0;
  int write_error = 0;
  int random_error = 0;
  int interrupt_next_syncs = 0;  // this many syncs report EINTR first
  std::optional<std::array<uint8_t, 8>> fixed_random;

  int sync_file_calls = 0;
  int sync_directory_calls = 0;

  int sync_file(int fd) override {
    ++sync_file_calls;
    if (interrupt_next_syncs > 0) {
      --interrupt_next_syncs;
      return EINTR;
    }
    return sync_file_error ? sync_file_error : FileEnv::sync_file(fd);
  }
  int sync_directory(int fd) override {
    ++sync_directory_calls;
    return sync_directory_error ? sync_directory_error : FileEnv::sync_directory(fd);
  }
  int rename(const std::string& from, const std::string& to) override {
    return rename_error ? rename_error : FileEnv::rename(from, to);
  }
  long write(int fd, const void* data, std::size_t size) override {
    return write_error ? -static_cast<long>(write_error) : FileEnv::write(fd, data, size);
  }
  Status<wire::RandomError> random(std::span<uint8_t> out) override {
    if (random_error) return wire::RandomError{wire::RandomError::Kind::SystemCall, random_error};
    if (fixed_random) {
      std::copy_n(fixed_random->begin(), std::min(out.size(), fixed_random->size()), out.begin());
      return Unit{};
    }
    return FileEnv::random(out);
  }
};

}  // namespace qel::test
