// Ending the streams a serving node fed: its upstream and consumed leases move to EpochChanged
// with the caller's reason (once), the streams' subscription entries take continuity state 2, and
// only a consumed lease whose health class moved asks for a generation bump; the relay's
// registrations of that node end the same way.
#include "src/adapter/qel/mesh/upkeep/peer_teardown.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using sensing::ContinuityRecord;
using sensing::ContinuityState;
using sensing::SensingKey;
using sensing::SensingSubscriber;
using wire::Duration;

constexpr uint64_t P = 0x50;
constexpr uint64_t Other = 0x60;

SensingKey stream(std::string name, uint64_t node) { return SensingKey{std::move(name), sensing::Key32{7}, node}; }

sensing::UnsignedDelivery reading(uint8_t status) {
  sensing::UnsignedDelivery d;
  d.status = status;
  d.interval = Duration::from_secs(1);
  return d;
}

struct Fixture {
  MonoTime now{};
  sensing::SharedSensingTable table{16};
  sensing::SharedDeliveryState state;

  Fixture() {
    for (const SensingKey& k : {stream("a", P), stream("b", P), stream("c", Other)}) {
      (void)table.upsert_subscription(k, SensingSubscriber::peer(9), Duration::from_secs(1), Duration::from_secs(30),
                                      {}, now);
      state.with([&](sensing::SensingDeliveryState& s) {
        s.upstream.emplace(k, ContinuityRecord::fresh(Duration::from_secs(1), 3, now));
      });
    }
  }
  // Copies of the state and the table, each taken under its lock.
  sensing::SensingDeliveryState state_now() { return state.with([](const auto& s) { return s; }); }
  sensing::SensingTable table_now() { return table.with([](const auto& t) { return t; }); }
};

TEST(EndPeerSubscriptions, TheNodesLeasesEndOnceWithTheFirstReasonAndBystandersStay) {
  Fixture f;
  const MonoTime deadline = f.state_now().upstream.at(stream("a", P)).deadline;
  EXPECT_FALSE(end_peer_subscriptions(f.table, f.state, P, 0)) << "no consumed lease changed";
  EXPECT_FALSE(end_peer_subscriptions(f.table, f.state, P, 1)) << "ending again changes nothing";
  for (const char* name : {"a", "b"}) {
    const ContinuityRecord r = f.state_now().upstream.at(stream(name, P));
    EXPECT_EQ(r.state, ContinuityState::EpochChanged);
    EXPECT_EQ(r.reason, 0) << "the first reason stays";
    EXPECT_EQ(r.observed_state, ContinuityState::Normal) << "nothing was observed";
    EXPECT_EQ(r.deadline, deadline);
    EXPECT_EQ(f.table_now().entries().at(stream(name, P)).continuity_state, 2);
  }
  EXPECT_EQ(f.state_now().upstream.at(stream("c", Other)).state, ContinuityState::Normal);
  EXPECT_EQ(f.table_now().entries().at(stream("c", Other)).continuity_state, 0);
}

TEST(EndPeerSubscriptions, AConsumedLeaseWhoseHealthMovesAsksForAGenerationBump) {
  Fixture f;
  // A paced, healthy observation: health class 0; ended, it becomes 2.
  f.state.with([&](sensing::SensingDeliveryState& s) {
    ContinuityRecord::observe(s.consumed, stream("a", P), reading(0), true, Duration::from_secs(1), 3, f.now);
  });
  EXPECT_TRUE(end_peer_subscriptions(f.table, f.state, P, 2));
  const ContinuityRecord r = f.state_now().consumed.at(stream("a", P));
  EXPECT_EQ(r.state, ContinuityState::EpochChanged);
  EXPECT_EQ(r.observed_state, ContinuityState::EpochChanged) << "it observed a delivery";
  EXPECT_EQ(r.reason, 2);

  // A consumed lease that never observed anything already has class 2: no bump.
  Fixture g;
  g.state.with([&](sensing::SensingDeliveryState& s) {
    s.consumed.emplace(stream("b", P), ContinuityRecord::fresh(Duration::from_secs(1), 3, g.now));
  });
  EXPECT_FALSE(end_peer_subscriptions(g.table, g.state, P, 1));
  EXPECT_EQ(g.state_now().consumed.at(stream("b", P)).state, ContinuityState::EpochChanged);
}

TEST(EndPeerDeliveries, TheRelaysRegistrationsOfTheNodeEndOnce) {
  MonoTime now{};
  sensing::DeliveryTable table(16, 3);
  for (const SensingKey& k : {stream("a", P), stream("c", Other)}) {
    (void)table.register_subscriber(k, SensingSubscriber::peer(9), Duration::from_secs(2), {}, Duration::from_secs(30),
                                    now);
  }
  end_peer_deliveries(table, P, 1);
  end_peer_deliveries(table, P, 2);
  EXPECT_EQ(table.registrations.at(stream("a", P)).continuity.state, ContinuityState::EpochChanged);
  EXPECT_EQ(table.registrations.at(stream("a", P)).continuity.reason, 1);
  EXPECT_EQ(table.subscriptions.entries().at(stream("a", P)).continuity_state, 2);
  EXPECT_EQ(table.registrations.at(stream("c", Other)).continuity.state, ContinuityState::Normal);
  EXPECT_EQ(table.subscriptions.entries().at(stream("c", Other)).continuity_state, 0);
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::mesh
