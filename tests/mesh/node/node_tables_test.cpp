// A node's tables: built empty from the option record, each sharded map with its own hash key and
// a power-of-two shard count, the peer state wired together.
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "tests/mesh/mesh_fixture.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using namespace test;

// Node id passed to every build; the tests compare node_id, the route key and the sensing window
// against it.
constexpr uint64_t kNode = 0x1111;

// Builds the console option record from a fixed 32-byte array; several tests then change single
// fields of it.
MeshNodeConfig console() { return console_config(std::array<uint8_t, 32>{7}); }

// The expectation reports the refusal text when NodeTables::create returns an error; callers
// expect the shared tables back.
std::shared_ptr<NodeTables> build(const Clock& clock, MeshNodeConfig config = console()) {
  auto made = NodeTables::create(std::move(config), kNode, clock);
  EXPECT_TRUE(made) << made.error().text();
  return std::move(*made);
}

// (shard count, hash key) of every sharded map the tables hold directly.
std::vector<std::pair<size_t, wire::SipKey>> map_shapes(const NodeTables& t) {
  // Covers the sharded maps reached through sessions, addresses, routes and subnets, for the
  // hash-key and shard-count tests below.
  std::vector<std::pair<size_t, wire::SipKey>> out;
  auto add = [&](const auto& map) { out.emplace_back(map.shard_count(), map.hash_key()); };
  add(*t.sessions.table);
  add(*t.sessions.address_index);
  add(*t.addresses.peer_addrs);
  add(t.routes.state->routes());
  add(*t.subnets.admitted);
  add(*t.subnets.peer_subnets);
  add(*t.sessions.session_ids);
  add(*t.sessions.departures);
  add(*t.sessions.per_peer);
  return out;
}

// The hash keys of the plain hash maps the tables hold directly (the sensing per-stream maps are
// ordered by serving node, and hash nothing).
std::vector<wire::SipKey> plain_map_keys(const NodeTables& t) {
  std::vector<wire::SipKey> out;
  auto add = [&](const auto& map) { out.push_back(map.hash_function().key()); };
  add(t.org_routing.grant_registrations->entries);
  // The sensing table and delivery state are reachable only through with(), so their keys are read
  // inside the callback.
  t.sensing.table->with([&](const sensing::SensingTable& table) { add(table.index()); });
  t.sensing.delivery->with([&](const sensing::SensingDeliveryState& state) {
    add(state.producers);
    add(state.relayed_through);
  });
  add(t.sensing.org_audiences->entries);
  add(t.sensing.audience_registrations->entries);
  return out;
}

TEST(NodeTables, EveryTableIsEmptyAfterConstruction) {
  ManualClock clock;
  const auto t = build(clock);

  EXPECT_EQ(t->node_id, kNode);
  EXPECT_EQ(t->sessions.table->size(), 0u);
  EXPECT_EQ(t->sessions.address_index->size(), 0u);
  EXPECT_EQ(t->addresses.peer_addrs->size(), 0u);
  EXPECT_EQ(t->addresses.book->entry_count(), 0u);
  EXPECT_EQ(t->addresses.book->candidates().size(), 0u);
  EXPECT_EQ(t->liveness.peers->size(), 0u);
  EXPECT_EQ(t->routes.state->routes().size(), 0u);
  EXPECT_EQ(t->routes.state->links().count(), 0u);
  EXPECT_EQ(t->subnets.admitted->size(), 0u);
  EXPECT_EQ(t->subnets.peer_subnets->size(), 0u);
  EXPECT_EQ(t->sessions.session_ids->size(), 0u);
  EXPECT_EQ(t->sessions.departures->size(), 0u);
  EXPECT_EQ(t->sessions.per_peer->size(), 0u);
  EXPECT_EQ(t->loops.sweep_table->size(), 0u);
  EXPECT_TRUE(t->subnets.export_rules->empty());
  EXPECT_TRUE(t->subnets.authorities->empty());

  // Pointer slots start null, and counters and signals start at zero.
  EXPECT_EQ(t->authority.installed_store->load(), nullptr);
  EXPECT_EQ(t->authority.installed_authority->load(), nullptr);
  EXPECT_EQ(t->addresses.advertised_addr->load(), nullptr);
  EXPECT_EQ(t->org_routing.started->load(), 0u);
  EXPECT_EQ(t->authority.changes->load(), 0u);
  EXPECT_EQ(t->authority.owner_cert_emission->load(), 0u);
  EXPECT_EQ(t->authority.emissions->load(), 0u);
  EXPECT_EQ(t->capabilities.change_signal->borrow(), 0u);
  EXPECT_EQ(t->capabilities.generation->borrow(), 0u);
  {
    std::lock_guard lock(t->routes.broadcast_schedule->mu);
    EXPECT_FALSE(t->routes.broadcast_schedule->last_broadcast.has_value());
    EXPECT_FALSE(t->routes.broadcast_schedule->pending);
  }
  // The inbound receiver slot is filled at construction, unlike the org-routing task slot, which
  // starts empty.
  EXPECT_TRUE(t->loops.inbound_receiver->with([](const auto& v) { return v.has_value(); }));
  EXPECT_TRUE(t->loops.tracked_tasks->with([](const auto& handles) { return handles.empty(); }));
  EXPECT_FALSE(t->loops.self_reference->is_set());
  EXPECT_FALSE(t->loops.shutdown.is_set());
  EXPECT_EQ(t->liveness.peers->declared_dead() + t->liveness.peers->revived() + t->liveness.peers->added(), 0u);
  EXPECT_EQ(t->addresses.resolver->ups_applied() + t->addresses.resolver->downs_applied(), 0u);
  // The revocation epoch counter starts at 1, not 0.
  EXPECT_EQ(t->authority.revocation_epoch->counter(), 1u);  // the first epoch
  EXPECT_FALSE(t->authority.revocation_epoch->exhausted());
  EXPECT_FALSE(t->org_routing.task->with([](const auto& v) { return v.has_value(); }));
  EXPECT_EQ(t->subnets.admission_rate_limiter->tracked(), 0u);

  // Record index, keyed store and capabilities.
  EXPECT_EQ(t->org_routing.entity_index->generation(), 0u);
  EXPECT_TRUE(t->org_routing.entity_index->snapshot()->entries.empty());
  {
    std::lock_guard lock(t->org_routing.rows->mutex);
    EXPECT_TRUE(t->org_routing.rows->rows.empty());
    EXPECT_TRUE(t->org_routing.rows->by_subject.empty());
    EXPECT_TRUE(t->org_routing.rows->by_grant.empty());
    EXPECT_TRUE(t->org_routing.rows->by_member.empty());
    EXPECT_EQ(t->org_routing.rows->generation, 0u);
    EXPECT_EQ(t->org_routing.rows->work_request, RowsWorkRequest{});
  }
  EXPECT_FALSE(t->org_routing.rows->closed());
  EXPECT_TRUE(t->org_routing.grants->load()->grants.empty());
  EXPECT_EQ(t->org_routing.grants->counter(), 0u);
  EXPECT_TRUE(t->org_routing.grant_registrations->entries.empty());
  EXPECT_EQ(t->org_routing.record_index->pending_count(), 0u);
  EXPECT_FALSE(t->org_routing.record_index->owner().has_value());
  EXPECT_FALSE(t->org_routing.record_index->next_deadline().first);
  EXPECT_FALSE(t->org_routing.record_index->resync());
  EXPECT_EQ(t->capabilities.index->size(), 0u);
  EXPECT_EQ(t->capabilities.tag_cache->size(), 0u);
  EXPECT_EQ(t->capabilities.index->event_hook(), nullptr);
  EXPECT_EQ(t->capabilities.index->generation(), 0u);

  // Identity proofs and channels.
  EXPECT_EQ(t->identity.challenges->peers(), 0u);
  EXPECT_TRUE(t->identity.bindings->bindings().empty());
  EXPECT_EQ(t->channels.guard->size(), 0u);
  EXPECT_EQ(t->channels.guard->removals(), 0u);
  EXPECT_EQ(t->channels.roster->channel_count(), 0u);
  EXPECT_EQ(t->channels.configs->size(), 0u);
  EXPECT_EQ(t->channels.accepted_chains->size(), 0u);

  // Sensing and audiences.
  t->sensing.table->with([](const sensing::SensingTable& table) {
    EXPECT_TRUE(table.entries().empty());
    EXPECT_TRUE(table.index().empty());
  });
  EXPECT_FALSE(t->sensing.window->enabled()) << "no sensing epoch is configured";
  EXPECT_EQ(t->sensing.forward_log->size(), 0u);
  EXPECT_EQ(t->sensing.replay_guard->guard.size(), 0u);
  EXPECT_TRUE(t->sensing.delivery->with([](const sensing::SensingDeliveryState& state) { return state.empty(); }));
  EXPECT_FALSE(t->sensing.relay->installed()) << "nothing installs a relay state";
  // The revision deliveries carry is the announcement version itself: it starts at the wall
  // clock in milliseconds and moves with every announce.
  EXPECT_EQ(t->sensing.revision, t->capabilities.local.version);
  EXPECT_EQ(t->sensing.revision->load(), behavior::announcement_version_start(clock.wall()));
  const uint64_t next = t->capabilities.local.next_version();
  EXPECT_EQ(t->sensing.revision->load(), next);
  EXPECT_TRUE(t->sensing.org_audiences->entries.empty());
  EXPECT_TRUE(t->sensing.org_audiences->deadlines.empty());
  EXPECT_EQ(t->sensing.org_audiences->counter, 0u);
  EXPECT_EQ(t->sensing.org_audiences->marker, sensing::OrgAudienceState::kNoMarker);
  EXPECT_FALSE(t->sensing.org_audiences->sweeper->with([](const auto& v) { return v.has_value(); }));
  EXPECT_TRUE(t->sensing.audience_registrations->entries.empty());
  for (const auto& c : t->sensing.audience_release_counters->by_outcome) EXPECT_EQ(c.load(), 0u);
  EXPECT_EQ(t->sensing.audience_release_counters->refresh_none.load(), 0u);
}

// The sensing peer limit is passed straight through for 1, 512 and 70,000; the console record
// itself gives 512.
TEST(NodeTables, TheSensingTablesTakeTheirPeerLimitFromTheRecord) {
  ManualClock clock;
  for (const uint64_t limit : {uint64_t{1}, uint64_t{512}, uint64_t{70'000}}) {
    MeshNodeConfig config = console();
    config.sensing_peer_limit = limit;
    const auto t = build(clock, config);
    EXPECT_EQ(t->sensing.table->with([](const sensing::SensingTable& table) { return table.limit(); }), limit);
  }
  EXPECT_EQ(build(clock)->sensing.table->with([](const sensing::SensingTable& table) { return table.limit(); }), 512u);  // the console's value
}

// The keyed store is built on the same shared objects the tables hold, and the record index points
// at that store, so a change made through any one of them is seen by the others.
TEST(NodeTables, TheKeyedStoreAndRecordIndexShareTheNodesParts) {
  ManualClock clock;
  const auto t = build(clock);
  const auto& parts = t->org_routing.keyed_store->parts();
  EXPECT_EQ(parts.entity_index, t->org_routing.entity_index);
  EXPECT_EQ(parts.rows, t->org_routing.rows);
  EXPECT_EQ(parts.revocation, t->authority.installed_store);
  EXPECT_EQ(parts.grants, t->org_routing.grants);
  EXPECT_EQ(parts.epoch, t->authority.revocation_epoch);
  EXPECT_EQ(t->org_routing.record_index->store(), t->org_routing.keyed_store);
}

// org_routing_context copies the tables' shared pointers, so the routing loop and the tables act
// on the same state, wake signal and shutdown.
TEST(NodeTables, TheRoutingLoopRunsOnTheNodesRoutingParts) {
  ManualClock clock;
  const auto t = build(clock);
  EXPECT_EQ(t->org_routing.state->load(), OrgRoutingState::empty());
  EXPECT_FALSE(t->org_routing.active->load());
  EXPECT_EQ(t->org_routing.stats->runs.load(), 0u);

  const OrgRoutingContext ctx = org_routing_context(*t);
  EXPECT_EQ(ctx.state, t->org_routing.state);
  EXPECT_EQ(ctx.routing_active, t->org_routing.active);
  EXPECT_EQ(ctx.stats, t->org_routing.stats);
  EXPECT_EQ(ctx.rows, t->org_routing.rows);
  EXPECT_EQ(ctx.wake, t->org_routing.record_index->wake());
  EXPECT_EQ(ctx.shutdown_flag, t->loops.shutdown.flag());
  EXPECT_EQ(ctx.shutdown, t->loops.shutdown.notifier());
}

TEST(NodeTables, WithTheConsolesValuesSensingDeliveryIsAbsentAndTheLimiterHoldsItsDefaults) {
  ManualClock clock;
  const auto t = build(clock);
  EXPECT_FALSE(t->sensing.window->enabled());
  EXPECT_FALSE(t->sensing.relay->installed());
  EXPECT_FALSE(t->sensing.org_audiences->closed());
  // With the console's values the admission limiter holds capacity 4096, burst 64 and refill 8.
  EXPECT_EQ(t->subnets.admission_rate_limiter->capacity(), 4096u);
  EXPECT_EQ(t->subnets.admission_rate_limiter->burst(), 64u);
  EXPECT_EQ(t->subnets.admission_rate_limiter->refill(), 8u);
}

// The sensing epoch option (`sensing_delivery_limit`) turns the node into a serving node: the
// window is enabled with that epoch, its minimum from the delivery interval (zero counting as
// 50 ms) lowered to the interval cap.
TEST(NodeTables, TheWindowIsEnabledOnlyWithSensingAndAnEpoch) {
  // The window is enabled only when sensing is on and an epoch is given; its minimum is the
  // delivery interval (zero counts as 50 ms), lowered to the cap unless the cap is zero. Traced: 2
  // s with a 1 s cap gives 1 s, and 2 s with a zero cap stays 2 s.
  ManualClock clock;
  struct Case {
    bool sensing;
    std::optional<uint64_t> epoch;
    wire::Duration min;
    wire::Duration cap;
    std::optional<wire::Duration> minimum;  // none: disabled
  } cases[] = {
      {false, std::nullopt, wire::Duration::zero(), wire::Duration::from_secs(30), std::nullopt},
      {true, std::nullopt, wire::Duration::zero(), wire::Duration::from_secs(30), std::nullopt},
      {false, 16, wire::Duration::zero(), wire::Duration::from_secs(30), std::nullopt},
      {true, 16, wire::Duration::zero(), wire::Duration::from_secs(30), wire::Duration::from_millis(50)},
      {true, 16, wire::Duration::from_secs(2), wire::Duration::from_secs(1), wire::Duration::from_secs(1)},
      {true, 16, wire::Duration::from_secs(2), wire::Duration::zero(), wire::Duration::from_secs(2)},
  };
  for (const Case& c : cases) {
    MeshNodeConfig config = console();
    config.sensing_enabled = c.sensing;
    config.sensing_delivery_limit = c.epoch;
    config.sensing_delivery_interval = c.min;
    config.sensing_interval_cap = c.cap;
    const auto t = build(clock, config);
    const sensing::SensingWindow w = t->sensing.window->with([](const sensing::SensingWindow& sw) { return sw; });
    ASSERT_EQ(w.enabled(), c.minimum.has_value());
    if (!c.minimum) continue;
    EXPECT_EQ(*w.minimum(), *c.minimum);
    EXPECT_EQ(w.epoch(), 16u);
    EXPECT_EQ(w.node_id(), kNode);
  }
}

// Burst is checked before refill, and refill before capacity: all zeros report Burst, a nonzero
// burst with zero refill reports Refill, and only capacity zero reports Capacity.
TEST(AdmissionRateLimiter, RefusesAZeroBurstRefillOrCapacityInThatOrder) {
  using F = ConfigError::RateField;
  struct Case {
    uint64_t capacity;
    uint32_t burst, refill;
    std::optional<F> refused;
  } cases[] = {{0, 0, 0, F::Burst}, {0, 1, 0, F::Refill}, {0, 1, 1, F::Capacity}, {1, 1, 1, std::nullopt}};
  for (const Case& c : cases) {
    const auto made = make_admission_rate_limiter(c.capacity, c.burst, c.refill);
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
  config.subnet_export_rules.push_back(subnet::ExportRule{.name = "east"});
  const auto t = build(clock, config);

  // The address book TTL is three liveness intervals: 3 × 30 s = 90,000,000,000 ns.
  EXPECT_EQ(t->addresses.book->ttl_ns(), 90'000'000'000ULL);  // 3 x 30 s
  EXPECT_EQ(t->liveness.peers->settings().liveness_interval, 30s);
  EXPECT_EQ(t->liveness.peers->settings().dead_after, 3u);
  EXPECT_EQ(t->liveness.peers->settings().suspect_after, 2u);
  EXPECT_EQ(t->routes.state->own_key(), NodeKey::from_node_id(kNode));
  EXPECT_EQ(t->routes.state->config().route_limit, 40'000u);
  EXPECT_EQ(t->routes.state->config().link_limit, 40'000u);
  EXPECT_EQ(t->routes.state->config().record_ttl, 3);
  ASSERT_NE(t->addresses.advertised_addr->load(), nullptr);
  EXPECT_EQ(*t->addresses.advertised_addr->load(), SocketAddr::v4({127, 0, 0, 9}, 4242));
  ASSERT_EQ(t->subnets.export_rules->size(), 1u);
  EXPECT_EQ(t->subnets.export_rules->begin()->first, "east");
}

// Three times Duration::max() cannot fit, so the TTL saturates to kNoTtl instead of wrapping.
TEST(NodeTables, TheAddressBookTtlSaturatesWhenThreeLivenessIntervalsOverflow) {
  ManualClock clock;
  MeshNodeConfig config = console();
  config.liveness_interval = wire::Duration::max();
  EXPECT_EQ(build(clock, config)->addresses.book->ttl_ns(), AddressBook::kNoTtl);
}

// A router queue capacity of zero makes create refuse the whole record with RouterQueueCapacity.
TEST(NodeTables, RefuseARecordThatBreaksALimit) {
  ManualClock clock;
  MeshNodeConfig config = console();
  config.router_queue_capacity = 0;
  const auto made = NodeTables::create(config, kNode, clock);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().kind, ConfigError::Kind::RouterQueueCapacity);
}

// Every hash key from two nodes built on one thread is distinct: the set holds as many keys as
// maps were counted.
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
  for (const auto* t : {a.get(), b.get()}) {
    for (const auto& key : plain_map_keys(*t)) {
      keys.emplace(key.k0, key.k1);
      ++maps;
    }
  }
  EXPECT_EQ(keys.size(), maps);

  // Another thread draws its own keys.
  wire::SipKey other{};
  // A map built on another thread draws a key unlike any of those drawn here.
  std::thread([&] { other = wire::ShardedMap<uint64_t, uint64_t>().hash_key(); }).join();
  EXPECT_EQ(keys.count({other.k0, other.k1}), 0u);
}

// The default shard count is greater than one, a power of two, the same on each call, and used by
// every sharded map the tables build.
TEST(NodeTables, ShardCountsArePowersOfTwoAboveOne) {
  const size_t shards = wire::default_shard_count();
  EXPECT_GT(shards, 1u);
  EXPECT_TRUE(std::has_single_bit(shards));
  EXPECT_EQ(wire::default_shard_count(), shards);  // computed once

  ManualClock clock;
  for (const auto& [count, key] : map_shapes(*build(clock))) EXPECT_EQ(count, shards);
}

// Writing peer state into one node's tables leaves the other node's liveness and address maps
// empty.
TEST(NodeTables, TwoNodesInOneProcessKeepIndependentTables) {
  ManualClock clock;
  const auto a = build(clock);
  const auto b = build(clock);
  a->liveness.peers->touch(0x50, v4(1), 7);
  a->addresses.peer_addrs->update(0x50, [](PeerAddr*, std::optional<PeerAddr>& ins) { ins = v4(1); return 0; });
  EXPECT_EQ(a->liveness.peers->size(), 1u);
  EXPECT_EQ(b->liveness.peers->size(), 0u);
  EXPECT_EQ(b->addresses.peer_addrs->size(), 0u);
}

}  // namespace
}  // namespace qel::mesh
