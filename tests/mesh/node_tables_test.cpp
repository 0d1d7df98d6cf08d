// A node's tables: built empty from the option record, each sharded map with its own hash key and
// a power-of-two shard count, the peer state wired together.
#include "src/adapter/qel/mesh/node_tables.hpp"
#include "tests/mesh/mesh_fixture.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace qel::mesh {
namespace {

using namespace test;

// Node id passed to each build; the tables keep it as node_id and in the sensing-delivery state,
// and both are checked against it.
constexpr uint64_t kNode = 0x1111;

// The baseline configuration for each test here; tests change single fields of a copy of it.
MeshNodeConfig console() { return console_config(std::array<uint8_t, 32>{7}); }

// Builds tables under the given clock, reporting a failed create with its error text.
std::shared_ptr<NodeTables> build(const Clock& clock, MeshNodeConfig config = console()) {
  auto made = NodeTables::create(std::move(config), kNode, clock);
  EXPECT_TRUE(made) << made.error().text();
  return std::move(*made);
}

// (shard count, hash key) of every sharded map the tables hold directly.
std::vector<std::pair<size_t, wire::SipKey>> map_shapes(const NodeTables& t) {
  // Twelve maps per tables object: the hash-key test expects 24 distinct keys from two builds, and
  // the shard test expects every count to equal the default.
  std::vector<std::pair<size_t, wire::SipKey>> out;
  auto add = [&](const auto& map) { out.emplace_back(map.shard_count(), map.hash_key()); };
  add(*t.sessions);
  add(*t.address_index);
  add(*t.peer_addrs);
  add(t.route_state->routes());
  add(*t.identity_sessions);
  add(*t.admitted);
  add(*t.peer_subnets);
  add(*t.bindings);
  add(*t.origins);
  add(*t.session_ids);
  add(*t.departure_sequences);
  add(*t.per_peer);
  return out;
}

TEST(NodeTables, EveryTableIsEmptyAfterConstruction) {
  ManualClock clock;
  const auto t = build(clock);

  EXPECT_EQ(t->node_id, kNode);
  EXPECT_EQ(t->sessions->size(), 0u);
  EXPECT_EQ(t->address_index->size(), 0u);
  EXPECT_EQ(t->peer_addrs->size(), 0u);
  EXPECT_EQ(t->address_book->entry_count(), 0u);
  EXPECT_EQ(t->address_book->candidates().size(), 0u);
  EXPECT_EQ(t->peers->size(), 0u);
  EXPECT_EQ(t->route_state->routes().size(), 0u);
  EXPECT_EQ(t->route_state->links().count(), 0u);
  EXPECT_EQ(t->identity_sessions->size(), 0u);
  EXPECT_EQ(t->admitted->size(), 0u);
  EXPECT_EQ(t->peer_subnets->size(), 0u);
  EXPECT_EQ(t->bindings->size(), 0u);
  EXPECT_EQ(t->origins->size(), 0u);
  EXPECT_EQ(t->session_ids->size(), 0u);
  EXPECT_EQ(t->departure_sequences->size(), 0u);
  EXPECT_EQ(t->per_peer->size(), 0u);
  EXPECT_EQ(t->sweep_table->size(), 0u);
  EXPECT_TRUE(t->export_rules->empty());
  EXPECT_TRUE(t->subnet_authorities->empty());

  EXPECT_EQ(t->installed_store->load(), nullptr);
  EXPECT_EQ(t->installed_authority.load(), nullptr);
  EXPECT_EQ(t->advertised_addr->load(), nullptr);
  EXPECT_EQ(t->org_routing_started.load(), 0u);
  EXPECT_EQ(t->authority_changes->load(), 0u);
  EXPECT_EQ(t->owner_cert_emission->load(), 0u);
  EXPECT_EQ(t->emissions->load(), 0u);
  EXPECT_EQ(t->change_signal->borrow(), 0u);
  EXPECT_EQ(t->capability_generation->borrow(), 0u);
  {
    std::lock_guard lock(t->broadcast_schedule->mu);
    EXPECT_FALSE(t->broadcast_schedule->last_broadcast.has_value());
    EXPECT_FALSE(t->broadcast_schedule->pending);
  }
  EXPECT_TRUE(t->inbound_receiver->receiver.has_value());
  EXPECT_TRUE(t->tracked_tasks->handles.empty());
  EXPECT_FALSE(t->self_reference->is_set());
  EXPECT_FALSE(t->shutdown.is_set());
  EXPECT_EQ(t->peers->declared_dead() + t->peers->revived() + t->peers->added(), 0u);
  EXPECT_EQ(t->resolver->ups_applied() + t->resolver->downs_applied(), 0u);
  // The revocation epoch counter starts at 1, not 0, and is not exhausted.
  EXPECT_EQ(t->revocation_epoch->counter(), 1u);  // the first epoch
  EXPECT_FALSE(t->revocation_epoch->exhausted());
  EXPECT_FALSE(t->org_routing_task.task.has_value());
  EXPECT_EQ(t->admission_rate_limiter->tracked(), 0u);
}

TEST(NodeTables, WithTheConsolesValuesSensingDeliveryIsAbsentAndTheLimiterHoldsItsDefaults) {
  ManualClock clock;
  const auto t = build(clock);
  // The console configuration leaves sensing delivery off, so the state is absent and the delivery
  // registry carries the inactive marker.
  EXPECT_FALSE(t->sensing_delivery->state.has_value());
  EXPECT_EQ(t->delivery_registry->marker, DeliveryRegistry::kInactive);
  EXPECT_EQ(t->admission_rate_limiter->capacity(), 4096u);
  EXPECT_EQ(t->admission_rate_limiter->burst(), 64u);
  EXPECT_EQ(t->admission_rate_limiter->refill(), 8u);
}

TEST(NodeTables, SensingDeliveryStateExistsOnlyWithSensingAndADeliveryLimit) {
  ManualClock clock;
  struct Case {
    bool sensing;
    std::optional<uint64_t> limit;
    bool present;
  } cases[] = {{false, std::nullopt, false}, {true, std::nullopt, false}, {false, 16, false}, {true, 16, true}};
  for (const Case& c : cases) {
    MeshNodeConfig config = console();
    config.sensing_enabled = c.sensing;
    config.sensing_delivery_limit = c.limit;
    config.sensing_delivery_interval = Duration::from_secs(0);
    const auto t = build(clock, config);
    ASSERT_EQ(t->sensing_delivery->state.has_value(), c.present);
    if (!c.present) continue;
    EXPECT_EQ(t->sensing_delivery->state->node_id, kNode);
    EXPECT_EQ(t->sensing_delivery->state->limit, 16u);
    // An interval of zero is stored as 50 ms.
    EXPECT_EQ(t->sensing_delivery->state->interval, Duration::from_millis(50));  // zero counts as 50 ms
    EXPECT_EQ(t->sensing_delivery->state->attested + t->sensing_delivery->state->delivered, 0u);
  }
}

TEST(AdmissionRateLimiter, RefusesAZeroBurstRefillOrCapacityInThatOrder) {
  using F = ConfigError::RateField;
  struct Case {
    uint64_t capacity;
    uint32_t burst, refill;
    std::optional<F> refused;
  } cases[] = {{0, 0, 0, F::Burst}, {0, 1, 0, F::Refill}, {0, 1, 1, F::Capacity}, {1, 1, 1, std::nullopt}};
  for (const Case& c : cases) {
    const auto made = AdmissionRateLimiter::try_new(c.capacity, c.burst, c.refill);
    ASSERT_EQ(!made, c.refused.has_value());
    if (!made) {
      EXPECT_EQ(made.error().kind, ConfigError::Kind::AdmissionRateLimit);
      EXPECT_EQ(made.error().rate_field, *c.refused);
    }
  }
}

TEST(NodeTables, TakeTheRecordsValuesAndTheDerivedOnes) {
  ManualClock clock;
  MeshNodeConfig config = console();
  config.advertised_addr = SocketAddr::v4({127, 0, 0, 9}, 4242);
  config.subnet_export_rules.push_back(ExportRule{.name = "east"});
  const auto t = build(clock, config);

  // The address book TTL is three liveness intervals: 3 × 30 s = 90,000,000,000 ns.
  EXPECT_EQ(t->address_book->ttl_ns(), 90'000'000'000ULL);  // 3 x 30 s
  EXPECT_EQ(t->peers->settings().liveness_interval, 30s);
  EXPECT_EQ(t->peers->settings().dead_after, 3u);
  EXPECT_EQ(t->peers->settings().suspect_after, 2u);
  EXPECT_EQ(t->route_state->own_key(), NodeKey::from_node_id(kNode));
  EXPECT_EQ(t->route_state->config().route_limit, 40'000u);
  EXPECT_EQ(t->route_state->config().link_limit, 40'000u);
  EXPECT_EQ(t->route_state->config().record_ttl, 3);
  ASSERT_NE(t->advertised_addr->load(), nullptr);
  EXPECT_EQ(*t->advertised_addr->load(), SocketAddr::v4({127, 0, 0, 9}, 4242));
  ASSERT_EQ(t->export_rules->size(), 1u);
  EXPECT_EQ(t->export_rules->begin()->first, "east");
}

TEST(NodeTables, TheAddressBookTtlSaturatesWhenThreeLivenessIntervalsOverflow) {
  ManualClock clock;
  MeshNodeConfig config = console();
  // Three times Duration::max overflows, so the TTL becomes kNoTtl instead of a wrapped value.
  config.liveness_interval = Duration::max();
  EXPECT_EQ(build(clock, config)->address_book->ttl_ns(), AddressBook::kNoTtl);
}

TEST(NodeTables, RefuseARecordThatBreaksALimit) {
  ManualClock clock;
  MeshNodeConfig config = console();
  // A router queue capacity of zero makes create fail with RouterQueueCapacity.
  config.router_queue_capacity = 0;
  const auto made = NodeTables::create(config, kNode, clock);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().kind, ConfigError::Kind::RouterQueueCapacity);
}

TEST(NodeTables, MapsBuiltOnOneThreadGetDifferentHashKeys) {
  ManualClock clock;
  const auto a = build(clock);
  const auto b = build(clock);
  std::set<std::pair<uint64_t, uint64_t>> keys;
  size_t maps = 0;
  for (const auto* t : {a.get(), b.get()}) {
    for (const auto& [shards, key] : map_shapes(*t)) {
      keys.emplace(key.k0, key.k1);
      ++maps;
    }
  }
  // Two builds give 24 maps; the set holding as many (k0, k1) pairs as there are maps shows that
  // no two maps share a key, even within one thread.
  EXPECT_EQ(keys.size(), maps);

  // Another thread draws its own keys.
  wire::SipKey other{};
  // A map built on another thread draws a key that matches none of the 24.
  std::thread([&] { other = wire::ShardedMap<uint64_t, uint64_t>().hash_key(); }).join();
  EXPECT_EQ(keys.count({other.k0, other.k1}), 0u);
}

TEST(NodeTables, ShardCountsArePowersOfTwoAboveOne) {
  const size_t shards = wire::default_shard_count();
  EXPECT_GT(shards, 1u);
  EXPECT_TRUE(std::has_single_bit(shards));
  // A second call returns the same count.
  EXPECT_EQ(wire::default_shard_count(), shards);  // computed once

  ManualClock clock;
  for (const auto& [count, key] : map_shapes(*build(clock))) EXPECT_EQ(count, shards);
}

TEST(ShardedMap, TakesAGivenPowerOfTwoShardCountAndKeepsEveryEntryReachable) {
  for (const size_t shards : {1u, 2u, 8u, 64u}) {
    wire::ShardedMap<uint64_t, uint64_t> map(shards);
    EXPECT_EQ(map.shard_count(), shards);
    // Each update inserts i * 3 for a new key, so key 199 maps to 597, and all 200 entries are
    // reached by for_each whatever the shard count.
    for (uint64_t i = 0; i < 200; ++i) map.update(i, [&](uint64_t*, std::optional<uint64_t>& ins) { ins = i * 3; return 0; });
    EXPECT_EQ(map.size(), 200u);
    size_t seen = 0;
    map.for_each([&](const auto& k, uint64_t v) {
      EXPECT_EQ(v, k.id * 3);
      ++seen;
    });
    EXPECT_EQ(seen, 200u);
    EXPECT_EQ(map.get(199), 597u);
  }
}

TEST(ShardedMapDeathTest, RefusesAShardCountThatIsNotAPowerOfTwo) {
  // The threadsafe style re-runs the test binary for each death check instead of forking the
  // current process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Counts 12 and 0 are not powers of two, so construction aborts with a message naming the count.
  EXPECT_DEATH(({ wire::ShardedMap<uint64_t, uint64_t> map(12); }), "BUG: sharded map shard count 12");
  EXPECT_DEATH(({ wire::ShardedMap<uint64_t, uint64_t> map(0); }), "BUG: sharded map shard count 0");
}

TEST(NodeTables, TwoNodesInOneProcessKeepIndependentTables) {
  ManualClock clock;
  const auto a = build(clock);
  const auto b = build(clock);
  // A peer touched and given an address in a leaves b's peer and address tables empty, because
  // each build has its own maps.
  a->peers->touch(0x50, v4(1), 7);
  a->peer_addrs->update(0x50, [](PeerAddr*, std::optional<PeerAddr>& ins) { ins = v4(1); return 0; });
  EXPECT_EQ(a->peers->size(), 1u);
  EXPECT_EQ(b->peers->size(), 0u);
  EXPECT_EQ(b->peer_addrs->size(), 0u);
}

}  // namespace
}  // namespace qel::mesh
