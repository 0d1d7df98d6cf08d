#pragma once
// The node's capability index, as far as revocation needs it: per node id the keys of the node's
// entries, per entry an optional owner binding, an optional event hook, and a generation whose
// raise wakes every waiter.
//
// Thread-safety: `lock` (reader/writer) guards `nodes` and `entries`. The event hook sits behind a
// reader/writer lock of its own, and the generation behind its own mutex; neither is taken while
// `lock` is held by this module's operations.

#include "src/adapter/qel/identity/owner_binding.hpp"
#include "src/runtime/notify.hpp"

#include <atomic>
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace qel::behavior {

struct CapabilityEntryKey {
  uint64_t high = 0;
  uint64_t low = 0;
  friend bool operator==(const CapabilityEntryKey&, const CapabilityEntryKey&) = default;
  friend auto operator<=>(const CapabilityEntryKey&, const CapabilityEntryKey&) = default;
};

struct CapabilityEntry {
  std::optional<identity::OwnerBinding> owner;
};

struct CapabilityEvent {
  uint32_t code = 0;
  std::string name;
  std::string subject;
  std::string message;
  friend bool operator==(const CapabilityEvent&, const CapabilityEvent&) = default;
};

class CapabilityEventHook {
 public:
  virtual ~CapabilityEventHook() = default;
  virtual void on_event(const CapabilityEvent& event) = 0;
};

class CapabilityIndex {
 public:
  mutable std::shared_mutex lock;
  std::map<uint64_t, std::vector<CapabilityEntryKey>> nodes;  // node id -> its entry keys
  std::map<CapabilityEntryKey, CapabilityEntry> entries;

  void set_event_hook(std::shared_ptr<CapabilityEventHook> hook);
  std::shared_ptr<CapabilityEventHook> event_hook() const;

  // Raises the generation and wakes every waiter.
  void bump_generation();
  uint64_t generation() const;
  runtime::Notify& generation_changed() { return changed_; }

 private:
  mutable std::shared_mutex hook_lock_;
  std::shared_ptr<CapabilityEventHook> hook_;
  mutable std::mutex generation_mutex_;
  uint64_t generation_ = 0;
  runtime::Notify changed_;
};

// Counters of the node's two-part capability store: entries held for live nodes (first part) and
// entries kept after their node departed (second part). Relaxed atomics; the departure hook
// moves one from `live` (saturating at 0) to `departed` per entry it moves.
struct CapabilityStoreStats {
  std::atomic<uint64_t> live{0};
  std::atomic<uint64_t> departed{0};
};

}  // namespace qel::behavior
