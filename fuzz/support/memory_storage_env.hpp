/*
 * Keeps each file's bytes in a shared vector keyed by path, and each open descriptor as a
 * Description that shares that vector and holds its own offset and access mode. Reads and writes
 * go through the descriptor, so one that stays open keeps working on the same bytes after its path
 * is renamed or removed. Renames and tree removals move or erase every key under a "dir/" prefix
 * in the sorted containers. Calls that return a descriptor or a byte count report errors as
 * negated errno values; the others return a positive errno, or 0 for success.
 */
#pragma once
// The event-log store's file calls over an in-memory tree, for targets that open stores many
// thousand times a second: no system call, no fsync, nothing left behind. Files and directories
// are kept by full path ("/" separated, no "." or ".." components); "/" is always there. Calls
// follow the system's results where the store relies on them (ENOENT, EEXIST, EISDIR,
// ENOTEMPTY, EBADF). Symbolic links do not exist here. Not thread-safe.

#include "src/adapter/qel/redex/storage_env.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace qel::fuzzing {

class MemoryStorageEnv final : public redex::StorageEnv {
 public:
  MemoryStorageEnv() { clear(); }

  // Forgets every file and directory and closes every descriptor.
  void clear() {
    files_.clear();
    dirs_ = {"/"};
    fds_.clear();
  }

  // A directory opens read-only with no data. A file needs an existing parent directory; O_CREAT
  // makes it empty, O_EXCL turns an existing file into -EEXIST, and O_TRUNC clears it only for a
  // writable open.
  int open(const std::string& path, int flags, unsigned) override {
    auto d = std::make_shared<Description>();
    if (dirs_.count(path) != 0) {
      if ((flags & O_ACCMODE) != O_RDONLY) return -EISDIR;
      d->directory = true;
    } else {
      if (dirs_.count(parent(path)) == 0) return -ENOENT;
      auto it = files_.find(path);
      if (it == files_.end()) {
        if (!(flags & O_CREAT)) return -ENOENT;
        it = files_.emplace(path, std::make_shared<std::vector<uint8_t>>()).first;
      } else if ((flags & O_CREAT) && (flags & O_EXCL)) {
        return -EEXIST;
      }
      if ((flags & O_TRUNC) && (flags & O_ACCMODE) != O_RDONLY) it->second->clear();
      // Shared with files_, not copied, so every descriptor on one path sees the others' writes.
      d->data = it->second;
      d->append = (flags & O_APPEND) != 0;
      d->readable = (flags & O_ACCMODE) != O_WRONLY;
      d->writable = (flags & O_ACCMODE) != O_RDONLY;
    }
    const int fd = next_fd_++;
    fds_[fd] = std::move(d);
    return fd;
  }

  void close(int fd) override { fds_.erase(fd); }

  long read(int fd, void* data, std::size_t size) override {
    Description* d = find(fd);
    if (d == nullptr || !d->readable) return -EBADF;
    if (d->directory) return -EISDIR;
    // The offset can lie past the end after a shrinking truncate; `have` is then 0 and the read
    // returns 0, like end of file.
    const std::size_t have = d->data->size() > d->offset ? d->data->size() - d->offset : 0;
    const std::size_t n = std::min(size, have);
    if (n > 0) std::memcpy(data, d->data->data() + d->offset, n);
    d->offset += n;
    return static_cast<long>(n);
  }

  long write(int fd, const void* data, std::size_t size) override {
    Description* d = find(fd);
    if (d == nullptr || !d->writable) return -EBADF;
    // With O_APPEND every write moves the offset to the current end first.
    if (d->append) d->offset = d->data->size();
    // A write past the end fills the gap with zeros: with size 4 and offset 10, writing 2 bytes
    // resizes the file to 12 and leaves bytes 4 to 9 zero.
    if (d->data->size() < d->offset + size) d->data->resize(d->offset + size);
    if (size > 0) std::memcpy(d->data->data() + d->offset, data, size);
    d->offset += size;
    return static_cast<long>(size);
  }

  int sync(int fd) override { return find(fd) != nullptr ? 0 : EBADF; }

  int truncate(int fd, uint64_t length) override {
    Description* d = find(fd);
    // Needs a writable descriptor and leaves the offset where it was.
    if (d == nullptr || !d->writable) return d == nullptr ? EBADF : EINVAL;
    d->data->resize(length);
    return 0;
  }

  int duplicate(int fd) override {
    const auto it = fds_.find(fd);
    if (it == fds_.end()) return -EBADF;
    const int out = next_fd_++;
    fds_[out] = it->second;  // one open file description, as dup(2) shares it
    return out;
  }

  long long size_of(int fd) override {
    Description* d = find(fd);
    if (d == nullptr) return -EBADF;
    return d->directory ? 0 : static_cast<long long>(d->data->size());
  }

  // A file replaces any file at `to`. A directory may replace only an empty directory, and only if
  // `to` is not a file.
  int rename(const std::string& from, const std::string& to) override {
    if (dirs_.count(parent(to)) == 0) return ENOENT;
    if (const auto it = files_.find(from); it != files_.end()) {
      if (dirs_.count(to) != 0) return EISDIR;
      auto data = it->second;
      files_.erase(it);
      files_[to] = std::move(data);
      return 0;
    }
    if (dirs_.count(from) == 0) return ENOENT;
    if (from == to) return 0;
    // Comparing against `from + "/"` means renaming "/a" to "/a/b" is refused, while renaming it
    // to "/ab" is not.
    if (to.compare(0, from.size() + 1, from + "/") == 0) return EINVAL;  // into itself
    if (files_.count(to) != 0) return ENOTDIR;
    if (dirs_.count(to) != 0) {
      if (!empty_dir(to)) return ENOTEMPTY;
      dirs_.erase(to);
    }
    move_prefix(dirs_, from, to);
    move_prefix(files_, from, to);
    return 0;
  }

  // Fails with EEXIST whenever anything exists at `to`; otherwise it behaves like rename.
  int rename_no_replace(const std::string& from, const std::string& to) override {
    if (files_.count(to) != 0 || dirs_.count(to) != 0) return EEXIST;
    return rename(from, to);
  }

  int make_directory(const std::string& path, unsigned) override {
    if (dirs_.count(path) != 0 || files_.count(path) != 0) return EEXIST;
    if (dirs_.count(parent(path)) == 0) return ENOENT;
    dirs_.insert(path);
    return 0;
  }

  int remove_file(const std::string& path) override {
    if (dirs_.count(path) != 0) return EISDIR;
    return files_.erase(path) != 0 ? 0 : ENOENT;
  }

  // Succeeds even when nothing exists at `path`.
  int remove_tree(const std::string& path) override {
    if (path == "/") return EINVAL;
    files_.erase(path);
    erase_prefix(files_, path);
    dirs_.erase(path);
    erase_prefix(dirs_, path);
    return 0;
  }

  Result<redex::FileStatus, redex::OsError> status(const std::string& path, bool) override {
    if (dirs_.count(path) != 0) return redex::FileStatus{redex::FileType::Directory, 0};
    if (const auto it = files_.find(path); it != files_.end()) {
      return redex::FileStatus{redex::FileType::Regular, it->second->size()};
    }
    // A missing path is not an error: it yields a default status.
    return redex::FileStatus{};
  }

  // Names come back relative to `directory`: directories first, then files, each group in sorted
  // path order.
  Result<std::vector<redex::DirEntry>, redex::OsError> list(const std::string& directory) override {
    if (dirs_.count(directory) == 0) return Err{redex::OsError{files_.count(directory) != 0 ? ENOTDIR : ENOENT}};
    std::vector<redex::DirEntry> out;
    for (const auto& d : dirs_) {
      if (d != directory && parent(d) == directory) out.push_back({d.substr(prefix_len(directory)), redex::FileType::Directory});
    }
    for (const auto& [f, data] : files_) {
      if (parent(f) == directory) out.push_back({f.substr(prefix_len(directory)), redex::FileType::Regular});
    }
    return out;
  }

  // The bytes of a file, or null.
  const std::vector<uint8_t>* file(const std::string& path) const {
    const auto it = files_.find(path);
    return it == files_.end() ? nullptr : it->second.get();
  }
  std::size_t open_descriptors() const { return fds_.size(); }

 private:
  struct Description {
    std::shared_ptr<std::vector<uint8_t>> data;
    std::size_t offset = 0;
    bool directory = false;
    bool append = false;
    bool readable = true;
    bool writable = false;
  };

  // "/a/b" gives "/a"; both "/a" and a path with no slash give "/".
  static std::string parent(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return path.substr(0, slash);
  }
  // The length to strip from a child path to leave its name: 1 under "/", and 3 under "/a" for
  // "/a/".
  static std::size_t prefix_len(const std::string& directory) { return directory == "/" ? 1 : directory.size() + 1; }

  template <typename Container>
  static void erase_prefix(Container& c, const std::string& dir) {
    const std::string p = dir + "/";
    // Every key starting with "dir/" sorts in one run from lower_bound, so the loop stops at the
    // first key outside it. Callers erase `dir` itself separately.
    for (auto it = c.lower_bound(p); it != c.end() && key_of(*it).compare(0, p.size(), p) == 0;) it = c.erase(it);
  }
  template <typename Container>
  static void move_prefix(Container& c, const std::string& from, const std::string& to) {
    // Moved nodes go into a separate container and are merged back afterwards, so a renamed key is
    // never met again during the same pass.
    Container moved;
    const std::string p = from + "/";
    for (auto it = c.begin(); it != c.end();) {
      const std::string& k = key_of(*it);
      if (k == from || k.compare(0, p.size(), p) == 0) {
        auto node = c.extract(it++);
        set_key(node, to + k.substr(from.size()));
        moved.insert(std::move(node));
      } else {
        ++it;
      }
    }
    c.merge(moved);
  }
  // These overloads and set_key let the prefix helpers work on both the set of directories and the
  // map of files.
  static const std::string& key_of(const std::string& k) { return k; }
  template <typename V>
  static const std::string& key_of(const std::pair<const std::string, V>& kv) {
    return kv.first;
  }
  template <typename Node>
  static void set_key(Node& node, std::string key) {
    // A map's node handle has key(), while a set's has value().
    if constexpr (requires { node.key(); }) {
      node.key() = std::move(key);
    } else {
      node.value() = std::move(key);
    }
  }

  bool empty_dir(const std::string& dir) const {
    const std::string p = dir + "/";
    const auto f = files_.lower_bound(p);
    // Each lower_bound finds the first entry at or after "dir/"; the directory is empty only when
    // neither result starts with that prefix.
    const auto d = dirs_.lower_bound(p);
    return (f == files_.end() || f->first.compare(0, p.size(), p) != 0) &&
           (d == dirs_.end() || d->compare(0, p.size(), p) != 0);
  }

  Description* find(int fd) {
    const auto it = fds_.find(fd);
    return it == fds_.end() ? nullptr : it->second.get();
  }

  std::map<std::string, std::shared_ptr<std::vector<uint8_t>>> files_;
  std::set<std::string> dirs_;
  std::map<int, std::shared_ptr<Description>> fds_;
  // Numbers start at 3 and are never reused, not even after clear().
  int next_fd_ = 3;
};

}  // namespace qel::fuzzing
