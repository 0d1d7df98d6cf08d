/*
 * Keeps two process-wide tables, each behind its own mutex: a cache from a path's component key to
 * its realpath result, and a registry of poisoned store keys grouped by the component key of the
 * canonical path. Each registry call first canonicalises the state path through the cache and
 * normalises it again with path_component_key. Only then does it take the registry mutex, so the
 * two mutexes are never held together. write_state_file poisons, path_registry_clear un-poisons,
 * and path_registry_contains reports a hit on either the key or the path.
 */
#include "src/adapter/qel/identity/path_registry.hpp"

#include "wire/src/mutex.hpp"
#include "wire/src/thread_annotations.hpp"

#include <cstdlib>
#include <map>
#include <set>

namespace qel::identity {
namespace {

// Only successful realpath results are stored and nothing is ever erased, so a path keeps its
// first resolution even if a symbolic link on it later changes.
struct CanonicalCache {
  wire::Mutex mutex;
  // component key of the path as given -> canonical path
  std::map<std::string, std::string> by_key QEL_GUARDED_BY(mutex);
};

CanonicalCache& cache() {
  static CanonicalCache c;
  return c;
}

struct Registry {
  wire::Mutex mutex;
  std::set<StoreKey> poisoned QEL_GUARDED_BY(mutex);
  std::map<std::string, std::set<StoreKey>> by_path QEL_GUARDED_BY(mutex);  // component key of the canonical path
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

// Example: "//a/./b//" gives "/a/b" and "./x/." gives "./x". A leading "." survives only while out
// is still empty, and ".." is copied like any other name.
std::string path_component_key(std::string_view path) {
  std::string out;
  std::size_t i = 0;
  bool first = true;
  if (!path.empty() && path[0] == '/') out = "/";
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    const std::size_t start = i;
    while (i < path.size() && path[i] != '/') ++i;
    if (i == start) break;
    const std::string_view c = path.substr(start, i - start);
    const bool leading = first && out.empty();
    first = false;
    if (c == "." && !leading) continue;
    if (!out.empty() && out.back() != '/') out += '/';
    out += c;
  }
  return out;
}

std::string StoreKey::text() const {
  if (is_identity_) return fmt::format("dev {} ino {}", device_, inode_);
  return path_;
}

std::string canonical_registry_path(const std::string& path) {
  const std::string key = path_component_key(path);
  auto& c = cache();
  {
    wire::MutexLock lock(c.mutex);
    if (auto it = c.by_key.find(key); it != c.by_key.end()) return it->second;
  }
  // realpath runs with no lock held, so two threads that miss on the same key both resolve it and
  // the later store wins.
  char* resolved = ::realpath(path.c_str(), nullptr);
  // Failures are not cached, so a path that becomes resolvable later is retried on the next call.
  if (resolved == nullptr) return path;
  std::string canonical(resolved);
  std::free(resolved);
  wire::MutexLock lock(c.mutex);
  c.by_key[key] = canonical;
  return canonical;
}

bool path_registry_contains(const StoreKey& key, const std::string& state_path) {
  const std::string canonical = path_component_key(canonical_registry_path(state_path));
  auto& r = registry();
  wire::MutexLock lock(r.mutex);
  return r.poisoned.contains(key) || r.by_path.contains(canonical);
}

void path_registry_clear(const StoreKey& key, const std::string& state_path, std::mutex& store_mutex) {
  wire::MutexLock store_lock(store_mutex);
  const std::string canonical = path_component_key(canonical_registry_path(state_path));
  auto& r = registry();
  wire::MutexLock lock(r.mutex);
  if (auto it = r.by_path.find(canonical); it != r.by_path.end()) {
    // Clearing a path un-poisons every key ever poisoned under it, not only the caller's key.
    for (const StoreKey& k : it->second) r.poisoned.erase(k);
    r.by_path.erase(it);
  }
  r.poisoned.erase(key);
}

void path_registry_remove_key(const StoreKey& key) {
  auto& r = registry();
  wire::MutexLock lock(r.mutex);
  r.poisoned.erase(key);
}

void path_registry_poison(const StoreKey& key, const std::string& state_path) {
  const std::string canonical = path_component_key(canonical_registry_path(state_path));
  auto& r = registry();
  wire::MutexLock lock(r.mutex);
  r.poisoned.insert(key);
  r.by_path[canonical].insert(key);
}

Status<FileError> write_state_file(const StoreKey& key, const std::string& state_path, std::span<const uint8_t> bytes,
                                   FileEnv& env) {
  auto written = write_file_atomically(state_path, bytes, env);
  // Only the DirectorySync kind poisons; any other failure is returned without touching the
  // registry.
  if (!written && written.error().kind == FileError::Kind::DirectorySync) path_registry_poison(key, state_path);
  return written;
}

}  // namespace qel::identity
