// Ending a departed peer's subscriptions and delivery registrations: records are ended in place
// with the caller's reason, registry records follow, and watchers wake only when a second-table
// record asks for it.
#include "src/adapter/qel/mesh/peer_teardown.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using sensing::kNoStream;
using sensing::kStateEnded;
using sensing::SensingKey;
using sensing::SubscriptionRecord;

constexpr uint64_t P = 0x50;
constexpr uint64_t Other = 0x60;

// Only the first byte is set. record() uses the name's length as that byte.
sensing::Key32 key_of(uint8_t b) {
  sensing::Key32 k{};
  k[0] = b;
  return k;
}

// Defaults to no stream, state 0 and no flags.
SubscriptionRecord record(std::string name, uint64_t peer, uint32_t stream = kNoStream, uint8_t state = 0,
                          uint8_t flags = 0) {
  SubscriptionRecord r;
  r.name = std::move(name);
  r.key = key_of(static_cast<uint8_t>(r.name.size()));
  r.node_id = peer;
  r.stream = stream;
  r.flags = flags;
  r.state = state;
  return r;
}

// A registry entry is found by name, key and node id together, so records with equal keys but
// different names stay apart.
SensingKey key_for(const SubscriptionRecord& r) { return SensingKey{r.name, r.key, r.node_id}; }

struct Tables {
  sensing::SubscriptionRegistry registry;
  sensing::SubscriptionTables subs;

  // `registry_state` uses at(), so it throws if the record was never registered.
  void end(uint64_t peer, uint8_t reason) { end_peer_subscriptions(registry, subs, peer, reason); }
  uint8_t registry_state(const SubscriptionRecord& r) { return registry.by_subscription.at(key_for(r)).state; }
};

// Only Other has records, and only one of them is registered. Ending P changes neither table nor
// the registry, and it leaves the watch version and the notification alone.
TEST(EndPeerSubscriptions, APeerWithoutRecordsChangesNothingAndWakesNobody) {
  Tables t;
  t.subs.first.push_back(record("a", Other, 3));
  t.subs.second.push_back(record("b", Other, 4, 0, 1));
  t.registry.by_subscription[key_for(t.subs.first[0])] = {};
  auto woken = t.subs.watch_changed.notified();

  t.end(P, 0);

  EXPECT_EQ(t.subs.first[0].state, 0);
  EXPECT_EQ(t.subs.second[0].state, 0);
  EXPECT_EQ(t.registry_state(t.subs.first[0]), 0);
  EXPECT_EQ(t.subs.watch_version, 0u);
  EXPECT_FALSE(woken.poll_now());
}

// Both of P's first-table records end with reason 1. The stream state ends only where a stream
// exists, and both registry records follow. Other's record and registry entry stay at 0.
TEST(EndPeerSubscriptions, FirstTableRecordsOfThePeerEndOnceAndTheirRegistryRecordsFollow) {
  Tables t;
  t.subs.first = {record("with-stream", P, 3), record("no-stream", P), record("other", Other, 5)};
  for (const auto& r : t.subs.first) t.registry.by_subscription[key_for(r)] = {};
  auto woken = t.subs.watch_changed.notified();

  t.end(P, 1);

  EXPECT_EQ(t.subs.first[0].state, kStateEnded);
  EXPECT_EQ(t.subs.first[0].end_reason, 1);
  EXPECT_EQ(t.subs.first[0].stream_state, kStateEnded);
  EXPECT_EQ(t.subs.first[1].state, kStateEnded);
  EXPECT_EQ(t.subs.first[1].stream_state, 0);  // no stream to end
  EXPECT_EQ(t.subs.first[2].state, 0);
  EXPECT_EQ(t.registry_state(t.subs.first[0]), kStateEnded);
  EXPECT_EQ(t.registry_state(t.subs.first[1]), kStateEnded);
  EXPECT_EQ(t.registry_state(t.subs.first[2]), 0);
  EXPECT_EQ(t.subs.first.size(), 3u);  // ended in place, never removed
  EXPECT_EQ(t.subs.watch_version, 0u);  // first-table records wake nobody
  EXPECT_FALSE(woken.poll_now());
}

// The registry is empty here, and ending still marks both tables. The second call leaves the
// first-table reason at 1 but re-marks both second-table records with reason 2.
TEST(EndPeerSubscriptions, EndingTwiceKeepsTheFirstReasonOnlyInTheFirstTable) {
  Tables t;
  t.subs.first.push_back(record("a", P, 3));
  t.subs.second.push_back(record("b", P, 4));
  t.subs.second.push_back(record("c", P));

  t.end(P, 1);
  t.end(P, 2);

  EXPECT_EQ(t.subs.first[0].end_reason, 1);
  EXPECT_EQ(t.subs.second[0].end_reason, 2);
  EXPECT_EQ(t.subs.second[1].end_reason, 2);
  for (const auto& r : t.subs.second) EXPECT_EQ(r.state, kStateEnded);
}

// Read from the rows: without a stream nothing wakes. State 0 wakes when flag bit 0 is set. State
// 1 wakes unless the flags equal 2. States 2 and 3 never wake. Every row ends with reason 4, and
// the stream state ends only where a stream exists.
TEST(EndPeerSubscriptions, SecondTableRecordsWakeTheWatchersByStreamStateAndFlag) {
  struct Case {
    bool stream;
    uint8_t state;
    uint8_t flags;
    bool wakes;
  };
  const Case cases[] = {
      {false, 0, 1, false},  // no stream: ended quietly
      {false, 1, 0, false},
      {true, 0, 1, true},    // state 0 wakes on bit 0 of the flag
      {true, 0, 3, true},
      {true, 0, 0, false},
      {true, 0, 2, false},
      {true, 1, 0, true},    // state 1 wakes unless the flag is 2
      {true, 1, 3, true},
      {true, 1, 2, false},
      {true, 2, 1, false},   // already ended: re-marked, no wake
      {true, 3, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "stream " << c.stream << " state " << int(c.state) << " flags "
                                    << int(c.flags));
    Tables t;
    t.subs.second.push_back(record("s", P, c.stream ? 7 : kNoStream, c.state, c.flags));
    auto woken = t.subs.watch_changed.notified();

    t.end(P, 4);

    const auto& r = t.subs.second[0];
    EXPECT_EQ(r.state, kStateEnded);
    EXPECT_EQ(r.end_reason, 4);
    EXPECT_EQ(r.stream_state, c.stream ? kStateEnded : 0);
    EXPECT_EQ(t.subs.watch_version, c.wakes ? 1u : 0u);
    EXPECT_EQ(woken.poll_now().has_value(), c.wakes);
  }
}

// Three records would each wake, yet one call raises the version by one, from 0 to 1.
TEST(EndPeerSubscriptions, ManyWakingRecordsAdvanceTheVersionOnce) {
  Tables t;
  for (int i = 0; i < 3; ++i) t.subs.second.push_back(record("s" + std::to_string(i), P, 7, 0, 1));
  t.end(P, 0);
  EXPECT_EQ(t.subs.watch_version, 1u);
}

// The call is made while holding `table.mu`, as the teardown of deliveries expects. The
// registration that had already ended keeps its reason 7, and its registry record stays at 0.
// Other's registration is untouched, and all four registrations stay in the table.
TEST(EndPeerDeliveries, RegistrationsOfThePeerEndOnceWithTheirRegistryRecords) {
  sensing::DeliveryTable table(8);
  sensing::SubscriptionRegistry registry;
  const SensingKey with_stream{"a", key_of(1), 1};
  const SensingKey no_stream{"b", key_of(2), 2};
  const SensingKey ended_before{"c", key_of(3), 3};
  const SensingKey other{"d", key_of(4), 4};
  table.registrations[with_stream] = {.peer = P, .stream = 9};
  table.registrations[no_stream] = {.peer = P};
  table.registrations[ended_before] = {.peer = P, .stream = 9, .state = kStateEnded, .end_reason = 7};
  table.registrations[other] = {.peer = Other, .stream = 9};
  for (const auto& k : {with_stream, no_stream, ended_before, other}) registry.by_delivery[k] = {};
  table.active = 0;

  {
    std::lock_guard lock(table.mu);
    end_peer_deliveries(table, registry, P, 2);
  }

  const auto& a = table.registrations.at(with_stream);
  EXPECT_EQ(a.state, kStateEnded);
  EXPECT_EQ(a.end_reason, 2);
  EXPECT_EQ(a.stream_state, kStateEnded);
  const auto& b = table.registrations.at(no_stream);
  EXPECT_EQ(b.state, kStateEnded);
  EXPECT_EQ(b.stream_state, 0);
  EXPECT_EQ(table.registrations.at(ended_before).end_reason, 7);  // idempotent
  EXPECT_EQ(table.registrations.at(other).state, 0);
  EXPECT_EQ(registry.by_delivery.at(with_stream).state, kStateEnded);
  EXPECT_EQ(registry.by_delivery.at(no_stream).state, kStateEnded);
  EXPECT_EQ(registry.by_delivery.at(ended_before).state, 0);
  EXPECT_EQ(registry.by_delivery.at(other).state, 0);
  EXPECT_EQ(table.registrations.size(), 4u);
}

}  // namespace
}  // namespace qel::mesh
