// Migrations between node processes on loopback (grivix_migration_node, built beside this test),
// with real clocks: a daemon moves from a source through an orchestrator on a third process to a
// target; a target that orchestrates is killed with SIGKILL in the middle of the transfer, after
// which the source lets the migration go (its orchestrator silent past the limit, or back with a
// new session), the daemon runs on the source alone, and the next migration of it completes; and
// the orchestrator (the target, or a third process) is frozen with SIGSTOP just after the first
// chunks reached the target, past the source's silence limit, then thawed with SIGCONT: the daemon
// ends active on exactly one node; and after any node of a migration through a third process was
// frozen past the dead mark, the next migration between the same nodes moves.
// `QEL_MIGRATION_FREEZE_RUNS` sets how many frozen runs each placement makes, and
// `QEL_MIGRATION_AFTER_FREEZE_RUNS` how many runs each frozen role makes (1 when unset).
#include "tests/grivix/migration_process.hpp"
#include "tests/support/runtime_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qel::grivix {
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

std::string node_binary() { return testing::migration_node_binary(); }

// The daemon's state size on the source: 16 MiB, about 2,400 chunks.
constexpr size_t kState = 16u << 20;

using State = testing::MigrationProcessState;
using Node = testing::MigrationProcess;

struct MigrationAcrossProcesses : ::testing::Test {
  void SetUp() override {
    if (!std::filesystem::exists(node_binary())) GTEST_SKIP() << "no " << node_binary();
  }

  static std::unique_ptr<Node> start(uint8_t seed, uint64_t heartbeat_ms = 200) {
    auto n = std::make_unique<Node>(seed, heartbeat_ms);
    EXPECT_TRUE(n->ready());
    return n;
  }

  // Whether the daemon, with `digest`, runs on `on` and not on `off`, and nothing of its migration
  // is left there.
  static bool moved(Node& on, Node& off, const std::string& digest) {
    const auto a = on.state();
    const auto b = off.state();
    return a && b && a->hosted && a->digest == digest && a->completed && !a->incoming && !a->record && !b->hosted &&
           !b->outgoing;
  }
};

TEST_F(MigrationAcrossProcesses, ThroughAnOrchestratorOnAThirdProcess) {
  auto source = start(21), orchestrator = start(22), target = start(23);
  ASSERT_TRUE(orchestrator->meet(*source));
  ASSERT_TRUE(orchestrator->meet(*target));
  ASSERT_TRUE(source->ok("handler 30000 " + orchestrator->id, "handler ok"));
  ASSERT_TRUE(orchestrator->ok("handler 30000 -", "handler ok"));
  ASSERT_TRUE(target->ok("handler 30000 -", "handler ok"));
  ASSERT_TRUE(target->ok("expect " + orchestrator->id, "expect ok"));
  ASSERT_TRUE(source->ok(fmt::format("host {}", kState), "host ok"));
  const std::string digest = source->state().value_or(State{}).digest;

  const auto begun = SteadyClock::now();
  ASSERT_TRUE(orchestrator->ok(fmt::format("begin {} {}", source->id, target->id), "begin ok"));
  ASSERT_TRUE(test::wait_until([&] { return moved(*target, *source, digest) && !orchestrator->state()->record; }, 60s))
      << "target reassembly: " << target->state().value_or(State{}).reassembly
      << " bytes; failure on the source: " << source->ask("failure").value_or("?");
  const double seconds = std::chrono::duration<double>(SteadyClock::now() - begun).count();
  std::printf("16 MiB through an orchestrator on a third process: %.2f s (%.3f s per MiB)\n", seconds,
              seconds / (kState >> 20));
  EXPECT_EQ(source->state()->failures + orchestrator->state()->failures + target->state()->failures, 0u);
}

// Whether the killed target comes back at once (the source then sees a new session of it) or only
// after the source has let the migration go for its orchestrator's silence.
struct KilledOrchestratingTarget : MigrationAcrossProcesses, ::testing::WithParamInterface<bool> {};

// The source's silence limit while a migration runs: an hour, so that no starved but live target
// is given up however busy the machine; it is lowered only once the target is dead.
constexpr uint64_t kHourMs = 3'600'000;

TEST_P(KilledOrchestratingTarget, TheSourceLetsGoAndTheNextMigrationCompletes) {
  const bool back_at_once = GetParam();
  auto source = start(31);
  auto target = start(32);
  ASSERT_TRUE(target->meet(*source));
  ASSERT_TRUE(source->ok(fmt::format("handler {} {}", kHourMs, target->id), "handler ok"));
  ASSERT_TRUE(source->ok(fmt::format("host {}", kState), "host ok"));
  const std::string digest = source->state().value_or(State{}).digest;
  const auto orchestrate = [&] {
    ASSERT_TRUE(target->ok("handler 30000 -", "handler ok"));
    ASSERT_TRUE(target->ok("expect " + target->id, "expect ok"));
    ASSERT_TRUE(target->ok(fmt::format("begin {} {}", source->id, target->id), "begin ok"));
  };
  orchestrate();
  // Mid-transfer: chunks have reached the target, the snapshot is not whole yet.
  ASSERT_TRUE(test::wait_until([&] { return target->state().value_or(State{}).reassembly > 0; }, 20s));
  target->kill();
  const auto killed = SteadyClock::now();
  {
    const auto s = source->state();
    ASSERT_TRUE(s && s->hosted && s->outgoing)
        << "the source still hands the daemon over; source: " << source->ask("state").value_or("?") << ", "
        << source->ask("failure").value_or("?");
  }

  if (!back_at_once) {
    // The target is dead: from now on a second of silence is enough.
    ASSERT_TRUE(source->ok("limit 1000", "limit ok"));
    // The source lets its outgoing entry go before it hears the failure.
    ASSERT_TRUE(test::wait_until([&] { return source->state().value_or(State{}).failures > 0; }, 20s));
    const auto waited = std::chrono::duration<double>(SteadyClock::now() - killed).count();
    std::printf("the source let the migration go %.1f s after its orchestrating target was killed\n", waited);
    const auto s = source->state();
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->outgoing);
    EXPECT_TRUE(s->hosted && s->digest == digest) << "the daemon runs on the source";
    EXPECT_EQ(s->failures, 1u);
    // Gone for its silence, or, had the node already dropped the dead peer's session, for that.
    const std::string gone = fmt::format("failure migration orchestrator {:#x} gone: ", target->node_id());
    const std::string failure = source->ask("failure").value_or("");
    EXPECT_TRUE(failure.starts_with(gone + "silent for") || failure == gone + "its session is gone") << failure;
    ASSERT_TRUE(source->ok(fmt::format("limit {}", kHourMs), "limit ok"));
  }

  // The target again (same identity, a new process and session); it has nothing of the daemon.
  target = start(32);
  ASSERT_TRUE(target->meet(*source));
  const auto again = SteadyClock::now();
  orchestrate();
  {
    const auto s = source->state();
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->hosted) << "the daemon runs on the source until the cutover";
  }
  ASSERT_TRUE(test::wait_until([&] { return moved(*target, *source, digest); }, 60s))
      << "source: " << source->ask("state").value_or("?") << ", " << source->ask("failure").value_or("?")
      << "; target: " << target->ask("state").value_or("?") << ", " << target->ask("failure").value_or("?");
  const auto took = SteadyClock::now() - again;
  std::printf("the next migration (target back %s) took %.2f s\n", back_at_once ? "at once" : "after the source let go",
              std::chrono::duration<double>(took).count());
  if (back_at_once) {
    // The source let the first migration go for the new session (silence cannot count here).
    const auto s = source->state();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->failures, 1u);
    EXPECT_EQ(source->ask("failure"),
              fmt::format("failure migration orchestrator {:#x} gone: its session was replaced", target->node_id()));
  }
}

INSTANTIATE_TEST_SUITE_P(Return, KilledOrchestratingTarget, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "AtOnce" : "AfterTheSourceLetGo"; });

// Where the migration's orchestrator runs in a frozen run: on the target, or on a third node.
enum class Placement { TargetOrchestrates, ThirdNodeOrchestrates };

// How a frozen run ended, once every node had let go of the migration (or 45 s after the thaw).
struct FrozenRun {
  bool settled = false;        // no node holds an outgoing entry, a record, an incoming entry or chunks
  int active = 0;              // nodes that run the daemon with the source's state
  int restored_unactivated = 0;  // nodes holding a restored copy never activated
  bool on_source = false;
  double settled_after_thaw_s = 0;
  std::string states;          // every node's state line at the end
  std::string orchestrator_heard;  // the last MigrationFailed the orchestrator heard

  bool once() const { return settled && active == 1 && restored_unactivated == 0; }
};

// The number of runs of each placement: `QEL_MIGRATION_FREEZE_RUNS`, 1 when unset.
int frozen_runs() {
  const char* runs = std::getenv("QEL_MIGRATION_FREEZE_RUNS");
  if (runs == nullptr || *runs == '\0') return 1;
  return std::max(1, std::atoi(runs));
}

struct FrozenPastTheSourcesLimit : MigrationAcrossProcesses, ::testing::WithParamInterface<Placement> {
  // One run: a 16 MiB daemon moves from the source to the target; just after its first chunks reached
  // the target, the orchestrator (the target itself, or the third node) is frozen for 3 s, past the
  // source's 1.5 s silence limit, and thawed.
  static FrozenRun run(Placement placement) {
    FrozenRun out;
    const bool third = placement == Placement::ThirdNodeOrchestrates;
    auto source = start(41);
    auto target = start(43);
    std::unique_ptr<Node> third_node = third ? start(42) : nullptr;
    Node& orchestrator = third ? *third_node : *target;
    if (third) {
      EXPECT_TRUE(orchestrator.meet(*source));
      EXPECT_TRUE(orchestrator.meet(*target));
    } else {
      EXPECT_TRUE(target->meet(*source));
    }
    EXPECT_TRUE(source->ok("handler 1500 " + orchestrator.id, "handler ok"));
    EXPECT_TRUE(target->ok("handler 30000 -", "handler ok"));
    if (third) {
      EXPECT_TRUE(orchestrator.ok("handler 30000 -", "handler ok"));
    }
    EXPECT_TRUE(target->ok("expect " + orchestrator.id, "expect ok"));
    EXPECT_TRUE(source->ok(fmt::format("host {}", kState), "host ok"));
    const std::string digest = source->state().value_or(State{}).digest;
    EXPECT_TRUE(orchestrator.ok(fmt::format("begin {} {}", source->id, target->id), "begin ok"));
    if (!test::wait_until([&] { return target->state().value_or(State{}).reassembly > 0; }, 20s)) {
      out.states = "the first chunks never reached the target";
      return out;
    }
    orchestrator.freeze();
    std::this_thread::sleep_for(3s);
    orchestrator.thaw();
    const auto thawed = SteadyClock::now();

    std::vector<Node*> all{source.get(), target.get()};
    if (third) all.push_back(third_node.get());
    const auto idle = [&] {
      for (Node* n : all) {
        const auto s = n->state();
        if (!s || s->outgoing || s->record || s->incoming || s->reassembly != 0) return false;
      }
      return true;
    };
    // Chunks still queued in the frozen node's socket past the dead mark (three liveness intervals:
    // 3 s) are dropped unread, and nobody sends them again: the orchestrator's record then lets go
    // only at its own stall limit (30 s), which the wait covers.
    out.settled = test::wait_until(idle, 45s);
    out.settled_after_thaw_s = std::chrono::duration<double>(SteadyClock::now() - thawed).count();
    // What the nodes hold then, and still 3 s later: a daemon run twice stays so.
    std::this_thread::sleep_for(3s);
    out.settled = out.settled && idle();
    for (Node* n : all) {
      const auto s = n->state();
      out.states += fmt::format("{}{}: {}", out.states.empty() ? "" : "; ", n == source.get() ? "source" : n == target.get() ? "target" : "orchestrator",
                                n->ask("state").value_or("?"));
      if (!s) continue;
      if (s->hosted && !s->incoming && s->digest == digest) {
        ++out.active;
        if (n == source.get()) out.on_source = true;
      }
      if (s->incoming) ++out.restored_unactivated;
    }
    out.orchestrator_heard = orchestrator.ask("failure").value_or("?");
    return out;
  }
};

TEST_P(FrozenPastTheSourcesLimit, TheDaemonEndsActiveOnExactlyOneNode) {
  const Placement placement = GetParam();
  const int runs = frozen_runs();
  int once = 0, on_source = 0, twice = 0, unsettled = 0, refused = 0;
  for (int i = 0; i < runs; ++i) {
    const FrozenRun r = run(placement);
    once += r.once();
    on_source += r.once() && r.on_source;
    twice += r.active > 1;
    unsettled += !r.settled;
    refused += r.orchestrator_heard.starts_with("failure cutover refused: ");
    std::printf("run %d: %s, active on %d node(s)%s, %d restored copies never activated, settled %.2f s after the thaw; "
                "the orchestrator heard: %s\n",
                i + 1, r.once() ? "once" : "FAILED", r.active, r.on_source ? " (the source among them)" : "",
                r.restored_unactivated, r.settled_after_thaw_s, r.orchestrator_heard.c_str());
    EXPECT_TRUE(r.once()) << r.states;
  }
  std::printf("%s: %d runs, %d ended on one node (%d on the source), %d on two or more, %d unsettled; the source "
              "refused the cutover in %d\n",
              placement == Placement::TargetOrchestrates ? "the target orchestrates" : "a third node orchestrates", runs,
              once, on_source, twice, unsettled, refused);
}

INSTANTIATE_TEST_SUITE_P(Orchestrator, FrozenPastTheSourcesLimit,
                         ::testing::Values(Placement::TargetOrchestrates, Placement::ThirdNodeOrchestrates),
                         [](const auto& info) {
                           return info.param == Placement::TargetOrchestrates ? "OnTheTarget" : "OnAThirdNode";
                         });

// Which node of a migration through a third node is frozen past the dead mark.
enum class Frozen { Source, Target, Orchestrator };

// The number of runs of each frozen role: `QEL_MIGRATION_AFTER_FREEZE_RUNS`, 1 when unset.
int after_freeze_runs() {
  const char* runs = std::getenv("QEL_MIGRATION_AFTER_FREEZE_RUNS");
  if (runs == nullptr || *runs == '\0') return 1;
  return std::max(1, std::atoi(runs));
}

// A node frozen for 10 s (the dead mark is 3 s) while a migration through a third node runs
// (`QEL_MIGRATION_AFTER_FREEZE_RUNS` runs of each role): the
// packets its peers' migration streams sent it meanwhile are given up (resent seven times, its
// silence past the dead mark), and the streams reset. Whatever became of that migration, the next
// one between the same nodes moves: the streams start again where they were given up.
struct NextMigrationAfterAFreeze : MigrationAcrossProcesses, ::testing::WithParamInterface<Frozen> {
  // Handlers for a migration from `from` to `to` through `orchestrator`.
  static void roles(Node& from, Node& orchestrator, Node& to) {
    EXPECT_TRUE(from.ok("handler 1500 " + orchestrator.id, "handler ok"));
    EXPECT_TRUE(orchestrator.ok("handler 5000 -", "handler ok"));
    EXPECT_TRUE(to.ok("handler 5000 -", "handler ok"));
    EXPECT_TRUE(to.ok("expect " + orchestrator.id, "expect ok"));
  }

  // One run; how long the next migration took, or nothing (with the reason) when it did not move.
  static std::optional<double> run(Frozen frozen, std::string& why) {
    auto source = start(51), orchestrator = start(52), target = start(53);
    std::vector<Node*> all{source.get(), orchestrator.get(), target.get()};
    EXPECT_TRUE(orchestrator->meet(*source));
    EXPECT_TRUE(orchestrator->meet(*target));
    roles(*source, *orchestrator, *target);
    EXPECT_TRUE(source->ok(fmt::format("host {}", kState), "host ok"));
    EXPECT_TRUE(orchestrator->ok(fmt::format("begin {} {}", source->id, target->id), "begin ok"));
    // The target or the orchestrator while chunks travel to it; the source once it has sent the
    // whole snapshot (the target restored it), as the cutover notice comes.
    const bool chunks = test::wait_until([&] { return target->state().value_or(State{}).reassembly > 0; }, 20s);
    if (frozen == Frozen::Source) {
      (void)test::wait_until([&] { return target->state().value_or(State{}).incoming; }, 20s);
    }
    if (!chunks) {
      why = "the first chunks never reached the target";
      return std::nullopt;
    }
    Node& cold = frozen == Frozen::Source ? *source : frozen == Frozen::Target ? *target : *orchestrator;
    cold.freeze();
    std::this_thread::sleep_for(10s);
    cold.thaw();

    const auto idle = [&] {
      for (Node* n : all) {
        const auto s = n->state();
        if (!s || s->outgoing || s->record || s->incoming || s->reassembly != 0) return false;
      }
      return true;
    };
    // How the frozen migration ends is not this test's matter (a target that never heard its
    // failure keeps a partial snapshot for a while): the next one begins once it has, or in any
    // case 45 s after the thaw.
    if (!test::wait_until(idle, 45s)) {
      std::string states;
      for (Node* n : all) states += n->ask("state").value_or("?") + "; ";
      std::printf("the frozen migration has not settled: %s\n", states.c_str());
    }
    // A target refuses chunks of a daemon whose migration failed there for the stall limit (5 s).
    std::this_thread::sleep_for(5500ms);
    Node* from = source.get();
    Node* to = target.get();
    if (target->state().value_or(State{}).hosted) {
      std::swap(from, to);
      roles(*from, *orchestrator, *to);
    }
    // The source's short silence limit made it let the frozen migration go; the next one, with no
    // fault, must not end on a loaded machine's pause: the source waits as long as the others.
    EXPECT_TRUE(from->ok("limit 5000", "limit ok"));
    const std::string digest = from->state().value_or(State{}).digest;
    const auto begun = SteadyClock::now();
    EXPECT_TRUE(orchestrator->ok(fmt::format("begin {} {}", from->id, to->id), "begin ok"));
    if (!test::wait_until([&] { return moved(*to, *from, digest) && !orchestrator->state().value_or(State{}).record; },
                          30s)) {
      for (Node* n : all) {
        why += n->ask("state").value_or("?") + " " + n->ask("failure").value_or("?") + " " +
               n->ask("streams").value_or("?") + "; ";
      }
      why = "the next migration did not move: " + why;
      return std::nullopt;
    }
    return std::chrono::duration<double>(SteadyClock::now() - begun).count();
  }
};

TEST_P(NextMigrationAfterAFreeze, MovesBetweenTheSameNodes) {
  const Frozen frozen = GetParam();
  const int runs = after_freeze_runs();
  int stalled = 0;
  for (int i = 0; i < runs; ++i) {
    std::string why;
    const auto took = run(frozen, why);
    if (took) {
      std::printf("run %d: the next migration moved in %.2f s\n", i + 1, *took);
    } else {
      ++stalled;
      std::printf("run %d: %s\n", i + 1, why.c_str());
    }
    EXPECT_TRUE(took) << why;
  }
  std::printf("%s frozen: %d runs, the next migration stalled in %d\n",
              frozen == Frozen::Source ? "source" : frozen == Frozen::Target ? "target" : "orchestrator", runs,
              stalled);
}

INSTANTIATE_TEST_SUITE_P(Frozen, NextMigrationAfterAFreeze,
                         ::testing::Values(Frozen::Source, Frozen::Target, Frozen::Orchestrator),
                         [](const auto& info) {
                           return info.param == Frozen::Source   ? "TheSource"
                                  : info.param == Frozen::Target ? "TheTarget"
                                                                 : "TheOrchestrator";
                         });

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::grivix
