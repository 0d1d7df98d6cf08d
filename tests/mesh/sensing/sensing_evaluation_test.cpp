// The relay side of sensing on one node's own tables: the candidates of a name, the evaluation
// gate on a manual clock, applying a plan, and received kind-0 interests. Sends are recorded, not
// made.
#include "src/adapter/qel/behavior/sensing/commitment.hpp"
#include "src/adapter/qel/behavior/sensing/delivery_plan.hpp"
#include "src/adapter/qel/mesh/core/subprotocol_ids.hpp"
#include "src/adapter/qel/mesh/sensing/sensing_candidates.hpp"
#include "src/adapter/qel/mesh/sensing/sensing_evaluation.hpp"
#include "src/adapter/qel/mesh/sensing/sensing_interests.hpp"
#include "tests/support/runtime_support.hpp"
#include "tests/support/sensing_receiver.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;
using sensing::Key32;
using sensing::SensingCandidate;
using sensing::SensingSubscriber;
using qel::test::SensingReceiver;
using wire::Duration;
using Ids = std::vector<uint64_t>;

// The test root as a reference, compared against candidate tags and used as the owner root of
// relayed interests.
const Key32& kRoot = qel::test::kSensingRoot;

// Builds a capability entry for `index->apply`. Scope 0 and no TTL unless given; a scope separates
// several entries of one node.
behavior::CapabilityEntry entry(uint64_t node, uint64_t version, std::vector<std::string> tags, uint64_t scope = 0,
                                std::optional<uint32_t> ttl = std::nullopt) {
  behavior::CapabilityEntry e;
  e.scope = scope;
  e.node_id = node;
  e.version = version;
  e.tags = std::move(tags);
  e.ttl_secs = ttl;
  return e;
}

// A direct loopback address on port 9000 whose last octet tells the peers apart.
wire::PeerAddr addr(uint8_t last) { return wire::PeerAddr::direct(wire::SocketAddr::v4({127, 0, 0, last}, 9000)); }

Ids ids_of(const std::vector<SensingCandidate>& cs) {
  Ids out;
  for (const auto& c : cs) out.push_back(c.node_id);
  return out;
}

const SensingCandidate* find(const std::vector<SensingCandidate>& cs, uint64_t n) {
  for (const auto& c : cs) {
    if (c.node_id == n) return &c;
  }
  return nullptr;
}

// Candidate building over a single node's tables: cases announce capability entries into its index
// and bind nodes to entities before reading the candidates for a name.
class SensingCandidates : public ::testing::Test {
 protected:
  void announce(uint64_t n, uint64_t version, std::vector<std::string> tags, uint64_t scope = 0,
                std::optional<uint32_t> ttl = std::nullopt) {
    // Each announcement must be accepted by the index, or the case stops there.
    ASSERT_TRUE(node.tables->capabilities.index->apply(entry(n, version, std::move(tags), scope, ttl)));
  }
  // Binds node `n` to an entity whose first key byte is `n`'s low byte. Only the first binding
  // counts, and its result is ignored.
  void bind(uint64_t n) { (void)node.tables->identity.bindings->bind_first(n, identity::EntityId(Key32{static_cast<uint8_t>(n)})); }
  // Builds from the node's local view, the same input the relay uses, without the stats counter.
  std::vector<SensingCandidate> build(const std::string& name) {
    return build_sensing_candidates(name, sensing_local_view(node.ctx));
  }

  SensingReceiver node;
};

TEST_F(SensingCandidates, AMatchOnOneEntryListsTheTagsOfAllAndOtherNodesAreLeftOut) {
  announce(0x50, 3, {"wx", "room=a"});
  // This entry does not offer wx, yet its tag still shows up for node 0x50, while its version 9 is
  // not the version reported.
  announce(0x50, 9, {"kind=t"}, 7);  // another entry of the node, not offering wx
  announce(0x50, 4, {"wx"}, 8);
  // 0x20 has no entry offering wx, so it is left out even though it shares the room tag.
  announce(0x20, 1, {"rain", "room=a"});
  // 0x90 offers wx only through a tool-id tag, and that is enough to be listed.
  announce(0x90, 2, {"software.tool.weather.tool_id=wx"});
  bind(0x50);
  bind(0x90);
  const auto got = build("wx");
  EXPECT_EQ(ids_of(got), (Ids{0x50, 0x90})) << "sorted by node id";
  const SensingCandidate* c = find(got, 0x50);
  ASSERT_NE(c, nullptr);
  // Only entries that offer the name set the version: 4 is the highest of 3 and 4, and the 9 of
  // the non-matching entry is ignored.
  EXPECT_EQ(c->version, 4u) << "the highest version among the matching entries";
  std::vector<std::pair<std::string, std::string>> tags;
  for (const auto& t : c->tags) {
    tags.emplace_back(t.key, t.value);
    EXPECT_EQ(t.entity, kRoot);
  }
  // Tags from all three entries of the node are split at '=' into key and value, each appearing
  // once ("wx" and "room=a" are not repeated), ordered by key. A bare tag has an empty value.
  EXPECT_EQ(tags, (std::vector<std::pair<std::string, std::string>>{{"kind", "t"}, {"room", "a"}, {"wx", ""}}));
}

// The builder finds the offering nodes through the index's postings: every text that offers the
// name is found there, and a node whose entries offer it only through another name is not.
TEST_F(SensingCandidates, EveryTextOfferingTheNameIsFoundThroughTheIndex) {
  // The same texts as the tool-tag case plus a model id. Each is announced by its own node
  // alongside an unrelated room tag.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"wx", true},
      {"software.tool.weather.tool_id=wx", true},
      {"software.tool.weather.tool_id:wx", true},
      {"software.tool..tool_id=wx", true},
      {"software.tool.a.b.tool_id=wx", false},
      {"hardware.tool.0.tool_id=wx", false},
      {"software.tool.0.tool_id", false},
      {"software.tool.0.tool_id=wxx", false},
      {"software.tools.0.tool_id=wx", false},
      {"software.model.weather.id=wx", false},
      {"wx2", false},
      {"heat:wx", false}};
  Ids expected;
  for (size_t i = 0; i < cases.size(); ++i) {
    // Node ids rise with the case index, so the expected ids are already in the sorted order the
    // builder returns.
    const uint64_t n = 0x100 + i;
    announce(n, 1, {cases[i].first, "room=a"});
    if (cases[i].second) expected.push_back(n);
  }
  EXPECT_EQ(ids_of(build("wx")), expected);
  // Only the entries of the nodes posted under the name (or under "tool:wx") were read.
  const uint64_t before = node.stats().candidate_entries_read.load();
  (void)build_sensing_candidates("wx", sensing_local_view(node.ctx), &node.stats());
  // Each node has one entry, so the number of entries read equals the number of offering nodes.
  // The non-offering nodes' entries were never read.
  EXPECT_EQ(node.stats().candidate_entries_read.load() - before, expected.size());
}

TEST_F(SensingCandidates, FleetAndReachabilityFollowTheNodesTables) {
  const uint64_t self = node.id();
  // Five nodes offer wx, including this node itself, each set up differently below.
  for (uint64_t n : {self, uint64_t{0x11}, uint64_t{0x12}, uint64_t{0x13}, uint64_t{0x14}}) announce(n, 1, {"wx"});
  bind(0x11);  // a peer
  node.tables->liveness.peers->touch(0x11, addr(11), 1);
  bind(0x12);  // known only to the address book
  node.tables->addresses.book->offer_ranked_addr(0x12, addr(12), 1);
  bind(0x13);  // bound, not reachable
  // 0x14: never bound; reachable as a peer
  node.tables->liveness.peers->touch(0x14, addr(14), 2);
  // A link from this node to 0x11 with weight 2000 is what gives 0x11 its 2 ms latency. The other
  // reachable nodes, which have no link, get 1 s.
  node.tables->routes.state->links().upsert(NodeKey::from_node_id(self), NodeKey::from_node_id(0x11), 2000);

  const auto got = build("wx");
  ASSERT_EQ(got.size(), 5u);
  struct Row {
    uint64_t n;
    bool root_match;
    bool reachable;
    Duration latency;
    size_t tags;
  };
  // This node has zero latency. An unbound node (0x14) is still reachable as a peer, but it has no
  // root match and no tags. A bound node with no peer or address entry (0x13) is unreachable.
  for (const Row& r : {Row{self, true, true, Duration::zero(), 1}, Row{0x11, true, true, Duration::from_millis(2), 1},
                       Row{0x12, true, true, Duration::from_secs(1), 1}, Row{0x13, true, false, Duration::from_secs(1), 1},
                       Row{0x14, false, true, Duration::from_secs(1), 0}}) {
    const SensingCandidate* c = find(got, r.n);
    ASSERT_NE(c, nullptr) << r.n;
    EXPECT_EQ(c->root_match, r.root_match) << r.n;
    EXPECT_EQ(c->reachable, r.reachable) << r.n;
    EXPECT_EQ(c->latency, r.latency) << r.n;
    EXPECT_EQ(c->tags.size(), r.tags) << r.n;
    // No candidate comes with ids filled in.
    EXPECT_TRUE(c->ids.empty());
  }
}

TEST_F(SensingCandidates, AnExpiredEntryStillIndexedCounts) {
  // A 1 s TTL, then a 5 s advance: the index still holds the entry, and the builder does not check
  // expiry.
  announce(0x31, 1, {"wx"}, 0, 1);
  node.clock.advance(5s);
  EXPECT_EQ(ids_of(build("wx")), (Ids{0x31}));
}

TEST_F(SensingCandidates, ThisNodeIsNoCandidateForAQrpcServiceItKeepsFromTheOpenMesh) {
  announce(node.id(), 1, {"qrpc:svc"});
  announce(0x40, 1, {"qrpc:svc"});
  auto& services = *node.tables->capabilities.local.services;
  // With no service registered, both this node and 0x40 are listed for the qrpc name.
  EXPECT_EQ(ids_of(build("qrpc:svc")).size(), 2u) << "not registered";
  using V = behavior::ServiceVisibility;
  // This node stays a candidate only while the service is public. Restricting visibility removes
  // only this node; 0x40 stays listed each time.
  for (const auto& [visibility, self_listed] :
       {std::pair{V::Public, true}, std::pair{V::OwnerAudience, false}, std::pair{V::GrantHolders, false}}) {
    services.put("svc", visibility);
    const Ids got = ids_of(build("qrpc:svc"));
    EXPECT_EQ(std::find(got.begin(), got.end(), node.id()) != got.end(), self_listed) << static_cast<int>(visibility);
    EXPECT_NE(std::find(got.begin(), got.end(), 0x40), got.end());
  }
}

TEST(ToolTags, WhichTextsOfferTheNameWx) {
  struct Case {
    const char* tag;
    bool offers;
  };
  // A name is offered by the bare name or by a `software.tool.<one segment, possibly
  // empty>.tool_id` tag whose value after '=' or ':' equals it exactly. Extra segments, another
  // prefix, a missing value, a longer value or a colon-prefixed name do not offer it.
  for (const Case& c : {Case{"wx", true}, Case{"software.tool.weather.tool_id=wx", true},
                        Case{"software.tool.weather.tool_id:wx", true}, Case{"software.tool..tool_id=wx", true},
                        Case{"software.tool.a.b.tool_id=wx", false}, Case{"hardware.tool.0.tool_id=wx", false},
                        Case{"software.tool.0.tool_id", false}, Case{"software.tool.0.tool_id=wxx", false},
                        Case{"software.tools.0.tool_id=wx", false}, Case{"wx2", false}, Case{"heat:wx", false}}) {
    const std::vector<std::string> tags{c.tag};
    EXPECT_EQ(matches_tool_tags(tags, "wx"), c.offers) << c.tag;
  }
  // One matching tag among several is enough; an empty tag list offers nothing.
  EXPECT_TRUE(matches_tool_tags(std::vector<std::string>{"x", "wx"}, "wx"));
  EXPECT_FALSE(matches_tool_tags(std::vector<std::string>{}, "wx"));
}

// ---- the evaluation gate --------------------------------------------------------------------

const MonoTime T0 = MonoTime{} + 1000s;

// The first decision runs at once. At +30 ms it defers for 70 ms (the window from T0 ends at +100
// ms) with ticket 1. At +60 ms a run is already pending, so it is skipped. Claiming ticket 1 at
// +100 ms starts a new window, so +150 ms defers 50 ms with ticket 2.
TEST(EvaluationGate, ABurstRunsOnceAtOnceAndOnceDeferred) {
  sensing::EvaluationGate gate;
  const Key32 k = sensing::EvaluationGate::key_of("temp");
  using D = sensing::GateDecision;
  EXPECT_EQ(gate.decide(k, T0), D{});
  // Braced as positional fields: kind, delay, ticket.
  EXPECT_EQ(gate.decide(k, T0 + 30ms), (D{D::Kind::Defer, 70ms, 1}));
  EXPECT_EQ(gate.decide(k, T0 + 60ms), (D{.kind = D::Kind::Skip}));
  EXPECT_TRUE(gate.claim(k, 1, T0 + 100ms));
  EXPECT_FALSE(gate.claim(k, 1, T0 + 100ms)) << "a ticket runs once";
  // The deferred run opened a new window.
  EXPECT_EQ(gate.decide(k, T0 + 150ms), (D{D::Kind::Defer, 50ms, 2}));
}

TEST(EvaluationGate, AnExpiredWindowRunsAtOnceAndLeavesTheWaitingTaskNothing) {
  sensing::EvaluationGate gate;
  const Key32 k = sensing::EvaluationGate::key_of("temp");
  (void)gate.decide(k, T0);
  ASSERT_EQ(gate.decide(k, T0 + 30ms).kind, sensing::GateDecision::Kind::Defer);
  // 150 ms is past the 100 ms window opened at T0, so the decision runs at once and clears the
  // pending flag.
  EXPECT_EQ(gate.decide(k, T0 + 150ms), sensing::GateDecision{});
  EXPECT_FALSE(gate.entry(k)->pending);
  // Ticket 1 was handed out at +30 ms, but the immediate run took its place, so the timer task's
  // claim fails.
  EXPECT_FALSE(gate.claim(k, 1, T0 + 160ms)) << "the stale task does nothing";
}

TEST(EvaluationGate, TheSweepAboveTheThresholdKeepsWaitingAndRecentEntries) {
  sensing::EvaluationGate gate;
  // Exactly `kSweepThreshold` entries, all decided at T0.
  for (size_t i = 0; i < sensing::EvaluationGate::kSweepThreshold; ++i) (void)gate.decide(sensing::EvaluationGate::key_of(std::to_string(i)), T0);
  const Key32 waiting = sensing::EvaluationGate::key_of("0");
  // Key "0" now has a deferred run pending.
  ASSERT_EQ(gate.decide(waiting, T0 + 10ms).kind, sensing::GateDecision::Kind::Defer);
  EXPECT_EQ(gate.sweep_if_large(T0 + 200ms), 0u) << "4096 entries: no sweep";
  const Key32 fresh = sensing::EvaluationGate::key_of("new");
  (void)gate.decide(fresh, T0 + 200ms);
  // One more entry puts the gate over the threshold. Every entry from T0 is dropped except the one
  // with a pending run; the fresh entry from +200 ms is kept too, leaving 2.
  EXPECT_EQ(gate.sweep_if_large(T0 + 200ms), sensing::EvaluationGate::kSweepThreshold - 1);
  EXPECT_EQ(gate.size(), 2u);
  EXPECT_TRUE(gate.entry(waiting)->pending);
  EXPECT_TRUE(gate.entry(fresh));
}

// A relay node whose one relayed interest (target: this node) never changes when planned.
class SensingSchedule : public ::testing::Test {
 protected:
  void SetUp() override {
    // The node reads time from the manual runtime's clock, so gate windows and timers move only
    // when the case advances it.
    node.ctx.clock = &m.clock;
    node.tables->sensing.install_relay(sensing::SensingController{}, 64, 3);
    // A relayed interest targeting this node with only this node active. Planning it finds the
    // same answer, so no plan changes the relay state.
    relay(sensing::SensingTarget::for_node(node.id()), {node.id()});
  }
  void relay(sensing::SensingTarget target, Ids active, const std::string& name = "temp") {
    const sensing::SensingInterest interest{.name = name, .target = std::move(target), .owner_root = kRoot};
    // Keyed by name and interest key; calling this twice with one name replaces the earlier
    // record.
    node.tables->sensing.relay->with([&](std::optional<sensing::RelayState>& relay) {
      relay->interests.insert_or_assign(
          {name, sensing::sensing_interest_key(interest)},
          sensing::ControlledInterest{.record = sensing::InterestRecord{.interest = interest, .org_key = kRoot},
                                      .active = std::move(active)});
    });
  }
  // One 0x0C00 trigger, on a runtime thread as the dispatcher's.
  void trigger() {
    // The context is passed as the coroutine's parameter, not captured, so it is copied into the
    // coroutine frame and lives for the whole run.
    m.rt.block_on([](SensingContext ctx) -> asio::awaitable<void> {
      schedule_sensing_evaluation(ctx, ctx.clock->now());
      co_return;
    }(node.ctx));
  }
  // Counts plans actually run, not triggers.
  uint64_t runs() { return node.stats().plans_run.load(); }
  // The relay-state generation, which a plan bumps only when it changes something.
  uint64_t generation() { return node.ctx.generation->borrow(); }

  test::ManualRuntime m{1};
  SensingReceiver node;
};

TEST_F(SensingSchedule, TriggersAt0And30And60MsPlanOnceAtOnceAndOnceAtAbout100Ms) {
  // The trigger at 0 runs at once; the one at 30 ms defers to 100 ms; the one at 60 ms is
  // coalesced into that pending run.
  trigger();
  EXPECT_EQ(runs(), 1u);
  m.clock.advance(30ms);
  trigger();
  m.clock.advance(30ms);
  trigger();
  EXPECT_EQ(runs(), 1u);
  EXPECT_EQ(node.stats().plans_deferred.load(), 1u);
  EXPECT_EQ(node.stats().plans_coalesced.load(), 1u);
  // Wait until the deferred run's timer is armed before moving the clock.
  ASSERT_TRUE(m.wait_timers(1));
  // 30 + 30 + 39 = 99 ms, one short of the window's end at 100 ms.
  m.clock.advance(39ms);
  ASSERT_TRUE(test::settle(m.rt));
  EXPECT_EQ(runs(), 1u) << "not before the window ends";
  // The clock reaches 100 ms, and the timer's run is the second plan.
  m.clock.advance(1ms);
  ASSERT_TRUE(test::wait_until([&] { return runs() == 2; }));
  ASSERT_TRUE(test::settle(m.rt));
  EXPECT_EQ(runs(), 2u);
  EXPECT_EQ(generation(), 0u) << "no plan changed anything";
}

TEST_F(SensingSchedule, WithoutARelayStateATriggerDoesNothing) {
  {
    node.tables->sensing.relay->with([](std::optional<sensing::RelayState>& relay) { relay.reset(); });
  }
  trigger();
  EXPECT_EQ(runs(), 0u);
  // With no relay state the gate is never consulted, so it holds no entry.
  EXPECT_EQ(node.tables->sensing.evaluation_gate->size(), 0u);
  EXPECT_EQ(generation(), 0u);
  // A direct evaluation without relay state reports that it ran nothing.
  EXPECT_FALSE(run_sensing_evaluation(node.ctx, "temp", m.clock.now()));
}

TEST_F(SensingSchedule, OneBumpCoversEveryNameThatChangedInOneTrigger) {
  // Two more names whose only active node is no candidate any more: both dropped when planned.
  relay(sensing::SensingTarget::any(), {0x77}, "rain");
  // Neither 0x77 nor 0x78 is announced in this node's index, so planning removes both names.
  relay(sensing::SensingTarget::any(), {0x78}, "wind");
  trigger();
  // One trigger plans all three names, but the generation moves once for both removals.
  EXPECT_EQ(runs(), 3u);
  EXPECT_EQ(generation(), 1u);
  node.tables->sensing.relay->with(
      [](const std::optional<sensing::RelayState>& relay) { EXPECT_EQ(relay->interests.size(), 1u); });
}

// ---- applying a plan --------------------------------------------------------------------------

class SensingPlanApply : public ::testing::Test {
 protected:
  // Every case here starts with an empty relay state installed.
  void SetUp() override { node.tables->sensing.install_relay(sensing::SensingController{}, 64, 3); }
  // No target is set; the stream helper varies only the serving node in the key.
  sensing::SensingInterest interest() const { return sensing::SensingInterest{.name = "temp", .owner_root = kRoot}; }
  sensing::SensingKey stream(uint64_t n) const {
    return sensing::SensingKey{"temp", sensing::sensing_interest_key(interest()), n};
  }
  std::vector<qel::test::SentEvent> sent_on(uint16_t subprotocol) {
    std::vector<qel::test::SentEvent> out;
    for (const auto& e : node.sent) {
      if (e.subprotocol == subprotocol) out.push_back(e);
    }
    return out;
  }
  // The relay holds `n`'s stream with one downstream subscriber, as a plan would have left it.
  void downstream(uint64_t n) {
    // Registers peer 0x5B as the downstream subscriber at 2 s with a 30 s maximum. The
    // assignment's upstream interval comes from this subscriber.
    node.tables->sensing.relay->with([&](std::optional<sensing::RelayState>& slot) {
      sensing::RelayState& relay = *slot;
      relay.interests.insert_or_assign({"temp", stream(n).interest_key},
                                       sensing::ControlledInterest{.record = sensing::InterestRecord{.interest = interest(), .org_key = kRoot},
                                                                   .active = {n}});
      (void)relay.deliveries.register_subscriber(stream(n), SensingSubscriber::peer(0x5B), Duration::from_secs(2), kRoot,
                                                 Duration::from_secs(30), node.clock.now());
    });
  }

  SensingReceiver node;
};

TEST_F(SensingPlanApply, AReleaseThatEndsTheUpstreamStreamSendsExactlyOneWithdrawal) {
  constexpr uint64_t kServing = 0xA1;
  // The relay is the stream's only subscriber, so releasing it ends the stream.
  node.subscribe(stream(kServing), SensingSubscriber::relay(), Duration::from_secs(2));
  apply_sensing_plan(node.ctx, sensing::SensingPlan{.releases = {stream(kServing)}}, std::nullopt, node.clock.now());
  const auto sent = sent_on(kSensingInterestSubprotocol);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, kServing);
  const auto m = sensing::SensingMessage::decode(sent[0].bytes).value();
  EXPECT_EQ(m.kind, 2);
  EXPECT_EQ(m.interest_key, stream(kServing).interest_key);
  // One kind-2 withdrawal naming the serving node goes to that node, and nothing else is sent on
  // the interest subprotocol.
  EXPECT_EQ(m.notice_node, kServing);
}

TEST_F(SensingPlanApply, AReleaseThatLeavesTheStreamWantedSendsNothing) {
  constexpr uint64_t kServing = 0xA1;
  node.subscribe(stream(kServing), SensingSubscriber::relay(), Duration::from_secs(2));
  // A local subscriber keeps the stream wanted after the relay's release.
  node.subscribe(stream(kServing), SensingSubscriber::local(), Duration::from_secs(1));
  apply_sensing_plan(node.ctx, sensing::SensingPlan{.releases = {stream(kServing)}}, std::nullopt, node.clock.now());
  EXPECT_TRUE(node.sent.empty());
  // The relay's own subscription is removed even though nothing is sent.
  EXPECT_FALSE(node.tables->sensing.table->subscriber_entry(stream(kServing), SensingSubscriber::relay()));
}

TEST_F(SensingPlanApply, AnAssignmentSubscribesTheRelayAndAsksTheServingNode) {
  constexpr uint64_t kServing = 0xB2;
  downstream(kServing);
  apply_sensing_plan(node.ctx, sensing::SensingPlan{.assignments = {{stream(kServing), interest()}}}, std::nullopt,
                     node.clock.now());
  const auto sent = sent_on(kSensingInterestSubprotocol);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, kServing);
  const auto m = sensing::SensingMessage::decode(sent[0].bytes).value();
  EXPECT_EQ(m.kind, 1);
  EXPECT_EQ(m.node, kServing);
  // `duration_c` is the downstream subscriber's 2 s interval, and `duration_d` is the node's
  // configured maximum interval.
  EXPECT_EQ(m.duration_c, Duration::from_secs(2));
  EXPECT_EQ(m.duration_d, node.ctx.settings.max_interval);
  const auto relay = node.tables->sensing.table->subscriber_entry(stream(kServing), SensingSubscriber::relay());
  ASSERT_TRUE(relay);
  EXPECT_EQ(relay->interval, Duration::from_secs(2));
  // The relay subscription carries the same 2 s interval and is scoped to the interest's owner
  // root.
  EXPECT_EQ(relay->scope, kRoot);
}

TEST_F(SensingPlanApply, AnAssignmentOfAStreamThisNodeServesStaysLocal) {
  downstream(node.id());
  apply_sensing_plan(node.ctx, sensing::SensingPlan{.assignments = {{stream(node.id()), interest()}}}, std::nullopt,
                     node.clock.now());
  // A stream served by this node needs no interest sent: the relay subscribes locally and sends
  // nothing.
  EXPECT_TRUE(node.sent.empty());
  EXPECT_TRUE(node.tables->sensing.table->subscriber_entry(stream(node.id()), SensingSubscriber::relay()));
}

// ---- received kind-0 interests --------------------------------------------------------------

constexpr uint64_t kConsumer = 0xC0;

class RelayedInterests : public ::testing::Test {
 protected:
  // The consumer is bound to an entity, the producer offers "temp" and is reachable as a peer. No
  // relay state is installed here; cases that need one install it.
  void SetUp() override {
    (void)node.tables->identity.bindings->bind_first(kConsumer, identity::EntityId(Key32{0xC0}));
    ASSERT_TRUE(node.tables->capabilities.index->apply(entry(node.producer.id(), 1, {"temp"})));
    node.tables->liveness.peers->touch(node.producer.id(), addr(44), 1);
  }
  sensing::SensingInterest interest() const { return sensing::SensingInterest{.name = "temp", .owner_root = kRoot}; }
  sensing::SensingKey stream(uint64_t n) const {
    return sensing::SensingKey{"temp", sensing::sensing_interest_key(interest()), n};
  }
  // Encodes the message and hands it over as a single packet from `sender`, at the node's current
  // time.
  void receive(const sensing::SensingMessage& m, uint64_t sender = kConsumer) {
    const auto bytes = m.encode().value();
    receive_sensing_interests(node.ctx, sender, std::vector<wire::SharedBytes>{wire::SharedBytes::copy_of(bytes)},
                              node.clock.now());
  }
  // A kind-0 message naming `from` as the node it is relayed for, with durations 1 s and 20 s.
  sensing::SensingMessage kind0(uint64_t from = kConsumer) const {
    return sensing::relay_interest_message(interest(), from, Duration::from_secs(1), Duration::from_secs(20));
  }

  SensingReceiver node;
};

// A relayed interest reads the capability index only when the relay plans it, and then only the
// entries of the nodes offering its name: the same with 16,384 other nodes indexed as with none.
TEST_F(RelayedInterests, TheRelayReadsOnlyTheEntriesOfTheNameItPlansAndNoneOnARefresh) {
  // Runs once with no other nodes indexed and once with 16,384 nodes offering only "rain"; the
  // read counts must not differ.
  for (const uint64_t others : {uint64_t{0}, uint64_t{16'384}}) {
    SCOPED_TRACE(others);
    SensingReceiver relay;
    (void)relay.tables->identity.bindings->bind_first(kConsumer, identity::EntityId(Key32{0xC0}));
    // The producer's single "temp" entry is the only one that offers the name.
    ASSERT_TRUE(relay.tables->capabilities.index->apply(entry(relay.producer.id(), 1, {"temp"})));
    relay.tables->liveness.peers->touch(relay.producer.id(), addr(44), 1);
    for (uint64_t n = 0; n < others; ++n) {
      ASSERT_TRUE(relay.tables->capabilities.index->apply(entry(0x100000 + n, 1, {"rain", "room=b"})));
    }
    // The relay state is installed only after the index is filled.
    relay.tables->sensing.install_relay(sensing::SensingController{}, 64, 3);
    const auto packet = [&] {
      receive_sensing_interests(relay.ctx, kConsumer,
                                std::vector<wire::SharedBytes>{wire::SharedBytes::copy_of(kind0().encode().value())},
                                relay.clock.now());
    };
    packet();
    EXPECT_EQ(relay.stats().relay_nodes_registered.load(), 1u);
    // Only the producer's entry is read, whether or not 16,384 other nodes are indexed.
    EXPECT_EQ(relay.stats().candidate_entries_read.load(), 1u) << "the producer's one entry";
    EXPECT_TRUE(relay.tables->sensing.table->subscriber_entry(stream(relay.producer.id()), SensingSubscriber::relay()));
    packet();
    EXPECT_EQ(relay.stats().relay_refreshes.load(), 1u);
    // The second identical packet refreshes the existing interest without reading any candidate.
    EXPECT_EQ(relay.stats().candidate_entries_read.load(), 1u) << "a refresh reads no candidates";
  }
}

TEST_F(RelayedInterests, WithoutARelayStateAKind0InterestIsDropped) {
  // This fixture installs no relay state, so the interest is dropped before any evaluation and
  // nothing is sent.
  receive(kind0());
  EXPECT_TRUE(node.sent.empty());
  EXPECT_EQ(node.stats().relay_evaluations.load(), 0u);
}

TEST_F(RelayedInterests, TheRelayChoosesTheProducerRegistersTheSenderAndAsksTheProducerOnce) {
  node.tables->sensing.install_relay(sensing::SensingController{}, 64, 3);
  receive(kind0());
  EXPECT_EQ(node.stats().relay_evaluations.load(), 1u);
  EXPECT_EQ(node.stats().relay_nodes_registered.load(), 1u);
  node.tables->sensing.relay->with([&](const std::optional<sensing::RelayState>& slot) {
    const sensing::RelayState& relay = *slot;
    ASSERT_EQ(relay.interests.size(), 1u);
    // The producer, the only reachable offering node, becomes the single active node of the one
    // interest. The consumer is registered as its downstream peer subscriber.
    EXPECT_EQ(relay.interests.begin()->second.active, (Ids{node.producer.id()}));
    EXPECT_TRUE(relay.deliveries.subscriptions.subscriber_entry(stream(node.producer.id()), SensingSubscriber::peer(kConsumer)));
  });
  EXPECT_TRUE(node.tables->sensing.table->subscriber_entry(stream(node.producer.id()), SensingSubscriber::relay()));
  ASSERT_EQ(node.sent.size(), 1u);
  EXPECT_EQ(node.sent[0].to, node.producer.id());
  const auto m = sensing::SensingMessage::decode(node.sent[0].bytes).value();
  EXPECT_EQ(m.kind, 1);
  EXPECT_EQ(m.node, node.producer.id());
  // The interest key does not depend on the serving node, so `stream(0)` gives the key to compare
  // against.
  EXPECT_EQ(m.interest_key, stream(0).interest_key);

  // Again at once: the interest is refreshed; the forward window holds the second ask back.
  receive(kind0());
  // The repeated packet counts as a refresh. The forward window holds back a second kind-1
  // message, so still only one is sent.
  EXPECT_EQ(node.stats().relay_refreshes.load(), 1u);
  EXPECT_EQ(node.sent.size(), 1u);
}

TEST_F(RelayedInterests, AKind0InterestNamingAnotherNodeIsRefused) {
  node.tables->sensing.install_relay(sensing::SensingController{}, 64, 3);
  // The message names 0xDD while it comes from the consumer, so the scope check rejects it before
  // any evaluation.
  receive(kind0(0xDD));
  EXPECT_EQ(node.stats().scope_rejected.load(), 1u);
  EXPECT_EQ(node.stats().relay_evaluations.load(), 0u);
  EXPECT_TRUE(node.sent.empty());
}

TEST_F(RelayedInterests, AControllerRefusalCountsAndLeavesNoState) {
  // A controller whose cap on "all" counts is 0 refuses an interest asking for every node.
  node.tables->sensing.install_relay(sensing::SensingController{.all_cap = 0}, 64, 3);
  sensing::SensingInterest all = interest();
  all.count = sensing::CountPolicy::all();
  receive(sensing::relay_interest_message(all, kConsumer, Duration::from_secs(1), Duration::from_secs(20)));
  EXPECT_EQ(node.stats().evaluation_refused.load(), 1u);
  // The refusal is counted, and the relay keeps no interest for it.
  node.tables->sensing.relay->with(
      [](const std::optional<sensing::RelayState>& relay) { EXPECT_TRUE(relay->interests.empty()); });
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::mesh
