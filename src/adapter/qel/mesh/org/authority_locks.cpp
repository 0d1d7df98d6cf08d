/*
 * Takes the merge mutexes of one or two revocation store cores in a single fixed order, so two
 * threads locking the same pair never wait on each other crosswise.
 */
#include "src/adapter/qel/mesh/org/authority_locks.hpp"

#include <filesystem>
#include <functional>

namespace qel::mesh {

namespace {

// True when `a` locks before `b`: component-wise path order, then address for equal paths.
bool locks_first(const identity::RevocationCore& a, const identity::RevocationCore& b) {
  const int c = std::filesystem::path(a.path()).compare(std::filesystem::path(b.path()));
  // Equal paths fall through to address order, which std::less makes a total order even between
  // unrelated objects.
  if (c != 0) return c < 0;
  return std::less<const identity::RevocationCore*>{}(&a, &b);
}

}  // namespace

StoreMergeLocks::StoreMergeLocks(identity::RevocationCore& core, identity::RevocationCore* other) {
  // A null or identical other takes only one mutex, since locking the same std::mutex twice from
  // one thread is not allowed.
  if (!other || other == &core) {
    first_ = std::unique_lock(core.merge_mutex());
    return;
  }
  identity::RevocationCore& a = locks_first(core, *other) ? core : *other;
  identity::RevocationCore& b = &a == &core ? *other : core;
  first_ = std::unique_lock(a.merge_mutex());
  second_ = std::unique_lock(b.merge_mutex());
}

void StoreMergeLocks::unlock() {
  if (second_.owns_lock()) second_.unlock();
  if (first_.owns_lock()) first_.unlock();
}

}  // namespace qel::mesh
