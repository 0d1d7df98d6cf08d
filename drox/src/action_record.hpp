#pragma once
// The sixteen operator verbs and the record of a staged verb: what the confirmation box shows and
// what the command task carries out. The verb's number is also its confirmation's modal kind.

#include "src/adapter/qel/grivix/blast_radius.hpp"
#include "wire/src/duration.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qel::drox {

enum class OperatorVerb : uint8_t {
  RestartAllDaemons = 0,
  Cordon = 1,
  Uncordon = 2,
  Drain = 3,
  EnterMaintenance = 4,
  ExitMaintenance = 5,
  ClearAvoidList = 6,
  InvalidatePlacement = 7,
  FreezeCluster = 8,
  ThawCluster = 9,
  ForceRestartDaemon = 10,
  DropReplicas = 11,
  FlushAvoidLists = 12,
  KillMigration = 13,
  ForceEvictReplica = 14,
  ForceCutover = 15,
};
inline constexpr uint8_t kOperatorVerbCount = 16;

// The break-glass verbs: simulated, signed and committed under the operator quorum.
constexpr bool is_ice_verb(OperatorVerb v) {
  switch (v) {
    case OperatorVerb::FreezeCluster:
    case OperatorVerb::ThawCluster:
    case OperatorVerb::ForceRestartDaemon:
    case OperatorVerb::FlushAvoidLists:
    case OperatorVerb::KillMigration:
    case OperatorVerb::ForceEvictReplica:
    case OperatorVerb::ForceCutover: return true;
    default: return false;
  }
}

// A staged verb. Fields a verb does not use stay at their defaults:
//   node verbs          node, label (+ daemon_count for restart_all_daemons, window for drain and
//                       enter_maintenance, chains for drop_replicas)
//   freeze_cluster      ttl
//   force_restart       daemon, daemon_name
//   kill_migration      migration
//   force_evict/cutover chain, node (the victim or the target), label
// ICE verbs carry the blast radius their simulation gave at staging time.
struct ActionRecord {
  OperatorVerb verb = OperatorVerb::Cordon;
  uint64_t node = 0;
  std::string label;  // "0x{id}" and ".{name}" when the node has one
  uint64_t daemon_count = 0;
  std::optional<wire::Duration> window;
  std::vector<uint64_t> chains;
  wire::Duration ttl;
  uint64_t daemon = 0;
  std::string daemon_name;
  uint64_t migration = 0;
  uint64_t chain = 0;
  std::optional<grivix::BlastRadius> blast;
  friend bool operator==(const ActionRecord&, const ActionRecord&) = default;
};

}  // namespace qel::drox
