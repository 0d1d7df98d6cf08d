// A migration ends with the daemon on exactly one node when one of its messages is lost or its
// orchestrator is gone for good, among handlers joined by an in-memory wire on the manual clock:
// - a CutoverNotify, CleanupComplete, ActivateTarget or ActivateAck lost once is made good by the
//   orchestrator saying CutoverNotify or ActivateTarget again, whether or not the source and the
//   target take the settle messages, and nothing goes again before its time, nor to a node not
//   heard since it was last said;
// - the orchestrator gone for good after the target restored: the source lets go and its word makes
//   the target drop its copy, and the next migration through another orchestrator completes; a
//   target that does not take the word keeps its copy, which the next migration replaces;
// - the orchestrator gone for good just after the source's cutover: the source's word makes the
//   target activate its copy;
// - the source frozen while the cutover notice travels, the notice lost meanwhile: the source lets
//   go, the target drops its copy, the orchestrator's repeated notice is refused and ends its record;
// - the source started anew without the daemon: a repeated notice is answered CleanupComplete and
//   the target's copy is activated, unless the node will start the daemon again;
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
constexpr uint8_t kSettledAck = 12;

Bytes encode(MigrationMessage::Body body) { return MigrationMessage{std::move(body)}.encode().value(); }

enum class Placement { TargetOrchestrates, ThirdNode };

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
    ASSERT_TRUE(node(kSource).registry->register_host(std::make_shared<DaemonHost>(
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

// ---- A message lost once goes again ----

struct LostOnceCase {
  const char* name;
  Placement placement;
  bool settles;
  uint8_t type;
  bool from_source;  // lost on its way from (or to) the source, else the target
};

struct LostOnce : Settling, ::testing::TestWithParam<LostOnceCase> {};

TEST_P(LostOnce, TheOrchestratorSaysItAgainAndTheMigrationCompletes) {
  const LostOnceCase& c = GetParam();
  build(c.placement, c.settles, c.settles);
  const uint64_t other = c.from_source ? kSource : kTarget;
  const bool from_orchestrator = c.type == kCutoverNotify || c.type == kActivateTarget;
  const uint64_t from = from_orchestrator ? orchestrator : other;
  const uint64_t to = from_orchestrator ? other : orchestrator;
  wire.lose_next(c.type, from, to);
  begin(orchestrator);
  wire.run();
  ASSERT_EQ(wire.lost_of(c.type), 1u);
  // Nothing goes again before its time.
  const std::size_t sent = wire.delivered.size();
  wire.advance(handler(orchestrator).repeat_interval() - 1ms);
  EXPECT_EQ(wire.delivered.size(), sent);

  wire.advance(1ms);
  expect_moved();
  if (!c.settles) {
    // Said again once, and answered.
    EXPECT_EQ(wire.delivered_of(c.type, from, to), 1u);
  }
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
  build(Placement::ThirdNode, false, false);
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

struct StartedAnew : Settling, ::testing::TestWithParam<bool> {};

TEST_P(StartedAnew, TheSourcesAnswerToARepeatedNoticeDependsOnWhetherItWillRunTheDaemonAgain) {
  const bool starts_again = GetParam();
  build(Placement::ThirdNode, true, true);
  if (starts_again) node(kSource).config.starts_again = [x = x](uint64_t origin) { return origin == x; };
  begin(kOrchestrator);
  ASSERT_TRUE(wire.run_until([&] { return record() && record()->phase == MigrationPhase::Cutover; }));
  // Killed with the notice on its way, and started again holding nothing.
  wire.restart(kSource);
  wire.advance(handler(kOrchestrator).repeat_interval());

  if (!starts_again) {
    expect_moved();
    EXPECT_EQ(wire.delivered_of(kCleanupComplete, kSource, kOrchestrator), 1u);
    return;
  }
  EXPECT_EQ(last_heard(kOrchestrator), fmt::format("cutover refused: daemon {:#x} will be started again here", x));
  EXPECT_FALSE(node(kTarget).registry->get(x)) << "the target's copy is gone: the source will run the daemon";
  EXPECT_TRUE(running().empty());
  expect_nothing_held();
}

INSTANTIATE_TEST_SUITE_P(Source, StartedAnew, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "WillStartItAgain" : "WithoutIt"; });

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
