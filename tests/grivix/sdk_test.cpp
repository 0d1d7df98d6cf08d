/*
 * Tests GrivixDaemonSdk against a clock held at kNow. dispatch records every action, and only
 * StopDaemon sends a notice to a daemon subscribed under its id, carrying whole milliseconds to
 * the deadline with a floor of zero. publish converts each SdkEvent kind into a DeliveredSdkEvent.
 * A full or closed subscriber queue drops the event and bumps that subscriber's dropped count
 * without failing the call. An injected failure fails one dispatch, and the dispatch record keeps
 * only the newest kDispatchedCap actions.
 */
#include "src/adapter/qel/grivix/sdk.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace qel::grivix {
inline namespace QEL_TEST_LOCAL {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

const MonoTime kNow{seconds(500)};

struct Subscription {
  std::shared_ptr<SdkSubscriber> subscriber;
  runtime::mpsc::Receiver<DeliveredSdkEvent> receiver;

  // Delegates so a single channel supplies both the subscriber's sender and the receiver kept
  // here.
  explicit Subscription(std::size_t capacity) : Subscription(runtime::mpsc::channel<DeliveredSdkEvent>(capacity)) {}

  // Drains whatever is queued without waiting, so a later call sees only newer events.
  std::vector<DeliveredSdkEvent> received() {
    std::vector<DeliveredSdkEvent> out;
    while (auto e = receiver.try_recv()) out.push_back(*e);
    return out;
  }

 private:
  explicit Subscription(std::pair<runtime::mpsc::Sender<DeliveredSdkEvent>, runtime::mpsc::Receiver<DeliveredSdkEvent>> ch)
      : subscriber(std::make_shared<SdkSubscriber>(std::move(ch.first))), receiver(std::move(ch.second)) {}
};

GrivixAction stop(uint64_t id, MonoTime deadline) {
  return GrivixAction{GrivixAction::StopDaemon{"d", id, "drain", deadline}};
}

class SdkTest : public ::testing::Test {
 protected:
  SdkTest() : clock_(kNow, WallTime(seconds(1'767'225'600))), sdk_(clock_) {}
  ManualClock clock_;
  GrivixDaemonSdk sdk_;
};

// The fraction is cut: 1500 ms plus 999,999 ns gives 1500. Deadlines now or past give 0. The stop
// for id 5 reaches no one but is still among the 4 recorded.
TEST_F(SdkTest, StopNoticeCarriesTheMillisecondsLeft) {
  Subscription daemon(8);
  sdk_.subscribe_daemon(4, daemon.subscriber);
  ASSERT_TRUE(sdk_.dispatch(stop(4, kNow + milliseconds(1500) + nanoseconds(999'999))).ok());
  ASSERT_TRUE(sdk_.dispatch(stop(4, kNow)).ok());                 // due now
  ASSERT_TRUE(sdk_.dispatch(stop(4, kNow - seconds(3))).ok());    // already passed
  ASSERT_TRUE(sdk_.dispatch(stop(5, kNow + seconds(9))).ok());    // nobody listens for 5
  EXPECT_EQ(daemon.received(), (std::vector<DeliveredSdkEvent>{{0, 0, 1500}, {0, 0, 0}, {0, 0, 0}}));
  EXPECT_EQ(sdk_.dispatched().size(), 4u);
}

TEST_F(SdkTest, OnlyStopActionsNotifyTheDaemon) {
  Subscription daemon(8);
  sdk_.subscribe_daemon(4, daemon.subscriber);
  ASSERT_TRUE(sdk_.dispatch(GrivixAction{GrivixAction::StartDaemon{"d", 4}}).ok());
  EXPECT_TRUE(daemon.received().empty());
  EXPECT_EQ(sdk_.dispatched(), (std::vector<GrivixAction>{GrivixAction{GrivixAction::StartDaemon{"d", 4}}}));
}

// As these expectations show, kind 1 keeps the milliseconds left (250) and clears the id, kind 3
// keeps the id 77 with 0 ms, and kinds 2 and 9 carry neither. A passed deadline gives 0.
TEST_F(SdkTest, PublishConvertsEachKind) {
  Subscription sub(8);
  sdk_.subscribe(sub.subscriber);
  sdk_.publish(SdkEvent{1, 77, kNow + milliseconds(250)});
  sdk_.publish(SdkEvent{2, 77, kNow + seconds(9)});
  sdk_.publish(SdkEvent{3, 77, kNow + seconds(9)});
  sdk_.publish(SdkEvent{9, 77, kNow + seconds(9)});
  sdk_.publish(SdkEvent{1, 0, kNow - seconds(1)});
  EXPECT_EQ(sub.received(),
            (std::vector<DeliveredSdkEvent>{{1, 0, 250}, {2, 0, 0}, {3, 77, 0}, {9, 0, 0}, {1, 0, 0}}));
}

// With capacity 1, three publishes keep one event and drop two, while the roomy queue keeps all
// three. The small queue was drained by received(), so the fourth publish fits there.
TEST_F(SdkTest, AFullQueueCountsWhatItLosesAndOthersStillReceive) {
  Subscription small(1);
  Subscription roomy(8);
  sdk_.subscribe(small.subscriber);
  sdk_.subscribe(roomy.subscriber);
  for (int i = 0; i < 3; ++i) sdk_.publish(SdkEvent{2, 0, {}});
  EXPECT_EQ(small.subscriber->dropped.load(), 2u);
  EXPECT_EQ(roomy.subscriber->dropped.load(), 0u);
  EXPECT_EQ(small.received().size(), 1u);
  EXPECT_EQ(roomy.received().size(), 3u);

  roomy.receiver.close();  // a closed queue loses events the same way
  sdk_.publish(SdkEvent{2, 0, {}});
  EXPECT_EQ(roomy.subscriber->dropped.load(), 1u);
  EXPECT_EQ(small.received().size(), 1u);

  Subscription daemon(1);
  sdk_.subscribe_daemon(4, daemon.subscriber);
  ASSERT_TRUE(sdk_.dispatch(stop(4, kNow)).ok());
  ASSERT_TRUE(sdk_.dispatch(stop(4, kNow)).ok());  // dispatch still succeeds
  EXPECT_EQ(daemon.subscriber->dropped.load(), 1u);
}

// The failing dispatch is not recorded, and the next dispatch succeeds normally.
TEST_F(SdkTest, AnInjectedFailureIsConsumedByOneDispatch) {
  sdk_.inject_failure(SdkDispatchError{"daemon host gone", wire::Duration::from_secs(1)});
  const auto first = sdk_.dispatch(GrivixAction{GrivixAction::DropReplica{1}});
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error(), (SdkDispatchError{"daemon host gone", wire::Duration::from_secs(1)}));
  EXPECT_TRUE(sdk_.dispatched().empty());
  EXPECT_TRUE(sdk_.dispatch(GrivixAction{GrivixAction::DropReplica{2}}).ok());
  EXPECT_EQ(sdk_.dispatched(), std::vector<GrivixAction>{GrivixAction{GrivixAction::DropReplica{2}}});
}

// After kDispatchedCap + 5 dispatches the oldest five were evicted, so the record starts at
// DropReplica{5}. Taking it leaves the record empty.
TEST_F(SdkTest, TheDispatchRecordKeepsTheNewestAndCanBeTaken) {
  for (uint64_t i = 0; i < GrivixDaemonSdk::kDispatchedCap + 5; ++i) {
    ASSERT_TRUE(sdk_.dispatch(GrivixAction{GrivixAction::DropReplica{i}}).ok());
  }
  EXPECT_EQ(sdk_.dispatched_evicted(), 5u);
  auto taken = sdk_.take_dispatched();
  ASSERT_EQ(taken.size(), GrivixDaemonSdk::kDispatchedCap);
  EXPECT_EQ(taken.front(), GrivixAction{GrivixAction::DropReplica{5}});
  EXPECT_TRUE(sdk_.dispatched().empty());
}

}  // namespace
}  // namespace qel::grivix
