#pragma once
// What a node's authority tables hold in their slots, looked at under each slot's lock.

#include "src/adapter/qel/mesh/org/authority_tables.hpp"

namespace qel::mesh::test {

// The ownership listener's watcher, or null. Valid while the slot keeps it.
inline const identity::RevocationWatcher* watcher_of(const AuthorityTables& t) {
  return t.revocation_watcher->with([](const std::unique_ptr<identity::RevocationWatcher>& w) { return w.get(); });
}

}  // namespace qel::mesh::test
