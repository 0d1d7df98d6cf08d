// The relay's delivery table: registering downstream subscribers (leases, replays of the last
// delivery to a new subscriber) and deciding which subscribers get one verified delivery.
#include "src/adapter/qel/behavior/sensing/delivery_table.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace qel::sensing {
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;

const MonoTime T = MonoTime{} + 1000s;
Duration secs(uint64_t s) { return Duration::from_secs(s); }
const SensingKey K{"temp", Key32{9}, 0x51};
SensingSubscriber peer(uint64_t n) { return SensingSubscriber::peer(n); }

DeliverySummary summary(uint64_t epoch, uint64_t seq, uint8_t status = 0, uint8_t digest = 0) {
  DeliverySummary s;
  s.name = K.name;
  s.interest_key = K.interest_key;
  s.node = K.node;
  s.interval = secs(2);
  s.epoch = epoch;
  s.seq = seq;
  s.status = status;
  s.digest[0] = digest;
  return s;
}

RegisterOutcome add(DeliveryTable& t, SensingSubscriber who, Duration interval, MonoTime now = T) {
  return t.register_subscriber(K, who, interval, {}, secs(60), now);
}

TEST(DeliveryTableRegister, TheFirstRegistrationLeasesTheStreamAtTheSubscribersInterval) {
  DeliveryTable t(16, 3);
  const RegisterOutcome out = add(t, peer(1), secs(2));
  EXPECT_EQ(out.upsert.kind, UpsertOutcome::Kind::Accepted);
  EXPECT_FALSE(out.replay);
  EXPECT_EQ(t.registrations.at(K).continuity.deadline, T + 6s);
  EXPECT_FALSE(t.registrations.at(K).last);
  EXPECT_EQ(t.states.at(StreamSubscriber{K, peer(1)}).last_status, kNeverServed);

  // A second subscriber at 1 s re-times the lease to the effective interval.
  (void)add(t, peer(2), secs(1));
  EXPECT_EQ(t.registrations.at(K).continuity.interval, secs(1));
  EXPECT_EQ(t.registrations.at(K).continuity.deadline, T + 3s);
}

TEST(DeliveryTableRegister, ANewSubscriberGetsTheLastDeliveryOnceAndIsServedWithIt) {
  DeliveryTable t(16, 3);
  (void)add(t, peer(1), secs(2));
  ASSERT_EQ(t.decide_delivery(T, summary(5, 1), false).size(), 1u);

  const RegisterOutcome second = add(t, peer(2), secs(4), T + 1s);
  ASSERT_TRUE(second.replay);
  EXPECT_EQ(second.replay->subscriber, peer(2));
  EXPECT_EQ(second.replay->delivery, summary(5, 1));
  const SubscriberDeliveryState& s = t.states.at(StreamSubscriber{K, peer(2)});
  EXPECT_EQ(s.last_sent, std::make_pair(uint64_t{5}, uint64_t{1}));
  EXPECT_EQ(s.next_allowed, T + 5s);

  EXPECT_FALSE(add(t, peer(2), secs(4), T + 2s).replay) << "a refresh gets no replay";
  EXPECT_FALSE(add(t, peer(1), secs(2), T + 2s).replay);
}

TEST(DeliveryTableRegister, ARefusalChangesNothing) {
  DeliveryTable t(0, 3);
  EXPECT_EQ(add(t, peer(1), secs(2)).upsert.kind, UpsertOutcome::Kind::Refused);
  EXPECT_TRUE(t.registrations.empty());
  EXPECT_TRUE(t.states.empty());
}

TEST(DecideDelivery, WhoIsServedAndWhen) {
  // Nothing for a stream without registration.
  DeliveryTable empty(16, 3);
  EXPECT_TRUE(empty.decide_delivery(T, summary(5, 1), false).empty());
  EXPECT_EQ(empty.seen.size(), 0u) << "not even the guard is touched";

  DeliveryTable t(16, 3);
  (void)add(t, peer(1), secs(2));
  // Never served: at once, whatever the pace.
  auto d = t.decide_delivery(T, summary(5, 1), true);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].subscriber, peer(1));
  EXPECT_TRUE(d[0].paced) << "a paced observation leaves the lease Paced";
  EXPECT_EQ(t.registrations.at(K).last, summary(5, 1));
  EXPECT_EQ(t.subscriptions.entries().at(K).continuity_state, static_cast<uint8_t>(ContinuityState::Paced));

  // The same delivery again: the guard says Repeat.
  EXPECT_TRUE(t.decide_delivery(T, summary(5, 1), true).empty());
  // The same status before next_allowed: held back.
  EXPECT_TRUE(t.decide_delivery(T + 1s, summary(5, 2), true).empty());
  EXPECT_TRUE(t.states.at(StreamSubscriber{K, peer(1)}).suppressed);
  // A changed status: at once.
  ASSERT_EQ(t.decide_delivery(T + 1s, summary(5, 3, 1), true).size(), 1u);
  EXPECT_FALSE(t.states.at(StreamSubscriber{K, peer(1)}).suppressed);
  // The same status once next_allowed is reached.
  EXPECT_TRUE(t.decide_delivery(T + 2s, summary(5, 4, 1), true).empty());
  ASSERT_EQ(t.decide_delivery(T + 3s, summary(5, 5, 1), true).size(), 1u);
  // A conflicting second version of a seen delivery burns the epoch: nothing more from it.
  EXPECT_TRUE(t.decide_delivery(T + 9s, summary(5, 5, 1, 0xEE), true).empty());
  EXPECT_TRUE(t.decide_delivery(T + 9s, summary(5, 6, 2), true).empty());
}

TEST(DecideDelivery, ExpiredAndUnpacedSubscribersAreLeftOut) {
  DeliveryTable t(16, 3);
  (void)t.register_subscriber(K, peer(1), secs(2), {}, secs(5), T);
  (void)t.register_subscriber(K, peer(2), secs(2), {}, secs(60), T);
  const auto d = t.decide_delivery(T + 5s, summary(5, 1), false);
  ASSERT_EQ(d.size(), 1u) << "peer 1's subscription has expired";
  EXPECT_EQ(d[0].subscriber, peer(2));
  EXPECT_FALSE(d[0].paced);
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::sensing
