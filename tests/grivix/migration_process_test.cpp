// Migrations between node processes on loopback (grivix_migration_node, built beside this test),
// with real clocks: a daemon moves from a source through an orchestrator on a third process to a
// target; and a target that orchestrates is killed with SIGKILL in the middle of the transfer,
// after which the source lets the migration go (its orchestrator silent past the stall limit, or
// back with a new session), the daemon runs on the source alone, and the next migration of it
// completes.
#include "tests/support/probe_process.hpp"
#include "tests/support/runtime_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace qel::grivix {
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

std::string node_binary() { return test::probe_binary("grivix_migration_node"); }

// The daemon's state size on the source: 16 MiB, about 2,400 chunks.
constexpr size_t kState = 16u << 20;

// "state {hosted} {digest} {outgoing} {record} {incoming} {completed} {reassembly} {failures}".
struct State {
  bool hosted = false;
  std::string digest;
  bool outgoing = false, record = false, incoming = false, completed = false;
  uint64_t reassembly = 0, failures = 0;
};

// One node process.
class Node {
 public:
  Node(uint8_t seed, uint64_t heartbeat_ms) : process_(node_binary(), {std::to_string(seed), std::to_string(heartbeat_ms)}) {
    const auto ready = test::read_ready(process_);
    if (!ready) return;
    id = ready->id, key = ready->key, addr = ready->addr;
    ready_ = true;
  }
  bool ready() const { return ready_; }
  std::optional<std::string> ask(const std::string& command) { return process_.ask(command); }
  bool ok(const std::string& command, const std::string& expected) { return ask(command) == expected; }
  // Dials `other` (again while it refuses: a node takes a new session of a peer only once the old
  // one has been silent for three heartbeats) and waits until each has heard the other announce.
  bool meet(Node& other) {
    const std::string dial = fmt::format("peer {} {} {}", other.id, other.key, other.addr);
    if (!test::wait_until([&] { return ok(dial, "peer ok"); }, 20s)) return false;
    return test::wait_until([&] { return ok("heard " + other.id, "heard yes") && other.ok("heard " + id, "heard yes"); },
                            10s);
  }
  std::optional<State> state() {
    const auto line = ask("state");
    if (!line) return std::nullopt;
    std::istringstream words(*line);
    std::string word;
    State s;
    int hosted = 0, outgoing = 0, record = 0, incoming = 0, completed = 0;
    words >> word >> hosted >> s.digest >> outgoing >> record >> incoming >> completed >> s.reassembly >> s.failures;
    if (word != "state") return std::nullopt;
    s.hosted = hosted, s.outgoing = outgoing, s.record = record, s.incoming = incoming, s.completed = completed;
    return s;
  }
  void kill() { process_.kill(); }

  std::string id, key, addr;

 private:
  test::ProbeProcess process_;
  bool ready_ = false;
};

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

TEST_P(KilledOrchestratingTarget, TheSourceLetsGoAndTheNextMigrationCompletes) {
  const bool back_at_once = GetParam();
  // Silence counts after 5 s when the target stays away (room for a slow build to answer the
  // state query right after the kill); otherwise the default 30 s, which the next migration must
  // not have to wait for.
  const uint64_t stall_ms = back_at_once ? 30'000 : 5'000;
  auto source = start(31);
  auto target = start(32);
  ASSERT_TRUE(target->meet(*source));
  ASSERT_TRUE(source->ok(fmt::format("handler {} {}", stall_ms, target->id), "handler ok"));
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
    // The source lets its outgoing entry go before it hears the failure.
    ASSERT_TRUE(test::wait_until([&] { return source->state().value_or(State{}).failures > 0; }, 20s));
    const auto waited = std::chrono::duration<double>(SteadyClock::now() - killed).count();
    std::printf("the source let the migration go %.1f s after its orchestrating target was killed\n", waited);
    const auto s = source->state();
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->outgoing);
    EXPECT_TRUE(s->hosted && s->digest == digest) << "the daemon runs on the source";
    EXPECT_EQ(s->failures, 1u);
    EXPECT_TRUE(source->ask("failure").value_or("").starts_with(fmt::format(
        "failure migration orchestrator {:#x} gone: silent for", std::stoull(target->id, nullptr, 16))));
    // The next migration runs under the default limit: the short one was for the silence above,
    // and a target restoring 16 MiB on a loaded machine may well be quiet for 5 s.
    ASSERT_TRUE(source->ok(fmt::format("handler 30000 {}", target->id), "handler ok"));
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
    // The source let the first migration go for the new session, not for the 30 s of silence
    // (which it would name), and the next one did not wait for that.
    const auto s = source->state();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->failures, 1u);
    EXPECT_EQ(source->ask("failure"), fmt::format("failure migration orchestrator {:#x} gone: its session was replaced",
                                                  std::stoull(target->id, nullptr, 16)));
  }
}

INSTANTIATE_TEST_SUITE_P(Return, KilledOrchestratingTarget, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "AtOnce" : "AfterTheSourceLetGo"; });

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::grivix
