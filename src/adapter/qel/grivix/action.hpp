#pragma once
// What reconcile emits and the executor performs, and the item that carries one through the action
// channel. Each kind has a fixed index and a name, the kind's text in records:
//
//    0 start_daemon      name, id
//    1 stop_daemon       name, id, reason, deadline
//    2 pull_replica      chain, source node
//    3 drop_replica      chain
//    4 request_placement pinned target (optional), nodes, chain
//    5 request_eviction  chain, victim
//    6 migrate_blob      three u64 whose meaning no producer here fixes
//    7 reduce_heat       daemon, a u32 whose meaning no producer here fixes
//    8 mark_avoid        reason, ttl, node
//    9 apply_backoff     name, id, until
//   10 commit_maintenance_transition  target state, node
//
// Instants are monotonic-clock readings. Plain values.

#include "wire/src/clock.hpp"
#include "wire/src/duration.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qel::grivix {

// The maintenance state a commit moves a node to, without the instants the state itself keeps.
struct MaintenanceTarget {
  struct Maintenance {
    friend bool operator==(const Maintenance&, const Maintenance&) = default;
  };
  struct DrainFailed {
    std::string reason;
    friend bool operator==(const DrainFailed&, const DrainFailed&) = default;
  };
  struct Recovery {
    friend bool operator==(const Recovery&, const Recovery&) = default;
  };
  struct Active {
    friend bool operator==(const Active&, const Active&) = default;
  };

  std::variant<Maintenance, DrainFailed, Recovery, Active> body;

  friend bool operator==(const MaintenanceTarget&, const MaintenanceTarget&) = default;
};

// The payloads of the action kinds, one per kind.
namespace actions {

struct StartDaemon {
  std::string name;
  uint64_t id = 0;
  friend bool operator==(const StartDaemon&, const StartDaemon&) = default;
};
struct StopDaemon {
  std::string name;
  uint64_t id = 0;
  std::string reason;
  MonoTime deadline{};
  friend bool operator==(const StopDaemon&, const StopDaemon&) = default;
};
struct PullReplica {
  uint64_t chain = 0;
  uint64_t source = 0;
  friend bool operator==(const PullReplica&, const PullReplica&) = default;
};
struct DropReplica {
  uint64_t chain = 0;
  friend bool operator==(const DropReplica&, const DropReplica&) = default;
};
struct RequestPlacement {
  std::optional<uint64_t> pinned;
  std::vector<uint64_t> nodes;
  uint64_t chain = 0;
  friend bool operator==(const RequestPlacement&, const RequestPlacement&) = default;
};
struct RequestEviction {
  uint64_t chain = 0;
  uint64_t victim = 0;
  friend bool operator==(const RequestEviction&, const RequestEviction&) = default;
};
struct MigrateBlob {
  std::array<uint64_t, 3> words{};
  friend bool operator==(const MigrateBlob&, const MigrateBlob&) = default;
};
struct ReduceHeat {
  uint64_t daemon = 0;
  uint32_t amount = 0;
  friend bool operator==(const ReduceHeat&, const ReduceHeat&) = default;
};
struct MarkAvoid {
  std::string reason;  // e.g. "rtt-degradation: 251 ms"
  wire::Duration ttl;
  uint64_t node = 0;
  friend bool operator==(const MarkAvoid&, const MarkAvoid&) = default;
};
struct ApplyBackoff {
  std::string name;
  uint64_t id = 0;
  MonoTime until{};
  friend bool operator==(const ApplyBackoff&, const ApplyBackoff&) = default;
};
struct CommitMaintenanceTransition {
  MaintenanceTarget target;
  uint64_t node = 0;
  friend bool operator==(const CommitMaintenanceTransition&, const CommitMaintenanceTransition&) = default;
};

}  // namespace actions

struct GrivixAction {
  using StartDaemon = actions::StartDaemon;
  using StopDaemon = actions::StopDaemon;
  using PullReplica = actions::PullReplica;
  using DropReplica = actions::DropReplica;
  using RequestPlacement = actions::RequestPlacement;
  using RequestEviction = actions::RequestEviction;
  using MigrateBlob = actions::MigrateBlob;
  using ReduceHeat = actions::ReduceHeat;
  using MarkAvoid = actions::MarkAvoid;
  using ApplyBackoff = actions::ApplyBackoff;
  using CommitMaintenanceTransition = actions::CommitMaintenanceTransition;

  // In kind order: the variant index is the kind.
  std::variant<StartDaemon, StopDaemon, PullReplica, DropReplica, RequestPlacement, RequestEviction, MigrateBlob,
               ReduceHeat, MarkAvoid, ApplyBackoff, CommitMaintenanceTransition>
      body;

  static constexpr std::size_t kKindCount = 11;

  std::size_t kind() const { return body.index(); }
  std::string_view kind_name() const;

  friend bool operator==(const GrivixAction&, const GrivixAction&) = default;
};

// The name of kind `index` ("start_daemon" ... "commit_maintenance_transition"); "unknown" past 10.
std::string_view action_kind_name(std::size_t index);

// One entry of the action channel. `stamped_at` is when the event loop queued the action; the
// executor carries it along unread. Action ids come from the loop's counter, starting at 1.
struct QueuedAction {
  GrivixAction action;
  MonoTime stamped_at{};
  uint64_t action_id = 0;
  friend bool operator==(const QueuedAction&, const QueuedAction&) = default;
};

}  // namespace qel::grivix
