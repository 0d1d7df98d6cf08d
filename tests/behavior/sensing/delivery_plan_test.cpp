// Planning the relayed interests of one name against fresh candidates, and the relay's evaluation
// of a received kind-0 interest: who stays active, who is retired or added, where downstream
// subscribers go, and what a refusal leaves alone.
#include "src/adapter/qel/behavior/sensing/delivery_plan.hpp"
#include "src/adapter/qel/behavior/sensing/relay_evaluation.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace qel::sensing {
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;

// A fixed base time, so lease expiry can be written as T plus seconds.
const MonoTime T = MonoTime{} + 1000s;
const Key32 kRoot{0x52};
// Node ids are named A, B and C so the expected active and standby lists read directly.
constexpr uint64_t A = 0xA, B = 0xB, C = 0xC;
constexpr uint64_t kSubscriber = 0x5B;
Duration secs(uint64_t s) { return Duration::from_secs(s); }
using Ids = std::vector<uint64_t>;

SensingCandidate cand(uint64_t n, uint64_t ms) {
  return SensingCandidate{.latency = Duration::from_millis(ms), .node_id = n, .version = 1, .root_match = true,
                          .reachable = true};
}

// The tests that change the count must also recompute the fixture's key, since the key is derived
// from the interest.
SensingInterest temp(CountPolicy count = CountPolicy::default_count()) {
  return SensingInterest{.name = "temp", .count = count, .owner_root = kRoot};
}

struct PlanFixture : ::testing::Test {
  // Controller limits: one primary and one standby by default, at most four, and All accepts up to
  // eight.
  RelayState relay{SensingController{.default_count = 1, .standby_count = 1, .max_count = 4, .all_cap = 8}, 16, 3};
  SensingInterest interest = temp();
  // Derived once from the default interest; a test that replaces `interest` must refresh `key` as
  // well.
  Key32 key = sensing_interest_key(interest);

  // A stream is identified by name, interest key and node, so each node carries its own stream of
  // the same interest.
  SensingKey stream(uint64_t n) const { return SensingKey{"temp", key, n}; }
  // The interest relayed with `active` and `standbys`, `kSubscriber` downstream of each active
  // stream at 2 s for 60 s.
  void relayed(Ids active, Ids standbys = {}, Duration ttl = secs(60)) {
    for (uint64_t n : active) {
      (void)relay.deliveries.register_subscriber(stream(n), SensingSubscriber::peer(kSubscriber), secs(2), kRoot, ttl, T);
    }
    // The held interest is keyed by (name, interest key), the same pair held() looks up.
    relay.interests.emplace(std::pair{std::string("temp"), key},
                            ControlledInterest{.record = InterestRecord{.interval = secs(2), .ttl = secs(60),
                                                                        .interest = interest, .org_key = kRoot},
                                               .active = std::move(active),
                                               .standbys = std::move(standbys)});
  }
  const ControlledInterest* held() const {
    const auto it = relay.interests.find({"temp", key});
    // Returns null once planning has dropped the interest.
    return it == relay.interests.end() ? nullptr : &it->second;
  }
  bool subscribed(uint64_t n, uint64_t who = kSubscriber) const {
    // True when `who` has an entry on node n's stream, whether or not its lease is still live.
    return relay.deliveries.subscriptions.subscriber_entry(stream(n), SensingSubscriber::peer(who)).has_value();
  }
};

TEST_F(PlanFixture, AnActiveNodeThatDroppedToStandbyStaysActiveAndNoneIsAdded) {
  relayed({A});
  // Selection alone would make B primary and A standby. Since A is already active and fills the
  // single primary slot, A stays and B is not added.
  const std::vector<SensingCandidate> fresh{cand(B, 1), cand(A, 2)};  // primaries {B}, standbys {A}
  const SensingPlan plan = plan_sensing_deliveries(relay, "temp", fresh, T);
  EXPECT_TRUE(plan.releases.empty());
  EXPECT_TRUE(plan.assignments.empty());
  EXPECT_FALSE(plan.changed);
  ASSERT_NE(held(), nullptr);
  EXPECT_EQ(held()->active, (Ids{A}));
  // A node that is active is not also listed as a standby.
  EXPECT_TRUE(held()->standbys.empty()) << "A is active, so not a standby";
  EXPECT_FALSE(relay.deliveries.registrations.contains(stream(B)));
}

TEST_F(PlanFixture, DeselectedNodesAreReleasedAndTheirSubscribersMoveToTheNewPrimary) {
  relayed({A, B});
  const SensingPlan plan = plan_sensing_deliveries(relay, "temp", std::vector<SensingCandidate>{cand(C, 5)}, T);
  // Both deselected streams are released, in the order A then B.
  EXPECT_EQ(plan.releases, (std::vector<SensingKey>{stream(A), stream(B)}));
  ASSERT_EQ(plan.assignments.size(), 1u);
  EXPECT_EQ(plan.assignments[0].key, stream(C));
  // The assignment hands C's stream the held interest unchanged.
  EXPECT_EQ(plan.assignments[0].interest, interest);
  EXPECT_TRUE(plan.changed);
  ASSERT_NE(held(), nullptr);
  EXPECT_EQ(held()->active, (Ids{C}));
  // The subscriber leaves A's stream and moves to C's.
  EXPECT_TRUE(subscribed(C));
  EXPECT_FALSE(subscribed(A));
  EXPECT_FALSE(relay.deliveries.registrations.contains(stream(A)));
  EXPECT_FALSE(relay.deliveries.registrations.contains(stream(B)));
  EXPECT_TRUE(relay.deliveries.registrations.contains(stream(C)));
}

TEST_F(PlanFixture, WithoutALiveSubscriberToCarryTheInterestIsDropped) {
  // A 1 s downstream TTL means that by T + 5 s no subscriber on A or B is still live.
  relayed({A, B}, {}, secs(1));
  const MonoTime later = T + 5s;  // the downstream leases have run out
  const SensingPlan plan = plan_sensing_deliveries(relay, "temp", std::vector<SensingCandidate>{cand(C, 5)}, later);
  EXPECT_EQ(plan.releases.size(), 2u);
  EXPECT_TRUE(plan.assignments.empty());
  EXPECT_TRUE(plan.changed);
  EXPECT_EQ(held(), nullptr);
  // No subscriber is moved to C, and nothing is left registered for it.
  EXPECT_TRUE(relay.deliveries.subscriptions.entries().empty()) << "C's stream was not left behind";
  EXPECT_FALSE(relay.deliveries.registrations.contains(stream(C)));
}

TEST_F(PlanFixture, ASubscriberOnTwoStreamsIsCarriedOnceWithTheSmallestIntervalAndTtl) {
  relayed({A, B});
  (void)relay.deliveries.register_subscriber(stream(A), SensingSubscriber::peer(kSubscriber), secs(3), kRoot, secs(90), T);
  (void)relay.deliveries.register_subscriber(stream(B), SensingSubscriber::peer(kSubscriber), secs(1), kRoot, secs(120), T);
  (void)plan_sensing_deliveries(relay, "temp", std::vector<SensingCandidate>{cand(C, 5)}, T);
  const auto entry = relay.deliveries.subscriptions.subscriber_entry(stream(C), SensingSubscriber::peer(kSubscriber));
  ASSERT_TRUE(entry);
  // Carried onto C once, the subscriber gets the minimum of each value: interval min(3 s, 1 s) = 1
  // s and TTL min(90 s, 120 s) = 90 s.
  EXPECT_EQ(entry->interval, secs(1));
  EXPECT_EQ(entry->ttl, secs(90));
  EXPECT_EQ(relay.deliveries.subscriptions.live_subscribers(stream(C), T).size(), 1u);
}

TEST_F(PlanFixture, AnOrphanedSubscriberIsReHomedOnAKeptStream) {
  relayed({A, B});
  (void)relay.deliveries.register_subscriber(stream(B), SensingSubscriber::peer(0x77), secs(2), kRoot, secs(60), T);
  // A and C selected; A is kept (one primary filled), B's subscriber 0x77 has nowhere else.
  const SensingPlan plan = plan_sensing_deliveries(relay, "temp", std::vector<SensingCandidate>{cand(A, 1), cand(C, 2)}, T);
  EXPECT_EQ(plan.releases, (std::vector<SensingKey>{stream(B)}));
  EXPECT_TRUE(plan.assignments.empty());
  EXPECT_TRUE(subscribed(A, 0x77));
  EXPECT_EQ(held()->active, (Ids{A}));
  EXPECT_EQ(held()->standbys, (Ids{C}));
}

TEST_F(PlanFixture, AControllerRefusalLeavesTheInterestAndTablesUntouched) {
  // bounded(9) exceeds max_count 4, so the controller refuses the selection.
  interest = temp(CountPolicy::bounded(9));  // above max_count 4
  key = sensing_interest_key(interest);
  relayed({A}, {B});
  const SensingPlan plan = plan_sensing_deliveries(relay, "temp", std::vector<SensingCandidate>{cand(C, 1)}, T);
  // After a refusal nothing is released, assigned or moved, and the held active and standby lists
  // stay as they were.
  EXPECT_TRUE(plan.releases.empty());
  EXPECT_TRUE(plan.assignments.empty());
  EXPECT_FALSE(plan.changed);
  EXPECT_EQ(held()->active, (Ids{A}));
  EXPECT_EQ(held()->standbys, (Ids{B}));
  EXPECT_TRUE(subscribed(A));
}

TEST_F(PlanFixture, OnlyInterestsOfTheNameArePlanned) {
  relayed({A});
  const SensingInterest other{.name = "wind", .owner_root = kRoot};
  relay.interests.emplace(std::pair{std::string("wind"), sensing_interest_key(other)},
                          ControlledInterest{.record = InterestRecord{.interest = other, .org_key = kRoot}, .active = {A}});
  // With no candidates the "wind" interest is dropped while "temp", under another name, is left in
  // place.
  const SensingPlan plan = plan_sensing_deliveries(relay, "wind", std::vector<SensingCandidate>{}, T);
  EXPECT_TRUE(plan.changed);
  EXPECT_EQ(relay.interests.size(), 1u);
  EXPECT_NE(held(), nullptr);
}

// ---- evaluation of a received kind-0 interest -----------------------------------------------

struct EvaluateFixture : PlanFixture {
  SensingStats stats;
  SensingMessage message(uint64_t sender) const {
    // The relayed message carries a 1 s interval and a 20 s TTL, which the tests below expect to
    // see on the record and the targets.
    return relay_interest_message(interest, sender, secs(1), secs(20));
  }
  Result<RelayEvaluation, EvaluationOutcome> evaluate(const SensingMessage& m, uint64_t sender,
                                                      std::vector<SensingCandidate> candidates, MonoTime now = T) {
    // A message under kRoot is expected to carry kRoot. Any other message is expected to carry
    // Key32{0xEE}, which stands for the sender's own key, so each of the two root-mismatch details
    // can be reached.
    const Key32 expected = m.owner_root == kRoot ? kRoot : Key32{0xEE};
    return evaluate_sensing_interest(relay, m, sender, expected, kRoot, stats, candidates, now);
  }
};

TEST_F(EvaluateFixture, ANewInterestIsSelectedAndItsSenderRegisteredWithEachPrimary) {
  // Raised to 2 so that B (1 ms) and C (2 ms) both become primaries and A becomes the standby.
  relay.controller.default_count = 2;
  const auto got = evaluate(message(kSubscriber), kSubscriber, {cand(A, 3), cand(B, 1), cand(C, 2)});
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(got->created);
  EXPECT_EQ(got->nodes, (Ids{B, C}));
  EXPECT_EQ(got->accepted, (Ids{B, C}));
  EXPECT_EQ(held()->active, (Ids{B, C}));
  EXPECT_EQ(held()->standbys, (Ids{A}));
  // The record takes its TTL from the message's 20 s, because no lease bound is set here.
  EXPECT_EQ(held()->record.ttl, secs(20));
  // Each accepted node is targeted with the subscriber's 1 s interval taken from the message.
  EXPECT_EQ(relay_targets(got->accepted, relay.deliveries.subscriptions, "temp", key, T),
            (std::vector<std::pair<uint64_t, Duration>>{{B, secs(1)}, {C, secs(1)}}));

  // A second subscriber finds it there: no new selection.
  const auto again = evaluate(message(0x77), 0x77, {cand(A, 0)});
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->nodes, (Ids{B, C}));
  EXPECT_TRUE(subscribed(B, 0x77));
}

TEST_F(EvaluateFixture, TheLeaseIsBoundedByTheRelay) {
  relay.lease_bound = secs(5);
  ASSERT_TRUE(evaluate(message(kSubscriber), kSubscriber, {cand(A, 1)}));
  // The 20 s TTL is cut to the relay's 5 s bound, both on the held record and on the subscriber's
  // entry.
  EXPECT_EQ(held()->record.ttl, secs(5));
  EXPECT_EQ(relay.deliveries.subscriptions.subscriber_entry(stream(A), SensingSubscriber::peer(kSubscriber))->ttl, secs(5));
}

TEST_F(EvaluateFixture, RefusalsLeaveNoStateAndCountAsTheirCodeSays) {
  using Code = EvaluationOutcome::Code;
  SensingMessage not_relayable = message(kSubscriber);
  not_relayable.kind = 1;
  EXPECT_EQ(evaluate(not_relayable, kSubscriber, {cand(A, 1)}).error().code, Code::NotRelayable);

  const auto mismatch = evaluate(message(kSubscriber), 0x77, {cand(A, 1)});
  // The outcome carries the message's node first and the actual sender second. It counts once as a
  // scope rejection and once as a message rejection.
  EXPECT_EQ(mismatch.error(), (EvaluationOutcome{Code::NodeMismatch, {kSubscriber, 0x77}}));
  EXPECT_EQ(stats.scope_rejected.load(), 1u);
  EXPECT_EQ(stats.messages_rejected.load(), 1u);

  SensingMessage tampered = message(kSubscriber);
  tampered.interest_key[0] ^= 1;
  // A changed interest key no longer matches the key derived from the interest, so the message is
  // refused as BadKey.
  EXPECT_EQ(evaluate(tampered, kSubscriber, {cand(A, 1)}).error().code, Code::BadKey);

  const auto under = [&](Key32 root) {
    SensingInterest i = interest;
    i.owner_root = root;
    return relay_interest_message(i, kSubscriber, secs(1), secs(20));
  };
  // The sender's own key stands as expected: detail 1; neither root: detail 0.
  EXPECT_EQ(evaluate(under(Key32{0xEE}), kSubscriber, {cand(A, 1)}).error(), (EvaluationOutcome{Code::RootMismatch, {}, 1}));
  EXPECT_EQ(evaluate(under(Key32{0x01}), kSubscriber, {cand(A, 1)}).error(), (EvaluationOutcome{Code::RootMismatch, {}, 0}));
  // The counters are cumulative across this test's evaluations so far.
  EXPECT_EQ(stats.scope_rejected.load(), 3u);
  EXPECT_EQ(stats.messages_rejected.load(), 2u);

  interest = temp(CountPolicy::bounded(9));
  key = sensing_interest_key(interest);
  EXPECT_EQ(evaluate(message(kSubscriber), kSubscriber, {cand(A, 1)}).error(),
            (EvaluationOutcome{Code::OverMax, {9, 4}}));
  EXPECT_TRUE(relay.interests.empty());
  EXPECT_TRUE(relay.deliveries.subscriptions.entries().empty());
}

TEST_F(EvaluateFixture, AnInterestHeldUnderAnotherScopeIsAConflict) {
  relayed({A});
  // The held copy is marked org-scoped, so an unscoped kind-0 interest with the same name and key
  // conflicts with it.
  relay.interests.begin()->second.record.org_scoped = true;
  const auto got = evaluate(message(kSubscriber), kSubscriber, {cand(A, 1)});
  EXPECT_EQ(got.error().code, EvaluationOutcome::Code::ScopeConflict);
  EXPECT_EQ(stats.messages_rejected.load(), 1u);
}

TEST_F(EvaluateFixture, NoAcceptedRegistrationForgetsANewInterest) {
  relay.deliveries.subscriptions = SensingTable(0);  // every new subscriber is refused
  const auto got = evaluate(message(kSubscriber), kSubscriber, {cand(A, 1)});
  EXPECT_EQ(got.error().code, EvaluationOutcome::Code::NoneAccepted);
  // The newly selected interest is removed again because no subscriber could be registered.
  EXPECT_TRUE(relay.interests.empty());
  // Nothing selected at all is the same refusal.
  relay.deliveries.subscriptions = SensingTable(16);
  // With the table's capacity restored but no candidates, nothing is selected, which gives the
  // same NoneAccepted refusal.
  EXPECT_EQ(evaluate(message(kSubscriber), kSubscriber, {}).error().code, EvaluationOutcome::Code::NoneAccepted);
  EXPECT_TRUE(relay.interests.empty());
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::sensing
