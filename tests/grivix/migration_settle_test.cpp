// A migration ends with the daemon on exactly one node when one of its messages is lost or its
// orchestrator is gone for good, among handlers joined by an in-memory wire on the manual clock:
// - a CutoverNotify, CleanupComplete, ActivateTarget or ActivateAck lost once is made good by the
//   orchestrator saying CutoverNotify or ActivateTarget again to a source or target that announces
//   the settle messages; a plain one (without the tag) is told once, and the record waits;
//   nothing goes again before its time, nor to a node not heard since it was last said;
// - each repeat (CutoverNotify, ActivateTarget, the source's word), its answer arriving before it,
//   after it, twice, behind an older message of its sender, or never, to nodes of this build and
//   to plain nodes: it goes only to a node that announces the settle messages, at most
//   `kMigrationRepeatLimit` times; a record never answered waits, and a late answer still ends it;
//   the daemon never runs on two nodes;
// - the orchestrator gone for good after the target restored: the source lets go and its word makes
//   the target drop its copy, and the next migration through another orchestrator completes; a
//   target that does not take the word keeps its copy, which the next migration replaces;
// - the orchestrator gone for good just after the source's cutover: the source's word makes the
//   target activate its copy;
// - the source frozen while the cutover notice travels, the notice lost meanwhile: the source lets
//   go, the target drops its copy, the orchestrator's repeated notice is refused and ends its record;
// - the source killed with the notice on its way and started again, with or without the daemon:
//   one of this build is told the notice again and hands the daemon over (without it) or refuses
//   the cutover (with it); a plain one, which would answer CleanupComplete either way,
//   is not told again;
// - a target frozen at restore that misses its orchestrator's failure drops its copy on the word
//   the source repeats;
// - a partial snapshot goes at the stall limit, its stray chunks refused then, another
//   snapshot's first chunk taken;
// - repeats are answered the same way, and a node with nothing to activate says so;
// - a word, a source's name or an acknowledgement from a node that is neither the snapshot's
//   source, its principal nor the word's target is refused and changes nothing.
#include "src/adapter/qel/grivix/migration_handler.hpp"

#include "src/adapter/qel/behavior/lifecycle/snapshot_chunks.hpp"
#include "tests/grivix/migration_wire.hpp"
#include "tests/grivix/stateful_process.hpp"
#include "tests/support/test_keys.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace qel::grivix {
inline namespace QEL_TEST_LOCAL {

using identity::EntityKeypair;
using lifecycle::MigrationMessage;
using lifecycle::MigrationPhase;
using lifecycle::OutboundMessage;
using lifecycle::SettleOutcome;
using lifecycle::SnapshotMark;
using qel::testing::StatefulProcess;
using Bytes = std::vector<uint8_t>;
using Wire = qel::testing::MigrationWire;
using namespace std::chrono_literals;

constexpr uint64_t kSource = 1;
constexpr uint64_t kOrchestrator = 2;
constexpr uint64_t kTarget = 3;
constexpr uint64_t kOther = 4;     // another orchestrator
constexpr uint64_t kStranger = 5;  // takes no part in the migration
constexpr std::size_t kState = 20'000;  // three chunks

// Message types.
constexpr uint8_t kCutoverNotify = 4;
constexpr uint8_t kCleanupComplete = 5;
constexpr uint8_t kActivateTarget = 8;
constexpr uint8_t kActivateAck = 9;
constexpr uint8_t kSourceSettled = 11;
constexpr uint8_t kSettledAck = 12;

Bytes encode(MigrationMessage::Body body) { return MigrationMessage{std::move(body)}.encode().value(); }

enum class Placement { TargetOrchestrates, ThirdNode };
// The source and the target: nodes of this build, which announce the settle messages, or plain
// nodes, which do not (and whose source answers a notice as plain_source.hpp says).
enum class Peer { ThisBuild, Plain };

struct Settling {
  Wire wire;
  const EntityKeypair key = EntityKeypair::from_signing_key(qel::testing::key_of(0xA1));
  const uint64_t x = key.origin_hash();
  uint64_t orchestrator = kOrchestrator;

  // The source runs the daemon; the target takes it from `orchestrator` (itself, or a third node).
  // `settles`: the source and the third node take the settle messages; `target_settles` the target.
  void build(Placement placement, bool settles, bool target_settles) {
    orchestrator = placement == Placement::ThirdNode ? kOrchestrator : kTarget;
    MigrationHandlerConfig may;
    may.authorized_orchestrators = {AuthorizedOrchestrators::Mode::Listed, {kOrchestrator, kTarget, kOther}};
    wire.add(kSource, may, settles);
    wire.add(kTarget, may, target_settles);
    if (placement == Placement::ThirdNode) wire.add(kOrchestrator, {}, settles);
    expect_from(orchestrator);
    host(kSource);
  }
  // The daemon runs on node `id`, registered there as its own.
  void host(uint64_t id) {
    ASSERT_TRUE(node(id).registry->register_host(std::make_shared<DaemonHost>(
        DaemonHost::Fields{key, std::make_unique<StatefulProcess>(kState), {}, {x, 0, 7, 0x55}, 7})));
  }
  // The target takes the daemon from `principal` (its factory pins that node).
  void expect_from(uint64_t principal) {
    handler(kTarget).target().table().register_factory(
        x, DaemonFactoryRegistration{[] { return std::make_unique<StatefulProcess>(0); }, key, principal});
  }
  void begin(uint64_t by) {
    handler(by).add_record(x, kSource, kTarget);
    wire.in_flight.push_back(Wire::Sent{by, kSource, encode(MigrationMessage::TakeSnapshot{x, kTarget})});
  }

  Wire::Node& node(uint64_t id) { return wire.nodes.at(id); }
  MigrationHandler& handler(uint64_t id) { return *node(id).handler; }
  std::shared_ptr<IncomingMigration> copy_on(uint64_t id) { return handler(id).target().table().incoming(x); }
  // The daemon runs on the node as its own: registered, not a copy waiting for activation.
  bool runs_on(uint64_t id) { return node(id).registry->get(x) != nullptr && !copy_on(id); }
  std::vector<uint64_t> running() {
    std::vector<uint64_t> out;
    for (const auto& [id, n] : wire.nodes) {
      if (wire.gone.count(id) == 0 && runs_on(id)) out.push_back(id);
    }
    return out;
  }
  Bytes state_on(uint64_t id) {
    const auto host = node(id).registry->get(x);
    if (!host) return {};
    return static_cast<StatefulProcess&>(*host->lock()->process).state;
  }
  std::optional<MigrationRecord> record() { return handler(orchestrator).record(x); }
  // The next migration of the daemon, through another orchestrator that the target's factory now
  // pins, moves it.
  void move_through_another_orchestrator() {
    wire.add(kOther, {}, true);
    expect_from(kOther);
    orchestrator = kOther;
    begin(kOther);
    wire.run();
    expect_moved();
  }
  // Nothing of a migration of the daemon is held on any node still here.
  void expect_nothing_held() {
    for (const auto& [id, n] : wire.nodes) {
      if (wire.gone.count(id) != 0) continue;
      SCOPED_TRACE(id);
      EXPECT_FALSE(n.handler->record(x));
      EXPECT_FALSE(n.handler->source().table().get(x));
      EXPECT_FALSE(n.handler->target().table().incoming(x));
      EXPECT_EQ(n.handler->target().reassembly().held_bytes(), 0u);
      EXPECT_EQ(n.handler->settlements(), 0u);
      EXPECT_EQ(n.handler->target().notes(), 0u);
    }
  }
  void expect_moved() {
    EXPECT_EQ(running(), std::vector<uint64_t>{kTarget});
    EXPECT_EQ(state_on(kTarget), Bytes(kState, StatefulProcess::kFill));
    EXPECT_TRUE(handler(kTarget).target().table().completed(x));
    expect_nothing_held();
  }
  void expect_kept() {
    EXPECT_EQ(running(), std::vector<uint64_t>{kSource});
    EXPECT_FALSE(node(kTarget).registry->get(x)) << "the target's copy is gone";
    expect_nothing_held();
  }
  // The snapshot the source's last word named.
  SnapshotMark said_mark() const {
    SnapshotMark out;
    for (const auto& [from, to, m] : wire.delivered) {
      if (const auto* w = std::get_if<MigrationMessage::SourceSettled>(&m.body)) out = w->snapshot;
    }
    return out;
  }
  std::string last_heard(uint64_t id) {
    const auto& heard = node(id).heard;
    return heard.empty() ? std::string("nothing") : heard.back().message;
  }
};

// ---- A message lost once goes again, to a node that takes it ----

struct LostOnceCase {
  const char* name;
  Placement placement;
  bool settles;
  uint8_t type;
  bool from_source;  // lost on its way from (or to) the source, else the target
};

struct LostOnce : Settling, ::testing::TestWithParam<LostOnceCase> {};

TEST_P(LostOnce, TheOrchestratorSaysItAgainToANodeThatTakesItAndTheMigrationCompletes) {
  const LostOnceCase& c = GetParam();
  build(c.placement, c.settles, c.settles);
  // The orchestrator is a node of this build whatever its peers are.
  if (c.placement == Placement::ThirdNode) node(kOrchestrator).settles = true;
  const uint64_t other = c.from_source ? kSource : kTarget;
  const bool from_orchestrator = c.type == kCutoverNotify || c.type == kActivateTarget;
  const uint64_t from = from_orchestrator ? orchestrator : other;
  const uint64_t to = from_orchestrator ? other : orchestrator;
  const uint8_t said = c.type == kCutoverNotify || c.type == kCleanupComplete ? kCutoverNotify : kActivateTarget;
  wire.lose_next(c.type, from, to);
  begin(orchestrator);
  wire.run();
  ASSERT_EQ(wire.lost_of(c.type), 1u);
  const std::size_t first = wire.delivered_of(said, orchestrator, other);
  // Nothing goes again before its time.
  const std::size_t sent = wire.delivered.size();
  wire.advance(handler(orchestrator).repeat_interval() - 1ms);
  EXPECT_EQ(wire.delivered.size(), sent);

  wire.advance(1ms);
  if (!c.settles) {
    // A plain node is told once: the record waits.
    for (uint32_t i = 0; i <= kMigrationRepeatLimit; ++i) wire.advance(handler(orchestrator).repeat_interval());
    EXPECT_EQ(wire.delivered_of(said, orchestrator, other), first);
    EXPECT_TRUE(record());
    EXPECT_LE(running().size(), 1u);
    return;
  }
  expect_moved();
  const std::size_t done = wire.delivered.size();
  wire.advance(handler(orchestrator).repeat_interval());
  EXPECT_EQ(wire.delivered.size(), done) << "nothing is left to say again";
}

INSTANTIATE_TEST_SUITE_P(
    Message, LostOnce,
    ::testing::Values(
        LostOnceCase{"CutoverNotifyThirdNode", Placement::ThirdNode, false, kCutoverNotify, true},
        LostOnceCase{"CleanupCompleteThirdNode", Placement::ThirdNode, false, kCleanupComplete, true},
        LostOnceCase{"ActivateTargetThirdNode", Placement::ThirdNode, false, kActivateTarget, false},
        LostOnceCase{"ActivateAckThirdNode", Placement::ThirdNode, false, kActivateAck, false},
        LostOnceCase{"CutoverNotifyOnTheTarget", Placement::TargetOrchestrates, false, kCutoverNotify, true},
        LostOnceCase{"CleanupCompleteOnTheTarget", Placement::TargetOrchestrates, false, kCleanupComplete, true},
        LostOnceCase{"CutoverNotifyThirdNodeSettling", Placement::ThirdNode, true, kCutoverNotify, true},
        LostOnceCase{"CleanupCompleteThirdNodeSettling", Placement::ThirdNode, true, kCleanupComplete, true},
        LostOnceCase{"ActivateTargetThirdNodeSettling", Placement::ThirdNode, true, kActivateTarget, false},
        LostOnceCase{"ActivateAckThirdNodeSettling", Placement::ThirdNode, true, kActivateAck, false},
        LostOnceCase{"CutoverNotifyOnTheTargetSettling", Placement::TargetOrchestrates, true, kCutoverNotify, true},
        LostOnceCase{"CleanupCompleteOnTheTargetSettling", Placement::TargetOrchestrates, true, kCleanupComplete,
                     true}),
    [](const auto& info) { return std::string(info.param.name); });

// A node that has not been heard since the last saying gets nothing more until it is heard: a
// frozen or dead node would only have the repeats pile up on its way.
struct Repeats : Settling, ::testing::Test {};

TEST_F(Repeats, NothingIsSaidAgainToANodeNotHeardSinceTheLastSaying) {
  build(Placement::ThirdNode, true, true);
  wire.lose_next(kCutoverNotify, kOrchestrator, kSource);
  begin(kOrchestrator);
  wire.run();
  const Nanos every = handler(kOrchestrator).repeat_interval();
  wire.silent_for[kSource] = 10 * every;
  wire.advance(every);
  wire.advance(every);
  EXPECT_EQ(wire.delivered_of(kCutoverNotify, kOrchestrator, kSource), 0u);
  wire.silent_for[kSource] = 0s;  // heard again
  wire.advance(1ms);
  EXPECT_EQ(wire.delivered_of(kCutoverNotify, kOrchestrator, kSource), 1u);
  expect_moved();
}

// ---- Each repeat, by when its answer arrives, to a node of this build and to a plain one ----

// When the answer to the first saying arrives: before the repeat is due; held past it (behind the
// answer to the repeat, when there was one); twice; held behind an older message of its sender
// that arrives again (the source's last chunk, the target's ReplayComplete, an acknowledgement of
// another snapshot); never (every answer lost).
enum class Arrival { Before, After, Twice, BehindAnOlder, Never };

struct AnswerCase {
  uint8_t said;  // CutoverNotify or ActivateTarget (the orchestrator's), SourceSettled (the source's)
  Placement placement;
  Arrival arrival;
  Peer peer;
};

std::vector<AnswerCase> answer_cases() {
  std::vector<AnswerCase> out;
  for (const uint8_t said : {kCutoverNotify, kActivateTarget, kSourceSettled}) {
    for (const Placement placement : {Placement::ThirdNode, Placement::TargetOrchestrates}) {
      // Only the notice crosses to another node when the target orchestrates.
      if (placement == Placement::TargetOrchestrates && said != kCutoverNotify) continue;
      for (const Arrival arrival :
           {Arrival::Before, Arrival::After, Arrival::Twice, Arrival::BehindAnOlder, Arrival::Never}) {
        for (const Peer peer : {Peer::ThisBuild, Peer::Plain}) {
          out.push_back(AnswerCase{said, placement, arrival, peer});
        }
      }
    }
  }
  return out;
}

std::string answer_case_name(const AnswerCase& c) {
  static constexpr const char* kArrivals[] = {"Before", "After", "Twice", "BehindAnOlder", "Never"};
  const char* said = c.said == kCutoverNotify    ? "CutoverNotify"
                     : c.said == kActivateTarget ? "ActivateTarget"
                                                 : "SourceSettled";
  return fmt::format("{}{}AnswerArrives{}To{}", said, c.placement == Placement::ThirdNode ? "ThirdNode" : "OnTheTarget",
                     kArrivals[static_cast<int>(c.arrival)], c.peer == Peer::ThisBuild ? "ThisBuild" : "APlainNode");
}

struct Answers : Settling, ::testing::TestWithParam<AnswerCase> {
  // An older message of `from` to `to` than the answer: one it sent before, again.
  Bytes older(uint8_t said, uint64_t from, uint64_t to) {
    if (said == kSourceSettled) return encode(MigrationMessage::SettledAck{x, SnapshotMark{6, 1}});
    const uint8_t type = said == kCutoverNotify ? 1 : 3;  // the last SnapshotReady, or ReplayComplete
    Bytes out;
    for (const auto& [f, t, m] : wire.delivered) {
      if (f == from && t == to && m.type() == type) out = m.encode().value();
    }
    EXPECT_FALSE(out.empty());
    return out;
  }
};

TEST_P(Answers, TheMessageGoesAgainOnlyToANodeThatTakesItAtMostTheLimitAndTheDaemonNeverRunsOnTwoNodes) {
  const AnswerCase& c = GetParam();
  const bool tagged = c.peer == Peer::ThisBuild;
  build(c.placement, tagged, tagged || c.placement == Placement::TargetOrchestrates);
  if (c.placement == Placement::ThirdNode) node(kOrchestrator).settles = true;  // a node of this build
  const bool word = c.said == kSourceSettled;
  const uint64_t sayer = word ? kSource : orchestrator;
  const uint64_t hearer = c.said == kCutoverNotify ? kSource : kTarget;
  const uint8_t answer = c.said == kCutoverNotify    ? kCleanupComplete
                         : c.said == kActivateTarget ? kActivateAck
                                                     : kSettledAck;
  // The orchestrator's repeats are tried without the source's word, which would activate the target
  // by itself (the word's own repeats are the rows of SourceSettled).
  if (!word) wire.lose_next(kSourceSettled, kSource, kTarget, 1000);
  switch (c.arrival) {
    case Arrival::Before: break;
    case Arrival::After:
    case Arrival::BehindAnOlder: wire.hold_next(answer, hearer, sayer); break;
    case Arrival::Twice: wire.twice_next(answer, hearer, sayer); break;
    case Arrival::Never: wire.lose_next(answer, hearer, sayer, 1000); break;
  }
  begin(orchestrator);
  if (word) {
    // The orchestrator gone for good just after the source's cutover: its word is what the target
    // hears.
    ASSERT_TRUE(wire.run_until([&] { return node(kSource).registry->get(x) == nullptr; }));
    wire.take_away(kOrchestrator);
  }
  wire.run();
  const Nanos every = handler(sayer).repeat_interval();
  EXPECT_EQ(wire.delivered_of(c.said, sayer, hearer), word && !tagged ? 0u : 1u);
  EXPECT_LE(running().size(), 1u);
  if (c.arrival == Arrival::After || c.arrival == Arrival::BehindAnOlder) {
    wire.advance(every);  // the repeat is due
    EXPECT_EQ(wire.delivered_of(c.said, sayer, hearer), !tagged ? (word ? 0u : 1u) : 2u);
    if (c.arrival == Arrival::BehindAnOlder) {
      wire.in_flight.push_back(Wire::Sent{hearer, sayer, older(c.said, hearer, sayer)});
    }
    wire.release();
    wire.run();
  }
  // Long after: the repeats have ended, and a stray chunk's partial snapshot has gone.
  for (uint32_t i = 0; i <= kMigrationRepeatLimit + 1; ++i) {
    wire.advance(every);
    ASSERT_LE(running().size(), 1u) << "after " << i + 1 << " repeat intervals";
  }
  wire.advance(kMigrationStallLimit);

  std::size_t times = 1;
  if (!tagged) {
    times = word ? 0 : 1;
  } else if (c.arrival == Arrival::Never) {
    times = 1 + kMigrationRepeatLimit;
  } else if (c.arrival == Arrival::After || c.arrival == Arrival::BehindAnOlder) {
    times = 2;
  }
  EXPECT_EQ(wire.delivered_of(c.said, sayer, hearer), times);
  if (word && !tagged) {
    // A plain target is never told the word: it keeps the copy it restored, the daemon retired on
    // the source (the README names it).
    EXPECT_EQ(handler(kSource).settlements(), 0u);
    EXPECT_TRUE(copy_on(kTarget));
    EXPECT_TRUE(running().empty());
    return;
  }
  if (c.arrival != Arrival::Never || word) {
    expect_moved();
    return;
  }
  // Never answered: the record says nothing more and waits.
  ASSERT_TRUE(record());
  EXPECT_EQ(record()->phase, c.said == kCutoverNotify ? MigrationPhase::Cutover : MigrationPhase::Complete);
  EXPECT_EQ(record()->repeats, tagged ? kMigrationRepeatLimit : 0u);
  EXPECT_EQ(running(), c.said == kCutoverNotify ? std::vector<uint64_t>{} : std::vector<uint64_t>{kTarget});
  // A late answer still ends it.
  wire.losses.clear();
  const Bytes late = c.said == kCutoverNotify ? encode(MigrationMessage::CleanupComplete{x})
                                              : encode(MigrationMessage::ActivateAck{x, 7});
  wire.in_flight.push_back(Wire::Sent{hearer, sayer, late});
  wire.run();
  expect_moved();
}

INSTANTIATE_TEST_SUITE_P(Table, Answers, ::testing::ValuesIn(answer_cases()),
                         [](const auto& info) { return answer_case_name(info.param); });

// ---- The orchestrator gone for good ----

struct Gone : Settling, ::testing::Test {};

TEST_F(Gone, AfterTheRestoreTheTargetDropsItsCopyAndTheNextMigrationCompletes) {
  build(Placement::ThirdNode, true, true);
  begin(kOrchestrator);
  ASSERT_TRUE(wire.run_until([&] { return copy_on(kTarget) != nullptr; }));
  {
    const auto copy = copy_on(kTarget);
    std::lock_guard lock(copy->mu);
    EXPECT_EQ(copy->source_node, kSource) << "the orchestrator named the source";
  }
  wire.take_away(kOrchestrator);
  wire.advance(1s);  // the source sees its orchestrator's session gone

  expect_kept();
  EXPECT_EQ(last_heard(kSource), fmt::format("migration orchestrator {:#x} gone: its session is gone", kOrchestrator));
  EXPECT_EQ(last_heard(kTarget), fmt::format("migration source {:#x} kept daemon {:#x}", kSource, x));

  move_through_another_orchestrator();
}

TEST_F(Gone, AfterTheRestoreACopyNeverActivatedGivesWayToTheNextMigration) {
  // The target takes no word: it keeps the copy it restored for the orchestrator that is gone.
  build(Placement::ThirdNode, true, false);
  begin(kOrchestrator);
  ASSERT_TRUE(wire.run_until([&] { return copy_on(kTarget) != nullptr; }));
  wire.take_away(kOrchestrator);
  wire.advance(1s);
  EXPECT_TRUE(runs_on(kSource));
  ASSERT_TRUE(copy_on(kTarget)) << "the target refuses the source's failure: it answers to its orchestrator";

  // Its snapshot replaces the copy.
  move_through_another_orchestrator();
  EXPECT_EQ(handler(kTarget).refused_peers(), 1u) << "only the source's failure, no chunk";
}

// The source no longer knows the target's announcement when it lets go (their session came back a
// moment ago): its word waits for it, and is forgotten if the target turns out not to take it.
struct NotKnownYet : Settling, ::testing::TestWithParam<bool> {};

TEST_P(NotKnownYet, TheWordWaitsForTheTargetsAnnouncement) {
  const bool takes = GetParam();
  build(Placement::ThirdNode, true, true);
  begin(kOrchestrator);
  ASSERT_TRUE(wire.run_until([&] { return copy_on(kTarget) != nullptr; }));
  node(kTarget).announced = false;
  wire.take_away(kOrchestrator);
  wire.advance(1s);
  EXPECT_TRUE(copy_on(kTarget));
  EXPECT_EQ(handler(kSource).settlements(), 1u);
  wire.advance(handler(kSource).repeat_interval());
  EXPECT_TRUE(copy_on(kTarget)) << "nothing said while not known";

  node(kTarget).announced = true;
  node(kTarget).settles = takes;
  wire.advance(1ms);
  EXPECT_EQ(handler(kSource).settlements(), 0u);
  if (takes) {
    expect_kept();
  } else {
    EXPECT_TRUE(copy_on(kTarget)) << "a target that does not take the word keeps its copy";
  }
}

INSTANTIATE_TEST_SUITE_P(Target, NotKnownYet, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "TakesIt" : "DoesNotTakeIt"; });

TEST_F(Gone, JustAfterTheSourcesCutoverTheTargetActivatesItsCopy) {
  build(Placement::ThirdNode, true, true);
  begin(kOrchestrator);
  // The source has retired the daemon; its CleanupComplete never reaches the orchestrator.
  ASSERT_TRUE(wire.run_until([&] { return node(kSource).registry->get(x) == nullptr; }));
  wire.take_away(kOrchestrator);
  wire.run();
  expect_moved();
  EXPECT_EQ(wire.delivered_of(kActivateTarget, kOrchestrator, kTarget), 0u);
}

// ---- The source frozen, or started anew ----

TEST_F(Gone, TheSourceFrozenWhileTheNoticeTravelsKeepsTheDaemonAndEverythingElseLetsGo) {
  build(Placement::ThirdNode, true, true);
  begin(kOrchestrator);
  ASSERT_TRUE(wire.run_until([&] { return record() && record()->phase == MigrationPhase::Cutover; }));
  wire.frozen.insert(kSource);
  wire.advance(kMigrationStallLimit);
  // What was said to the source meanwhile is lost (a stream gives up on a peer silent past the
  // dead mark).
  std::erase_if(wire.in_flight, [](const Wire::Sent& m) { return m.to == kSource; });
  wire.frozen.erase(kSource);
  wire.silent_for[kOrchestrator] = kMigrationStallLimit;
  wire.upkeep();  // the source lets the migration go
  wire.run();
  wire.silent_for[kOrchestrator] = 0s;
  wire.advance(handler(kOrchestrator).repeat_interval());

  expect_kept();
  EXPECT_TRUE(last_heard(kOrchestrator).starts_with("cutover refused: ")) << last_heard(kOrchestrator);
}

// Killed with the notice on its way, and started again: with nothing, or running the daemon again
// from state of its own (a program registered it again). A source of this build announces the
// settle messages and is told the notice again: it hands the daemon over when it runs none, and
// refuses the cutover when it does, so that the target drops its copy. A plain source is not told
// again: it would answer CleanupComplete either way, and the daemon would then run on two nodes.
// The record waits, with the target's copy never activated.

struct StartedAnew : Settling, ::testing::TestWithParam<std::tuple<Peer, bool>> {};

TEST_P(StartedAnew, TheNoticeGoesAgainOnlyToASourceThatTakesItAndTheDaemonNeverRunsOnTwoNodes) {
  const bool tagged = std::get<0>(GetParam()) == Peer::ThisBuild;
  const bool runs_again = std::get<1>(GetParam());
  build(Placement::ThirdNode, tagged, tagged);
  node(kOrchestrator).settles = true;
  begin(kOrchestrator);
  ASSERT_TRUE(wire.run_until([&] { return record() && record()->phase == MigrationPhase::Cutover; }));
  wire.restart(kSource).plain = !tagged;
  if (runs_again) host(kSource);
  for (uint32_t i = 0; i <= kMigrationRepeatLimit; ++i) {
    wire.advance(handler(kOrchestrator).repeat_interval());
    ASSERT_LE(running().size(), 1u) << "after " << i + 1 << " repeat intervals";
  }

  if (tagged && !runs_again) {
    expect_moved();
    EXPECT_EQ(wire.delivered_of(kCleanupComplete, kSource, kOrchestrator), 1u);
  } else if (tagged) {
    EXPECT_EQ(last_heard(kOrchestrator),
              fmt::format("cutover refused: daemon {:#x} still runs here, with no migration of it under way", x));
    expect_kept();
  } else {
    // The notice went once, to the node that was killed.
    EXPECT_EQ(wire.delivered_of(kCutoverNotify, kOrchestrator, kSource), 0u);
    ASSERT_TRUE(record());
    EXPECT_EQ(record()->phase, MigrationPhase::Cutover);
    EXPECT_EQ(record()->repeats, 0u);
    EXPECT_TRUE(copy_on(kTarget)) << "never activated";
    EXPECT_EQ(running(), runs_again ? std::vector<uint64_t>{kSource} : std::vector<uint64_t>{});
  }
}

INSTANTIATE_TEST_SUITE_P(Source, StartedAnew,
                         ::testing::Combine(::testing::Values(Peer::ThisBuild, Peer::Plain), ::testing::Bool()),
                         [](const auto& info) {
                           const bool ours = std::get<0>(info.param) == Peer::ThisBuild;
                           return fmt::format("{}{}", ours ? "ThisBuild" : "Plain",
                                              std::get<1>(info.param) ? "RunningItAgain" : "WithoutIt");
                         });

// ---- The target frozen ----

TEST_F(Gone, ATargetThatMissedItsOrchestratorsFailureDropsItsCopyOnTheSourcesWord) {
  build(Placement::ThirdNode, true, true);
  begin(kOrchestrator);
  ASSERT_TRUE(wire.run_until([&] { return copy_on(kTarget) != nullptr; }));
  wire.frozen.insert(kTarget);
  wire.run();
  // The orchestrator gives up; its failure and the source's first word are lost on their way to
  // the frozen target.
  wire.advance(kMigrationStallLimit);
  EXPECT_FALSE(record());
  EXPECT_EQ(running(), std::vector<uint64_t>{kSource});
  std::erase_if(wire.in_flight, [](const Wire::Sent& m) { return m.to == kTarget; });
  wire.frozen.erase(kTarget);
  ASSERT_TRUE(copy_on(kTarget));
  wire.advance(handler(kSource).repeat_interval());
  expect_kept();
}

TEST_F(Gone, APartialSnapshotGoesAtTheStallLimit) {
  build(Placement::ThirdNode, true, true);
  begin(kOrchestrator);
  // The first chunk passes the orchestrator; the others never come.
  ASSERT_TRUE(wire.run_until([&] { return record() && record()->progress == 1; }));
  wire.frozen.insert(kOrchestrator);
  wire.run();
  wire.advance(kMigrationStallLimit - 1s);
  EXPECT_GT(handler(kTarget).target().reassembly().held_bytes(), 0u);
  wire.advance(1s);
  EXPECT_EQ(handler(kTarget).target().reassembly().held_bytes(), 0u);

  // Its stray chunks are refused from then on, as after a failure; the first chunk of another
  // snapshot is taken: it begins another migration.
  Bytes stray;
  for (const Wire::Sent& m : wire.in_flight) {
    if (m.from == kSource && m.bytes[0] == 1) stray = m.bytes;
  }
  ASSERT_FALSE(stray.empty());
  EXPECT_FALSE(handler(kTarget).handle_migration_message(stray, kOrchestrator));
  EXPECT_EQ(handler(kTarget).target().reassembly().held_bytes(), 0u);
  DaemonSnapshot another;
  another.state = wire::SharedBytes::copy_of(Bytes(kState, 0x33));
  another.entity_key = key.entity_id();
  another.through_seq = 7;
  another.head_link = {x, 0, 7, 0x55};
  another.created_at_ns = 1;
  auto chunks = lifecycle::chunk_snapshot(x, another.encode().value(), 7).value();
  EXPECT_TRUE(handler(kTarget).handle_migration_message(chunks[0].encode().value(), kOrchestrator));
  EXPECT_GT(handler(kTarget).target().reassembly().held_bytes(), 0u);
}

// ---- Repeats, and nodes that take no part ----

TEST_F(Gone, RepeatsAreAnsweredTheSameWay) {
  build(Placement::ThirdNode, true, true);
  begin(kOrchestrator);
  wire.run();
  expect_moved();
  const auto twice = [&](uint64_t to, uint64_t from, MigrationMessage::Body body) {
    const Bytes bytes = encode(std::move(body));
    auto first = handler(to).handle_migration_message(bytes, from);
    auto second = handler(to).handle_migration_message(bytes, from);
    EXPECT_TRUE(first && second);
    if (!first || !second) return std::vector<OutboundMessage>{};
    EXPECT_EQ(*first, *second);
    return *first;
  };
  // The one answer of `out`, as it was sent.
  const auto answer = [](const std::vector<OutboundMessage>& out) -> Bytes {
    EXPECT_EQ(out.size(), 1u);
    return out.empty() ? Bytes{} : out[0].bytes;
  };
  EXPECT_EQ(answer(twice(kSource, kOrchestrator, MigrationMessage::CutoverNotify{x, kTarget})),
            encode(MigrationMessage::CleanupComplete{x}));
  EXPECT_EQ(answer(twice(kTarget, kOrchestrator, MigrationMessage::ActivateTarget{x})),
            encode(MigrationMessage::ActivateAck{x, 7}));
  const SnapshotMark mark = said_mark();
  EXPECT_EQ(answer(twice(kTarget, kSource, MigrationMessage::SourceSettled{x, mark, SettleOutcome::Retired})),
            encode(MigrationMessage::SettledAck{x, mark}));
  expect_moved();

  // The target started anew has nothing to activate: a node that takes the settle messages hears
  // so, any other gets no answer.
  wire.restart(kTarget);
  const auto none = handler(kTarget).handle_migration_message(encode(MigrationMessage::ActivateTarget{x}), kOrchestrator);
  ASSERT_TRUE(none);
  const Bytes nothing = encode(MigrationMessage::MigrationFailed{
      x, lifecycle::MigrationFailureReason::state_failed(fmt::format("nothing of daemon {:#x} here to activate", x))});
  EXPECT_EQ(answer(*none), nothing);
  node(kOrchestrator).settles = false;
  EXPECT_FALSE(handler(kTarget).handle_migration_message(encode(MigrationMessage::ActivateTarget{x}), kOrchestrator));
}

TEST_F(Gone, WordsFromANodeThatTakesNoPartAreRefused) {
  build(Placement::ThirdNode, true, true);
  wire.add(kStranger, {}, true);
  begin(kOrchestrator);
  ASSERT_TRUE(wire.run_until([&] { return copy_on(kTarget) != nullptr; }));
  SnapshotMark mark;
  {
    const auto copy = copy_on(kTarget);
    std::lock_guard lock(copy->mu);
    mark = SnapshotMark{copy->snapshot_seq, copy->snapshot_created_at};
  }
  MigrationHandler& target = handler(kTarget);
  const auto say = [&](MigrationMessage::Body body) {
    return target.handle_migration_message(encode(std::move(body)), kStranger);
  };
  for (const SettleOutcome outcome : {SettleOutcome::Kept, SettleOutcome::Retired}) {
    const auto out = say(MigrationMessage::SourceSettled{x, mark, outcome});
    ASSERT_TRUE(out);  // heard and acknowledged, and nothing done
    const auto copy = copy_on(kTarget);
    ASSERT_TRUE(copy) << "the copy stays";
    std::lock_guard lock(copy->mu);
    EXPECT_NE(copy->phase, MigrationPhase::Cutover) << "and is not activated";
  }
  EXPECT_EQ(target.refused_peers(), 2u);
  EXPECT_FALSE(say(MigrationMessage::SnapshotSource{x, mark, kStranger}));
  EXPECT_EQ(target.refused_peers(), 3u);
  {
    const auto copy = copy_on(kTarget);
    std::lock_guard lock(copy->mu);
    EXPECT_EQ(copy->source_node, kSource);
  }

  // The source's word after its cutover is acknowledged by the target alone.
  wire.lose_next(kSettledAck, kTarget, kSource);
  wire.run();
  ASSERT_EQ(handler(kSource).settlements(), 1u);
  EXPECT_FALSE(handler(kSource).handle_migration_message(encode(MigrationMessage::SettledAck{x, mark}), kStranger));
  EXPECT_EQ(handler(kSource).settlements(), 1u);
  wire.advance(handler(kSource).repeat_interval());
  expect_moved();
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::grivix
