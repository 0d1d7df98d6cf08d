/*
 * Writers copy the current snapshot's map under the change lock, edit the copy and publish it as a
 * new snapshot.
 */
#include "src/adapter/qel/mesh/org/grant_map.hpp"

#include "wire/src/mutex.hpp"

namespace qel::mesh {

void GrantMap::publish_locked(std::map<Key32, std::shared_ptr<const GrantEntry>> grants) {
  const uint64_t c = counter_.load(std::memory_order_acquire);
  auto next = std::make_shared<GrantSnapshot>();
  // With c = UINT64_MAX - 3 the snapshot gets version UINT64_MAX - 2, not exhausted, and the
  // counter moves to UINT64_MAX - 2; from then on the counter stays there and every snapshot is
  // exhausted with version UINT64_MAX - 1.
  next->exhausted = c >= UINT64_MAX - 2;
  next->version = c + 1;
  next->grants = std::move(grants);
  snapshot_.store(std::move(next), std::memory_order_release);
  if (c <= UINT64_MAX - 3) counter_.store(c + 1, std::memory_order_release);
}

void GrantMap::put(const Key32& grant_id, std::shared_ptr<const GrantEntry> entry) {
  wire::MutexLock lock(change_lock_);
  auto grants = load()->grants;
  grants[grant_id] = std::move(entry);
  publish_locked(std::move(grants));
}

bool GrantMap::withdraw(const Key32& grant_id, uint64_t stamp) {
  wire::MutexLock lock(change_lock_);
  auto grants = load()->grants;
  auto it = grants.find(grant_id);
  if (it == grants.end() || it->second->stamp != stamp) return false;
  grants.erase(it);
  publish_locked(std::move(grants));
  return true;
}

}  // namespace qel::mesh
