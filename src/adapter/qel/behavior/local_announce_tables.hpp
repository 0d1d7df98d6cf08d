#pragma once
// What a node keeps to describe itself: the announce lock, the base capability set every announce
// starts from, the service and tool registries, the announcement version counter, and the stored
// local announcement with what it was built from.
//
// `LocalAnnouncement` is immutable once stored; the slot is swapped as a whole, so a reader sees
// the old record or the new one, never a mix. A value of shared handles: a copy shares the tables.
// Each part states its own locking.

#include "src/adapter/qel/behavior/announce_lock.hpp"
#include "src/adapter/qel/behavior/capability.hpp"
#include "src/adapter/qel/behavior/org_capability_message.hpp"
#include "src/adapter/qel/behavior/service_registry.hpp"
#include "src/adapter/qel/behavior/tool_registry.hpp"
#include "src/adapter/qel/identity/node_authority.hpp"
#include "src/runtime/swap_slot.hpp"
#include "wire/src/clock.hpp"
#include "wire/src/mutex.hpp"
#include "wire/src/thread_annotations.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace qel::behavior {

// The node's own announcement as its last announce (or re-issue) stored it.
struct LocalAnnouncement {
  CapabilityAnnouncement announcement;             // the public one, signed
  std::vector<std::vector<uint8_t>> org_messages;  // sealed organisation messages, in making order
  // The installed authority the owner-audience message was sealed under; null when none was made.
  std::shared_ptr<const identity::NodeAuthority> authority;
  // The organisation state whose grant table the grant messages came from; null when not read.
  std::shared_ptr<const OrgCapabilityState> grants;
  uint64_t service_generation = 0;  // of the service registry when the announce began
};

// What a send hands to peers: the stored announcement's JSON and its organisation messages.
struct RefreshedAnnouncement {
  std::string json;
  std::vector<std::vector<uint8_t>> org_messages;
  uint64_t service_generation = 0;
};

// The node's base capability set: none until the first set is given. Readers copy it under the
// read lock; a new set replaces the old one whole.
class BaseCapabilities {
 public:
  void replace(CapabilitySet set);
  // A copy of the stored set; the empty set when none is stored.
  CapabilitySet copy() const;
  bool stored() const;

 private:
  mutable wire::SharedMutex mu_;
  std::optional<CapabilitySet> set_ QEL_GUARDED_BY(mu_);
};

// When the node last sent its announcement to its peers and what is scheduled. Every field is
// guarded by `mu`, held only for short read-modify-write steps, never across a send.
struct AnnounceSendState {
  wire::Mutex mu;
  std::optional<MonoTime> last_sent QEL_GUARDED_BY(mu);  // start of the last send; none before the first
  uint64_t deferral_token QEL_GUARDED_BY(mu) = 0;        // identifies the newest deferred send
  uint64_t send_epoch QEL_GUARDED_BY(mu) = 0;            // raised by every send that starts
  uint64_t sent_service_generation QEL_GUARDED_BY(mu) = 0;  // highest of a completed send
  bool deferral_pending QEL_GUARDED_BY(mu) = false;         // a deferred send is scheduled, not started
};

struct LocalAnnounceCounters {
  std::atomic<uint64_t> attempts{0};
  std::atomic<uint64_t> lock_failures{0};
  std::atomic<uint64_t> exhausted{0};  // announces that gave up after their last attempt
  std::atomic<uint64_t> reissues{0};   // stored announcements re-signed with a new certificate state
};

struct LocalAnnounceTables {
  std::shared_ptr<AnnounceLock> lock;
  std::shared_ptr<BaseCapabilities> base;
  std::shared_ptr<ServiceRegistry> services;
  std::shared_ptr<ToolRegistry> tools;
  // Each announce attempt and each re-issue takes the next value, the first one above the value
  // the tables were created with. A node starts it at the wall clock in milliseconds since the
  // Unix epoch, so a node restarted with the same identity announces above every version an
  // earlier run used (peers drop a version they have seen as a duplicate and keep the highest).
  // That holds while a run takes fewer than one version per millisecond on average, which the
  // announce interval guarantees.
  std::shared_ptr<std::atomic<uint64_t>> version;
  std::shared_ptr<runtime::SwapSlot<const LocalAnnouncement>> stored;
  std::shared_ptr<LocalAnnounceCounters> counters;
  std::shared_ptr<AnnounceSendState> send;

  // Nothing stored, no base set, empty registries, the version counter at `version_start`.
  static LocalAnnounceTables create(uint64_t version_start = 0);
  // The next announcement version.
  uint64_t next_version() const { return version->fetch_add(1, std::memory_order_acq_rel) + 1; }
};

}  // namespace qel::behavior
