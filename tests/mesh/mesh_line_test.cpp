// Real nodes on loopback: route records travel a line of nodes, and the links between them can
// be disturbed.
#include "src/adapter/qel/mesh/receive_tables.hpp"
#include "src/adapter/qel/mesh/route_record.hpp"
#include "tests/support/mesh_kit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;
using qel::test::LinkDirection;
using qel::test::LinkVerdict;
using qel::test::MeshKit;
using qel::test::wait_until;

asio::awaitable<void> publish(std::shared_ptr<MeshNode> node) {
  node->publish_local_change();
  co_return;
}

std::optional<RouteEntry> route_to(MeshNode& at, uint64_t origin) {
  return at.tables()->routes.state->routes().get(NodeKey::from_node_id(origin));
}

bool is_record_of(std::span<const uint8_t> d, uint64_t origin) {
  return d.size() == RouteRecord::kLen &&
         RouteRecord::decode(std::span<const uint8_t, RouteRecord::kLen>(d.data(), RouteRecord::kLen)).origin ==
             NodeKey::from_node_id(origin);
}

TEST(MeshLine, ARecordOfTheFarEndReachesTheNearEndThroughTheMiddle) {
  MeshKit kit(3);  // A = 0, B = 1, C = 2
  kit.connect(0, 1);
  kit.connect(1, 2);
  kit.start_all();
  kit.rt().block_on(publish(kit.node_ptr(2)));

  // Applying a record writes the route first, then the address book and the link: wait for all.
  ASSERT_TRUE(wait_until([&] {
    return route_to(kit.node(0), kit.id(2)).has_value() &&
           kit.node(0).tables()->addresses.book->best_addr(kit.id(2)).has_value() &&
           kit.node(0).tables()->routes.state->links().get(NodeKey::from_node_id(kit.id(1)),
                                                           NodeKey::from_node_id(kit.id(2)));
  }));
  const RouteEntry at_a = *route_to(kit.node(0), kit.id(2));
  EXPECT_EQ(at_a.hops, 2) << "it arrived with hop count 1";
  EXPECT_EQ(at_a.neighbour, kit.addr_of(1, 0)) << "the path goes through B";
  const RouteEntry at_b = *route_to(kit.node(1), kit.id(2));
  EXPECT_EQ(at_b.hops, 1);
  // A learns C's address through B, and the link from B to C.
  EXPECT_EQ(kit.node(0).tables()->addresses.book->best_addr(kit.id(2)), kit.addr_of(1, 0));
  EXPECT_TRUE(kit.node(0).tables()->routes.state->links().get(NodeKey::from_node_id(kit.id(1)),
                                                               NodeKey::from_node_id(kit.id(2))));
  // What crossed the link between A and B: C's record, once re-flooded by B (hop count 1).
  bool seen = false;
  for (const auto& d : kit.link(0, 1).proxy->captured()) {
    if (d.direction == LinkDirection::BtoA && is_record_of(d.bytes, kit.id(2))) {
      EXPECT_EQ(d.bytes[RouteRecordLayout::hop_count.offset], 1);
      seen = true;
    }
  }
  EXPECT_TRUE(seen);
}

TEST(MeshLine, ALinkThatDropsKeepsTheFarEndUnknown) {
  MeshKit kit(3);
  kit.connect(0, 1);
  kit.connect(1, 2);
  kit.link(0, 1).proxy->set_hook([](LinkDirection d, std::span<const uint8_t>) {
    return d == LinkDirection::BtoA ? LinkVerdict::drop() : LinkVerdict::pass();
  });
  kit.start_all();
  kit.rt().block_on(publish(kit.node_ptr(2)));
  ASSERT_TRUE(wait_until([&] { return route_to(kit.node(1), kit.id(2)).has_value(); }));
  ASSERT_TRUE(wait_until([&] { return kit.link(0, 1).proxy->captured_count() > 0; }));
  EXPECT_EQ(kit.link(0, 1).proxy->forwarded(LinkDirection::BtoA), 0u);
  EXPECT_FALSE(route_to(kit.node(0), kit.id(2)));
}

TEST(MeshLine, ADuplicatedRecordIsAppliedOnceAndADelayedOneWaitsForTheClock) {
  MeshKit kit(2);
  kit.connect(0, 1);
  std::atomic<int> seen{0};
  kit.link(0, 1).proxy->set_hook([&](LinkDirection, std::span<const uint8_t>) {
    return seen.fetch_add(1) == 0 ? LinkVerdict::duplicate() : LinkVerdict::delay_by(10s);
  });
  kit.start_all();
  const auto& state_b = *kit.node(1).tables()->routes.state;
  kit.rt().block_on(publish(kit.node_ptr(0)));  // two passes: the second 50 ms later
  // A record is counted received before it is checked, so wait for both copies to be handled.
  ASSERT_TRUE(wait_until([&] {
    return state_b.counters().received.load() == 2 && state_b.counters().dropped.load() == 1 &&
           route_to(kit.node(1), kit.id(0));
  })) << "the copy is a duplicate";
  EXPECT_EQ(state_b.counters().received.load(), 2u);
  EXPECT_EQ(state_b.counters().dropped.load(), 1u);

  // The second pass is sent 50 ms later, and held back by the link for 10 s.
  ASSERT_TRUE(kit.advance_until([&] { return seen.load() == 2; }, 10ms));
  EXPECT_EQ(state_b.counters().received.load(), 2u);
  ASSERT_TRUE(kit.advance_until([&] { return state_b.counters().received.load() == 3; }, 1s, 20));
  EXPECT_EQ(route_to(kit.node(1), kit.id(0))->highest_sequence, 1u);
}

}  // namespace
}  // namespace qel::mesh
