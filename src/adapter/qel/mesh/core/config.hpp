#pragma once
// `MeshNodeConfig`: the option record a mesh node is built from.
//
// The console fills one record at start-up (`console_config`) and hands it, with the node's
// keypair, to node construction, which copies it unchanged into the node; nothing writes it
// afterwards. The record is a plain value that owns its lists, paths and strings; the assignment
// rules and the node label are shared, immutable values (shared without copying). A present
// `noise_static_secret` is overwritten with zeros when the record (or a copy) is released.
//
// Member initialisers hold the console's values; only `mesh_psk` (all zeros here) must be drawn
// by the caller. `check` tells whether a record respects the limits construction relies on;
// `derive` computes the values the node derives from it. Derived values saturate: a product that
// does not fit becomes the largest duration (or 2^64 - 1 when taken as nanoseconds), never an
// error. Thread-safe to read.

#include "src/adapter/qel/behavior/org_admission_replay.hpp"
#include "src/adapter/qel/identity/entity_id.hpp"
#include "src/adapter/qel/subnet/admission_rate_limiter.hpp"
#include "src/adapter/qel/subnet/assignment.hpp"
#include "src/adapter/qel/subnet/authority.hpp"
#include "src/adapter/qel/subnet/export_rule.hpp"
#include "src/adapter/qel/subnet/subnet_error.hpp"
#include "src/adapter/qel/subnet/subnet_id.hpp"
#include "wire/src/crypto/secure_memory.hpp"
#include "wire/src/duration.hpp"
#include "wire/src/error_text.hpp"
#include "wire/src/result.hpp"
#include "wire/src/socket_addr.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::mesh {

// The rules keyed by name (byte order), or the first offending rule's error in list order: an
// empty name (empty_export_name) or a name seen before (duplicate_export_name).
Result<subnet::ExportRuleMap, subnet::SubnetError> build_export_rule_map(const std::vector<subnet::ExportRule>& rules);

using AssignmentRules = std::vector<subnet::AssignmentRule>;

struct MeshNodeConfig {
  // The node's sensing epoch: with `sensing_enabled`, the node serves sensing streams (its
  // production window is enabled and the delivery loop runs) and writes this epoch into every
  // delivery it signs. Absent: the node serves none.
  std::optional<uint64_t> sensing_delivery_limit;
  std::vector<subnet::SubnetAuthority> subnet_authorities;
  std::vector<subnet::ExportRule> subnet_export_rules;
  std::optional<std::filesystem::path> enrollment_dir;
  std::optional<std::filesystem::path> node_authority_dir;
  std::optional<subnet::SubnetId> subnet_id_override;
  wire::Duration heartbeat_interval = wire::Duration::from_secs(5);
  wire::Duration liveness_interval = wire::Duration::from_secs(30);
  wire::Duration handshake_timeout = wire::Duration::from_secs(5);
  wire::Duration maintenance_long_period = wire::Duration::from_secs(300);
  wire::Duration membership_cache_base = wire::Duration::from_secs(5);  // the reject cache lives twice this
  wire::Duration aux_period = wire::Duration::from_secs(2);
  wire::Duration capability_expiry_interval = wire::Duration::from_secs(60);
  wire::Duration nat_probe_interval = wire::Duration::from_secs(150);
  wire::Duration announce_ttl_base = wire::Duration::from_secs(10);
  wire::Duration change_debounce = wire::Duration::from_millis(100);
  wire::Duration status_restart_interval = wire::Duration::from_millis(250);
  wire::Duration sensing_interval_cap = wire::Duration::from_secs(30);
  wire::Duration sensing_delivery_interval = wire::Duration::from_millis(50);
  wire::Duration channel_guard_interval = wire::Duration::from_secs(30);
  wire::Duration membership_rate_window = wire::Duration::from_secs(60);
  wire::Duration membership_rate_penalty = wire::Duration::from_secs(30);
  wire::SocketAddr bind_addr = wire::SocketAddr::v4({127, 0, 0, 1}, 0);
  std::optional<wire::SocketAddr> advertised_addr;
  // Where peers see this node, when the operator knows it: the node announces it with class open
  // and never classifies its NAT.
  std::optional<wire::SocketAddr> static_reflex_addr;
  std::array<uint8_t, 32> mesh_psk{};
  uint64_t packet_pool_size = 64;
  uint64_t handshake_retries = 3;
  uint64_t recv_buffer_size = 262'144;
  uint64_t send_buffer_size = 262'144;
  // The receive window of a stream a peer's packets make here: what it may hold ahead of a gap and
  // its reorder reach (streams/stream_receive.hpp). Each socket buffer is at least this.
  uint64_t stream_receive_window = 4u << 20;
  uint64_t router_queue_capacity = 1'024;
  uint64_t router_quantum = 16;
  uint64_t maintenance_limit = 4'096;
  uint64_t max_channels_per_peer = 1'024;
  uint64_t replay_max_entries = 65'536;
  uint64_t replay_max_entries_per_caller = 4'096;
  uint64_t replay_owner_reserved_entries = 16'384;
  uint64_t replay_max_entries_per_external_org = 4'096;
  uint64_t admission_rate_capacity = 4'096;
  uint32_t admission_rate_burst = 64;
  uint32_t admission_rate_refill = 8;
  std::shared_ptr<const AssignmentRules> subnet_assignment_rules;
  std::shared_ptr<const std::string> node_label;
  uint64_t sensing_peer_limit = 512;
  // Entries each event-data shard queue holds; a full queue drops what arrives.
  uint64_t shard_queue_capacity = 1'024;
  // Blob holder tasks running at once for one requesting peer, and in all.
  uint64_t blob_holders_per_peer = 8;
  uint64_t blob_holders_per_node = 64;
  // Sessions the node holds at most, and at most from one source address for nodes that have
  // neither announced nor proven themselves (core/session_bound.hpp). Far above a real mesh.
  uint64_t max_sessions = 16'384;
  uint64_t max_unvouched_sessions_per_addr = 16;
  // Entries the capability index holds, shared out by the peers that brought them; this node's
  // and its session peers' announcement entries are always taken and never pushed out, and their
  // fold entries share half of it by publisher (behavior/capability_index.hpp).
  uint64_t capability_index_max_entries = 65'536;
  // The stream whose event data also carries subnet control records; none by default.
  std::optional<uint64_t> subnet_control_stream;
  uint32_t aux_count_a = 3;
  uint32_t aux_count_b = 3;
  subnet::SubnetId subnet_id = subnet::SubnetId::global();
  uint32_t continuity_multiplier = 3;  // sensing leases last interval x this
  uint16_t shard_count = 4;
  uint16_t membership_rate_limit = 16;
  bool reliable_streams_default = false;
  bool require_signed_announcements = true;
  bool announce_noise_pubkey = false;
  bool use_ack_ranges = true;
  // Announces "qel.reliable.stream_restart@1" and, to a peer that announces it, says where a
  // stream starts again after a give-up (the restart record, the start flag again); off, and to
  // any other peer, a give-up sends the plain 8-byte reset alone.
  bool use_stream_restart = true;
  // Announced; off, migration messages leave and are taken only as single 0x0500 datagrams.
  bool use_migration_streams = true;
  // Announces "qel.migration.settle@1" (behavior/local_capability_set.hpp): its peers then send
  // it the settle messages and say a cutover message again until it answers. Off, its peers tell
  // it only the base migration messages, each once, as a plain node (tests model one with it).
  bool use_migration_settle = true;
  // Announces the checked-replication and replication-stream tags and speaks those forms; off, the
  // node speaks only the plain replication forms (redex/replication_runtime.hpp): it asks every
  // leader in them, ignores checked requests and response parts, and sends no parts.
  bool use_checked_sync = true;
  std::optional<wire::Secret<32>> noise_static_secret;  // wiped when released
  bool identity_supplied = false;
  bool accept_adjacency_reports = true;
  bool sensing_enabled = false;
  std::optional<std::array<uint8_t, 32>> sensing_owner_root;
  bool emit_owner_cert = false;
  uint8_t connect_scheduler_enabled = 1;  // 1 = on
  uint8_t unconfigured_channel_policy = 0;
  uint8_t aux_byte_b = 3;

  // The admission replay limits the four replay fields make.
  behavior::AdmissionReplayConfig replay_config() const;
};

// The record the console builds: the values above with the given pre-shared key.
MeshNodeConfig console_config(const std::array<uint8_t, 32>& mesh_psk);

struct ConfigError {
  enum class Kind {
    ExportRule,               // the SubnetError text (code 24 or 25)
    OwnerCertWithoutAuthority,// "emit_owner_cert requires node_authority_dir: ..."
    AdmissionRateLimit,       // "invalid admission rate-limit config: {}"
    AdmissionReplay,          // "invalid AdmissionReplayConfig: {}"
    RouterQueueCapacity,      // "router_queue_capacity must not be 0"
    AssignmentRule,           // "subnet assignment rule {} has level {}; levels are 0 to 3"
    SubnetAuthorities,        // the SubnetError text (codes 27 to 30)
    DeliveryLimit,            // "{shard_queue_capacity|blob_holders_per_peer|blob_holders_per_node} must not be 0"
    SessionLimit,             // "{max_sessions|max_unvouched_sessions_per_addr} must not be 0"
  };
  // Which session limit is zero.
  enum class SessionField { MaxSessions, MaxUnvouchedPerAddr };
  // Which delivery limit is zero.
  enum class DeliveryField { ShardQueueCapacity, BlobHoldersPerPeer, BlobHoldersPerNode };
  // Which admission rate value is zero.
  enum class RateField { Burst, Refill, Capacity };

  Kind kind;
  std::optional<subnet::SubnetError> subnet;               // ExportRule, SubnetAuthorities
  std::optional<behavior::AdmissionReplayConfigError> replay;  // AdmissionReplay
  RateField rate_field = RateField::Burst;                 // AdmissionRateLimit
  uint64_t rule_index = 0;                                 // AssignmentRule
  uint8_t rule_level = 0;                                  // AssignmentRule
  DeliveryField delivery_field = DeliveryField::ShardQueueCapacity;  // DeliveryLimit
  SessionField session_field = SessionField::MaxSessions;            // SessionLimit

  std::string text() const;
  friend bool operator==(const ConfigError&, const ConfigError&) = default;
};

// The first limit the record breaks, checked in the order construction meets them: export rule
// names; emit_owner_cert without node_authority_dir; router_queue_capacity non-zero; admission
// rate burst, refill, then capacity non-zero; the replay limits; then assignment rule levels and
// subnet authorities; then the delivery limits non-zero (shard queue capacity, blob holders per
// peer, per node); then the session limits non-zero (in all, per address).
// `bind_addr` being bindable is only known when construction binds it.
Status<ConfigError> check_config(const MeshNodeConfig& config);

// The node's admission rate limiter for these limits; refuses a zero burst, refill or capacity,
// checked in that order (the errors `check_config` gives for the same fields).
Result<std::shared_ptr<subnet::AdmissionRateLimiter>, ConfigError> make_admission_rate_limiter(uint64_t capacity,
                                                                                              uint32_t burst,
                                                                                              uint32_t refill);

// Values the node derives from its record.
struct DerivedConfig {
  uint64_t address_book_ttl_ns;              // 3 x liveness_interval in nanoseconds
  wire::Duration candidate_sweep_age;        // 3 x liveness_interval, for the maintenance loop
  wire::Duration liveness_sweep_age;         // 30 x liveness_interval, for the maintenance loop
  wire::Duration receive_liveness_window;    // min(liveness_interval, 3 x heartbeat_interval)
  wire::Duration membership_cache_lifetime;  // 2 x membership_cache_base
  wire::Duration sensing_delivery_interval;  // see `sensing_delivery_interval`
  subnet::SubnetId effective_subnet;         // subnet_id_override, else subnet_id
  std::optional<uint64_t> label_key;         // see `label_key`
  wire::Duration capability_expiry_period;   // capability_expiry_interval, zero counting as 1 s
  wire::Duration nat_probe_period;           // nat_probe_interval, zero counting as 1 s
  wire::Duration channel_guard_period;       // channel_guard_interval, zero counting as 1 s
};

DerivedConfig derive(const MeshNodeConfig& config);

// `sensing_delivery_interval`, 50 ms when it is zero, lowered to `sensing_interval_cap` when the
// cap is not zero and shorter.
wire::Duration effective_sensing_delivery_interval(wire::Duration delivery_interval, wire::Duration cap);
// XXH3-64 of the label's bytes with bit 48 set.
uint64_t label_key(std::string_view label);
// A loop period option where zero counts as one second.
wire::Duration period_or_one_second(wire::Duration period);
// `sensing_owner_root` when configured, else the node's own entity id.
std::array<uint8_t, 32> sensing_owner_root(const MeshNodeConfig& config, const identity::EntityId& node_entity);

}  // namespace qel::mesh
