#pragma once
// A file environment in which any call can fail on demand: set the call's error field to an errno
// and every such call fails with it until the field is cleared. `fail_path` narrows the path calls
// that fail to paths containing it; reads can also fail part way through or come in short pieces.

#include "src/adapter/qel/identity/file_env.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <string>

namespace qel::test {

class FaultEnv : public identity::FileEnv {
 public:
  using FileError = identity::FileError;

  // Calls on paths.
  int open_error = 0;
  int stat_error = 0;
  int lstat_error = 0;
  int real_path_error = 0;
  int make_directory_error = 0;
  int change_mode_error = 0;
  int remove_error = 0;
  int rename_error = 0;
  std::string fail_path;  // when set, path calls fail only for paths containing it
  // Calls on open files, and the rest.
  int read_error = 0;
  int reads_before_error = 0;   // reads that still succeed before `read_error` applies
  std::size_t read_chunk = 0;   // when set, a read returns at most this many bytes
  int write_error = 0;
  int fstat_error = 0;
  int lock_error = 0;
  int sync_file_error = 0;
  int sync_directory_error = 0;
  int current_directory_error = 0;
  int random_error = 0;
  int interrupt_next_syncs = 0;  // this many syncs report EINTR first
  std::optional<std::array<uint8_t, 8>> fixed_random;

  int sync_file_calls = 0;
  int sync_directory_calls = 0;
  int read_calls = 0;

  Result<UniqueFd, FileError> open(const std::string& path, int flags, mode_t mode) override {
    if (failing(open_error, path)) return FileError::os(open_error);
    return FileEnv::open(path, flags, mode);
  }
  Result<std::size_t, FileError> read(int fd, std::span<uint8_t> out) override {
    ++read_calls;
    if (read_error != 0) {
      if (reads_before_error == 0) return FileError::os(read_error);
      --reads_before_error;
    }
    if (read_chunk != 0) out = out.first(std::min(out.size(), read_chunk));
    return FileEnv::read(fd, out);
  }
  Result<std::size_t, FileError> write(int fd, std::span<const uint8_t> data) override {
    if (write_error != 0) return FileError::os(write_error);
    return FileEnv::write(fd, data);
  }
  Result<struct stat, FileError> stat(const std::string& path) override {
    if (failing(stat_error, path)) return FileError::os(stat_error);
    return FileEnv::stat(path);
  }
  Result<struct stat, FileError> lstat(const std::string& path) override {
    if (failing(lstat_error, path)) return FileError::os(lstat_error);
    return FileEnv::lstat(path);
  }
  Result<struct stat, FileError> fstat(int fd) override {
    if (fstat_error != 0) return FileError::os(fstat_error);
    return FileEnv::fstat(fd);
  }
  Result<std::string, FileError> real_path(const std::string& path) override {
    if (failing(real_path_error, path)) return FileError::os(real_path_error);
    return FileEnv::real_path(path);
  }
  Result<std::string, FileError> current_directory() override {
    if (current_directory_error != 0) return FileError::os(current_directory_error);
    return FileEnv::current_directory();
  }
  Status<FileError> make_directory(const std::string& path, mode_t mode) override {
    if (failing(make_directory_error, path)) return FileError::os(make_directory_error);
    return FileEnv::make_directory(path, mode);
  }
  Status<FileError> change_mode(const std::string& path, mode_t mode) override {
    if (failing(change_mode_error, path)) return FileError::os(change_mode_error);
    return FileEnv::change_mode(path, mode);
  }
  Status<FileError> remove_file(const std::string& path) override {
    if (failing(remove_error, path)) return FileError::os(remove_error);
    return FileEnv::remove_file(path);
  }
  Status<FileError> rename(const std::string& from, const std::string& to) override {
    if (failing(rename_error, to)) return FileError::os(rename_error);
    return FileEnv::rename(from, to);
  }
  Status<FileError> lock_exclusive(int fd, bool wait) override {
    if (lock_error != 0) return FileError::os(lock_error);
    return FileEnv::lock_exclusive(fd, wait);
  }
  Status<FileError> sync_file(int fd) override {
    ++sync_file_calls;
    if (interrupt_next_syncs > 0) {
      --interrupt_next_syncs;
      return FileError::os(EINTR);
    }
    if (sync_file_error != 0) return FileError::os(sync_file_error);
    return FileEnv::sync_file(fd);
  }
  Status<FileError> sync_directory(int fd) override {
    ++sync_directory_calls;
    if (sync_directory_error != 0) return FileError::os(sync_directory_error);
    return FileEnv::sync_directory(fd);
  }
  Status<wire::RandomError> random(std::span<uint8_t> out) override {
    if (random_error) return wire::RandomError{wire::RandomError::Kind::SystemCall, random_error};
    if (fixed_random) {
      std::copy_n(fixed_random->begin(), std::min(out.size(), fixed_random->size()), out.begin());
      return Unit{};
    }
    return FileEnv::random(out);
  }

 private:
  bool failing(int error, const std::string& path) const {
    return error != 0 && (fail_path.empty() || path.find(fail_path) != std::string::npos);
  }
};

}  // namespace qel::test
