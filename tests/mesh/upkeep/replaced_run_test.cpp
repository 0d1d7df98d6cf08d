// Three real nodes on loopback sockets under one manual clock: N, P (which N dialled) and R. P
// restarts elsewhere with a new Noise key and announces it to R, which relays it to N; nothing of
// P reaches N directly any more, and N cannot reach P's new run. N's sweep finds P's old session
// silent and judges its run replaced (the connect scheduler is to dial the new key): R hears
// nothing yet. When N tears the session down, the replacement never having come, the departure is
// reported in full, once: one departure sequenced, one adjacency report to R.
#include "src/adapter/qel/mesh/core/subprotocol_ids.hpp"
#include "src/adapter/qel/mesh/node/mesh_node.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "tests/support/mesh_kit.hpp"
#include "tests/support/process_quiet.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;
using qel::test::MeshKit;

constexpr size_t kN = 0;
constexpr size_t kP = 1;
constexpr size_t kR = 2;

TEST(ReplacedRun, ARestartedPeerWhoseNewRunIsNeverReachedDepartsOnceWhenItsSessionIsTornDown) {
  MeshKit kit(3, {.configure = [](size_t, MeshNodeConfig& c) { c.announce_noise_pubkey = true; }});
  kit.start_all();
  const wire::Duration ttl = wire::Duration::from_secs(86400);
  for (size_t i = 0; i < kit.size(); ++i) ASSERT_TRUE(kit.rt().block_on(kit.node(i).announce_capabilities(ttl)));
  kit.handshake(kN, kP);  // N dials P: its session knows P's Noise key
  kit.handshake(kR, kN);
  kit.handshake(kP, kR);
  NodeTables& t = *kit.node(kN).tables();
  const uint64_t p = kit.id(kP);
  const auto reports_at_r = [&] { return kit.completions(kR).packets_done(kit.id(kN), kAdjacencyReportSubprotocol); };
  const auto announced_key = [&]() -> std::optional<std::array<uint8_t, 32>> {
    return t.capabilities.index->announced_noise_key(p);
  };
  ASSERT_TRUE(kit.advance_until([&] { return announced_key() && t.identity.bindings->entity_of(p); }, 50ms))
      << "P announced itself to N";

  // P restarts with a new key and port; only R holds a session with the new run.
  kit.restart(kP);
  kit.start(kP);
  kit.handshake(kP, kR);
  const std::array<uint8_t, 32> new_key = kit.node(kP).noise_static().public_key;
  ASSERT_TRUE(kit.rt().block_on(kit.node(kP).announce_capabilities(ttl)));
  ASSERT_TRUE(kit.advance_until([&] { return announced_key() == new_key; }, 50ms)) << "R relayed P's new key to N";
  ASSERT_NE(t.sessions.table->get(p)->remote_static, new_key);

  // N's sweep finds the old session silent: a replaced run, nothing reported yet.
  ASSERT_TRUE(kit.advance_until(
      [&] {
        const auto e = t.liveness.peers->get(p);
        return e && e->state == PeerState::Dead;
      },
      10s, 30));
  kit.advance_until([] { return false; }, 10s, 10);
  ASSERT_TRUE(t.sessions.table->get(p)) << "its session stands until the teardown";
  EXPECT_FALSE(t.sessions.departures->get(p));
  EXPECT_EQ(reports_at_r(), 0u);

  // Torn down, never replaced: reported now, once.
  ASSERT_TRUE(kit.advance_until([&] { return !t.sessions.table->get(p) && reports_at_r() >= 1; }, 10s, 120))
      << "the teardown reported the departure";
  kit.advance_until([] { return false; }, 10s, 12);
  (void)qel::test::wait_quiet();
  EXPECT_EQ(t.sessions.departures->get(p), std::optional<uint64_t>(1)) << "one departure sequenced";
  EXPECT_EQ(reports_at_r(), 1u) << "R heard of it once";
  EXPECT_EQ(announced_key(), new_key) << "what N learnt of the run that lives on through R stays";
  EXPECT_TRUE(t.identity.bindings->entity_of(p));
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::mesh
