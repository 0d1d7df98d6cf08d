// Channel subscriptions: what registering puts in the node and what the release takes back,
// pending calls included.
#include "src/adapter/qel/mesh/delivery/channel_subscription.hpp"

#include "src/adapter/qel/mesh/delivery/event_delivery.hpp"
#include "tests/mesh/delivery_fixture.hpp"

#include <gtest/gtest.h>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using namespace test;
using pelorin::CallOutcome;
using pelorin::PendingCall;
using pelorin::PendingCallKey;

constexpr uint16_t kChannel = 0x0C0C;
constexpr uint64_t kInstance = 77;

const CallOutcome kDropped = CallOutcome::of(CallOutcome::Kind::OwnerDropped);

struct ChannelSubscriptionTest : ::testing::Test, DeliveryFixture {
  SubscriptionNode node() { return SubscriptionNode{refs.delivery, &registry, kInstance}; }
  std::shared_ptr<ChannelSubscription> subscribe(uint64_t id, const std::string& name,
                                                 std::shared_ptr<RecordingSubscriber> sink = nullptr) {
    if (!sink) sink = std::make_shared<RecordingSubscriber>();
    return ChannelSubscription::subscribe(node(), kChannel, id, name, sink);
  }
  std::vector<uint64_t> listed() {
    std::vector<uint64_t> ids;
    if (auto list = refs.delivery.subscribers->get(kChannel)) {
      for (const auto& s : *list) ids.push_back(s.id);
    }
    return ids;
  }
  uint64_t registrations() { return refs.delivery.registrations->borrow(); }
  // Adds a pending call to `entry` under `key`, owned by `owner`.
  static std::shared_ptr<pelorin::CallSignal> add_call(NodeEntry& entry, const PendingCallKey& key, uintptr_t owner) {
    std::lock_guard lock(entry.mutex);
    PendingCall call;
    call.owner = owner;
    auto signal = call.signal;
    entry.pending.calls.emplace(key, std::move(call));
    return signal;
  }
  static PendingCallKey key(uint8_t caller, uint64_t id) {
    PendingCallKey k;
    k.caller_id.fill(caller);
    k.call_id = id;
    return k;
  }

  NodeRegistry registry;
};

TEST_F(ChannelSubscriptionTest, ReleasingTheOnlySubscriberRemovesTheChannelEntry) {
  auto sink = std::make_shared<RecordingSubscriber>();
  auto sub = subscribe(7, "alpha", sink);
  EXPECT_EQ(listed(), std::vector<uint64_t>{7});
  EXPECT_EQ(refs.delivery.channel_names->get("alpha"), 7u);
  EXPECT_EQ(registrations(), 1u);

  wire::PacketHeader h;
  h.delivery_key = kChannel;
  h.stream_id = 9;
  deliver_event_data(h, events_of({{1, 2, 3}}), kPeerNode, *session, refs);
  EXPECT_EQ(sink->got().size(), 1u);

  sub.reset();
  EXPECT_FALSE(refs.delivery.subscribers->get(kChannel).has_value());
  EXPECT_FALSE(refs.delivery.channel_names->get("alpha").has_value());
  EXPECT_EQ(registrations(), 2u);
  // Later event data of the channel finds no entry and goes the stream's way.
  deliver_event_data(h, events_of({{1, 2, 3}}), kPeerNode, *session, refs);
  EXPECT_EQ(sink->got().size(), 1u);
  EXPECT_TRUE(refs.delivery.shards->pop(shard_index(9, config.shard_count)).has_value());
}

TEST_F(ChannelSubscriptionTest, OtherSubscribersKeepTheirPlacesAndNames) {
  auto a = subscribe(1, "shared");
  auto b = subscribe(2, "beta");
  auto c = subscribe(3, "gamma");
  auto same_id = subscribe(2, "beta-too");  // a second subscription with the same id
  EXPECT_EQ(listed(), (std::vector<uint64_t>{1, 2, 3, 2}));
  auto d = subscribe(4, "shared");          // the name stays with subscriber 1
  EXPECT_EQ(refs.delivery.channel_names->get("shared"), 1u);

  b.reset();
  EXPECT_EQ(listed(), (std::vector<uint64_t>{1, 3, 2, 4}));  // its own element went, not the other 2
  d.reset();
  EXPECT_EQ(listed(), (std::vector<uint64_t>{1, 3, 2}));
  EXPECT_EQ(refs.delivery.channel_names->get("shared"), 1u) << "a name registered by another id stays";
  EXPECT_FALSE(refs.delivery.channel_names->get("beta").has_value());
  EXPECT_EQ(registrations(), 7u);
}

TEST_F(ChannelSubscriptionTest, EveryPendingCallCompletesWithOwnerDropped) {
  auto caller = std::make_shared<NodeEntry>(5);  // the caller node of the subscription's own calls
  auto own = registry.get_or_create(kInstance);  // the subscription's node

  auto sub = subscribe(42, "calls");
  // The subscription's own calls: one the caller's table holds, one it no longer holds, and one
  // whose caller node is gone.
  const auto in_table = add_call(*caller, key(1, 1), 42);
  sub->add_call(SubscriptionCall{caller, key(1, 1), in_table});
  auto orphan = std::make_shared<pelorin::CallSignal>();
  sub->add_call(SubscriptionCall{caller, key(1, 2), orphan});
  auto gone_signal = std::make_shared<pelorin::CallSignal>();
  {
    auto gone = std::make_shared<NodeEntry>(6);
    add_call(*gone, key(2, 1), 42);
    sub->add_call(SubscriptionCall{gone, key(2, 1), gone_signal});
  }
  // Calls of the node's entry: owned by this subscriber, by another, and one already completed.
  const auto mine = add_call(*own, key(3, 1), 42);
  const auto theirs = add_call(*own, key(3, 2), 43);
  const auto done = add_call(*own, key(3, 3), 42);
  {
    pelorin::CallCompletions completions;  // run after the lock
    std::lock_guard lock(own->mutex);
    ASSERT_TRUE(pelorin::complete_pending_call(own->pending, key(3, 3), 42,
                                               CallOutcome::of(CallOutcome::Kind::PeerReset), completions));
  }

  sub.reset();
  EXPECT_EQ(in_table->get(), kDropped);
  EXPECT_EQ(caller->pending.calls.at(key(1, 1)).completed, pelorin::kCallCompleted);
  EXPECT_EQ(orphan->get(), kDropped);
  EXPECT_EQ(gone_signal->get(), kDropped);
  EXPECT_EQ(mine->get(), kDropped);
  EXPECT_FALSE(theirs->get().has_value());
  EXPECT_NE(own->pending.calls.at(key(3, 2)).completed, pelorin::kCallCompleted);
  EXPECT_EQ(done->get(), CallOutcome::of(CallOutcome::Kind::PeerReset));
}

TEST_F(ChannelSubscriptionTest, ACallOfTheCallersTableOwnedByAnotherIsLeftToItsOwner) {
  auto caller = std::make_shared<NodeEntry>(5);
  auto sub = subscribe(42, "calls");
  const auto signal = add_call(*caller, key(1, 1), 99);
  sub->add_call(SubscriptionCall{caller, key(1, 1), signal});
  sub.reset();
  EXPECT_FALSE(signal->get().has_value());
  EXPECT_NE(caller->pending.calls.at(key(1, 1)).completed, pelorin::kCallCompleted);
}

}  // namespace
}  // namespace qel::mesh
