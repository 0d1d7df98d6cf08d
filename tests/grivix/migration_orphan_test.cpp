// A source whose orchestrator is gone lets the migration go: its outgoing entry goes when the
// orchestrator's session is gone, was replaced, or has been silent for the stall limit, with
// MigrationFailed heard here and sent to the target (when that is a third node), the daemon still
// registered; while the orchestrator is heard, or when this node orchestrates, the entry stays.
// A TakeSnapshot for a daemon whose entry has lost its orchestrator is taken, not refused as
// already migrating.
#include "src/adapter/qel/grivix/migration_handler.hpp"

#include "tests/grivix/stateful_process.hpp"
#include "tests/support/test_keys.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qel::grivix {
inline namespace QEL_TEST_LOCAL {

using identity::EntityKeypair;
using lifecycle::MigrationError;
using lifecycle::MigrationFailureReason;
using lifecycle::MigrationMessage;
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

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::grivix
