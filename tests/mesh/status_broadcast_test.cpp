// The node's own route record, and the status broadcast that pushes it to every peer.
#include "src/adapter/qel/mesh/status_broadcast.hpp"

#include "src/adapter/qel/behavior/capability_status.hpp"
#include "src/adapter/qel/behavior/capability_views.hpp"
#include "src/adapter/qel/behavior/tag.hpp"
#include "tests/mesh/mesh_fixture.hpp"
#include "tests/support/runtime_support.hpp"
#include "tests/support/session_pair.hpp"
#include "tests/support/test_bytes.hpp"
#include "tests/support/udp_socket.hpp"

#include <gtest/gtest.h>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using namespace test;
using qel::test::ManualRuntime;
using qel::test::UdpTestSocket;
using qel::test::wait_until;

// Builds a capability set from tag strings; every tag here must parse.
behavior::CapabilitySet capability_set(std::initializer_list<const char*> tags) {
  behavior::CapabilitySet s;
  for (const char* t : tags) s.tags.insert(behavior::Tag::parse(t).value());
  return s;
}

// The 72-byte record written field by field. The origin key is the node id in little-endian order,
// padded with zeros; the TTL 3 comes from `record_ttl`; 0x5A comes from `set_status_byte`. The
// fingerprint 0x7948b695faf2dcac appears little-endian as acdcf2fa95b64879, and the summary
// version 1 reflects the single store.
TEST(BuildRouteRecord, MatchesTheFixedVector) {
  ManualClock clock(MonoTime(std::chrono::seconds(1000)), WallTime(std::chrono::microseconds(1767225600250000)));
  auto status = std::make_shared<behavior::CapabilityStatus>();
  behavior::store_capability_fingerprint(
      *status, capability_set({"hardware.memory_gb=24", "hardware.gpu.vendor=amd", "software.model.0.id=a",
                               "software.model.1.id=b"}));
  RouteState state(NodeKey::from_node_id(0x1122334455667788ull), clock, RouteConfig{.record_ttl = 3}, status);
  state.set_status_byte(0x5A);
  const auto expect = wire::testing::unhex_array<72>(
      "8877665544332211000000000000000000000000000000000000000000000000"  // origin key
      "0000000000000000"                                                  // sequence 0: the first record
      "03"                                                                // TTL
      "00"                                                                // hop count
      "9010244648470600"                                                  // timestamp, microseconds
      "acdcf2fa95b64879"                                                  // summary value: the fingerprint
      "01000000"                                                          // summary version: one store
      "5a"                                                                // status byte
      "00"                                                                // state byte
      "0102040000000000");                                                // capability summary
  EXPECT_EQ(wire::testing::hex(build_route_record(state)), wire::testing::hex(expect));
  EXPECT_EQ(status->fingerprint(), 0x7948b695faf2dcacull);

  // The next record takes the next sequence; each counts as built.
  const RouteRecord second = RouteRecord::decode(build_route_record(state));
  EXPECT_EQ(second.sequence, 1u);
  EXPECT_EQ(state.records_built(), 2u);
}

TEST(BuildRouteRecord, CarriesThePackedCapabilitySummaryInItsLastEightBytes) {
  ManualClock clock;
  const auto set = capability_set({"hardware.memory_gb=512", "hardware.gpu.vendor=nvidia", "software.model.0.id=a",
                                   "software.model.1.id=b", "software.model.2.id=c"});
  auto status = std::make_shared<behavior::CapabilityStatus>();
  behavior::store_capability_fingerprint(*status, set);
  RouteState state(NodeKey::from_node_id(5), clock, {}, status);
  const RouteRecordBytes b = build_route_record(state);
  const auto summary = behavior::capability_summary_bytes(behavior::packed_capability_summary(set));
  // The summary sits at its fixed layout offset, which is the last eight bytes of the 72.
  EXPECT_TRUE(std::equal(summary.begin(), summary.end(), b.begin() + RouteRecordLayout::capability_summary.offset));
  EXPECT_EQ(summary, (CapabilitySummaryBytes{1, 3, 7, 0, 0, 0, 0, 0}));
  // A receiver reads it back as the origin's capability summary, and a re-flood keeps it.
  EXPECT_EQ(RouteRecord::decode(b).capability_summary, summary);
  EXPECT_EQ(RouteRecord::decode(reflooded(b)).capability_summary, summary);

  // Without a capability set every summary byte is 0.
  RouteState bare(NodeKey::from_node_id(5), clock);
  EXPECT_EQ(RouteRecord::decode(build_route_record(bare)).capability_summary, CapabilitySummaryBytes{});
}

// Node 1 holds direct sessions to nodes 2 and 3. Each session's address is a UDP test socket, so
// the records sent by the broadcast through the loopback transport can be read there.
struct StatusBroadcastTest : ::testing::Test {
  ManualRuntime m;
  std::shared_ptr<RouteState> routes = std::make_shared<RouteState>(NodeKey::from_node_id(1), m.clock);
  std::shared_ptr<SessionTable> sessions = std::make_shared<SessionTable>();
  std::shared_ptr<BlockedAddrSet> blocked = std::make_shared<BlockedAddrSet>();
  std::shared_ptr<adapter::Transport> transport =
      adapter::Transport::bind(m.rt.io_context(), qel::test::loopback_v4()).value();
  UdpTestSocket peer_a, peer_b;

  StatusBroadcastTest() {
    add(2, peer_a.addr());
    add(3, peer_b.addr());
  }
  // The runtime stops in the body, before the members, the transport included, are destroyed.
  ~StatusBroadcastTest() override { m.rt.shutdown(); }
  void add(uint64_t n, const SocketAddr& at) {
    const PeerAddr addr = PeerAddr::direct(at);
    auto s = std::make_shared<wire::PeerSession>(qel::test::make_session_pair(n).a, addr, 1, false, 0, m.clock);
    // The callback fills the slot for `n`; its return value goes unused here.
    sessions->update(n, [&](auto*, std::optional<SessionTableEntry>& e) {
      e = SessionTableEntry{SessionRoute::direct(addr), s, n, {}, 0};
      return 0;
    });
  }
  // Each job shares the fixture's route state, tables, blocked set and transport, so sequences
  // carry over between passes.
  StatusBroadcastJob job() { return StatusBroadcastJob{routes, sessions, blocked, transport}; }
  static uint64_t sequence_of(const std::vector<uint8_t>& d) {
    EXPECT_EQ(d.size(), 72u);
    // A wrong size records a failure and yields UINT64_MAX, so the sequence checks fail as well
    // instead of decoding short data.
    return d.size() == 72 ? RouteRecord::decode(std::span<const uint8_t, 72>(d.data(), 72)).sequence : UINT64_MAX;
  }
};

TEST_F(StatusBroadcastTest, TwoPassesFiftyMillisecondsApartCarryConsecutiveSequences) {
  // Two passes: the first sends at once, and the second waits on a 50 ms timer of the manual
  // clock.
  auto task = m.rt.spawn(status_broadcast(job(), 2));
  auto first_a = peer_a.recv();
  auto first_b = peer_b.recv();
  ASSERT_TRUE(first_a && first_b);
  EXPECT_EQ(sequence_of(*first_a), 0u);
  EXPECT_EQ(sequence_of(*first_b), 0u);
  // Waits until the task has armed its timer; advancing the clock before that would not fire it.
  ASSERT_TRUE(m.wait_timers(1));
  // At 49 ms nothing is due; the last 1 ms brings the second pass, with sequence 1 to both peers.
  m.clock.advance(49ms);
  EXPECT_TRUE(peer_a.quiet_for(20ms));
  m.clock.advance(1ms);
  auto second_a = peer_a.recv();
  auto second_b = peer_b.recv();
  ASSERT_TRUE(second_a && second_b);
  EXPECT_EQ(sequence_of(*second_a), 1u);
  EXPECT_EQ(sequence_of(*second_b), 1u);
  // After its two passes the task ends by itself.
  ASSERT_TRUE(wait_until([&] { return task.is_finished(); }));
}

TEST_F(StatusBroadcastTest, ABlockedPeerGetsNothingAndNoPeersStillBuildsARecord) {
  // Peer B's address is blocked, so a pass skips its session while A still gets the record.
  blocked->insert(PeerAddr::direct(peer_b.addr()));
  m.rt.block_on(status_broadcast(job(), 1));
  EXPECT_TRUE(peer_a.recv());
  EXPECT_TRUE(peer_b.quiet_for(50ms));

  auto empty = std::make_shared<SessionTable>();
  // With no sessions there is nobody to send to, yet the pass still builds a record: two builds
  // over the two passes.
  m.rt.block_on(status_broadcast(StatusBroadcastJob{routes, empty, blocked, transport}, 1));
  EXPECT_EQ(routes->records_built(), 2u);
  EXPECT_TRUE(peer_a.quiet_for(20ms));
}

}  // namespace
}  // namespace qel::mesh
