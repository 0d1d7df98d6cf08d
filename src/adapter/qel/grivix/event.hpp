#pragma once
// Everything that changes the runtime's state arrives as one of these events on its source
// channel; the event loop adds a `Tick` of its own on every tick. Variant indices are fixed:
//
//    0 Tick                   7 SignedAdmin          14 ReplicaDropped
//    1 ChainHolderChanged     8 Log                  15 ReplicaPlaced
//    2 DaemonEvent            9 MemberChanged        16 MaintenanceTransition
//    3 NodeRtt               10 ReplicaTarget
//    4 NodeHealth            11 DaemonIntent
//    5 Admin                 12 LocalReplicaIntent
//    6 IceProposal           13 ChainLeaderChanged
//
// Commands (`Admin`, `IceProposal`, `SignedAdmin`) are verified and audited by the commit path
// before they are applied as `Admin`; `Log` and the intent events feed the loop's own tables.
// Instants are monotonic-clock readings. Plain values.

#include "src/adapter/qel/grivix/admin_event.hpp"
#include "src/adapter/qel/grivix/daemon_record.hpp"
#include "src/adapter/qel/grivix/ice.hpp"
#include "src/adapter/qel/grivix/maintenance.hpp"
#include "wire/src/clock.hpp"
#include "wire/src/duration.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace qel::grivix {

// What a daemon event reports.
enum class DaemonEventKind : uint32_t {
  Started = 0,       // at `at`
  Stopped = 1,       // at `at`
  Crashed = 2,       // at `at`
  Health = 3,        // `health`
  RestartCount = 4,  // `restart_count`
};

struct GrivixEvent {
  struct Tick {
    friend bool operator==(const Tick&, const Tick&) = default;
  };
  struct ChainHolderChanged {
    uint64_t op = 0;  // 1 and 2 remove the holder; any other value adds it
    uint64_t chain = 0;
    uint64_t node = 0;
    friend bool operator==(const ChainHolderChanged&, const ChainHolderChanged&) = default;
  };
  struct DaemonEvent {
    std::string name;
    uint64_t id = 0;
    DaemonEventKind kind = DaemonEventKind::Started;
    MonoTime at{};
    std::optional<DaemonHealth> health;
    uint32_t restart_count = 0;
    friend bool operator==(const DaemonEvent&, const DaemonEvent&) = default;
  };
  struct NodeRtt {
    uint64_t node = 0;
    wire::Duration rtt;
    friend bool operator==(const NodeRtt&, const NodeRtt&) = default;
  };
  struct NodeHealth {
    uint64_t node = 0;
    uint8_t health = 0;
    friend bool operator==(const NodeHealth&, const NodeHealth&) = default;
  };
  struct Admin {
    AdminEvent command;
    friend bool operator==(const Admin&, const Admin&) = default;
  };
  struct IceProposal {
    IceActionProposal proposal;
    friend bool operator==(const IceProposal&, const IceProposal&) = default;
  };
  struct SignedAdmin {
    AdminEvent command;
    OperatorSignature signature;
    uint64_t issued_at_ms = 0;
    friend bool operator==(const SignedAdmin&, const SignedAdmin&) = default;
  };
  struct Log {
    std::optional<uint64_t> daemon;
    std::string message;
    uint8_t level = 0;
    friend bool operator==(const Log&, const Log&) = default;
  };
  struct MemberChanged {
    uint64_t key = 0;
    uint64_t member = 0;
    uint64_t tag = 0;
    bool add = false;
    friend bool operator==(const MemberChanged&, const MemberChanged&) = default;
  };
  struct ReplicaTarget {
    uint64_t chain = 0;
    uint32_t target = 0;  // desired replica count
    friend bool operator==(const ReplicaTarget&, const ReplicaTarget&) = default;
  };
  struct DaemonIntent {
    std::string name;
    uint64_t id = 0;
    bool stop = false;
    std::optional<uint64_t> placement;
    friend bool operator==(const DaemonIntent&, const DaemonIntent&) = default;
  };
  struct LocalReplicaIntent {
    uint64_t chain = 0;
    uint8_t value = 0;  // 1: drop the local replica
    friend bool operator==(const LocalReplicaIntent&, const LocalReplicaIntent&) = default;
  };
  struct ChainLeaderChanged {
    uint64_t chain = 0;
    std::optional<uint64_t> leader;
    friend bool operator==(const ChainLeaderChanged&, const ChainLeaderChanged&) = default;
  };
  struct ReplicaDropped {
    uint64_t chain = 0;
    uint64_t node = 0;
    friend bool operator==(const ReplicaDropped&, const ReplicaDropped&) = default;
  };
  struct ReplicaPlaced {
    uint64_t chain = 0;
    uint64_t node = 0;
    friend bool operator==(const ReplicaPlaced&, const ReplicaPlaced&) = default;
  };
  struct MaintenanceTransition {
    uint64_t node = 0;
    NodeMaintenanceState state;
    friend bool operator==(const MaintenanceTransition&, const MaintenanceTransition&) = default;
  };

  // In index order.
  using Body = std::variant<Tick, ChainHolderChanged, DaemonEvent, NodeRtt, NodeHealth, Admin, IceProposal,
                            SignedAdmin, Log, MemberChanged, ReplicaTarget, DaemonIntent, LocalReplicaIntent,
                            ChainLeaderChanged, ReplicaDropped, ReplicaPlaced, MaintenanceTransition>;
  Body body;

  std::size_t index() const { return body.index(); }

  friend bool operator==(const GrivixEvent&, const GrivixEvent&) = default;
};

}  // namespace qel::grivix
