#pragma once
// The runtime's state as readers see it: one immutable value built from the state, the journals and
// the desired-state tables, with every instant turned into milliseconds relative to the instant it
// was built at, and the holder the event loop publishes it through.
//
// Rules of the build (all differences saturate at 0):
// - `freeze_remaining_ms` is present while the state holds a freeze, even one that has passed and
//   awaits the next tick's expiry (then 0).
// - Daemons are keyed by (name, id), as the state keys them, in ascending id, then name. A
//   daemon's `since_ms` counts from its start; a daemon that is down (status 0) and has stopped or
//   crashed counts from the later of the two (a crash at the instant of a stop is the later).
// - Chains: every chain with a holder set, plus every chain with a replica target (with no leader
//   and no holders when it has none); a chain with only a leader entry is not listed.
// - Nodes: every node with an RTT, a health byte, a maintenance index or a report.
// - The row lists are shared, immutable arrays: copying a snapshot copies pointers, not rows.
//
// Building is a pure function of its inputs: two builds from the same inputs are equal.

#include "src/adapter/qel/grivix/daemon_record.hpp"
#include "src/adapter/qel/grivix/journals.hpp"
#include "src/adapter/qel/grivix/migration_rows.hpp"
#include "src/adapter/qel/grivix/node_report.hpp"
#include "src/adapter/qel/grivix/shared_rows.hpp"
#include "src/adapter/qel/grivix/state.hpp"
#include "wire/src/clock.hpp"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qel::grivix {

// The local node's maintenance state, instants as milliseconds.
struct MaintenanceView {
  struct Active {
    friend bool operator==(const Active&, const Active&) = default;
  };
  struct EnteringMaintenance {
    std::optional<uint64_t> remaining_ms;  // until the drain deadline; absent without one
    uint64_t elapsed_ms = 0;               // since draining started
    friend bool operator==(const EnteringMaintenance&, const EnteringMaintenance&) = default;
  };
  struct Maintenance {
    uint64_t since_ms = 0;
    friend bool operator==(const Maintenance&, const Maintenance&) = default;
  };
  struct ExitingMaintenance {
    uint64_t since_ms = 0;
    friend bool operator==(const ExitingMaintenance&, const ExitingMaintenance&) = default;
  };
  struct DrainFailed {
    std::string reason;
    uint64_t since_ms = 0;
    friend bool operator==(const DrainFailed&, const DrainFailed&) = default;
  };
  struct Recovery {
    uint64_t since_ms = 0;
    friend bool operator==(const Recovery&, const Recovery&) = default;
  };

  // In the index order of NodeMaintenanceState.
  std::variant<Active, EnteringMaintenance, Maintenance, ExitingMaintenance, DrainFailed, Recovery> body;

  uint8_t index() const { return static_cast<uint8_t>(body.index()); }
  friend bool operator==(const MaintenanceView&, const MaintenanceView&) = default;
};

// One action the loop queued recently.
struct ActionView {
  std::string_view kind;  // the action kind's name
  uint64_t action_id = 0;
  uint64_t age_ms = 0;  // since it was queued
  friend bool operator==(const ActionView&, const ActionView&) = default;
};

struct DaemonLifecycleView {
  struct Idle {
    friend bool operator==(const Idle&, const Idle&) = default;
  };
  struct BackingOff {
    uint64_t until_ms = 0;  // until the gate opens
    friend bool operator==(const BackingOff&, const BackingOff&) = default;
  };
  struct CrashLooping {
    uint64_t until_ms = 0;
    friend bool operator==(const CrashLooping&, const CrashLooping&) = default;
  };

  std::variant<Idle, BackingOff, CrashLooping> body;

  bool is_idle() const { return std::holds_alternative<Idle>(body); }
  friend bool operator==(const DaemonLifecycleView&, const DaemonLifecycleView&) = default;
};

struct DaemonView {
  DaemonLifecycleView lifecycle;
  std::string name;
  std::optional<DaemonHealth> health;
  uint64_t host = 0;  // the local node: the runtime supervises only local daemons
  uint64_t since_ms = 0;
  uint32_t restart_count = 0;
  uint8_t status = kDaemonDown;
  friend bool operator==(const DaemonView&, const DaemonView&) = default;
};

struct ChainView {
  std::optional<uint64_t> leader;
  std::vector<uint64_t> holders;  // ascending
  std::optional<uint32_t> target;  // desired replica count
  friend bool operator==(const ChainView&, const ChainView&) = default;
};

inline constexpr uint8_t kNoNodeByte = 255;  // a node's health or maintenance index when unknown

struct NodeView {
  std::optional<uint64_t> rtt_ms;
  std::optional<NodeReport> report;  // the node's latest report
  uint8_t health = kNoNodeByte;
  uint8_t maintenance = kNoNodeByte;
  friend bool operator==(const NodeView&, const NodeView&) = default;
};

struct AvoidView {
  std::string reason;
  uint64_t remaining_ms = 0;
  friend bool operator==(const AvoidView&, const AvoidView&) = default;
};

// Orders daemons by id, then name.
struct DaemonKeyOrder {
  bool operator()(const DaemonKey& a, const DaemonKey& b) const {
    return a.id != b.id ? a.id < b.id : a.name < b.name;
  }
};

struct GrivixStateSnapshot {
  std::optional<uint64_t> freeze_remaining_ms;
  SharedRows<FailureRow> failures;  // oldest first
  MaintenanceView maintenance;      // the local node's
  SharedRows<ActionView> recent_actions;
  SharedRows<AuditRow> audit;  // oldest first
  SharedRows<LogLine> logs;    // oldest first
  SharedRows<MigrationRow> migrations;
  std::map<DaemonKey, DaemonView, DaemonKeyOrder> daemons;
  std::map<uint64_t, ChainView> chains;
  std::map<uint64_t, NodeView> nodes;
  std::map<uint64_t, AvoidView> avoid;  // peer -> why and for how long
  uint64_t instance_id = 0;

  friend bool operator==(const GrivixStateSnapshot&, const GrivixStateSnapshot&) = default;
};

// Everything a snapshot is built from. The references must stay valid during the build.
struct SnapshotInputs {
  MonoTime now;
  const GrivixState& state;
  const U64Map<uint32_t>& replica_targets;  // chain -> desired replica count
  SharedRows<FailureRow> failures;
  SharedRows<AuditRow> audit;
  SharedRows<LogLine> logs;
  SharedRows<MigrationRow> migrations;
  uint64_t local_node = 0;
  uint64_t instance_id = 0;
};

GrivixStateSnapshot build_state_snapshot(const SnapshotInputs& in);

// The published snapshot: one writer (the event loop) swaps a new one in whole; any number of
// readers load the current one without blocking it. A loaded snapshot stays valid as long as the
// reader holds it, whatever is published meanwhile. Thread-safe.
class PublishedSnapshot {
 public:
  PublishedSnapshot() : current_(std::make_shared<const GrivixStateSnapshot>()) {}

  // The current snapshot, shared: a pointer copy.
  std::shared_ptr<const GrivixStateSnapshot> load() const { return current_.load(std::memory_order_acquire); }
  // A copy of the current snapshot the caller owns: the maps are copied, the row lists shared.
  GrivixStateSnapshot clone() const { return *load(); }
  void publish(GrivixStateSnapshot snapshot) {
    current_.store(std::make_shared<const GrivixStateSnapshot>(std::move(snapshot)), std::memory_order_release);
  }

 private:
  std::atomic<std::shared_ptr<const GrivixStateSnapshot>> current_;
};

}  // namespace qel::grivix
