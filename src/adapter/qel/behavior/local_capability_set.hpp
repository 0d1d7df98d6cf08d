#pragma once
// The capability set a node announces, rebuilt from its base set at every announce: the node's
// public qRPC services as "qrpc:" tags (services meant only for the owner audience or for grant
// holders removed, even when the base set carries them), its registered AI tools as tool tags and
// metadata, the reliable-stream (acknowledgement ranges, restart), replication-stream, migration-stream, migration-settle and
// checked-replication feature tags when they are advertised, and exactly one NAT tag for the node's current NAT class.
//
// Pure functions on plain values; thread-safe.

#include "src/adapter/qel/behavior/capability_views.hpp"
#include "src/adapter/qel/behavior/tag_codec.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::behavior {

// A peer that announces this tag takes acknowledgement ranges on its reliable streams.
inline constexpr std::string_view kStreamAckRangesFeatureTag = "qel.reliable.stream_ack_ranges@1";
// A peer that announces this tag takes the restart record on its reliable streams (a stream reset
// that carries the point the sender starts the stream again from, mesh/streams/stream_control.hpp)
// and the start flag again on the packet at that point.
inline constexpr std::string_view kStreamRestartFeatureTag = "qel.reliable.stream_restart@1";
// A peer that announces this tag takes the parts of a large replication response on a reliable
// stream (mesh/delivery/replication_stream.hpp). Announced with `kCheckedSyncFeatureTag`.
inline constexpr std::string_view kReplicationStreamFeatureTag = "qel.redex.response_stream@1";
// A peer that announces this tag takes migration messages on the reliable migration streams.
inline constexpr std::string_view kMigrationStreamFeatureTag = "qel.migration.reliable_stream@1";
// A peer that announces this tag takes the migration messages that settle a migration whose
// orchestrator is gone: the snapshot's source named to a target, the source's word on what became
// of the daemon, and its acknowledgement; and it answers a CutoverNotify or ActivateTarget said
// again as the first, so only it is told them again (grivix/migration_handler.hpp).
inline constexpr std::string_view kMigrationSettleFeatureTag = "qel.migration.settle@1";
// A peer that announces this tag speaks checked replication: prefix-digest requests and the
// refusals that answer them.
inline constexpr std::string_view kCheckedSyncFeatureTag = "qel.redex.checked_sync@1";

// Who may learn of a qRPC service.
enum class ServiceVisibility : uint8_t { Public = 0, OwnerAudience = 1, GrantHolders = 2 };

struct ServiceEntry {
  std::string name;
  ServiceVisibility visibility = ServiceVisibility::Public;
};

// One registered AI tool.
struct ToolRegistration {
  std::string tool_id;
  std::string name;
  std::string version;
  std::vector<std::string> requires_;
  std::vector<std::string> tags;
  std::optional<std::string> description;
  std::optional<std::string> input_schema;
  std::optional<std::string> output_schema;
  std::optional<std::string> pricing_terms;
  uint32_t estimated_time_ms = 0;
  bool stateless = false;
  bool streaming = false;
};

// The NAT tag of a NAT class byte (0 unknown, 1 open, 2 cone, 3 symmetric; anything else unknown).
std::string_view nat_tag(uint8_t nat_class);

// The names of the services of `visibility`, in registry order.
std::vector<std::string> service_names_with_visibility(const std::vector<ServiceEntry>& services,
                                                       ServiceVisibility visibility);

struct LocalCapabilityInputs {
  CapabilitySet base;
  std::vector<ServiceEntry> services;
  std::vector<ToolRegistration> tools;
  bool advertise_stream_ack_ranges = true;
  bool advertise_stream_restart = true;
  bool advertise_replication_stream = true;
  bool advertise_migration_stream = true;
  bool advertise_migration_settle = true;
  bool advertise_checked_sync = true;
  uint8_t nat_class = 0;
};

// The set of the public announcement (the full one adds the hidden services' tags).
CapabilitySet build_local_capability_set(LocalCapabilityInputs in);

}  // namespace qel::behavior
