/*
 * Turns a mesh node's option record into checked and derived values. `check_config` walks the
 * record's limits in a fixed order and stops at the first one broken, storing the kind and the
 * offending field in a `ConfigError`; `ConfigError::text` later turns that into a message. The
 * zero-rate check is one helper shared by `check_config` and `make_admission_rate_limiter`, so
 * both name the same field for the same input. `derive` computes the node's periods, lifetimes,
 * subnet and label key from the record.
 */
#include "src/adapter/qel/mesh/core/config.hpp"

#include "wire/src/crypto/xxh3.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace qel::mesh {

Result<subnet::ExportRuleMap, subnet::SubnetError> build_export_rule_map(const std::vector<subnet::ExportRule>& rules) {
  using R = Result<subnet::ExportRuleMap, subnet::SubnetError>;
  subnet::ExportRuleMap map;
  // Rules are checked in list order and the first fault returns at once, so later faults go
  // unreported; names "a", "b", "a" fail on the third rule with duplicate_export_name, while "",
  // "a", "a" fail on the first with empty_export_name.
  for (const subnet::ExportRule& rule : rules) {
    if (rule.name.empty()) return R(Err{subnet::SubnetError(subnet::SubnetError::Kind::empty_export_name)});
    if (!map.emplace(rule.name, rule).second) {
      return R(Err{subnet::SubnetError(subnet::SubnetError::Kind::duplicate_export_name)});
    }
  }
  return R(std::move(map));
}

// Only the four replay fields are set; any other member of AdmissionReplayConfig keeps its own
// default.
behavior::AdmissionReplayConfig MeshNodeConfig::replay_config() const {
  behavior::AdmissionReplayConfig c;
  c.max_entries = replay_max_entries;
  c.max_entries_per_caller = replay_max_entries_per_caller;
  c.owner_reserved_entries = replay_owner_reserved_entries;
  c.max_entries_per_external_org = replay_max_entries_per_external_org;
  return c;
}

MeshNodeConfig console_config(const std::array<uint8_t, 32>& mesh_psk) {
  // Every field except the key keeps its member initialiser from MeshNodeConfig.
  MeshNodeConfig c;
  c.mesh_psk = mesh_psk;
  return c;
}

std::string ConfigError::text() const {
  switch (kind) {
    case Kind::ExportRule:
    case Kind::SubnetAuthorities:
      // A missing subnet error still yields fixed text rather than dereferencing an empty
      // optional.
      return subnet ? subnet->text() : std::string("subnet:invalid_format");
    case Kind::OwnerCertWithoutAuthority:
      return "emit_owner_cert requires node_authority_dir: emission is sourced only from an adopted authority";
    case Kind::AdmissionRateLimit: {
      const char* what = rate_field == RateField::Burst    ? "admission_rate_burst must be non-zero"
                         : rate_field == RateField::Refill ? "admission_rate_refill must be non-zero"
                                                           : "admission_rate_capacity must be non-zero";
      return fmt::format("invalid admission rate-limit config: {}", what);
    }
    case Kind::AdmissionReplay:
      return fmt::format("invalid AdmissionReplayConfig: {}", replay ? replay->text() : std::string());
    case Kind::RouterQueueCapacity:
      return "router_queue_capacity must not be 0";
    case Kind::AssignmentRule:
      return fmt::format("subnet assignment rule {} has level {}; levels are 0 to 3", rule_index, rule_level);
    case Kind::DeliveryLimit: {
      const char* what = delivery_field == DeliveryField::ShardQueueCapacity   ? "shard_queue_capacity"
                         : delivery_field == DeliveryField::BlobHoldersPerPeer ? "blob_holders_per_peer"
                                                                               : "blob_holders_per_node";
      return fmt::format("{} must not be 0", what);
    }
    case Kind::SessionLimit:
      return fmt::format("{} must not be 0", session_field == SessionField::MaxSessions
                                                 ? "max_sessions"
                                                 : "max_unvouched_sessions_per_addr");
  }
  // Reached only for a kind value outside the listed enumerators, since every case returns.
  return "invalid mesh node config";
}

namespace {

// The first of burst, refill and capacity that is zero.
std::optional<ConfigError::RateField> zero_rate_field(uint64_t capacity, uint32_t burst, uint32_t refill) {
  // The order decides the reported field when several are zero: burst 0 and capacity 0 report
  // Burst.
  if (burst == 0) return ConfigError::RateField::Burst;
  if (refill == 0) return ConfigError::RateField::Refill;
  if (capacity == 0) return ConfigError::RateField::Capacity;
  return std::nullopt;
}

}  // namespace

Result<std::shared_ptr<subnet::AdmissionRateLimiter>, ConfigError> make_admission_rate_limiter(uint64_t capacity,
                                                                                              uint32_t burst,
                                                                                              uint32_t refill) {
  using R = Result<std::shared_ptr<subnet::AdmissionRateLimiter>, ConfigError>;
  // Refuses before construction, so no limiter is ever built from a zero field.
  if (auto field = zero_rate_field(capacity, burst, refill)) {
    return R(Err{ConfigError{.kind = ConfigError::Kind::AdmissionRateLimit, .rate_field = *field}});
  }
  return R(std::make_shared<subnet::AdmissionRateLimiter>(capacity, burst, refill));
}

Status<ConfigError> check_config(const MeshNodeConfig& config) {
  using S = Status<ConfigError>;
  // The map is built only to validate names and is dropped here; only its error is kept.
  if (auto rules = build_export_rule_map(config.subnet_export_rules); !rules) {
    return S(Err{ConfigError{.kind = ConfigError::Kind::ExportRule, .subnet = rules.error()}});
  }
  if (config.emit_owner_cert && !config.node_authority_dir) {
    return S(Err{ConfigError{.kind = ConfigError::Kind::OwnerCertWithoutAuthority}});
  }
  if (config.router_queue_capacity == 0) return S(Err{ConfigError{.kind = ConfigError::Kind::RouterQueueCapacity}});
  if (auto field = zero_rate_field(config.admission_rate_capacity, config.admission_rate_burst,
                                   config.admission_rate_refill)) {
    return S(Err{ConfigError{.kind = ConfigError::Kind::AdmissionRateLimit, .rate_field = *field}});
  }
  // The replay limits judge themselves through `check`; the replay error is kept whole so `text`
  // can append its message.
  if (auto replay = config.replay_config().check(); !replay) {
    return S(Err{ConfigError{.kind = ConfigError::Kind::AdmissionReplay, .replay = replay.error()}});
  }
  if (config.subnet_assignment_rules) {
    const AssignmentRules& rules = *config.subnet_assignment_rules;
    // Checked only when a rule list is present; the returned index also selects the level printed,
    // so index 2 with level 5 reads "subnet assignment rule 2 has level 5; levels are 0 to 3".
    if (auto bad = subnet::first_invalid_assignment_rule(rules)) {
      return S(Err{ConfigError{.kind = ConfigError::Kind::AssignmentRule, .rule_index = *bad, .rule_level = rules[*bad].level}});
    }
  }
  if (auto authorities = subnet::validate_subnet_authorities(config.subnet_authorities); !authorities) {
    return S(Err{ConfigError{.kind = ConfigError::Kind::SubnetAuthorities, .subnet = authorities.error()}});
  }
  // Array order fixes which zero is reported when several are zero: shard queue capacity, then
  // per-peer, then per-node holders.
  const std::pair<uint64_t, ConfigError::DeliveryField> delivery_limits[] = {
      {config.shard_queue_capacity, ConfigError::DeliveryField::ShardQueueCapacity},
      {config.blob_holders_per_peer, ConfigError::DeliveryField::BlobHoldersPerPeer},
      {config.blob_holders_per_node, ConfigError::DeliveryField::BlobHoldersPerNode},
  };
  for (const auto& [value, field] : delivery_limits) {
    if (value == 0) return S(Err{ConfigError{.kind = ConfigError::Kind::DeliveryLimit, .delivery_field = field}});
  }
  // Same pattern for sessions: max_sessions is reported before the per-address limit.
  const std::pair<uint64_t, ConfigError::SessionField> session_limits[] = {
      {config.max_sessions, ConfigError::SessionField::MaxSessions},
      {config.max_unvouched_sessions_per_addr, ConfigError::SessionField::MaxUnvouchedPerAddr},
  };
  for (const auto& [value, field] : session_limits) {
    if (value == 0) return S(Err{ConfigError{.kind = ConfigError::Kind::SessionLimit, .session_field = field}});
  }
  return S(Unit{});
}

wire::Duration effective_sensing_delivery_interval(wire::Duration delivery_interval, wire::Duration cap) {
  // Zero means the 50 ms default, and a non-zero cap can only lower the result: 50 ms with a 30 s
  // cap stays 50 ms, 60 s with a 30 s cap becomes 30 s, and a zero cap leaves any interval as it
  // is.
  wire::Duration interval = delivery_interval.is_zero() ? wire::Duration::from_millis(50) : delivery_interval;
  if (!cap.is_zero() && cap < interval) interval = cap;
  return interval;
}

uint64_t label_key(std::string_view label) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(label.data());
  // The OR forces bit 48 on, so the key is never zero, even when the hash is.
  return wire::xxh3_64(std::span<const uint8_t>(bytes, label.size())) | (uint64_t{1} << 48);
}

// Keeps a zero period out of the loops that take it.
wire::Duration period_or_one_second(wire::Duration period) { return period.is_zero() ? wire::Duration::from_secs(1) : period; }

std::array<uint8_t, 32> sensing_owner_root(const MeshNodeConfig& config, const identity::EntityId& node_entity) {
  return config.sensing_owner_root ? *config.sensing_owner_root : node_entity.bytes();
}

DerivedConfig derive(const MeshNodeConfig& config) {
  // Computed once for both the address-book TTL and the candidate sweep age. With the defaults
  // (liveness 30 s, heartbeat 5 s, cache base 5 s) this gives 90 s (90,000,000,000 ns), a 900 s
  // liveness sweep, a receive window of min(30 s, 15 s) = 15 s and a 10 s membership cache
  // lifetime.
  const wire::Duration three_liveness = config.liveness_interval.saturating_mul(3);
  return DerivedConfig{
      .address_book_ttl_ns = three_liveness.as_nanos_saturating(),
      .candidate_sweep_age = three_liveness,
      .liveness_sweep_age = config.liveness_interval.saturating_mul(30),
      .receive_liveness_window = std::min(config.liveness_interval, config.heartbeat_interval.saturating_mul(3)),
      .membership_cache_lifetime = config.membership_cache_base.saturating_mul(2),
      .sensing_delivery_interval =
          effective_sensing_delivery_interval(config.sensing_delivery_interval, config.sensing_interval_cap),
      .effective_subnet = config.subnet_id_override.value_or(config.subnet_id),
      .label_key = config.node_label ? std::optional<uint64_t>(label_key(*config.node_label)) : std::nullopt,
      .capability_expiry_period = period_or_one_second(config.capability_expiry_interval),
      .nat_probe_period = period_or_one_second(config.nat_probe_interval),
      .channel_guard_period = period_or_one_second(config.channel_guard_interval),
  };
}

}  // namespace qel::mesh
