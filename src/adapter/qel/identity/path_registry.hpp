#pragma once
// The process-wide registry of state-file paths whose last write could not be proven durable
// ("poisoned"), and the canonical-path cache it compares through.
//
// A state store is named by a `StoreKey`: the device and inode numbers of its ".lock" side file,
// or its path when those cannot be read. Paths are compared component by component, so repeated
// separators, "." components in the middle and a trailing separator make no difference.
//
// A path is poisoned when a replacement of it renamed the new content into place but could not sync
// the directory (`write_state_file`); every holder of that path or key then sees the same verdict
// until a store proves the path healthy again (`path_registry_clear`).
//
// Thread-safe. The cache and the registry each have one mutex and no call holds both: the canonical
// path is computed before the registry's mutex is taken. `path_registry_clear` takes the store's
// own mutex first, then the registry's.

#include "src/adapter/qel/identity/secure_file.hpp"

#include <compare>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

namespace qel::identity {

// The path rebuilt from its components (a leading "/" or "." kept, ".." kept, empty and later "."
// components dropped): two paths are equal component by component exactly when these are equal.
std::string path_component_key(std::string_view path);

class StoreKey {
 public:
  static StoreKey identity(uint64_t device, uint64_t inode) { return StoreKey(true, device, inode, {}); }
  static StoreKey of_path(std::string_view path) { return StoreKey(false, 0, 0, path_component_key(path)); }

  bool is_identity() const { return is_identity_; }
  uint64_t device() const { return device_; }
  uint64_t inode() const { return inode_; }
  const std::string& path() const { return path_; }  // component key; empty for an identity

  std::string text() const;
  friend bool operator==(const StoreKey&, const StoreKey&) = default;
  friend auto operator<=>(const StoreKey&, const StoreKey&) = default;

 private:
  StoreKey(bool is_identity, uint64_t device, uint64_t inode, std::string path)
      : is_identity_(is_identity), device_(device), inode_(inode), path_(std::move(path)) {}

  bool is_identity_;
  uint64_t device_;
  uint64_t inode_;
  std::string path_;
};

// The canonical form of `path` (symbolic links, "." and ".." resolved), cached for the life of the
// process; the path as given, uncached, when it cannot be resolved.
std::string canonical_registry_path(const std::string& path);

// True when `key` or the canonical form of `state_path` is poisoned.
bool path_registry_contains(const StoreKey& key, const std::string& state_path);

// Proves a store's path healthy again: under `store_mutex`, drops the path's entry with every key
// poisoned under it, and the store's own key.
void path_registry_clear(const StoreKey& key, const std::string& state_path, std::mutex& store_mutex);

// Removes one key from the poisoned set.
void path_registry_remove_key(const StoreKey& key);

// Marks `key` poisoned under the canonical form of `state_path`.
void path_registry_poison(const StoreKey& key, const std::string& state_path);

// `write_file_atomically` for the file of a state store: when the new content is in place but the
// directory sync failed, the store's key and path are poisoned before the error is returned.
Status<FileError> write_state_file(const StoreKey& key, const std::string& state_path, std::span<const uint8_t> bytes,
                                   FileEnv& env = FileEnv::system());

}  // namespace qel::identity
