#pragma once
// An operator's command to the runtime, as audited and applied. Tags 0 to 8 are the ordinary admin
// verbs; 9 to 15 are the ICE verbs once committed. The tag is the first byte of the encoding and is
// stored in audit rows.
//
//   tag  variant              fields, in encoding order
//    0   EnterMaintenance     node varint; drain_for: option byte, then a duration when present
//    1   ExitMaintenance      node
//    2   Drain                node; drain_for duration (no option byte)
//    3   Cordon               node
//    4   Uncordon             node
//    5   RestartAllDaemons    node
//    6   ClearAvoidList       node
//    7   DropReplicas         node; chains: count varint, then each chain varint
//    8   InvalidatePlacement  node
//    9   FreezeCluster        ttl duration
//   10   ThawCluster          nothing
//   11   FlushAvoidLists      scope
//   12   ForceEvictReplica    chain; victim
//   13   ForceRestartDaemon   daemon: DaemonRef
//   14   ForceCutover         chain; target
//   15   KillMigration        migration
//
// Field encodings are those of command_codec.hpp. The signing bytes of a command issued at
// `issued_at_ms` (wall-clock milliseconds since the Unix epoch):
//
//   offset  0  the 19-byte admin label
//          19  one zero byte
//          20  issued_at_ms, u64 little-endian
//          28  the command's encoding
//
// Encoding cannot fail. Decoding takes untrusted bytes and returns an error value for anything
// that is not exactly one command (unknown tags, malformed fields, trailing bytes); it never reads
// past its input. Pure functions, thread-safe.

#include "src/adapter/qel/grivix/command_record_error.hpp"
#include "src/adapter/qel/grivix/command_types.hpp"
#include "wire/src/duration.hpp"
#include "wire/src/result.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

namespace qel::grivix {

// The payloads of the admin commands, one per variant.
namespace admin {

struct EnterMaintenance {
  uint64_t node = 0;
  std::optional<wire::Duration> drain_for;
  friend bool operator==(const EnterMaintenance&, const EnterMaintenance&) = default;
};
struct ExitMaintenance {
  uint64_t node = 0;
  friend bool operator==(const ExitMaintenance&, const ExitMaintenance&) = default;
};
struct Drain {
  uint64_t node = 0;
  wire::Duration drain_for;
  friend bool operator==(const Drain&, const Drain&) = default;
};
struct Cordon {
  uint64_t node = 0;
  friend bool operator==(const Cordon&, const Cordon&) = default;
};
struct Uncordon {
  uint64_t node = 0;
  friend bool operator==(const Uncordon&, const Uncordon&) = default;
};
struct RestartAllDaemons {
  uint64_t node = 0;
  friend bool operator==(const RestartAllDaemons&, const RestartAllDaemons&) = default;
};
struct ClearAvoidList {
  uint64_t node = 0;
  friend bool operator==(const ClearAvoidList&, const ClearAvoidList&) = default;
};
struct DropReplicas {
  uint64_t node = 0;
  std::vector<uint64_t> chains;
  friend bool operator==(const DropReplicas&, const DropReplicas&) = default;
};
struct InvalidatePlacement {
  uint64_t node = 0;
  friend bool operator==(const InvalidatePlacement&, const InvalidatePlacement&) = default;
};
struct FreezeCluster {
  wire::Duration ttl;
  friend bool operator==(const FreezeCluster&, const FreezeCluster&) = default;
};
struct ThawCluster {
  friend bool operator==(const ThawCluster&, const ThawCluster&) = default;
};
struct FlushAvoidLists {
  AvoidScope scope;
  friend bool operator==(const FlushAvoidLists&, const FlushAvoidLists&) = default;
};
struct ForceEvictReplica {
  uint64_t chain = 0;
  uint64_t victim = 0;
  friend bool operator==(const ForceEvictReplica&, const ForceEvictReplica&) = default;
};
struct ForceRestartDaemon {
  DaemonRef daemon;
  friend bool operator==(const ForceRestartDaemon&, const ForceRestartDaemon&) = default;
};
struct ForceCutover {
  uint64_t chain = 0;
  uint64_t target = 0;
  friend bool operator==(const ForceCutover&, const ForceCutover&) = default;
};
struct KillMigration {
  uint64_t migration = 0;
  friend bool operator==(const KillMigration&, const KillMigration&) = default;
};

}  // namespace admin

struct AdminEvent {
  using EnterMaintenance = admin::EnterMaintenance;
  using ExitMaintenance = admin::ExitMaintenance;
  using Drain = admin::Drain;
  using Cordon = admin::Cordon;
  using Uncordon = admin::Uncordon;
  using RestartAllDaemons = admin::RestartAllDaemons;
  using ClearAvoidList = admin::ClearAvoidList;
  using DropReplicas = admin::DropReplicas;
  using InvalidatePlacement = admin::InvalidatePlacement;
  using FreezeCluster = admin::FreezeCluster;
  using ThawCluster = admin::ThawCluster;
  using FlushAvoidLists = admin::FlushAvoidLists;
  using ForceEvictReplica = admin::ForceEvictReplica;
  using ForceRestartDaemon = admin::ForceRestartDaemon;
  using ForceCutover = admin::ForceCutover;
  using KillMigration = admin::KillMigration;

  // In tag order: the variant index is the tag.
  using Body = std::variant<EnterMaintenance, ExitMaintenance, Drain, Cordon, Uncordon, RestartAllDaemons,
                            ClearAvoidList, DropReplicas, InvalidatePlacement, FreezeCluster, ThawCluster,
                            FlushAvoidLists, ForceEvictReplica, ForceRestartDaemon, ForceCutover, KillMigration>;
  Body body;

  uint8_t tag() const { return static_cast<uint8_t>(body.index()); }
  // Tags 9 to 15: the committed form of an ICE verb.
  bool is_ice() const { return tag() >= kFirstIceTag; }

  static constexpr uint8_t kFirstIceTag = 9;
  static constexpr uint8_t kTagCount = 16;

  friend bool operator==(const AdminEvent&, const AdminEvent&) = default;
};

std::vector<uint8_t> encode_admin_event(const AdminEvent& event);
Result<AdminEvent, CommandRecordError> decode_admin_event(std::span<const uint8_t> bytes);

inline constexpr std::size_t kAdminSigningZeroOffset = 19;
inline constexpr std::size_t kAdminSigningIssuedAtOffset = 20;
inline constexpr std::size_t kAdminSigningEventOffset = 28;

std::vector<uint8_t> admin_event_signing_bytes(const AdminEvent& event, uint64_t issued_at_ms);

}  // namespace qel::grivix
