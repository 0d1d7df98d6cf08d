#pragma once
// The locks of a node's authority state, and the one order in which every thread takes them.
//
// Top to bottom; a thread that holds one of them takes only locks further down:
//   1. the node's install lock (authority installation, for the whole call);
//   2. the grant registration table's mutex;
//   3. the revocation epoch's mutex (`RevocationEpoch::mutex`);
//   4. the organisation capability rows' change-notifier lock (`OrgCapabilityRows::notifier_lock`);
//   5. the grant map's change lock (`GrantMap::change_lock`);
//   6. the record index mutex;
//   7. the revocation store cores' merge mutexes (`RevocationCore::merge_mutex`); two of them in
//      component-wise path order, address order for equal paths (`StoreMergeLocks`);
//   8. leaves, each released before any other lock is taken: the capability rows' mutex, a store
//      core's floor and listener locks, the process path registry's mutex, the ownership watcher
//      slot's mutex, the node registry's shard locks, a registry entry's mutex and watcher mutex,
//      the capability index's lock.
//
// Who takes what:
// - a verified view of the keyed store holds 3, 4 and 5 for its life (taking the rows' mutex
//   briefly); a pull that stores results then takes 6, and `StoreView::run` takes 7;
// - authority installation takes 1, then 3 and 7 together while it checks the stores and switches
//   to the new one (listeners, registry entry, epoch, installed store and authority); with both
//   released it brings the record index (6), the capability rows (4, then the rows' mutex) and the
//   capability index in line;
// - the ownership listener runs with no store lock held and takes 3, 6, then 4, one after the
//   other, each released before the next;
// - a merge takes 7, then the floor lock, and notifies listeners after releasing both;
// - a grant withdrawal takes 2, 5 (released again), then 6.
// Releasing a revocation watcher waits for its running notifications, which take 3 to 6, so a
// watcher is released with none of 3 to 7 held. Pending-call completions run with no lock held.
//
// The entity index's rebuild lock and the session install stripes are a family of their own
// (session_install.hpp): none of 1 to 7 is held together with them.

#include "src/adapter/qel/identity/revocation_store.hpp"

#include <mutex>

namespace qel::mesh {

// The merge mutexes of one store core, or of two distinct cores in the order above. Blocking;
// releases on destruction or `unlock`.
class StoreMergeLocks {
 public:
  // `other` may be null or `core` itself.
  StoreMergeLocks(identity::RevocationCore& core, identity::RevocationCore* other);
  StoreMergeLocks(const StoreMergeLocks&) = delete;
  StoreMergeLocks& operator=(const StoreMergeLocks&) = delete;

  // Releases both, the later-taken first. Idempotent.
  void unlock();

 private:
  std::unique_lock<std::mutex> first_;
  std::unique_lock<std::mutex> second_;
};

}  // namespace qel::mesh
