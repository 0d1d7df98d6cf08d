#pragma once
// The node's capability tables: the capability index, the peer tag cache over it, the node's
// capability generation signal and the node's change signal, the organisation capability tables
// and the node's own announcement.
//
// A value of shared handles: a copy shares the tables, so a context or loop that holds one sees
// every change made through the node. Each table states its own locking; the signals are watch
// channels of a u64 generation, raised through their sending side. The node's generation signal is
// a cell of its own: raising it leaves the index generation (and so the peer tag cache) as it is.

#include "src/adapter/qel/behavior/capability_index.hpp"
#include "src/adapter/qel/behavior/local_announce_tables.hpp"
#include "src/adapter/qel/behavior/org_capability_tables.hpp"
#include "src/adapter/qel/behavior/peer_tag_cache.hpp"
#include "src/runtime/watch.hpp"
#include "wire/src/clock.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace qel::behavior {

struct CapabilityTables {
  std::shared_ptr<CapabilityIndex> index;
  std::shared_ptr<PeerTagCache> tag_cache;  // 256 nodes
  // Raised by the node's publication of a local change and by the peer hooks when sensing is
  // enabled.
  std::shared_ptr<runtime::watch::Sender<uint64_t>> generation;
  // Raised by the tables that capability announcements read; the node's change watcher
  // re-announces after each raise.
  std::shared_ptr<runtime::watch::Sender<uint64_t>> change_signal;
  // Received organisation capability messages: their store, counters and flood memory.
  OrgCapabilityTables org;
  // The node's own announcement: what it starts from, what it stores, and the lock of its rebuilds.
  LocalAnnounceTables local;

  // An empty index stamped by `clock` (which must outlive it) holding at most `max_entries`, an
  // empty cache, signals at 0, the announcement version counter at
  // `announcement_version_start(clock.wall())`. The index's expiry sweeper is spawned by whoever
  // runs the node (capability_index_sweeper.hpp).
  static CapabilityTables create(const Clock& clock, std::size_t max_entries = kCapabilityIndexMaxEntries);
};

// Where a node's announcement versions start: the wall clock in whole milliseconds since the
// Unix epoch (0 before it), so the versions of a restarted node lie above those of its earlier
// runs.
uint64_t announcement_version_start(WallTime wall);

}  // namespace qel::behavior
