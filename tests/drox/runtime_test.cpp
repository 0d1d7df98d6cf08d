// The console's node and runtime settings and its start-up step: the values asserted from the
// built objects, a real start on the loopback address, and the wrapping of start-up failures.

#include "drox/src/runtime.hpp"
#include "src/runtime/coroutine_frames.hpp"
#include "src/runtime/runtime.hpp"
#include "tests/support/random_seam.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qel::drox {
inline namespace QEL_TEST_LOCAL {

using wire::Duration;

TEST(NodeSettings, TheConsoleNodeListensOnLoopbackWithItsOwnTimersAndNothingConfigured) {
  std::array<uint8_t, 32> psk{};
  // Any fixed key works here; the test only checks that the settings carry it unchanged.
  psk.fill(7);
  auto bind = parse_bind_address(kBindAddress);
  ASSERT_TRUE(bind);
  const mesh::MeshNodeConfig c = node_settings(psk, *bind);
  // kBindAddress parses to loopback with port 0, so the OS picks the port at bind time.
  EXPECT_EQ(c.bind_addr, wire::SocketAddr::v4({127, 0, 0, 1}, 0));
  EXPECT_EQ(c.mesh_psk, psk);
  EXPECT_EQ(c.heartbeat_interval, Duration::from_secs(5));
  EXPECT_EQ(c.liveness_interval, Duration::from_secs(30));
  EXPECT_EQ(c.shard_count, 4);
  EXPECT_EQ(c.connect_scheduler_enabled, 1);
  EXPECT_FALSE(c.advertised_addr.has_value());
  EXPECT_FALSE(c.identity_supplied);
  EXPECT_TRUE(c.subnet_authorities.empty());
  EXPECT_TRUE(c.subnet_export_rules.empty());
  EXPECT_FALSE(c.node_authority_dir.has_value());
  EXPECT_FALSE(c.enrollment_dir.has_value());
  EXPECT_FALSE(c.noise_static_secret.has_value());
  // The built settings pass the node core's own config check.
  EXPECT_TRUE(mesh::check_config(c));
  // Everything else is the node core's own console record.
  mesh::MeshNodeConfig core = mesh::console_config(psk);
  core.bind_addr = c.bind_addr;
  EXPECT_EQ(c.handshake_timeout, core.handshake_timeout);
  EXPECT_EQ(c.router_queue_capacity, core.router_queue_capacity);
}

TEST(NodeSettings, ARejectedBindAddressIsWrappedAsTheStartUpError) {
  // A port that is not a number is refused as InvalidConfiguration, and bind_rejected puts the
  // drox's own text before that error.
  auto bind = parse_bind_address("127.0.0.1:port");
  ASSERT_FALSE(bind);
  EXPECT_EQ(bind.error().kind, mesh::MeshError::Kind::InvalidConfiguration);
  EXPECT_TRUE(bind_rejected(bind.error())
                  .message.starts_with("the drox's mesh bind address was rejected: invalid configuration: "
                                       "invalid bind address: "));
}

TEST(NodeSettings, AFailingRandomSourceEndsStartUpWithTheEntropyText) {
  // For this scope the random source is swapped for one that fails.
  testing::ScopedGetrandom failing(testing::failing_getrandom);
  auto psk = draw_mesh_psk();
  // If another device still supplies random bytes, there is no failure to check.
  if (psk) GTEST_SKIP() << "the random source fell back to another device";
  EXPECT_TRUE(psk.error().message.starts_with("no system entropy for the drox's mesh PSK: "));
  // text() starts with "Error: " before the message.
  EXPECT_EQ(psk.error().text().substr(0, 7), "Error: ");
}

TEST(OperatorPolicy, OneSignatureFromTheConsoleOperatorAndTheEnvelopeLimits) {
  const auto op = identity::EntityKeypair::generate();
  const grivix::OperatorPolicy p = operator_policy(op);
  EXPECT_EQ(p.required_signatures, 1u);
  // One operator, whose entry maps the operator's node id to the bytes of its entity id.
  ASSERT_EQ(p.operators->size(), 1u);
  const auto& [id, key] = *p.operators->begin();
  EXPECT_EQ(id, op.node_id());
  EXPECT_TRUE(std::equal(key.begin(), key.end(), op.entity_id().bytes().begin()));
  EXPECT_EQ(p.cooldowns->state(), grivix::CooldownState{});
  EXPECT_EQ(p.max_envelope_age, Duration::from_secs(300));
  EXPECT_EQ(p.future_skew_tolerance, Duration::from_secs(30));
  EXPECT_EQ(p.ice_cooldown, Duration::from_secs(300));

  // Times are in milliseconds: an envelope up to 30 s ahead or 300 s old passes, and one second
  // beyond either bound is refused with its own code.
  const uint64_t now = 1'700'000'000'000;
  EXPECT_TRUE(p.check_envelope(now + 30'000, now));
  EXPECT_EQ(p.check_envelope(now + 31'000, now).error().code(), "envelope_from_future");
  EXPECT_TRUE(p.check_envelope(now - 300'000, now));
  EXPECT_EQ(p.check_envelope(now - 301'000, now).error().code(), "envelope_expired");
}

TEST(GrivixSettings, TheRuntimeDefaultsWithTheLocalNodeFirst) {
  // Only the local node comes from the argument; all other fields below are fixed defaults.
  const grivix::GrivixConfig c = grivix_settings(0xA96F);
  EXPECT_EQ(c.local_node, 0xA96Fu);
  EXPECT_EQ(c.source_capacity, 1024u);
  EXPECT_EQ(c.action_capacity, 1024u);
  EXPECT_EQ(c.replica_pull_spacing, Duration::from_millis(250));
  EXPECT_EQ(c.replica_op_cooldown, Duration::from_secs(60));
  EXPECT_EQ(c.backpressure_high_watermark, 1000u);
  EXPECT_EQ(c.backpressure_low_watermark, 200u);
  EXPECT_EQ(c.max_blob_migrations_per_sec, 10u);
  EXPECT_EQ(c.max_defer_count, 16u);
  EXPECT_EQ(c.eviction_cooldown, Duration::from_secs(300));
  EXPECT_EQ(c.heat_resample_interval, Duration::from_secs(30));
  EXPECT_EQ(c.heat_threshold, 0.5f);
  EXPECT_EQ(c.heat_min_gain, 0.2f);
  EXPECT_EQ(c.heat_cost_weight, 0.1f);
  EXPECT_EQ(c.tick_interval, Duration::from_millis(250));
  EXPECT_EQ(c.rtt_avoid_threshold, Duration::from_millis(250));
  EXPECT_EQ(c.avoid_ttl, Duration::from_secs(300));
  EXPECT_EQ(c.default_drain_window, Duration::from_secs(600));
  EXPECT_EQ(c.recovery_period, Duration::from_secs(300));
}

TEST(StartConsoleRuntime, EachStartBindsANewLoopbackPortAndKeepsTheBuiltPieces) {
  // Two workers run the start coroutine and the started nodes.
  runtime::Runtime rt(runtime::RuntimeOptions{.workers = 2});
  std::vector<ConsoleRuntime> started;
  std::vector<std::array<uint8_t, 32>> keys;
  for (int i = 0; i < 2; ++i) {
    auto psk = draw_mesh_psk();
    ASSERT_TRUE(psk);
    keys.push_back(*psk);
    std::vector<GrivixRuntimeInputs> seen;
    StartSeams seams;
    // The seam records what start-up passes to assembly, then calls the real assemble_grivix so
    // the runtime still starts.
    seams.assemble = [&seen](GrivixRuntimeInputs in, const Clock& clock) {
      seen.push_back(in);
      return assemble_grivix(std::move(in), clock);
    };
    // block_on runs the start coroutine to completion on the runtime.
    auto r = rt.block_on(start_console_runtime(*psk, *parse_bind_address(kBindAddress), seams));
    ASSERT_TRUE(r) << r.error().message;
    ConsoleRuntime& c = *r;
    EXPECT_TRUE(c.node->started());
    EXPECT_EQ(c.local_node_id, c.node->node_id());
    EXPECT_EQ(c.node->config().mesh_psk, *psk);
    // The node bound a real port chosen by the OS in place of the 0 it was given.
    EXPECT_NE(c.node->local_addr().port(), 0);
    // The operator key is a separate identity from the node, and the policy lists it as its one
    // operator.
    EXPECT_NE(c.operator_key->node_id(), c.local_node_id);
    EXPECT_EQ(c.policy.operators->count(c.operator_key->node_id()), 1u);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].node, c.node);
    // Both the loop and the executor get the same settings that grivix_settings gives for this
    // node.
    EXPECT_EQ(seen[0].loop_config, grivix_settings(c.local_node_id));
    EXPECT_EQ(seen[0].executor_config, seen[0].loop_config);
    EXPECT_EQ(seen[0].operator_key, c.operator_key);
    ASSERT_NE(c.grivix.state, nullptr);
    // The first published state has no nodes yet.
    EXPECT_EQ(c.grivix.state->load()->nodes.size(), 0u);
    EXPECT_EQ(c.grivix.stream_period, Duration::from_millis(100));
    started.push_back(std::move(c));
  }
  // Each start draws a new key and binds a different port.
  EXPECT_NE(keys[0], keys[1]);
  EXPECT_NE(started[0].node->local_addr().port(), started[1].node->local_addr().port());
  // Nodes are shut down before the vector drops them.
  for (auto& c : started) c.node->shutdown();
  started.clear();
}

TEST(StartConsoleRuntime, AFailedNodeConstructionIsWrappedAndNothingIsAssembled) {
  runtime::Runtime rt(runtime::RuntimeOptions{.workers = 1});
  int assembled = 0;
  StartSeams seams;
  // The node factory fails at once with a connection error.
  seams.make_node = [](identity::EntityKeypair, mesh::MeshNodeConfig) -> asio::awaitable<mesh::MeshNode::CreateResult> {
    co_return mesh::MeshNode::CreateResult(Err{adapter::AdapterError::connection("bind failed")});
  };
  seams.assemble = [&assembled](GrivixRuntimeInputs in, const Clock& clock) {
    ++assembled;
    return assemble_grivix(std::move(in), clock);
  };
  std::array<uint8_t, 32> psk{};
  auto r = rt.block_on(start_console_runtime(psk, *parse_bind_address(kBindAddress), seams));
  ASSERT_FALSE(r);
  // The factory error is wrapped under the drox's start-up text, and text() adds "Error: " in
  // front and a newline at the end.
  EXPECT_EQ(r.error().message, "the drox's mesh node failed to start: adapter error: connection error: bind failed");
  EXPECT_EQ(r.error().text(),
            "Error: the drox's mesh node failed to start: adapter error: connection error: bind failed\n");
  // Assembly never runs once the node has failed.
  EXPECT_EQ(assembled, 0);
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::drox
