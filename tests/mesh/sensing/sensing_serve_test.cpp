// Serving sensing streams between two nodes on loopback, through the real dispatcher: a consumer C
// sends interests on 0x0C02 to a server S (sensing on, an epoch, a test sensor), which accepts them
// as subscriptions, admits the stream into its window and sends signed deliveries back.
#include "src/adapter/qel/behavior/sensing/attestation.hpp"
#include "src/adapter/qel/behavior/sensing/commitment.hpp"
#include "src/adapter/qel/mesh/core/subprotocol_ids.hpp"
#include "src/adapter/qel/mesh/sensing/sensing_context.hpp"
#include "src/adapter/qel/mesh/sensing/sensing_serve.hpp"
#include "tests/support/mesh_kit.hpp"
#include "tests/support/runtime_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;
using sensing::Key32;
using sensing::SensingSubscriber;
using test::MeshKit;
using wire::Duration;

// Indices into the MeshKit's nodes. C only sends interests and records what comes back; S serves.
// kEpoch is written into S's config as sensing_delivery_limit, and the first test expects every
// delivery to carry that same value as its epoch.
constexpr size_t C = 0;
constexpr size_t S = 1;
constexpr uint64_t kEpoch = 5;
// Every node is configured with this owner root and the interests carry it.
// RefusedEventsAreCountedAndTheRestServed swaps in a different root to get a scope rejection.
const Key32 kRoot{0x52};

// Keeps the header's stream id next to each decoded delivery. This lets tests tell paced
// deliveries (kPacedDeliveryStream) apart from a relay's replay (kUnpacedDeliveryStream).
struct Received {
  uint64_t stream_id = 0;
  sensing::SensingDelivery delivery;
};

// Records what arrives on 0x0C03.
class Recorder final : public InboundHandler {
 public:
  // Runs on the dispatcher's threads, so it holds the mutex while appending. An event that fails
  // to decode is skipped without a trace, so it never shows up in size() or got().
  void handle(const InboundMessage& m, const PacketContext&) override {
    std::lock_guard lock(mu_);
    for (const auto& event : m.events) {
      auto d = sensing::SensingDelivery::decode(event.span());
      if (d) got_.push_back(Received{m.header.stream_id, std::move(*d)});
    }
  }
  // Returns a copy made under the lock, so a test can walk it while more deliveries keep arriving.
  // size() takes a full copy each time it is polled.
  std::vector<Received> got() const {
    std::lock_guard lock(mu_);
    return got_;
  }
  size_t size() const { return got().size(); }

 private:
  mutable std::mutex mu_;
  std::vector<Received> got_;
};

// Answers what it is told to; `read` counts its calls and may run a hook in the middle of one.
class TestSensor final : public sensing::Sensor {
 public:
  // The read count goes up before the hook runs, so a test waiting on reads >= 1 still sees a read
  // whose result gets dropped. The hook runs outside mu, so it may call set or re-register the
  // sensor without deadlocking.
  std::optional<sensing::SensorReading> read(const sensing::WindowRequest&) override {
    reads.fetch_add(1);
    if (during_read) during_read();
    std::lock_guard lock(mu);
    return answer;
  }
  void set(std::optional<sensing::SensorReading> a) {
    std::lock_guard lock(mu);
    answer = a;
  }

  std::mutex mu;
  // The default reading is a 7 ms duration, which the first test expects in each delivery's
  // reading field.
  std::optional<sensing::SensorReading> answer = sensing::SensorReading::duration(Duration::from_millis(7));
  std::atomic<int> reads{0};
  // Empty by default. AReadingFromASensorReplacedDuringTheReadIsDropped sets it and clears it on
  // its first call, so only one read is disturbed.
  std::function<void()> during_read;
};

// With the defaults, S has sensing on and a 50 ms minimum delivery interval. Tests override one
// field at a time with designated initialisers.
struct Options {
  bool sensing = true;
  Duration min_interval = Duration::from_millis(50);
};

class SensingServe : public ::testing::Test {
 protected:
  // Only S gets the sensing switch, the epoch and the interval; C returns early after the owner
  // root. The bindings, recorder and sensor are set up before start_all, so the first delivery
  // cannot arrive ahead of the recorder or the binding that C needs to verify it.
  void build(Options o = {}) {
    kit = std::make_unique<MeshKit>(2, test::MeshKitOptions{.configure = [o](size_t i, MeshNodeConfig& c) {
      c.sensing_owner_root = kRoot;
      if (i != S) return;
      c.sensing_enabled = o.sensing;
      c.sensing_delivery_limit = kEpoch;
      c.sensing_delivery_interval = o.min_interval;
    }});
    kit->connect(C, S);
    // Each knows the other's entity key (as a capability announcement or a proof would bind it).
    tables(S).identity.bindings->bind_first(kit->id(C), kit->node(C).entity_id());
    tables(C).identity.bindings->bind_first(kit->id(S), kit->node(S).entity_id());
    tables(C).receive.handlers->install_inbound(InboundBranch::SensingDelivery, recorder);
    sensor = std::make_shared<TestSensor>();
    // Registered under "temp", the name interest() asks for. Removing this registration is one of
    // the cases the sensor-answer test checks.
    tables(S).sensing.sensors->insert("temp", sensor);
    kit->start_all();
  }

  NodeTables& tables(size_t i) { return *kit->node(i).tables(); }
  sensing::SensingStats& stats() { return *tables(S).sensing.stats; }

  // The interest targets S by node id. key() builds the (name, interest key, serving node S)
  // triple that S's subscription table is indexed by.
  sensing::SensingInterest interest(const char* name = "temp") {
    return sensing::SensingInterest{.name = name, .target = sensing::SensingTarget::for_node(kit->id(S)), .owner_root = kRoot};
  }
  sensing::SensingKey key(const sensing::SensingInterest& i) {
    return sensing::SensingKey{i.name, sensing::sensing_interest_key(i), kit->id(S)};
  }

  // Each send blocks until it completes and asserts success. Because the assertion is inside a
  // helper, a failure ends only this helper, not the calling test.
  void send_events(std::vector<std::vector<uint8_t>> events) {
    // One packet per event keeps the order of the dispatcher simple to follow.
    for (const auto& e : events) {
      const auto sent = kit->rt().block_on(kit->node(C).send_subprotocol(kit->id(S), kSensingInterestSubprotocol, e));
      ASSERT_TRUE(sent) << sent.error().text();
    }
  }
  // value() assumes every message the tests build encodes successfully.
  void send(const sensing::SensingMessage& m) { send_events({m.encode().value()}); }
  void subscribe(Duration interval = Duration::from_secs(1), Duration ttl = Duration::from_secs(120),
                 const sensing::SensingInterest* which = nullptr) {
    // With no `which`, the interest is the default one at S. The second argument names the serving
    // node: S here, X in the relay tests.
    send(sensing::interest_message(which ? *which : interest(), kit->id(S), interval, ttl));
  }
  // Waits until S has dispatched `n` packets in all.
  bool dispatched(size_t n) { return kit->completions(S).wait_packets_done(kit->id(C), kSensingInterestStream, n); }
  // Looks up C's peer subscription at S. nullopt means C is not subscribed.
  std::optional<sensing::Subscription> subscription_of_c(const sensing::SensingInterest& i) {
    return tables(S).sensing.table->subscriber_entry(key(i), SensingSubscriber::peer(kit->id(C)));
  }
  // Copies the entry out under the window's lock. nullopt means the interest was never admitted;
  // callers that dereference it rely on a deactivated entry staying in the window.
  std::optional<sensing::WindowEntry> window_entry(const sensing::SensingInterest& i) {
    return tables(S).sensing.window->with([&](const sensing::SensingWindow& w) -> std::optional<sensing::WindowEntry> {
      const sensing::WindowEntry* e = w.find(sensing::sensing_interest_key(i));
      return e ? std::optional(*e) : std::nullopt;
    });
  }

  std::unique_ptr<MeshKit> kit;
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::shared_ptr<TestSensor> sensor;
};

// A 1 s interval with a 120 s lease: the lease comes back as 30 s and the window produces every
// 500 ms. Both the subscription and each delivery are checked for those values.
TEST_F(SensingServe, AnAcceptedInterestIsServedWithSignedPacedDeliveries) {
  build();
  subscribe(Duration::from_secs(1), Duration::from_secs(120));
  ASSERT_TRUE(test::wait_until([&] { return recorder->size() >= 1; }));

  // A Peer subscription leased for at most 30 s, produced at half the interval.
  const auto sub = subscription_of_c(interest());
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->interval, Duration::from_secs(1));
  EXPECT_EQ(sub->ttl, Duration::from_secs(30));
  {
    const auto e = window_entry(interest());
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->active());
    EXPECT_EQ(e->interval, Duration::from_millis(500));
  }

  ASSERT_TRUE(kit->advance_until([&] { return recorder->size() >= 3; }, 500ms));
  const auto got = recorder->got();
  // The first delivery carries seq 0, so a delivery's position in the recorder equals its sequence
  // number: 0, 1, 2, and so on.
  for (size_t i = 0; i < got.size(); ++i) {
    const sensing::SensingDelivery& d = got[i].delivery;
    EXPECT_EQ(got[i].stream_id, kPacedDeliveryStream);
    EXPECT_EQ(d.seq, i) << "each reading takes the next number";
    EXPECT_EQ(d.node, kit->id(S));
    EXPECT_EQ(d.epoch, kEpoch);
    EXPECT_EQ(d.name, "temp");
    EXPECT_EQ(d.interest_key, sensing::sensing_interest_key(interest()));
    EXPECT_EQ(d.owner_root, kRoot);
    EXPECT_EQ(d.kind.tag, 0);
    EXPECT_EQ(d.status, 0);
    EXPECT_EQ(d.reading, Duration::from_millis(7));
    EXPECT_EQ(d.interval, Duration::from_millis(500));
    EXPECT_TRUE(sensing::verify_sensing_attestation(*tables(C).identity.bindings, d));
  }
}

// A delivery's revision is nonzero and no greater than S's local announcement version. After
// announce_capabilities raises the version, a later delivery must carry exactly the new value.
TEST_F(SensingServe, DeliveriesCarryTheServingNodesAnnouncementVersionAsTheirRevision) {
  build();
  subscribe();
  ASSERT_TRUE(test::wait_until([&] { return recorder->size() >= 1; }));
  const std::atomic<uint64_t>& version = *tables(S).capabilities.local.version;
  const uint64_t first = recorder->got().front().delivery.revision;
  EXPECT_NE(first, 0u);
  EXPECT_LE(first, version.load());

  // An announce moves the version; the deliveries made after it carry the new one.
  ASSERT_TRUE(kit->rt().block_on(kit->node(S).announce_capabilities(wire::Duration::from_secs(300))));
  const uint64_t moved = version.load();
  EXPECT_GT(moved, first);
  ASSERT_TRUE(kit->advance_until(
      [&] {
        const auto got = recorder->got();
        return !got.empty() && got.back().delivery.revision == moved;
      },
      500ms));
}

TEST_F(SensingServe, WhatTheSensorAnswersIsWhatTheDeliveryReports) {
  build();
  // Each case sets the sensor's answer and gives the kind tag, detail and status the next delivery
  // must report. For example, outcome(4) gives tag 4, detail 0, status 2.
  struct Case {
    const char* what;
    bool registered;
    std::optional<sensing::SensorReading> answer;
    uint8_t tag;
    uint16_t detail;
    uint8_t status;
  };
  // "no sensor" comes last because it removes the registration and nothing re-inserts it. It
  // reports the same tag 3 and status 2 as a failed read.
  const Case cases[] = {
      {"a detail", true, sensing::SensorReading::with_detail(0x1234), 1, 0x1234, 1},
      {"a failed read", true, std::nullopt, 3, 0, 2},
      {"the fourth outcome", true, sensing::SensorReading::outcome(4), 4, 0, 2},
      {"no sensor", false, std::nullopt, 3, 0, 2},
  };
  subscribe();
  ASSERT_TRUE(test::wait_until([&] { return recorder->size() >= 1; }));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sensor->set(c.answer);
    if (!c.registered) tables(S).sensing.sensors->remove("temp");
    const size_t before = recorder->size();
    // The reading before the change may still be in flight: wait for one after it.
    ASSERT_TRUE(kit->advance_until([&] { return recorder->size() >= before + 2; }, 500ms));
    const sensing::SensingDelivery d = recorder->got().back().delivery;
    EXPECT_EQ(d.kind.tag, c.tag);
    EXPECT_EQ(d.kind.detail, c.detail);
    EXPECT_EQ(d.status, c.status);
    EXPECT_FALSE(d.reading);
  }
}

// Re-inserting the same sensor in the middle of the read makes a new registration, so that read's
// result is discarded. Its sequence number 0 is still used up, so the first recorded delivery
// carries seq 1.
TEST_F(SensingServe, AReadingFromASensorReplacedDuringTheReadIsDropped) {
  build();
  sensor->during_read = [&] {
    sensor->during_read = nullptr;
    tables(S).sensing.sensors->insert("temp", sensor);  // a new registration: a new token
  };
  subscribe();
  ASSERT_TRUE(test::wait_until([&] { return sensor->reads.load() >= 1; }));
  ASSERT_TRUE(kit->advance_until([&] { return recorder->size() >= 1; }, 500ms));
  EXPECT_EQ(recorder->got()[0].delivery.seq, 1u) << "sequence number 0 went with the dropped reading";
}

// A 2 s lease, then the clock jumps 2 s. The next due reading finds no live subscriber,
// deactivates the window entry and leaves next_due() empty.
TEST_F(SensingServe, AStreamWithoutLiveSubscribersIsDeactivated) {
  build();
  subscribe(Duration::from_secs(1), Duration::from_secs(2));
  ASSERT_TRUE(test::wait_until([&] { return recorder->size() >= 1; }));
  // The lease runs out; the next due reading finds nobody and takes the stream out.
  kit->clock().advance(2s);
  ASSERT_TRUE(kit->advance_until(
      [&] {
        return !window_entry(interest())->active();
      },
      500ms));
  EXPECT_FALSE(tables(S).sensing.window->with([](const sensing::SensingWindow& w) { return w.next_due(); }))
      << "nothing more is produced";
}

TEST_F(SensingServe, AWithdrawalOfTheOnlySubscriberTakesTheStreamOutOfTheWindow) {
  build();
  subscribe();
  ASSERT_TRUE(test::wait_until([&] { return recorder->size() >= 1; }));
  // Kind 2 is a withdrawal identified by interest key, with S as notice_node. It ends C's only
  // subscription, and that takes the stream out of the window.
  sensing::SensingMessage withdraw;
  withdraw.kind = 2;
  withdraw.interest_key = sensing::sensing_interest_key(interest());
  withdraw.notice_node = kit->id(S);
  send(withdraw);
  ASSERT_TRUE(test::wait_until([&] {
    return !window_entry(interest())->active();
  }));
  EXPECT_FALSE(subscription_of_c(interest()));
}

// With the window minimum at 2 s, a 1 s request gets exactly one signed registration notice
// (status 2, interval 2 s) and its subscription is removed. A new request at 2 s is then served
// with ordinary kind-0 deliveries.
TEST_F(SensingServe, AnIntervalBelowTheWindowsMinimumIsAnsweredWithOneFloorNotice) {
  build(Options{.min_interval = Duration::from_secs(2)});
  subscribe(Duration::from_secs(1));
  ASSERT_TRUE(test::wait_until([&] { return recorder->size() >= 1; }));
  const Received notice = recorder->got()[0];
  EXPECT_EQ(notice.stream_id, kPacedDeliveryStream);
  EXPECT_EQ(notice.delivery.kind.tag, sensing::DeliveryKind::kRegistration);
  EXPECT_EQ(notice.delivery.status, 2);
  EXPECT_EQ(notice.delivery.interval, Duration::from_secs(2)) << "the floor is the window's minimum";
  EXPECT_TRUE(sensing::verify_sensing_attestation(*tables(C).identity.bindings, notice.delivery));
  EXPECT_EQ(stats().floor_answered.load(), 1u);
  EXPECT_FALSE(subscription_of_c(interest())) << "the floor removed the subscription";

  // At the floor the interest is served.
  subscribe(Duration::from_secs(2));
  ASSERT_TRUE(kit->advance_until([&] { return recorder->size() >= 2; }, 500ms));
  EXPECT_EQ(recorder->got()[1].delivery.kind.tag, 0);
}

// Fills the window with kMaxActive distinct names under one lock. C's interest is then dispatched
// but leaves no subscription and no delivery, so C gets no notice of the refusal.
TEST_F(SensingServe, AFullWindowWithdrawsTheNewSubscriptionSilently) {
  build();
  tables(S).sensing.window->with([&](sensing::SensingWindow& w) {
    for (uint64_t n = 0; n < sensing::SensingWindow::kMaxActive; ++n) {
      auto filler = interest();
      filler.name = "filler-" + std::to_string(n);
      ASSERT_EQ(w.admit(filler, Duration::from_secs(30), kit->clock().now()).kind, sensing::AdmitOutcome::Kind::Admitted);
    }
  });
  subscribe();
  ASSERT_TRUE(dispatched(1));
  EXPECT_FALSE(subscription_of_c(interest()));
  EXPECT_EQ(recorder->size(), 0u);
}

// ---- the gate ----

TEST_F(SensingServe, WithSensingOffNothingHappens) {
  // With sensing disabled, the interest is dispatched but has no effect, and messages_rejected
  // stays at 0.
  build(Options{.sensing = false});
  subscribe();
  ASSERT_TRUE(dispatched(1));
  EXPECT_FALSE(subscription_of_c(interest()));
  EXPECT_EQ(stats().messages_rejected.load(), 0u);
}

// A 4097-byte event and an event of kind 5 each count as rejected. Of the next two, the 31 s
// interval is dropped without a count, and the foreign root raises both messages_rejected (to 3)
// and scope_rejected. The valid interest sent last is still accepted.
TEST_F(SensingServe, RefusedEventsAreCountedAndTheRestServed) {
  build();
  const auto valid = sensing::interest_message(interest(), kit->id(S), Duration::from_secs(1), Duration::from_secs(60));
  std::vector<uint8_t> oversized(4097, 0);
  std::vector<uint8_t> unknown_kind = {5};
  send_events({oversized, unknown_kind});
  ASSERT_TRUE(dispatched(2));
  EXPECT_EQ(stats().messages_rejected.load(), 2u);

  // Durations out of range are dropped without a counter; a root other than S's is counted.
  send(sensing::interest_message(interest(), kit->id(S), Duration::from_secs(31), Duration::from_secs(60)));
  auto foreign = interest();
  foreign.owner_root = Key32{0x99};
  send(sensing::interest_message(foreign, kit->id(S), Duration::from_secs(1), Duration::from_secs(60)));
  ASSERT_TRUE(dispatched(4));
  EXPECT_EQ(stats().messages_rejected.load(), 3u);
  EXPECT_EQ(stats().scope_rejected.load(), 1u);
  EXPECT_FALSE(subscription_of_c(interest()));
  EXPECT_FALSE(subscription_of_c(foreign));

  send(valid);
  ASSERT_TRUE(dispatched(5));
  EXPECT_TRUE(subscription_of_c(interest()));
}

TEST_F(SensingServe, ARateLimitedSenderHasEveryEventRefused) {
  build();
  const MembershipLimits limits{.limit = 1};
  // One strike under a limit of 1 blocks C. Both later interests are then rejected, counted, and
  // leave no subscription.
  record_membership_strike(kit->id(C), *tables(S).requests.limiter, limits, kit->clock().now());
  ASSERT_TRUE(membership_peer_blocked(kit->id(C), *tables(S).requests.limiter, 1, kit->clock().now()));
  // The node's own limit is the console's 16; one strike under a limit of 1 blocked C above, and
  // the block holds whatever limit the check passes.
  subscribe();
  subscribe();
  ASSERT_TRUE(dispatched(2));
  EXPECT_EQ(stats().messages_rejected.load(), 2u);
  EXPECT_FALSE(subscription_of_c(interest()));
}

TEST_F(SensingServe, ASenderWithoutABoundEntityIsIgnoredSilently) {
  build();
  ASSERT_TRUE(tables(S).identity.bindings->unbind(kit->id(C)));
  subscribe();
  ASSERT_TRUE(dispatched(1));
  EXPECT_FALSE(subscription_of_c(interest()));
  EXPECT_EQ(stats().messages_rejected.load(), 0u);
}

// ---- relaying ----

TEST_F(SensingServe, ARelayReplaysTheLatestDeliveryToANewPeerAndForwardsOncePerWindow) {
  // S already holds X's latest delivery (epoch 3, seq 11). A new peer's interest is answered at
  // once with that delivery on the unpaced stream. No upstream lease is recorded until a delivery
  // is received, and the forward to X is logged for min(150 ms / 2, 100 ms) = 75 ms, so
  // should_forward returns false inside that window.
  build();
  // S relays a stream that node X serves; it already holds X's latest delivery.
  constexpr uint64_t X = 0x5858;
  auto relayed = interest();
  relayed.target = sensing::SensingTarget::for_node(X);
  const sensing::SensingKey k{relayed.name, sensing::sensing_interest_key(relayed), X};
  sensing::SensingDelivery latest;
  latest.interest_key = k.interest_key;
  latest.node = X;
  latest.name = k.name;
  latest.epoch = 3;
  latest.seq = 11;
  latest.interval = Duration::from_secs(1);
  latest.owner_root = kRoot;
  tables(S).sensing.delivery->with([&](sensing::SensingDeliveryState& s) { s.latest.emplace(k, latest); });
  send(sensing::interest_message(relayed, X, Duration::from_secs(1), Duration::from_millis(150)));
  ASSERT_TRUE(test::wait_until([&] { return recorder->size() >= 1; }));
  EXPECT_EQ(recorder->got()[0].stream_id, kUnpacedDeliveryStream);
  EXPECT_EQ(recorder->got()[0].delivery, latest);
  // The replay can arrive before the handler has gone on to forward upstream.
  ASSERT_TRUE(dispatched(1));
  EXPECT_TRUE(tables(S).sensing.delivery->with([](const sensing::SensingDeliveryState& s) { return s.upstream.empty(); }))
      << "no lease without one received";
  // The forward went upstream and is remembered for its window: min(150 ms / 2, 100 ms) = 75 ms.
  EXPECT_EQ(forward_window_nanos(Duration::from_millis(150)), 75'000'000u);
  EXPECT_FALSE(tables(S).sensing.forward_log->should_forward(X, k.interest_key, 75'000'000, kit->clock().now()));

  // A refresh by the same peer gets no replay.
  send(sensing::interest_message(relayed, X, Duration::from_secs(1), Duration::from_millis(150)));
  ASSERT_TRUE(dispatched(2));
  EXPECT_EQ(recorder->size(), 1u);
  tables(S).sensing.delivery->with([](const sensing::SensingDeliveryState& s) {
    const auto& states = s.subscriber_states;
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states.begin()->second.last_sent, std::make_pair(uint64_t{3}, uint64_t{11}));
  });
}

// Seeds a relayed stream with a latest delivery and a producer entry for X. C subscribes, then
// withdraws without a notice_node. After both packets, C's subscription and all of the delivery
// state are gone.
TEST_F(SensingServe, TheLastSubscriberOfARelayedStreamWithdrawingForgetsIt) {
  build();
  constexpr uint64_t X = 0x5858;
  auto relayed = interest();
  relayed.target = sensing::SensingTarget::for_node(X);
  const sensing::SensingKey k{relayed.name, sensing::sensing_interest_key(relayed), X};
  sensing::SensingDelivery latest;
  latest.interest_key = k.interest_key;
  latest.node = X;
  latest.name = k.name;
  latest.interval = Duration::from_secs(1);
  tables(S).sensing.delivery->with([&](sensing::SensingDeliveryState& s) {
    s.latest.emplace(k, latest);
    s.producers[X] = {1, 1};
  });
  send(sensing::interest_message(relayed, X, Duration::from_secs(1), Duration::from_secs(60)));
  sensing::SensingMessage withdraw;
  withdraw.kind = 2;
  withdraw.interest_key = k.interest_key;
  send(withdraw);
  ASSERT_TRUE(dispatched(2));
  EXPECT_FALSE(subscription_of_c(relayed));
  EXPECT_TRUE(tables(S).sensing.delivery->with([](const sensing::SensingDeliveryState& s) { return s.empty(); }))
      << "the stream and its serving node are forgotten";
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::mesh
