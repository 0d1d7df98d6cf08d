// The node's capability index as its readers see it, with entries applied directly: a peer that
// the index says announces selective acknowledgements gets them on a lossy stream, a channel that
// requires a tag admits the subscriber that has it and refuses the one that has not, and the node's
// own peer-down hook takes a dead peer's entries out of the index.
#include "src/adapter/qel/behavior/local_capability_set.hpp"
#include "src/adapter/qel/mesh/core/inbound_branches.hpp"
#include "src/adapter/qel/mesh/core/subprotocol_ids.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "src/adapter/qel/mesh/streams/stream_control_sender.hpp"
#include "src/adapter/qel/mesh/streams/stream_send.hpp"
#include "src/adapter/qel/channel/channel_config.hpp"
#include "src/adapter/qel/mesh/servers/request_tables.hpp"
#include "wire/src/channel/membership.hpp"
#include "tests/support/mesh_kit.hpp"
#include "tests/support/runtime_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;
using qel::test::LinkDirection;
using qel::test::LinkVerdict;
using qel::test::MeshKit;

// Node `node`'s announcement of `tags`, as the index holds it.
void announce(MeshNode& at, uint64_t node, std::vector<std::string> tags) {
  ASSERT_TRUE(MeshKit::announce(at, node, std::move(tags)));
}

constexpr uint64_t kStream = 33;
constexpr size_t kEventSize = 4000;

class CountedEvents final : public InboundHandler {
 public:
  void handle(const InboundMessage& m, const PacketContext&) override {
    if (m.header.stream_id == kStream) count.fetch_add(m.events.size(), std::memory_order_acq_rel);
  }
  std::atomic<uint64_t> count{0};
};

asio::awaitable<Status<StreamSendError>> send_events(const MeshNode& node, StreamHandle h, uint64_t count) {
  std::vector<uint8_t> body(kEventSize, 0x5A);
  std::vector<std::span<const uint8_t>> events(8, std::span<const uint8_t>(body));
  for (uint64_t at = 0; at < count; at += events.size()) {
    auto sent = co_await send_on_stream(node, h, wire::EventList(events), std::numeric_limits<uint64_t>::max());
    if (!sent) co_return sent;
  }
  co_return Unit{};
}

// Node 0 sends `events` reliably to node 1 over a link that loses 10 % of the datagrams both ways;
// returns how many ack-range packets node 1 sent back.
uint64_t ack_range_packets_over_a_lossy_stream(bool announced, uint64_t events) {
  MeshKit kit{2};
  auto delivered = std::make_shared<CountedEvents>();
  kit.node(1).tables()->receive.handlers->install_inbound(InboundBranch::EventData, delivered);
  if (announced) announce(kit.node(1), kit.id(0), {std::string(behavior::kStreamAckRangesFeatureTag), "edge"});
  kit.start_all();
  qel::test::KitLink& link = kit.handshake(0, 1);
  struct Loss {
    std::mutex mu;
    std::mt19937_64 rng{0xC0FFEE};  // guarded by mu
  };
  auto loss = std::make_shared<Loss>();
  link.proxy->set_hook([loss](LinkDirection, std::span<const uint8_t>) {
    std::lock_guard lock(loss->mu);
    return std::bernoulli_distribution(0.10)(loss->rng) ? LinkVerdict::drop() : LinkVerdict::pass();
  });
  auto h = kit.node(0).open_stream(kit.id(1), kStream, StreamConfig{.window = 256'000, .weight = 1, .reliable = 1});
  EXPECT_TRUE(h);
  if (!h) return 0;
  auto task = kit.rt().spawn(send_events(kit.node(0), *h, events));
  const bool done = kit.advance_until(
      [&] {
        link.proxy->clear_captured();
        return delivered->count.load() >= events && task.is_finished();
      },
      10ms, 20'000);
  EXPECT_TRUE(done) << delivered->count.load() << " of " << events;
  if (!task.is_finished()) task.abort();
  return kit.node(1).tables()->streams.counters->ack_ranges.packets.load();
}

TEST(NodeCapabilityReaders, APeerWhoseEntryCarriesTheAckRangesTagGetsAckRanges) {
  EXPECT_GT(ack_range_packets_over_a_lossy_stream(true, 160), 0u);
  EXPECT_EQ(ack_range_packets_over_a_lossy_stream(false, 160), 0u) << "no entry, no ranges";
}

// Waits until `rx` yields its answer and returns it (none if it never does).
template <typename Rx>
auto answer_of(Rx& rx) -> std::optional<std::decay_t<decltype(*rx.try_recv())>> {
  std::optional<std::decay_t<decltype(*rx.try_recv())>> got;
  qel::test::wait_until([&] {
    if (auto r = rx.try_recv(); r.ok()) got = std::move(*r);
    return got.has_value();
  });
  return got;
}

// Node `from` asks node `to` to subscribe it to `channel`; to's answer.
std::optional<MembershipAnswer> subscribe(MeshKit& kit, size_t from, size_t to, std::string_view channel) {
  const RequestTables& requests = kit.node(from).tables()->requests;
  const uint64_t rid = requests.ids->next();
  auto rx = requests.membership->expect(rid, kit.id(to));
  const auto message =
      wire::MembershipMessage{wire::MembershipMessage::Subscribe{rid, wire::validate_channel_name(channel).value(), {}, std::nullopt}}
          .encode()
          .value();
  if (!kit.rt().block_on(kit.node(from).send_subprotocol(kit.id(to), kMembershipSubprotocol, message))) {
    return std::nullopt;
  }
  return answer_of(rx);
}

TEST(NodeCapabilityReaders, AChannelRequiringATagAdmitsThePeerThatHasItAndRefusesTheOther) {
  MeshKit kit{3};
  MeshNode& a = kit.node(0);
  channel::ChannelConfig config;
  config.visibility = channel::ChannelVisibility::Global;
  config.subscribe_filter = channel::CapabilityFilter{.require_tags = {"hardware.gpu"}};
  a.tables()->channels.configs->set("gpu", config);
  a.tables()->channels.auth->mark_registry_installed();
  announce(a, kit.id(1), {"hardware.gpu", "edge"});
  announce(a, kit.id(2), {"hardware.gpu=1", "edge"});
  kit.start_all();
  kit.handshake(1, 0);
  kit.handshake(2, 0);

  const auto admitted = subscribe(kit, 1, 0, "gpu");
  ASSERT_TRUE(admitted);
  EXPECT_TRUE(admitted->accepted);
  EXPECT_TRUE(a.tables()->channels.roster->holds(kit.id(1), "gpu"));

  const auto refused = subscribe(kit, 2, 0, "gpu");
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->accepted);
  EXPECT_FALSE(a.tables()->channels.roster->holds(kit.id(2), "gpu"));
}

TEST(NodeCapabilityReaders, TheNodesPeerDownHookRemovesADeadPeersEntries) {
  MeshKit kit{3};
  MeshNode& a = kit.node(0);
  const std::shared_ptr<NodeTables> t = a.tables();
  kit.connect(0, 1);
  kit.connect(0, 2);
  announce(a, kit.id(1), {"edge"});
  announce(a, kit.id(2), {"edge"});
  ASSERT_EQ(*t->capabilities.tag_cache->lookup(*t->capabilities.index, kit.id(1)),
            behavior::TagSet{*behavior::Tag::parse("edge")});
  const uint64_t generation = t->capabilities.index->generation();

  // Node 2 keeps talking; node 1 falls silent until the liveness sweep declares it dead.
  const uint64_t sid2 = kit.link(0, 2).session_id;
  t->liveness.peers->touch(kit.id(1), kit.addr_of(1, 0), kit.link(0, 1).session_id);
  for (int i = 0; i < 40 && t->capabilities.index->stored({0, kit.id(1)}); ++i) {
    kit.clock().advance(30s);
    t->liveness.peers->touch(kit.id(2), kit.addr_of(2, 0), sid2);
    t->liveness.peers->sweep_liveness();
  }
  EXPECT_FALSE(t->capabilities.index->stored({0, kit.id(1)}));
  EXPECT_TRUE(t->capabilities.index->stored({0, kit.id(2)}));
  EXPECT_GT(t->capabilities.index->generation(), generation);
  EXPECT_TRUE(t->capabilities.tag_cache->lookup(*t->capabilities.index, kit.id(1))->empty())
      << "the cache follows the index";
}

}  // namespace
}  // namespace qel::mesh
