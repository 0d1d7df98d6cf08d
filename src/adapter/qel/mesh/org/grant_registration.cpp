/*
 * Counts holders per registration key in the node's table, and the first holder of a key publishes
 * its grant into the grant map. When a set is destroyed, it drops one holder for each of its keys.
 * The last holder of a key erases the entry and withdraws its grant, but only while the map still
 * holds that grant's stamp. It then clears the grant's record-index rows for the bound key.
 */
#include "src/adapter/qel/mesh/org/grant_registration.hpp"

#include "wire/src/mutex.hpp"

namespace qel::mesh {

void register_grant(const GrantRegistrationParts& parts, const Key32& key, const Key32& grant_id,
                    std::shared_ptr<const GrantEntry> entry) {
  wire::MutexLock lock(parts.table->mutex);
  auto [it, fresh] = parts.table->entries.try_emplace(key);
  GrantRegistration& reg = it->second;
  // The count saturates at UINT64_MAX instead of wrapping to zero.
  if (reg.holders < UINT64_MAX) ++reg.holders;
  // Only a newly created entry publishes: a later holder of an existing key, or a first call with
  // no entry, only counts.
  if (!fresh || !entry) return;
  reg.published = 1;
  reg.grant_id = grant_id;
  reg.stamp = entry->stamp;
  parts.grants->put(grant_id, std::move(entry));
}

GrantRegistrationSet::~GrantRegistrationSet() {
  for (const auto& key : keys_) {
    wire::MutexLock lock(parts_.table->mutex);
    auto& entries = parts_.table->entries;
    auto it = entries.find(key);
    if (it == entries.end()) continue;
    const uint64_t before = it->second.holders;
    if (before > 0) --it->second.holders;
    // A count of 0 or 1 before the decrement means no holder is left, so the entry goes.
    if (before >= 2) continue;
    const GrantRegistration reg = it->second;
    entries.erase(it);
    if (reg.published == 0) continue;
    const auto current = parts_.grants->load();
    auto g = current->grants.find(reg.grant_id);
    // Skip when the id is gone or now carries another stamp, so a newer grant under the same id
    // stays.
    if (g == current->grants.end() || g->second->stamp != reg.stamp) continue;
    const Key32 bound = g->second->bound_key;
    if (!parts_.grants->withdraw(reg.grant_id, reg.stamp)) continue;
    parts_.index->withdraw_grant_rows(reg.grant_id, bound);
  }
}

}  // namespace qel::mesh
