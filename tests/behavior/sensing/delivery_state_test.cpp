// The delivery state's per-stream bookkeeping: forgetting a stream (and a serving node nobody
// streams from any more), re-deriving the consumed lease from the local subscribers, and retiring
// a stream left without live subscribers.
#include "src/adapter/qel/behavior/sensing/delivery_state.hpp"
#include "src/adapter/qel/behavior/sensing/expected_producers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

namespace qel::sensing {
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;

// A fixed start 1000 s after MonoTime's zero, which leaves room for the T - 1s read in the pacing
// test.
const MonoTime T = MonoTime{} + 1000s;
Duration secs(uint64_t s) { return Duration::from_secs(s); }

// Every test stream shares interest key Key32{3}. Streams differ only by name and serving node,
// and producers is keyed by that node.
SensingKey stream(const char* name, uint64_t node) { return SensingKey{name, Key32{3}, node}; }

SensingDelivery delivery_of(const SensingKey& k) {
  SensingDelivery d;
  d.name = k.name;
  d.interest_key = k.interest_key;
  d.node = k.node;
  d.interval = secs(1);
  return d;
}

// Puts one stream into every per-stream map: the latest delivery, the upstream and consumed
// leases, two pacing entries (peer 4 and local) and its node's producers entry, which streams on
// the same node share.
void fill(SensingDeliveryState& s, const SensingKey& k) {
  s.latest.emplace(k, delivery_of(k));
  s.upstream.emplace(k, ContinuityRecord::fresh(secs(1), 3, T));
  s.consumed.emplace(k, ContinuityRecord::fresh(secs(1), 3, T));
  s.subscriber_states.emplace(StreamSubscriber{k, SensingSubscriber::peer(4)}, SubscriberDeliveryState::fresh(T));
  s.subscriber_states.emplace(StreamSubscriber{k, SensingSubscriber::local()}, SubscriberDeliveryState::fresh(T));
  s.producers[k.node] = {1, 1};
}

TEST(ForgetStream, TheStreamLeavesEveryMapAndItsNodeOnlyWithItsLastStream) {
  SensingDeliveryState s;
  // a and b share node 7, while c alone serves from node 8, so forgetting a must keep node 7 for
  // b.
  const SensingKey a = stream("a", 7), b = stream("b", 7), c = stream("c", 8);
  for (const auto& k : {a, b, c}) fill(s, k);

  forget_stream(s, a);
  EXPECT_FALSE(s.latest.contains(a));
  EXPECT_FALSE(s.upstream.contains(a));
  EXPECT_FALSE(s.consumed.contains(a));
  // Three filled streams give six pacing entries, and removing a's two leaves four.
  EXPECT_EQ(s.subscriber_states.size(), 4u) << "both pacing entries of a went, whatever their subscriber";
  EXPECT_TRUE(s.producers.contains(7)) << "b still streams from node 7";

  // A registration alone keeps the node too.
  s.registrations.emplace(b, StoredRegistration{delivery_of(b), T});
  forget_stream(s, b);
  EXPECT_TRUE(s.producers.contains(7));
  // Only after the registration goes too is node 7 left with neither a stream nor a registration,
  // so its producers entry goes. Node 8 and stream c stay.
  forget_registered_stream(s, b);
  EXPECT_FALSE(s.registrations.contains(b));
  EXPECT_FALSE(s.producers.contains(7));
  EXPECT_TRUE(s.producers.contains(8));
  EXPECT_TRUE(s.latest.contains(c));
}

// Bundles the subscription table, the shared delivery state and the registration lock, the three
// things sync_consumed and retire_if_unsubscribed are handed.
struct Node {
  SharedSensingTable table{16};
  SharedDeliveryState state;
  std::mutex registration_lock;

  // The ASSERT inside this helper ends only the helper on a refusal, not the calling test. The 30
  // s default lease outlives every time used here.
  void subscribe(const SensingKey& k, SensingSubscriber who, Duration interval, Duration ttl = secs(30)) {
    ASSERT_EQ(table.upsert_subscription(k, who, interval, ttl, {}, T).kind, UpsertOutcome::Kind::Accepted);
  }
  // A copy of the delivery state, taken under its lock.
  SensingDeliveryState snapshot() { return state.with([](const SensingDeliveryState& s) { return s; }); }
};

TEST(SyncConsumed, TheConsumedLeaseFollowsTheLocalSubscribers) {
  Node n;
  const SensingKey k = stream("a", 7);
  n.subscribe(k, SensingSubscriber::peer(4), secs(1));
  n.subscribe(k, SensingSubscriber::local_interest(), secs(5));
  // The preset lease runs at 2 s, neither subscriber's interval, so the sync must visibly re-time
  // it.
  n.state.with([&](SensingDeliveryState& s) { s.consumed.emplace(k, ContinuityRecord::fresh(secs(2), 3, T)); });

  // The local interval (5 s), not the peer's 1 s; a re-timing moves no health class.
  EXPECT_FALSE(sync_consumed(n.table, n.state, k, T));
  EXPECT_EQ(n.snapshot().consumed.at(k).interval, secs(5));
  // 15 s is three 5 s intervals, the 3 the lease was created with.
  EXPECT_EQ(n.snapshot().consumed.at(k).deadline, T + 15s);

  // No local subscriber left: the lease goes, and that is a visible change (once).
  (void)n.table.drain_matching(k.interest_key, k.node, SensingSubscriber::local_interest(), T);
  EXPECT_TRUE(sync_consumed(n.table, n.state, k, T));
  EXPECT_FALSE(n.snapshot().consumed.contains(k));
  EXPECT_FALSE(sync_consumed(n.table, n.state, k, T));

  // A stream without a consumed lease gets none.
  const SensingKey other = stream("b", 7);
  // A local subscriber exists, yet sync_consumed neither creates a lease nor reports a change.
  n.subscribe(other, SensingSubscriber::local(), secs(1));
  EXPECT_FALSE(sync_consumed(n.table, n.state, other, T));
  EXPECT_FALSE(n.snapshot().consumed.contains(other));
}

TEST(RetireIfUnsubscribed, OnlyAStreamWithoutALiveSubscriberIsForgotten) {
  Node n;
  const SensingKey k = stream("a", 7);
  n.state.with([&](SensingDeliveryState& s) {
    fill(s, k);
    s.registrations.emplace(k, StoredRegistration{delivery_of(k), T});
  });
  // The peer's lease lasts 10 s, so it ends at T + 10s.
  n.subscribe(k, SensingSubscriber::peer(4), secs(1), secs(10));

  // At T + 9s one second of lease remains, so nothing is retired.
  retire_if_unsubscribed(n.registration_lock, n.table, n.state, k, T + 9s);
  EXPECT_TRUE(n.snapshot().latest.contains(k)) << "a live subscriber keeps it";

  // At exactly T + 10s the subscription no longer counts, so the stream, its registration and its
  // node entry all go and the state is empty.
  retire_if_unsubscribed(n.registration_lock, n.table, n.state, k, T + 10s);  // the lease ran out
  EXPECT_TRUE(n.snapshot().empty());
  // try_lock shows the function released the lock. The unlock follows because destroying a locked
  // std::mutex is undefined.
  EXPECT_TRUE(n.registration_lock.try_lock()) << "the lock is released";
  n.registration_lock.unlock();
}

TEST(SubscriberDeliveryState, ServedWhenNeverServedOnAChangedStatusOrOnceItsPaceAllows) {
  SubscriberDeliveryState s = SubscriberDeliveryState::fresh(T);
  EXPECT_TRUE(s.due(0, T - 1s)) << "never served";
  // Served with the pair (5, 9) and status 0 at a 2 s pace from T.
  s.serve(5, 9, 0, secs(2), T);
  EXPECT_EQ(s.last_sent, std::make_pair(uint64_t{5}, uint64_t{9}));
  EXPECT_EQ(s.next_allowed, T + 2s);
  EXPECT_FALSE(s.due(0, T + 1s));
  EXPECT_TRUE(s.due(1, T + 1s)) << "a changed status goes at once";
  // At exactly next_allowed the same status is due again, so that bound is inclusive.
  EXPECT_TRUE(s.due(0, T + 2s));
}

TEST(ExpectedProducers, AnExpectationHoldsUntilItsDeadline) {
  ExpectedProducers p;
  EXPECT_FALSE(p.is_live("a", Key32{1}, T));
  p.insert("a", Key32{1}, ProducerExpectation{Key32{9}, secs(2), T + 5s});
  // One nanosecond before the deadline the expectation is live; at the deadline it is not.
  const auto e = p.live("a", Key32{1}, T + 5s - 1ns);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->entity_key, Key32{9});
  EXPECT_FALSE(p.is_live("a", Key32{1}, T + 5s));
  EXPECT_FALSE(p.is_live("a", Key32{2}, T)) << "another interest key";
  // remove_expired returns how many entries went: none at T + 4s and the single entry at T + 5s,
  // matching is_live's exclusive deadline.
  EXPECT_EQ(p.remove_expired(T + 4s), 0u);
  EXPECT_EQ(p.remove_expired(T + 5s), 1u);
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::sensing
