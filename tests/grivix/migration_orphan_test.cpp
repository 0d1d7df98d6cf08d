// A source whose orchestrator is gone lets the migration go: its outgoing entry goes when the
// orchestrator's session is gone, was replaced, or has been silent for the stall limit, with
// MigrationFailed heard here and sent to the target (when that is a third node), the daemon still
// registered; while the orchestrator is heard, or when this node orchestrates, the entry stays.
// A TakeSnapshot for a daemon whose entry has lost its orchestrator is taken, not refused as
// already migrating. A source cleans up only a daemon it retired: a CutoverNotify for one it still
// runs with no migration of it under way (let go, failed, never begun) is refused with
// MigrationFailed, a repeated one after a real cutover is answered CleanupComplete again; and an
// entry a cutover has taken is never let go, nor a let-go entry cut over.
#include "src/adapter/qel/grivix/migration_handler.hpp"

#include "tests/grivix/stateful_process.hpp"
#include "tests/support/test_keys.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qel::grivix {
inline namespace QEL_TEST_LOCAL {

using identity::EntityKeypair;
using lifecycle::MigrationError;
using lifecycle::MigrationFailureReason;
using lifecycle::MigrationMessage;
using lifecycle::MigrationPhase;
using lifecycle::OutboundMessage;
using namespace std::chrono_literals;

constexpr uint64_t kSourceNode = 1;
constexpr uint64_t kOrchestratorNode = 2;
constexpr uint64_t kTargetNode = 3;
constexpr uint64_t kFirstSession = 0x51;

std::vector<uint8_t> encode(MigrationMessage::Body body) { return MigrationMessage{std::move(body)}.encode().value(); }

struct OrphanedSource : ::testing::Test {
  ManualClock clock;
  const EntityKeypair key = EntityKeypair::from_signing_key(testing::key_of(0x61));
  const uint64_t x = key.origin_hash();
  std::shared_ptr<DaemonRegistry> registry = std::make_shared<DaemonRegistry>(clock);
  std::map<uint64_t, PeerSessionState> sessions;  // what the node holds now, by peer
  std::vector<std::pair<uint64_t, MigrationFailureReason>> heard;
  std::shared_ptr<MigrationHandler> handler;

  void SetUp() override {
    MigrationHandlerConfig config;
    config.local_node = kSourceNode;
    config.authorized_orchestrators = {AuthorizedOrchestrators::Mode::Listed, {kOrchestratorNode}};
    config.on_failed = [this](uint64_t origin, MigrationFailureReason r) { heard.emplace_back(origin, std::move(r)); };
    handler = std::make_shared<MigrationHandler>(registry, clock, std::move(config));
    handler->set_peer_sessions([this](uint64_t node) -> std::optional<PeerSessionState> {
      const auto it = sessions.find(node);
      if (it == sessions.end()) return std::nullopt;
      return it->second;
    });
    ASSERT_TRUE(registry->register_host(std::make_shared<DaemonHost>(
        DaemonHost::Fields{key, std::make_unique<testing::StatefulProcess>(20'000), {}, {x, 0, 4, 0}, 4})));
    sessions[kOrchestratorNode] = PeerSessionState{kFirstSession, 0s};
    sessions[kTargetNode] = PeerSessionState{0x61, 0s};
  }

  // TakeSnapshot from `orchestrator` naming `target`: the chunks it answers, or its error.
  Result<std::vector<OutboundMessage>, MigrationError> take(uint64_t orchestrator, uint64_t target = kTargetNode) {
    return handler->handle_migration_message(encode(MigrationMessage::TakeSnapshot{x, target}), orchestrator);
  }
  bool outgoing() { return handler->source().table().get(x) != nullptr; }
  // CutoverNotify from the orchestrator naming the target: what it answers.
  std::vector<OutboundMessage> cutover() {
    return handler->handle_migration_message(encode(MigrationMessage::CutoverNotify{x, kTargetNode}), kOrchestratorNode)
        .value();
  }
  MigrationMessage refused() const {
    return MigrationMessage{MigrationMessage::MigrationFailed{
        x, MigrationFailureReason::state_failed(fmt::format(
               "cutover refused: daemon {:#x} still runs here, with no migration of it under way", x))}};
  }
};

TEST_F(OrphanedSource, LetsGoOnlyOfAMigrationWhoseOrchestratorIsGone) {
  struct Case {
    const char* what;
    std::optional<PeerSessionState> now;  // the orchestrator's session at the check
    const char* why;                      // empty: the entry stays
  };
  const Case cases[] = {
      {"heard a moment ago", PeerSessionState{kFirstSession, 29s}, ""},
      {"silent for the stall limit", PeerSessionState{kFirstSession, 30s}, "silent for 30 s"},
      {"no session", std::nullopt, "its session is gone"},
      {"a new session", PeerSessionState{kFirstSession + 1, 0s}, "its session was replaced"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    heard.clear();
    sessions[kOrchestratorNode] = PeerSessionState{kFirstSession, 0s};
    if (!outgoing()) {
      ASSERT_TRUE(take(kOrchestratorNode));
    }
    ASSERT_TRUE(outgoing());

    if (c.now) {
      sessions[kOrchestratorNode] = *c.now;
    } else {
      sessions.erase(kOrchestratorNode);
    }
    const std::vector<OutboundMessage> told = handler->fail_orphaned();
    if (std::string(c.why).empty()) {
      EXPECT_TRUE(outgoing());
      EXPECT_TRUE(told.empty());
      EXPECT_TRUE(heard.empty());
      continue;
    }
    EXPECT_FALSE(outgoing());
    EXPECT_TRUE(registry->get(x)) << "the daemon still runs here";
    const auto reason = MigrationFailureReason::state_failed(
        fmt::format("migration orchestrator {:#x} gone: {}", kOrchestratorNode, c.why));
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0], std::make_pair(x, reason));
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].destination, kTargetNode);
    EXPECT_EQ(told[0].bytes, encode(MigrationMessage::MigrationFailed{x, reason}));
    EXPECT_TRUE(handler->fail_orphaned().empty()) << "once only";
  }
}

// Stopped past the stall limit, the node heard nothing of its orchestrator for as long, though
// the session lives on and the orchestrator's last heartbeats were read on waking: what it said
// meanwhile (a failure) may never come, so the migration is let go the same way.
TEST_F(OrphanedSource, ANodeStoppedPastTheLimitLetsGoAsIfItsOrchestratorHadBeenSilent) {
  ASSERT_TRUE(take(kOrchestratorNode));
  EXPECT_TRUE(handler->fail_after_stop(29s).empty());
  EXPECT_TRUE(outgoing());
  const std::vector<OutboundMessage> told = handler->fail_after_stop(30s);
  EXPECT_FALSE(outgoing());
  EXPECT_TRUE(registry->get(x)) << "the daemon still runs here";
  const auto reason = MigrationFailureReason::state_failed(
      fmt::format("migration orchestrator {:#x} gone: not heard for 30 s, this node was stopped", kOrchestratorNode));
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0], std::make_pair(x, reason));
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].bytes, encode(MigrationMessage::MigrationFailed{x, reason}));

  // Not an entry this node orchestrates itself: its record was stopped with it.
  ASSERT_TRUE(take(kSourceNode));
  EXPECT_TRUE(handler->fail_after_stop(60s).empty());
  EXPECT_TRUE(outgoing());
}

TEST_F(OrphanedSource, TellsNoOneElseWhenTheOrchestratorWasTheTarget) {
  ASSERT_TRUE(take(kOrchestratorNode, kOrchestratorNode));
  sessions.erase(kOrchestratorNode);
  EXPECT_TRUE(handler->fail_orphaned().empty());
  EXPECT_FALSE(outgoing());
  EXPECT_EQ(heard.size(), 1u);
}

TEST_F(OrphanedSource, KeepsAMigrationItOrchestratesOrWhenItCannotSeeSessions) {
  ASSERT_TRUE(take(kSourceNode));  // this node orchestrates
  sessions.clear();
  EXPECT_TRUE(handler->fail_orphaned().empty());
  EXPECT_TRUE(outgoing());
  handler->source().table().remove(x);

  ASSERT_TRUE(take(kOrchestratorNode));
  handler->set_peer_sessions({});
  EXPECT_TRUE(handler->fail_orphaned().empty());
  EXPECT_TRUE(outgoing());
  EXPECT_TRUE(heard.empty());
}

TEST_F(OrphanedSource, ASnapshotRequestIsTakenOnceTheEntryHasLostItsOrchestrator) {
  ASSERT_TRUE(take(kOrchestratorNode));
  // Asked again while the orchestrator is heard on the session it asked on: already migrating.
  auto again = take(kOrchestratorNode);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), MigrationError::already_migrating(x));

  // The orchestrator started anew and asks on its new session: the old entry goes, the snapshot
  // is taken (three chunks to the orchestrator, after the failure for the old target).
  sessions[kOrchestratorNode] = PeerSessionState{kFirstSession + 1, 0s};
  auto taken = take(kOrchestratorNode);
  ASSERT_TRUE(taken);
  ASSERT_EQ(taken->size(), 4u);
  EXPECT_EQ(taken->at(0).destination, kTargetNode);
  EXPECT_EQ(MigrationMessage::decode(taken->at(0).bytes)->type(), 6);
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(taken->at(i).destination, kOrchestratorNode);
  EXPECT_TRUE(outgoing());
  // The new entry belongs to the new session: it stays while that one is heard.
  EXPECT_TRUE(handler->fail_orphaned().empty());
  EXPECT_TRUE(outgoing());
}

TEST_F(OrphanedSource, ACutoverIsCleanedUpOnlyOnceTheDaemonIsRetiredHere) {
  struct Case {
    const char* what;
    std::function<void()> before;  // what happened to the migration before the notice
    bool cleaned_up;
  };
  const Case cases[] = {
      {"let go: its orchestrator silent past the limit",
       [&] {
         ASSERT_TRUE(take(kOrchestratorNode));
         sessions[kOrchestratorNode] = PeerSessionState{kFirstSession, 30s};
         (void)handler->fail_orphaned();
         sessions[kOrchestratorNode] = PeerSessionState{kFirstSession, 0s};
         ASSERT_FALSE(outgoing());
       },
       false},
      {"failed: MigrationFailed from its orchestrator",
       [&] {
         ASSERT_TRUE(take(kOrchestratorNode));
         ASSERT_TRUE(handler->handle_migration_message(
             encode(MigrationMessage::MigrationFailed{x, MigrationFailureReason::state_failed("restore failed")}),
             kOrchestratorNode));
         ASSERT_FALSE(outgoing());
       },
       false},
      {"never begun", [] {}, false},
      {"cut over", [&] { ASSERT_TRUE(take(kOrchestratorNode)); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.before();
    const auto answers = cutover();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].destination, kOrchestratorNode);
    const MigrationMessage answer = MigrationMessage::decode(answers[0].bytes).value();
    if (!c.cleaned_up) {
      EXPECT_EQ(answer, refused());
      EXPECT_TRUE(registry->get(x)) << "the daemon still runs here";
      EXPECT_FALSE(outgoing());
      continue;
    }
    EXPECT_EQ(answer, (MigrationMessage{MigrationMessage::CleanupComplete{x}}));
    EXPECT_FALSE(registry->get(x));
    // The same notice again, as after a lost CleanupComplete: cleaned up again.
    const auto again = cutover();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(MigrationMessage::decode(again[0].bytes).value(), (MigrationMessage{MigrationMessage::CleanupComplete{x}}));
  }
}

TEST_F(OrphanedSource, AnEntryACutoverTookIsNeverLetGo) {
  ASSERT_TRUE(take(kOrchestratorNode));
  const auto entry = handler->source().table().get(x);
  {
    std::lock_guard lock(entry->mu);
    entry->phase = MigrationPhase::Cutover;  // as the cutover leaves it until it retires the daemon
  }
  for (const auto& now : {std::optional<PeerSessionState>{PeerSessionState{kFirstSession, 3600s}},
                          std::optional<PeerSessionState>{PeerSessionState{kFirstSession + 1, 0s}},
                          std::optional<PeerSessionState>{}}) {
    if (now) {
      sessions[kOrchestratorNode] = *now;
    } else {
      sessions.erase(kOrchestratorNode);
    }
    EXPECT_TRUE(handler->fail_orphaned().empty());
    EXPECT_FALSE(handler->source().table().let_go(x, entry));
    EXPECT_EQ(take(kOrchestratorNode).error(), MigrationError::already_migrating(x));
    EXPECT_EQ(handler->source().table().get(x), entry);
  }
  EXPECT_TRUE(heard.empty());
}

TEST_F(OrphanedSource, AnEntryLetGoIsCutOverByNothing) {
  ASSERT_TRUE(take(kOrchestratorNode));
  const auto entry = handler->source().table().get(x);
  {
    // Let go, and not yet out of the table.
    std::lock_guard lock(entry->mu);
    entry->let_go = true;
  }
  EXPECT_EQ(MigrationMessage::decode(cutover().at(0).bytes).value(), refused());
  EXPECT_TRUE(registry->get(x));
  std::lock_guard lock(entry->mu);
  EXPECT_EQ(entry->phase, MigrationPhase::Snapshot);
}

// The cutover and the let-go of one migration at the same moment, on two threads, in many rounds:
// whichever wins, the daemon has one owner. Either it is retired here, CleanupComplete answered and
// nothing heard; or it runs here still, the notice refused and the let-go heard.
TEST_F(OrphanedSource, ACutoverAndALetGoAtOnceLeaveTheDaemonWithOneOwner) {
  std::mutex sessions_mu;  // the node's sessions, read by the let-go's thread
  handler->set_peer_sessions([&](uint64_t node) -> std::optional<PeerSessionState> {
    std::lock_guard lock(sessions_mu);
    const auto it = sessions.find(node);
    if (it == sessions.end()) return std::nullopt;
    return it->second;
  });
  int retired = 0;
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    heard.clear();
    {
      std::lock_guard lock(sessions_mu);
      sessions[kOrchestratorNode] = PeerSessionState{kFirstSession, 0s};
    }
    if (!registry->get(x)) {
      ASSERT_TRUE(registry->register_host(std::make_shared<DaemonHost>(
          DaemonHost::Fields{key, std::make_unique<testing::StatefulProcess>(20'000), {}, {x, 0, 4, 0}, 4})));
    }
    ASSERT_TRUE(take(kOrchestratorNode));
    ASSERT_TRUE(handler->fail_orphaned().empty());  // notes the orchestrator's session
    {
      std::lock_guard lock(sessions_mu);
      sessions[kOrchestratorNode] = PeerSessionState{kFirstSession, 30s};
    }
    std::atomic<int> ready{0};
    std::vector<OutboundMessage> answers;
    std::thread notice([&] {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      answers = cutover();
    });
    ready.fetch_add(1);
    while (ready.load() < 2) {
    }
    (void)handler->fail_orphaned();
    notice.join();
    ASSERT_EQ(answers.size(), 1u);
    const MigrationMessage answer = MigrationMessage::decode(answers[0].bytes).value();
    EXPECT_FALSE(outgoing());
    if (registry->get(x)) {
      EXPECT_EQ(answer, refused());
      EXPECT_EQ(heard.size(), 1u);
    } else {
      ++retired;
      EXPECT_EQ(answer, (MigrationMessage{MigrationMessage::CleanupComplete{x}}));
      EXPECT_TRUE(heard.empty());
    }
  }
  std::printf("cut over in %d of 200 rounds, let go in the others\n", retired);
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::grivix
