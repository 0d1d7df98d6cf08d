// The node's migration outlet between two real nodes on loopback: hundreds of messages handed over
// one call at a time for one peer (as an orchestrator forwards a snapshot chunk by chunk) all
// arrive, in the order they were handed over, on the migration stream to a peer that announced it
// and as single datagrams to one that did not; and no more than the outlet's bound waits in its
// queues, what passes it dropped and counted.
#include "src/adapter/qel/mesh/delivery/migration_outlet.hpp"

#include "src/adapter/qel/behavior/local_capability_set.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "tests/support/mesh_kit.hpp"
#include "tests/support/runtime_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using qel::test::MeshKit;

struct ArrivalRecorder final : MigrationHandler {
  Result<std::vector<lifecycle::OutboundMessage>, lifecycle::MigrationError> handle_migration_message(
      std::span<const uint8_t> m, uint64_t sender) override {
    std::lock_guard lock(mu);
    if (sender == from && m.size() >= 4) arrived.push_back(m[0] | m[1] << 8 | m[2] << 16 | m[3] << 24);
    return std::vector<lifecycle::OutboundMessage>{};
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return arrived.size();
  }
  uint64_t from = 0;
  std::mutex mu;
  std::vector<uint32_t> arrived;  // guarded by mu
};

// Message i: snapshot-chunk sized, its number in the first four bytes.
std::vector<uint8_t> numbered(uint32_t i) {
  std::vector<uint8_t> m(7029, static_cast<uint8_t>(i));
  for (int b = 0; b < 4; ++b) m[b] = static_cast<uint8_t>(i >> (8 * b));
  return m;
}

struct OneByOne : ::testing::TestWithParam<bool> {};

TEST_P(OneByOne, MessagesHandedOverOneByOneArriveAllAndInOrder) {
  const bool streams = GetParam();
  MeshKit kit{2};
  kit.start_all();
  kit.handshake(0, 1);
  if (streams) {
    ASSERT_TRUE(qel::test::MeshKit::announce(kit.node(0), kit.id(1), {std::string(behavior::kMigrationStreamFeatureTag)}));
  }
  auto recorder = std::make_shared<ArrivalRecorder>();
  recorder->from = kit.id(0);
  kit.node(1).tables()->delivery.migration->store(recorder);
  const auto outlet = std::static_pointer_cast<NodeMigrationOutlet>(kit.node(0).tables()->delivery.migration_outlet->load());
  ASSERT_TRUE(outlet);

  constexpr uint32_t kMessages = 300;  // 2 MiB: many times the stream's credit and the datagram burst
  kit.rt().block_on([&]() -> asio::awaitable<void> {
    const auto entry = kit.node(0).tables()->sessions.table->get(kit.id(1));
    for (uint32_t i = 0; i < kMessages; ++i) {
      std::vector<std::vector<uint8_t>> one;
      one.push_back(numbered(i));
      outlet->send_all_to(kit.id(1), entry->session, entry->route.addr, std::move(one));
    }
    co_return;
  }());
  ASSERT_TRUE(kit.advance_until([&] { return recorder->count() == kMessages; }, kMigrationBurstGap, 5000))
      << recorder->count() << " of " << kMessages;
  std::vector<uint32_t> expected(kMessages);
  for (uint32_t i = 0; i < kMessages; ++i) expected[i] = i;
  {
    std::lock_guard lock(recorder->mu);
    EXPECT_EQ(recorder->arrived, expected);
  }
  const MigrationOutletCounts counts = outlet->counts();
  EXPECT_EQ(counts.dropped, 0u);
  EXPECT_EQ(streams ? counts.streamed : counts.datagrams, kMessages);
  EXPECT_EQ(streams ? counts.datagrams : counts.streamed, 0u);
  EXPECT_EQ(outlet->queued_bytes(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Form, OneByOne, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "OnTheStream" : "AsDatagrams"; });

TEST(NodeMigrationOutletBound, WhatWouldPassTheBoundIsDroppedWithTheRestOfItsCall) {
  MeshKit kit{2};
  kit.start_all();
  kit.handshake(0, 1);
  auto recorder = std::make_shared<ArrivalRecorder>();
  recorder->from = kit.id(0);
  kit.node(1).tables()->delivery.migration->store(recorder);
  NodeMigrationOutlet outlet(kit.node(0).stream_context(), kit.id(0), kit.node(0).tables()->delivery.peer_tags, false,
                             4 * 7029 + 100);
  kit.rt().block_on([&]() -> asio::awaitable<void> {
    const auto entry = kit.node(0).tables()->sessions.table->get(kit.id(1));
    std::vector<std::vector<uint8_t>> ten;
    for (uint32_t i = 0; i < 10; ++i) ten.push_back(numbered(i));
    outlet.send_all_to(kit.id(1), entry->session, entry->route.addr, std::move(ten));
    co_return;
  }());
  EXPECT_EQ(outlet.counts().dropped, 6u) << "dropped as they were handed over";
  ASSERT_TRUE(kit.advance_until([&] { return recorder->count() == 4; }, kMigrationBurstGap));
  EXPECT_EQ(outlet.counts().dropped, 6u);
  EXPECT_EQ(outlet.counts().datagrams, 4u);
  std::lock_guard lock(recorder->mu);
  EXPECT_EQ(recorder->arrived, (std::vector<uint32_t>{0, 1, 2, 3}));
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::mesh
