/*
 * Tests the node configuration: the defaults console_config gives, the values derive() computes
 * from them, and the checks check_config and build_export_rule_map make. Each test starts from
 * console_config(psk()) and changes only the fields it is about, so a failure points to one
 * default or one rule. The derive tests trace saturation at the edge of the u64 nanosecond range,
 * and the check tests pin both the error kind and the exact text, including which check wins when
 * two fields are broken at once. The last test shows which fields a config copy shares and which
 * it owns.
 */
#include "src/adapter/qel/mesh/core/config.hpp"

#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "wire/src/crypto/xxh3.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

// Used to push durations past what derive() can scale, so the tests see saturation instead of
// wrap-around.
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// Bytes 1 to 32, so the key has no zero byte and the mesh_psk comparison is a real check.
std::array<uint8_t, 32> psk() {
  std::array<uint8_t, 32> k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i + 1);
  return k;
}

TEST(MeshNodeConfig, ConsoleValues) {
  const MeshNodeConfig c = console_config(psk());
  EXPECT_EQ(c.mesh_psk, psk());
  EXPECT_FALSE(c.sensing_delivery_limit);
  EXPECT_TRUE(c.subnet_authorities.empty());
  EXPECT_TRUE(c.subnet_export_rules.empty());
  EXPECT_FALSE(c.enrollment_dir);
  EXPECT_FALSE(c.node_authority_dir);
  EXPECT_FALSE(c.subnet_id_override);
  EXPECT_FALSE(c.advertised_addr);
  EXPECT_FALSE(c.subnet_assignment_rules);
  EXPECT_FALSE(c.node_label);
  EXPECT_FALSE(c.noise_static_secret);
  EXPECT_FALSE(c.sensing_owner_root);
  EXPECT_EQ(c.bind_addr.text(), "127.0.0.1:0");

  // Pairs of (actual, expected). A failure names its entry by its index in this list, so keep the
  // order when adding defaults.
  const std::vector<std::pair<wire::Duration, wire::Duration>> durations = {
      {c.heartbeat_interval, wire::Duration::from_secs(5)},
      {c.liveness_interval, wire::Duration::from_secs(30)},
      {c.handshake_timeout, wire::Duration::from_secs(5)},
      {c.maintenance_long_period, wire::Duration::from_secs(300)},
      {c.membership_cache_base, wire::Duration::from_secs(5)},
      {c.aux_period, wire::Duration::from_secs(2)},
      {c.capability_expiry_interval, wire::Duration::from_secs(60)},
      {c.nat_probe_interval, wire::Duration::from_secs(150)},
      {c.announce_ttl_base, wire::Duration::from_secs(10)},
      {c.change_debounce, wire::Duration::from_millis(100)},
      {c.status_restart_interval, wire::Duration::from_millis(250)},
      {c.sensing_interval_cap, wire::Duration::from_secs(30)},
      {c.sensing_delivery_interval, wire::Duration::from_millis(50)},
      {c.channel_guard_interval, wire::Duration::from_secs(30)},
      {c.membership_rate_window, wire::Duration::from_secs(60)},
      {c.membership_rate_penalty, wire::Duration::from_secs(30)},
  };
  for (size_t i = 0; i < durations.size(); ++i) EXPECT_EQ(durations[i].first, durations[i].second) << "duration #" << i;

  // Flags and small counts are widened to u64 so one loop covers them; connect_scheduler_enabled
  // being true compares as 1 here.
  const std::vector<std::pair<uint64_t, uint64_t>> numbers = {
      {c.packet_pool_size, 64},
      {c.handshake_retries, 3},
      {c.recv_buffer_size, 262'144},
      {c.send_buffer_size, 262'144},
      {c.router_queue_capacity, 1'024},
      {c.router_quantum, 16},
      {c.maintenance_limit, 4'096},
      {c.max_channels_per_peer, 1'024},
      {c.replay_max_entries, 65'536},
      {c.replay_max_entries_per_caller, 4'096},
      {c.replay_owner_reserved_entries, 16'384},
      {c.replay_max_entries_per_external_org, 4'096},
      {c.admission_rate_capacity, 4'096},
      {c.admission_rate_burst, 64},
      {c.admission_rate_refill, 8},
      {c.sensing_peer_limit, 512},
      {c.shard_queue_capacity, 1'024},
      {c.blob_holders_per_peer, 8},
      {c.blob_holders_per_node, 64},
      {c.capability_index_max_entries, 65'536},
      {c.aux_count_a, 3},
      {c.aux_count_b, 3},
      {c.subnet_id.value(), 0},
      {c.continuity_multiplier, 3},
      {c.shard_count, 4},
      {c.membership_rate_limit, 16},
      {c.connect_scheduler_enabled, 1},
      {c.unconfigured_channel_policy, 0},
      {c.aux_byte_b, 3},
  };
  for (size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(numbers[i].first, numbers[i].second) << "number #" << i;

  EXPECT_FALSE(c.reliable_streams_default);
  EXPECT_TRUE(c.require_signed_announcements);
  EXPECT_FALSE(c.announce_noise_pubkey);
  EXPECT_TRUE(c.use_ack_ranges);
  EXPECT_TRUE(c.use_migration_streams);
  EXPECT_TRUE(c.use_migration_settle);
  EXPECT_TRUE(c.use_checked_sync);
  EXPECT_FALSE(c.identity_supplied);
  EXPECT_TRUE(c.accept_adjacency_reports);
  EXPECT_FALSE(c.sensing_enabled);
  EXPECT_FALSE(c.emit_owner_cert);
  EXPECT_FALSE(c.subnet_control_stream);
  // The console defaults must pass every check; the refusal tests below depend on this, since each
  // breaks one field of them.
  EXPECT_TRUE(check_config(c));
}

// With liveness 30 s and heartbeat 5 s: the address book TTL is 3 x 30 s = 90 s, the receive
// window is min(30 s, 3 x 5 s) = 15 s, and the membership cache lives 2 x 5 s = 10 s.
TEST(MeshNodeConfig, DerivedValuesWithTheConsoleValues) {
  const DerivedConfig d = derive(console_config(psk()));
  EXPECT_EQ(d.address_book_ttl_ns, 90'000'000'000ull);
  EXPECT_EQ(d.candidate_sweep_age, wire::Duration::from_secs(90));
  EXPECT_EQ(d.liveness_sweep_age, wire::Duration::from_secs(900));
  EXPECT_EQ(d.receive_liveness_window, wire::Duration::from_secs(15));
  EXPECT_EQ(d.membership_cache_lifetime, wire::Duration::from_secs(10));
  EXPECT_EQ(d.sensing_delivery_interval, wire::Duration::from_millis(50));
  EXPECT_EQ(d.effective_subnet, subnet::SubnetId::global());
  EXPECT_FALSE(d.label_key);
  EXPECT_EQ(d.capability_expiry_period, wire::Duration::from_secs(60));
  EXPECT_EQ(d.nat_probe_period, wire::Duration::from_secs(150));
  EXPECT_EQ(d.channel_guard_period, wire::Duration::from_secs(30));
}

// Every derived value that overflows is clamped to Duration::max() or the u64 maximum; derive()
// gives no error.
TEST(MeshNodeConfig, DerivedValuesSaturateInsteadOfFailing) {
  MeshNodeConfig c = console_config(psk());
  c.liveness_interval = wire::Duration::from_secs(kU64Max);
  c.heartbeat_interval = wire::Duration::max();
  c.membership_cache_base = wire::Duration(kU64Max, 0);
  const DerivedConfig d = derive(c);
  EXPECT_EQ(d.candidate_sweep_age, wire::Duration::max());
  EXPECT_EQ(d.liveness_sweep_age, wire::Duration::max());
  EXPECT_EQ(d.address_book_ttl_ns, kU64Max);
  EXPECT_EQ(d.receive_liveness_window, c.liveness_interval);  // min(liveness, saturated 3 x heartbeat)
  EXPECT_EQ(d.membership_cache_lifetime, wire::Duration::max());

  // Just past the nanosecond range: 3 x 6,148,914,691.3 s no longer fits in u64 nanoseconds.
  c.liveness_interval = wire::Duration(6'148'914'691, 300'000'000);
  EXPECT_EQ(derive(c).address_book_ttl_ns, kU64Max);
  // The Duration keeps seconds and nanoseconds apart, so 3 x 6,148,914,691.3 s = 18,446,744,073.9
  // s still fits in it. Only the nanosecond TTL saturates.
  EXPECT_EQ(derive(c).candidate_sweep_age, wire::Duration(18'446'744'073, 900'000'000));
  c.liveness_interval = wire::Duration(6'148'914'691, 0);
  // Three times 6,148,914,691 s is 18,446,744,073,000,000,000 ns, just below the u64 maximum, so
  // the TTL is exact.
  EXPECT_EQ(derive(c).address_book_ttl_ns, 18'446'744'073'000'000'000ull);

  // A short heartbeat sets the receive window.
  c.liveness_interval = wire::Duration::from_secs(30);
  c.heartbeat_interval = wire::Duration::from_secs(2);
  // Three times 2 s is 6 s, below the 30 s liveness, so the heartbeat decides the window.
  EXPECT_EQ(derive(c).receive_liveness_window, wire::Duration::from_secs(6));
}

// The cases pin the rule. A zero interval takes the 50 ms default, a zero cap means no cap, and
// otherwise the smaller of interval and cap wins, so a 10 ms cap brings the 50 ms default down to
// 10 ms.
TEST(MeshNodeConfig, SensingDeliveryInterval) {
  struct Case {
    wire::Duration interval, cap, want;
  };
  const Case cases[] = {
      {wire::Duration::zero(), wire::Duration::from_secs(30), wire::Duration::from_millis(50)},
      {wire::Duration::from_millis(100), wire::Duration::from_millis(20), wire::Duration::from_millis(20)},
      {wire::Duration::from_millis(100), wire::Duration::zero(), wire::Duration::from_millis(100)},
      {wire::Duration::zero(), wire::Duration::from_millis(10), wire::Duration::from_millis(10)},
      {wire::Duration(1, 5), wire::Duration(1, 4), wire::Duration(1, 4)},  // nanoseconds decide when seconds tie
      {wire::Duration(1, 4), wire::Duration(1, 5), wire::Duration(1, 4)},
  };
  for (const Case& c : cases) {
    // Case has no name, so both inputs are printed to identify a failing row.
    EXPECT_EQ(effective_sensing_delivery_interval(c.interval, c.cap), c.want) << c.interval.text() << " cap " << c.cap.text();
  }
}

// A zero period would make those loops spin, so derive() raises each zero period to one second.
TEST(MeshNodeConfig, ZeroLoopPeriodsCountAsOneSecond) {
  MeshNodeConfig c = console_config(psk());
  c.capability_expiry_interval = wire::Duration::zero();
  c.nat_probe_interval = wire::Duration::zero();
  c.channel_guard_interval = wire::Duration::zero();
  const DerivedConfig d = derive(c);
  EXPECT_EQ(d.capability_expiry_period, wire::Duration::from_secs(1));
  EXPECT_EQ(d.nat_probe_period, wire::Duration::from_secs(1));
  EXPECT_EQ(d.channel_guard_period, wire::Duration::from_secs(1));
}

TEST(MeshNodeConfig, SubnetOverrideLabelKeyAndOwnerRoot) {
  MeshNodeConfig c = console_config(psk());
  c.subnet_id = subnet::SubnetId(7);
  c.subnet_id_override = subnet::SubnetId(0x0A000000);
  // The override decides the effective subnet.
  EXPECT_EQ(derive(c).effective_subnet, subnet::SubnetId(0x0A000000));
  // The configured subnet_id is left unchanged by the override.
  EXPECT_EQ(c.subnet_id, subnet::SubnetId(7));  // what the subnet view shows

  // XXH3-64 of the empty text is 0x2d06800538d394c2; bit 48 is set on top.
  EXPECT_EQ(label_key(""), 0x2d07800538d394c2ull);
  c.node_label = std::make_shared<const std::string>("gpu-rack-7");
  const std::string text = "gpu-rack-7";
  const uint64_t hash = wire::xxh3_64(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  // The derived key is the XXH3-64 of the label's bytes with bit 48 ORed in, worked out here
  // rather than written as a constant.
  EXPECT_EQ(derive(c).label_key, hash | (uint64_t{1} << 48));
  // Bit 48 is set whatever the hash gives.
  EXPECT_NE(*derive(c).label_key & (uint64_t{1} << 48), 0u);

  std::array<uint8_t, 32> own{};
  own.fill(0xAB);
  const identity::EntityId entity(own);
  // With no configured root, the node's own entity bytes serve as the sensing owner root.
  EXPECT_EQ(sensing_owner_root(c, entity), own);
  std::array<uint8_t, 32> root{};
  root.fill(0x11);
  c.sensing_owner_root = root;
  // A configured root takes the place of the entity.
  EXPECT_EQ(sensing_owner_root(c, entity), root);
}

TEST(MeshNodeConfig, ExportRuleMapIsKeyedByNameAndRefusesBadNames) {
  const auto rule = [](std::string name, uint8_t mode) {
    subnet::ExportRule r;
    r.name = std::move(name);
    r.mode = mode;
    r.data.fill(mode);
    return r;
  };
  // The input lists "b" before "a"; the map is ordered by name, so "a" comes first.
  auto map = build_export_rule_map({rule("b", 1), rule("a", 2)});
  ASSERT_TRUE(map);
  ASSERT_EQ(map->size(), 2u);
  EXPECT_EQ(map->begin()->first, "a");
  EXPECT_EQ(map->at("b"), rule("b", 1));

  // Two rules with the same name are refused with their own error code, different from an empty
  // name's.
  auto dup = build_export_rule_map({rule("x", 1), rule("x", 2)});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().code(), 25);
  // The first offending rule in list order decides.
  auto empty_first = build_export_rule_map({rule("", 1), rule("y", 1), rule("y", 2)});
  ASSERT_FALSE(empty_first);
  EXPECT_EQ(empty_first.error().code(), 24);
  // The duplicate comes before the empty name in this list, so the duplicate's code is the one
  // reported.
  auto dup_first = build_export_rule_map({rule("y", 1), rule("y", 2), rule("", 1)});
  ASSERT_FALSE(dup_first);
  EXPECT_EQ(dup_first.error().code(), 25);
}

// Each case breaks one console default, or two to show which check runs first, and expects a
// refusal of that kind with that exact text.
TEST(MeshNodeConfig, CheckRefusesBrokenLimitsWithTheirTexts) {
  struct Case {
    const char* what;
    std::function<void(MeshNodeConfig&)> breaks;
    ConfigError::Kind kind;
    std::string text;
  };
  subnet::SubnetAuthority authority;
  authority.authority_id.fill(1);
  authority.max_grant_lifetime_secs = 60;  // but no roots
  const std::vector<Case> cases = {
      {"duplicate export rule",
       [](MeshNodeConfig& c) {
         c.subnet_export_rules = {subnet::ExportRule{.name = "r"}, subnet::ExportRule{.name = "r"}};
       },
       ConfigError::Kind::ExportRule, "subnet:duplicate_export_name"},
      {"empty export rule", [](MeshNodeConfig& c) { c.subnet_export_rules = {subnet::ExportRule{}}; },
       ConfigError::Kind::ExportRule, "subnet:empty_export_name"},
      {"owner cert without authority", [](MeshNodeConfig& c) { c.emit_owner_cert = true; },
       ConfigError::Kind::OwnerCertWithoutAuthority,
       "emit_owner_cert requires node_authority_dir: emission is sourced only from an adopted authority"},
      {"zero burst", [](MeshNodeConfig& c) { c.admission_rate_burst = 0; }, ConfigError::Kind::AdmissionRateLimit,
       "invalid admission rate-limit config: admission_rate_burst must be non-zero"},
      {"zero refill", [](MeshNodeConfig& c) { c.admission_rate_refill = 0; }, ConfigError::Kind::AdmissionRateLimit,
       "invalid admission rate-limit config: admission_rate_refill must be non-zero"},
      {"zero capacity", [](MeshNodeConfig& c) { c.admission_rate_capacity = 0; }, ConfigError::Kind::AdmissionRateLimit,
       "invalid admission rate-limit config: admission_rate_capacity must be non-zero"},
      {"rates before capacity",
       [](MeshNodeConfig& c) {
         // Both are zero but the text names refill, so refill is checked before capacity.
         c.admission_rate_capacity = 0;
         c.admission_rate_refill = 0;
       },
       ConfigError::Kind::AdmissionRateLimit, "invalid admission rate-limit config: admission_rate_refill must be non-zero"},
      {"zero router queue", [](MeshNodeConfig& c) { c.router_queue_capacity = 0; }, ConfigError::Kind::RouterQueueCapacity,
       "router_queue_capacity must not be 0"},
      {"router queue before rates",
       [](MeshNodeConfig& c) {
         // The router queue is reported, not the zero burst, so it is checked before the admission
         // rates.
         c.router_queue_capacity = 0;
         c.admission_rate_burst = 0;
       },
       ConfigError::Kind::RouterQueueCapacity, "router_queue_capacity must not be 0"},
      {"per caller equal to max",
       [](MeshNodeConfig& c) { c.replay_max_entries_per_caller = c.replay_max_entries; },
       ConfigError::Kind::AdmissionReplay,
       "invalid AdmissionReplayConfig: replay max_entries_per_caller (65536) must be < max_entries (65536)"},
      {"assignment rule level 4",
       [](MeshNodeConfig& c) {
         // Two rules are given and only the one at index 1 is broken, so the text can be seen to
         // name that index.
         auto rules = std::make_shared<AssignmentRules>(2);
         (*rules)[1].level = 4;
         c.subnet_assignment_rules = rules;
       },
       ConfigError::Kind::AssignmentRule, "subnet assignment rule 1 has level 4; levels are 0 to 3"},
      {"authority without roots", [&](MeshNodeConfig& c) { c.subnet_authorities = {authority}; },
       ConfigError::Kind::SubnetAuthorities, "subnet:empty_authority_roots"},
      {"zero shard queue", [](MeshNodeConfig& c) { c.shard_queue_capacity = 0; }, ConfigError::Kind::DeliveryLimit,
       "shard_queue_capacity must not be 0"},
      {"zero holders per peer", [](MeshNodeConfig& c) { c.blob_holders_per_peer = 0; },
       ConfigError::Kind::DeliveryLimit, "blob_holders_per_peer must not be 0"},
      {"zero holders per node", [](MeshNodeConfig& c) { c.blob_holders_per_node = 0; },
       ConfigError::Kind::DeliveryLimit, "blob_holders_per_node must not be 0"},
      {"shard queue before holders",
       [](MeshNodeConfig& c) {
         c.blob_holders_per_node = 0;
         c.shard_queue_capacity = 0;
       },
       ConfigError::Kind::DeliveryLimit, "shard_queue_capacity must not be 0"},
      {"no sessions", [](MeshNodeConfig& c) { c.max_sessions = 0; }, ConfigError::Kind::SessionLimit,
       "max_sessions must not be 0"},
      {"no unvouched session per address", [](MeshNodeConfig& c) { c.max_unvouched_sessions_per_addr = 0; },
       ConfigError::Kind::SessionLimit, "max_unvouched_sessions_per_addr must not be 0"},
  };
  // A fresh config per case keeps one case's change from leaking into the next.
  for (const Case& tc : cases) {
    MeshNodeConfig c = console_config(psk());
    tc.breaks(c);
    auto r = check_config(c);
    ASSERT_FALSE(r) << tc.what;
    EXPECT_EQ(r.error().kind, tc.kind) << tc.what;
    EXPECT_EQ(r.error().text(), tc.text) << tc.what;
  }

  // The limits at their edges pass.
  MeshNodeConfig edge = console_config(psk());
  edge.replay_max_entries_per_caller = edge.replay_max_entries - 1;
  // The per-external-org limit at 65,536 - 16,384 = 49,152, the space left after the owner's
  // reserve, still passes.
  edge.replay_max_entries_per_external_org = edge.replay_max_entries - edge.replay_owner_reserved_entries;
  edge.admission_rate_burst = 1;
  edge.router_queue_capacity = 1;
  // One is the smallest accepted value for each of these; only 0 is refused.
  edge.shard_queue_capacity = edge.blob_holders_per_peer = edge.blob_holders_per_node = 1;
  edge.node_authority_dir = "/nonexistent";  // only checked when construction loads it
  // Passes here because node_authority_dir is set, even though the directory does not exist.
  edge.emit_owner_cert = true;
  auto rules = std::make_shared<AssignmentRules>(1);
  (*rules)[0].level = 3;
  edge.subnet_assignment_rules = rules;
  EXPECT_TRUE(check_config(edge));
}

// A copy shares the assignment rules and label through their shared pointers but holds its own
// copy of the static secret.
TEST(MeshNodeConfig, CopiesShareRulesAndLabelAndOwnTheirSecret) {
  MeshNodeConfig c = console_config(psk());
  c.subnet_assignment_rules = std::make_shared<AssignmentRules>(1);
  c.node_label = std::make_shared<const std::string>("edge");
  std::array<uint8_t, 32> secret{};
  secret.fill(0x5A);
  c.noise_static_secret.emplace(std::span<const uint8_t, 32>(secret));
  const MeshNodeConfig copy = c;
  EXPECT_EQ(copy.subnet_assignment_rules.get(), c.subnet_assignment_rules.get());
  EXPECT_EQ(copy.node_label.get(), c.node_label.get());
  ASSERT_TRUE(copy.noise_static_secret);
  // Different storage addresses show the secret was copied, not shared.
  EXPECT_NE(copy.noise_static_secret->data(), c.noise_static_secret->data());
  EXPECT_EQ(*copy.noise_static_secret, *c.noise_static_secret);
  c.noise_static_secret->wipe();
  // Wiping the original leaves the copy's bytes at 0x5A.
  EXPECT_EQ(copy.noise_static_secret->data()[0], 0x5A);
}

}  // namespace
}  // namespace qel::mesh
