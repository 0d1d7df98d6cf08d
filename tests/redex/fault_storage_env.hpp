#pragma once
// A storage environment whose calls fail on demand, matched by operation and by the last
// component of the path they touch ("idx", "manifest.tmp", "v0000000002", or "" for any), or all
// of them from some call on, as if the process had died there (`crash_after`). Counts every call
// by operation and name. Thread-safe.

#include "src/adapter/qel/redex/storage_env.hpp"

#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qel::test {

class FaultStorageEnv : public redex::StorageEnv {
 public:
  enum class Op { Open, Write, Sync, Truncate, Rename, MakeDir, RemoveFile, RemoveTree, Status, List, Duplicate };

  // The next `times` calls of `op` on `name` (every call for -1) fail with `err`.
  void fail(Op op, std::string name, int err = EIO, int times = -1) {
    std::lock_guard lock(mu_);
    rules_.push_back({op, std::move(name), err, times});
  }
  void clear() {
    std::lock_guard lock(mu_);
    rules_.clear();
  }
  // The first `calls` calls (of any operation but close) go through; every later one fails with
  // EIO, so the disk is left as a process killed at that point would leave it.
  void crash_after(int calls) {
    std::lock_guard lock(mu_);
    crash_after_ = calls;
  }
  // With `crash_after`: the write the crash falls on puts the first half of its bytes in the file
  // before it fails, as a process killed in the middle of a write leaves it.
  void tear_crashing_write() {
    std::lock_guard lock(mu_);
    tear_ = true;
  }
  // Syncs that are not failed succeed without reaching the disk: for tests of a killed process,
  // whose writes the kernel keeps, where real syncs only cost time.
  void skip_syncs() {
    std::lock_guard lock(mu_);
    skip_syncs_ = true;
  }
  // Whether a call was refused because of `crash_after`.
  bool crashed() const {
    std::lock_guard lock(mu_);
    return crashed_;
  }
  int calls(Op op, const std::string& name) const {
    std::lock_guard lock(mu_);
    const auto it = calls_.find({op, name});
    return it == calls_.end() ? 0 : it->second;
  }

  int open(const std::string& path, int flags, unsigned mode) override {
    if (const int err = check(Op::Open, path)) return -err;
    const int fd = StorageEnv::open(path, flags, mode);
    if (fd >= 0) remember(fd, path);
    return fd;
  }
  void close(int fd) override {
    {
      std::lock_guard lock(mu_);
      paths_.erase(fd);
    }
    StorageEnv::close(fd);
  }
  long write(int fd, const void* data, std::size_t size) override {
    bool crash = false;
    if (const int err = check(Op::Write, path_of(fd), &crash)) {
      if (crash && tearing()) (void)StorageEnv::write(fd, data, size / 2);
      return -err;
    }
    return StorageEnv::write(fd, data, size);
  }
  int sync(int fd) override {
    if (const int err = check(Op::Sync, path_of(fd))) return err;
    {
      std::lock_guard lock(mu_);
      if (skip_syncs_) return 0;
    }
    return StorageEnv::sync(fd);
  }
  int truncate(int fd, uint64_t length) override {
    if (const int err = check(Op::Truncate, path_of(fd))) return err;
    return StorageEnv::truncate(fd, length);
  }
  int duplicate(int fd) override {
    const std::string path = path_of(fd);
    if (const int err = check(Op::Duplicate, path)) return -err;
    const int out = StorageEnv::duplicate(fd);
    if (out >= 0) remember(out, path);
    return out;
  }
  int rename(const std::string& from, const std::string& to) override {
    if (const int err = check(Op::Rename, from)) return err;
    return StorageEnv::rename(from, to);
  }
  int rename_no_replace(const std::string& from, const std::string& to) override {
    if (const int err = check(Op::Rename, from)) return err;
    return StorageEnv::rename_no_replace(from, to);
  }
  int make_directory(const std::string& path, unsigned mode) override {
    if (const int err = check(Op::MakeDir, path)) return err;
    return StorageEnv::make_directory(path, mode);
  }
  int remove_file(const std::string& path) override {
    if (const int err = check(Op::RemoveFile, path)) return err;
    return StorageEnv::remove_file(path);
  }
  int remove_tree(const std::string& path) override {
    if (const int err = check(Op::RemoveTree, path)) return err;
    return StorageEnv::remove_tree(path);
  }
  Result<redex::FileStatus, redex::OsError> status(const std::string& path, bool follow) override {
    if (const int err = check(Op::Status, path)) return Err{redex::OsError{err}};
    return StorageEnv::status(path, follow);
  }
  Result<std::vector<redex::DirEntry>, redex::OsError> list(const std::string& directory) override {
    if (const int err = check(Op::List, directory)) return Err{redex::OsError{err}};
    return StorageEnv::list(directory);
  }

 private:
  struct Rule {
    Op op;
    std::string name;
    int err;
    int remaining;
  };

  static std::string last_component(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
  }

  void remember(int fd, const std::string& path) {
    std::lock_guard lock(mu_);
    paths_[fd] = path;
  }
  std::string path_of(int fd) const {
    std::lock_guard lock(mu_);
    const auto it = paths_.find(fd);
    return it == paths_.end() ? std::string() : it->second;
  }

  bool tearing() const {
    std::lock_guard lock(mu_);
    return tear_;
  }

  // The errno the call fails with, or 0; `crash` says whether `crash_after` failed it.
  int check(Op op, const std::string& path, bool* crash = nullptr) {
    const std::string name = last_component(path);
    std::lock_guard lock(mu_);
    ++calls_[{op, name}];
    if (crash_after_ >= 0 && total_calls_++ >= crash_after_) {
      if (crash != nullptr) *crash = !crashed_;  // only the call the crash falls on tears
      crashed_ = true;
      return EIO;
    }
    for (auto& rule : rules_) {
      if (rule.op != op || rule.remaining == 0 || (!rule.name.empty() && rule.name != name)) continue;
      if (rule.remaining > 0) --rule.remaining;
      return rule.err;
    }
    return 0;
  }

  mutable std::mutex mu_;
  std::vector<Rule> rules_;
  std::map<int, std::string> paths_;
  std::map<std::pair<Op, std::string>, int> calls_;
  int crash_after_ = -1;
  int total_calls_ = 0;
  bool crashed_ = false;
  bool skip_syncs_ = false;
  bool tear_ = false;
};

}  // namespace qel::test
