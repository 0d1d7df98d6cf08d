#pragma once
// The process-wide registry of nodes, keyed by instance number, and the per-node entry that
// outlives the node's own tables: the pending calls, the recent watch events, the installed
// authority and revocation store, and the watcher of the pending-call listener.
//
// Thread-safety: the registry is a sharded map with a reader/writer lock per shard (lookups read,
// inserts and removals write); any thread. An entry's `mutex` guards the pending calls, the
// installed authority and store, the recent watch events and the update generation; it is also the
// pending-call table's lock. Calls are completed under it, but their signals and callbacks run
// after it and every other lock of the completer are released (`pelorin::CallCompletions`). The
// watcher slot has a lock of its own, never taken while `mutex` is held.
// Nothing here is fatal.

#include "src/adapter/qel/identity/node_authority.hpp"
#include "src/adapter/qel/identity/revocation_store.hpp"
#include "src/adapter/qel/identity/revocation_watcher.hpp"
#include "src/adapter/qel/pelorin/byte_budget.hpp"
#include "src/adapter/qel/pelorin/pending_call_table.hpp"
#include "src/adapter/qel/pelorin/watch_events.hpp"
#include "src/runtime/take_slot.hpp"
#include "wire/src/crypto/siphash.hpp"
#include "wire/src/mutex.hpp"
#include "wire/src/thread_annotations.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace qel::mesh {

struct NodeEntry {
  explicit NodeEntry(uint64_t instance_number) : instance(instance_number) {}
  NodeEntry(const NodeEntry&) = delete;
  NodeEntry& operator=(const NodeEntry&) = delete;

  const uint64_t instance;

  // Guards the fields up to `update_generation`.
  wire::Mutex mutex;
  pelorin::PendingCallTable pending QEL_GUARDED_BY(mutex);
  pelorin::WatchEventHistory recent_events QEL_GUARDED_BY(mutex);
  std::shared_ptr<const identity::NodeAuthority> installed_authority QEL_GUARDED_BY(mutex);
  std::shared_ptr<identity::RevocationCore> installed_store QEL_GUARDED_BY(mutex);
  uint64_t update_generation QEL_GUARDED_BY(mutex) = 0;  // raised by every accepted revocation notification

  // The pending-call listener's watcher; released after it leaves the slot.
  runtime::TakeSlot<std::unique_ptr<identity::RevocationWatcher>> watcher;

  // Limits of the call layer.
  const std::array<uint64_t, 3> limits{4096, 64, 512};
  const std::chrono::seconds call_duration{30};
  // The bytes its calls may hold: 16 MiB per call slot, 64 MiB per caller, 512 MiB in all.
  const std::shared_ptr<pelorin::ByteBudget> budget = pelorin::ByteBudget::create();
};

// Completes every pending call of `entry` not yet completed with `outcome`, under the entry's mutex;
// the completions run once it is released. The caller holds no lock. Returns how many it completed.
size_t fail_all_pending_calls(NodeEntry& entry, const pelorin::CallOutcome& outcome);

class NodeRegistry;

// Records that a session of a peer went away in the entry of node `instance` (the newest 1024
// distinct events are kept; a repeat is not recorded again) and completes, with `PeerReset`, every
// call still pending that went to that peer, session and session value, a repeat included. Does nothing when the node is
// not registered. Takes the entry's mutex and leaves the completions in `completions`, for the
// caller to run once it holds no lock.
void publish_watch_event(NodeRegistry& registry, uint64_t instance, const pelorin::WatchEvent& event,
                         pelorin::CallCompletions& completions);
// The same for a caller that holds no lock: the completions run before it returns.
void publish_watch_event(NodeRegistry& registry, uint64_t instance, const pelorin::WatchEvent& event);

class NodeRegistry {
 public:
  static constexpr size_t kShards = 16;

  // The process's registry, created on first use.
  static NodeRegistry& global();

  NodeRegistry() = default;
  NodeRegistry(const NodeRegistry&) = delete;
  NodeRegistry& operator=(const NodeRegistry&) = delete;

  // The entry of `instance`, created when absent; racing callers get the same entry.
  std::shared_ptr<NodeEntry> get_or_create(uint64_t instance);
  // The entry of `instance`, or null.
  std::shared_ptr<NodeEntry> get(uint64_t instance) const;
  // Removes and returns the entry of `instance` (null when absent). Holders keep it alive.
  std::shared_ptr<NodeEntry> remove(uint64_t instance);

 private:
  struct Shard {
    mutable wire::SharedMutex lock;
    std::unordered_map<uint64_t, std::shared_ptr<NodeEntry>, wire::SipHasher> entries QEL_GUARDED_BY(lock);
  };
  Shard& shard_of(uint64_t instance) const;

  wire::SipHasher shard_hasher_;
  mutable std::array<Shard, kShards> shards_;
};

}  // namespace qel::mesh
