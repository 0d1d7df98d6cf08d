// A node of a migration frozen with SIGSTOP past the dead mark, or killed with SIGKILL and started
// again 2 s later with nothing, at one of three points, between node processes on loopback
// (grivix_migration_node, built beside this test) with real clocks: 16 MiB of daemon state,
// heartbeats every 200 ms and a liveness interval of 1 s (the dead mark is 3 s), the source's
// silence limit 1.5 s, the other nodes' stall limits 5 s, every pair of nodes holding a session.
// The points: while the chunks travel (the test strikes once the target holds some), around
// restore and replay, and at the cutover (the node strikes itself: the source frozen once its
// snapshot has left, or on the cutover notice before it handles it; the source killed around
// restore and replay is struck by the test once the target holds its restored copy, since chunks
// that left but were not yet acknowledged die with it; a target on another node on the
// orchestrator's BufferedEvents before it handles it, or once its ReplayComplete left; a target
// that orchestrates on the snapshot's last chunk before it handles it, or once its notice left;
// an orchestrator on another node on the target's RestoreComplete or the source's CleanupComplete,
// before it handles them). Every run must end with the daemon active on exactly one node (a target
// killed after the source retired the daemon excepted: it held the only copy), nothing of the
// migration held on any node, and the next migration of the daemon (from where it is, by the same
// orchestrator or the one started again) completing.
//
// `make test` runs a few cells, 8 s freezes. `QEL_MIGRATION_MATRIX=1` runs every cell with 10 s
// freezes, `QEL_MIGRATION_MATRIX_RUNS` times each (5 when unset; `QEL_MIGRATION_MATRIX_CELLS`
// keeps the cells whose name holds that text, `QEL_MIGRATION_MATRIX_SEED` the first of the three
// seed bytes of the nodes' identities, 51 when unset), printing one line per run and a summary
// per cell. A run whose fault missed its point (the migration ended before the node struck
// itself, or was activated on the target before the test saw the restored copy) says nothing of
// the nodes and is tried again, twice at most. One more test has a plain source (one that does
// not announce "qel.migration.settle@1"), killed at the cutover and started again running the
// daemon (see it below).
#include "tests/grivix/migration_process.hpp"
#include "tests/support/runtime_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qel::grivix {
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using Node = qel::testing::MigrationProcess;
using State = qel::testing::MigrationProcessState;

constexpr size_t kState = 16u << 20;

enum class Placement { TargetOrchestrates, ThirdNode };
enum class Role { Source, Target, Orchestrator };
enum class Fault { Freeze, Kill };
enum class Point { Chunks, RestoreReplay, Cutover };

struct Cell {
  Placement placement;
  Role role;
  Fault fault;
  Point point;
  // The struck node is a plain one (the migration node program's "plain"), and killed it starts
  // again running the daemon from state of its own; the run then watches what comes of it rather
  // than waiting for one owner (see the test below).
  bool plain = false;

  std::string name() const {
    static constexpr const char* kRoles[] = {"Source", "Target", "Orchestrator"};
    static constexpr const char* kPoints[] = {"WhileTheChunksTravel", "AroundRestoreAndReplay", "AtTheCutover"};
    return fmt::format("{}{}{}{}{}", placement == Placement::ThirdNode ? "ThirdNode" : "TargetOrchestrates",
                       kRoles[static_cast<int>(role)], fault == Fault::Freeze ? "Frozen" : "Killed",
                       kPoints[static_cast<int>(point)], plain ? "PlainAndBackWithTheDaemon" : "");
  }
  // The "halt" command that makes the struck node strike itself, or none when the test strikes.
  // "after" strikes a millisecond after the node's answer to the message went on the stream: once
  // the router sent it, before the answer to it comes back.
  std::optional<std::string> halt() const {
    if (point == Point::Chunks || source_killed_at_restore()) return std::nullopt;
    const std::string how = fault == Fault::Freeze ? "stop" : "kill";
    const bool restore = point == Point::RestoreReplay;
    switch (role) {
      // Frozen once its snapshot has left (the notice then reaches it struck), or with the notice.
      case Role::Source: return restore ? fmt::format("halt {} drained", how) : fmt::format("halt {} before 4", how);
      case Role::Target:
        // Orchestrating: with the last chunk, or once its notice left.
        if (placement == Placement::TargetOrchestrates) {
          return restore ? fmt::format("halt {} before 1 last", how) : fmt::format("halt {} after 1 last 1", how);
        }
        // With the orchestrator's BufferedEvents (restored, not replayed), or once its ReplayComplete left.
        return restore ? fmt::format("halt {} before 7", how) : fmt::format("halt {} after 7 1", how);
      // With the target's RestoreComplete, or with the source's CleanupComplete (the source retired).
      case Role::Orchestrator: return fmt::format("halt {} before {}", how, restore ? 2 : 5);
    }
    return std::nullopt;
  }
  bool source_killed_at_restore() const {
    return role == Role::Source && fault == Fault::Kill && point == Point::RestoreReplay;
  }
};

// How one run ended.
struct Outcome {
  bool struck = false;          // the fault happened at its point
  bool missed = false;          // the migration passed the point unstruck: tried again
  int active = 0;               // nodes that run the daemon with the source's state
  bool on_source = false;
  bool held = false;            // some node still holds part of the migration
  bool retired = false;         // the source retired the daemon (a cutover)
  bool lost_with_target = false;  // the daemon ran nowhere: the target killed after the source retired it
  double settled_s = -1;        // after the fault's end (thaw or restart)
  bool next_moved = false;
  double next_s = -1;
  std::string states;

  bool one_owner() const { return active == 1 || lost_with_target; }
  bool ok() const { return struck && one_owner() && !held && (next_moved || lost_with_target); }
};

// How long a run waits for the nodes to settle after the fault, and for the next migration; the
// nodes' identities (from three seed bytes in a row).
struct RunLimits {
  std::chrono::milliseconds freeze{8s};
  std::chrono::milliseconds settle{30s};
  std::chrono::milliseconds next{30s};  // zero: no next migration is tried
  uint8_t first_seed = 51;
  std::chrono::milliseconds plain_watch{15s};
};

class FaultRun {
 public:
  FaultRun(Cell cell, RunLimits limits) : cell_(cell), limits_(limits) {}

  Outcome run() {
    Outcome out;
    third_ = cell_.placement == Placement::ThirdNode;
    source_ = start(seed_of(Role::Source), cell_.plain && cell_.role == Role::Source);
    target_ = start(seed_of(Role::Target));
    if (third_) third_node_ = start(seed_of(Role::Orchestrator));
    if (!source_ || !target_ || (third_ && !third_node_)) return fail(out, "a node did not start");
    if (!meet_all()) return fail(out, "the nodes did not meet");
    if (!set_up(*source_) || !set_up(*target_) || (third_ && !set_up(*third_node_))) return fail(out, "set-up failed");
    if (!source_->ok(fmt::format("host {}", kState), "host ok")) return fail(out, "no daemon");
    digest_ = source_->state().value_or(State{}).digest;
    Node& struck = role_node();
    if (const auto halt = cell_.halt(); halt && !struck.ok(*halt, "halt ok")) return fail(out, "halt not armed");
    if (!orchestrator().ok(fmt::format("begin {} {}", source_->id, target_->id), "begin ok")) {
      return fail(out, "begin failed");
    }

    // The fault.
    if (cell_.point == Point::Chunks) {
      if (!test::wait_until([&] { return target_->state().value_or(State{}).reassembly > 0; }, 20s)) {
        return fail(out, "no chunk reached the target");
      }
      if (cell_.fault == Fault::Freeze) {
        struck.freeze();
      } else {
        struck.kill();
      }
    } else if (cell_.source_killed_at_restore()) {
      // The restored copy is seen from here by asking; a migration quick enough to be activated
      // between two questions leaves the fault without its point, and the run is tried again.
      bool restored = false;
      const auto seen = [&] {
        const State t = target_->state().value_or(State{});
        restored = t.incoming;
        return t.incoming || t.completed;
      };
      if (!test::wait_until(seen, 30s)) {
        out.missed = true;  // the migration ended before the point: tried again
        out.states = "the target never restored the snapshot: " + look().states;
        return out;
      }
      if (!restored) {
        out.missed = true;
        return fail(out, "the migration completed before the source could be killed");
      }
      struck.kill();
    } else if (!test::wait_until([&] { return struck.run_state() == 'T' || struck.run_state() == 'Z'; }, 20s)) {
      // The migration ended before the point (a node slow enough to pass it before the strike
      // came, or a stall on a loaded machine): tried again.
      out.missed = true;
      out.states = "the node never struck itself: " + look().states;
      return out;
    }
    out.struck = true;
    if (cell_.fault == Fault::Freeze) {
      std::this_thread::sleep_for(limits_.freeze);
      struck.thaw();
    } else {
      struck.kill();
      std::this_thread::sleep_for(2s);
      if (!start_again()) return fail(out, "the node did not start again");
    }
    const auto ended = SteadyClock::now();
    if (cell_.plain) {
      // What the nodes hold after as many repeat intervals as a repeat may take (the orchestrator's
      // are 1.25 s), and more.
      std::this_thread::sleep_for(limits_.plain_watch);
      const Look l = look();
      out.active = l.active;
      out.on_source = l.on_source;
      out.held = !l.read || l.held;
      out.states = l.states;
      return out;
    }

    // Settled: one owner (or none, the target killed after the source retired), nothing held,
    // and still so 3 s later.
    const auto settled = [&] {
      const Look l = look();
      return l.read && !l.held && (l.active == 1 || (l.active == 0 && l.retired));
    };
    if (test::wait_until(settled, limits_.settle)) {
      out.settled_s = std::chrono::duration<double>(SteadyClock::now() - ended).count();
      std::this_thread::sleep_for(3s);
    }
    const Look l = look();
    out.active = l.active;
    out.on_source = l.on_source;
    out.held = !l.read || l.held;
    out.retired = l.retired;
    out.lost_with_target = l.active == 0 && l.retired && cell_.role == Role::Target && cell_.fault == Fault::Kill;
    out.states = l.states;
    if (out.settled_s < 0 || l.active != 1 || limits_.next.count() == 0) return out;

    // The next migration, from where the daemon is, once the stall limit has passed since the
    // nodes settled: for as long after a failure a node refuses the failed migration's stray
    // chunks, and a node that knew nothing of it (started anew) refuses every chunk.
    std::this_thread::sleep_for(2s);
    Node& from = l.on_source ? *source_ : *target_;
    Node& to = l.on_source ? *target_ : *source_;
    if (!to.ok("expect " + orchestrator().id, "expect ok")) return out;
    const auto begun = SteadyClock::now();
    if (!orchestrator().ok(fmt::format("begin {} {}", from.id, to.id), "begin ok")) return out;
    const auto moved = [&] {
      const auto a = to.state();
      const auto b = from.state();
      return a && b && a->hosted && a->digest == digest_ && !a->incoming && !b->hosted && a->holds_nothing() &&
             b->holds_nothing() && !orchestrator().state().value_or(State{.record = true}).record;
    };
    out.next_moved = test::wait_until(moved, limits_.next);
    if (out.next_moved) out.next_s = std::chrono::duration<double>(SteadyClock::now() - begun).count();
    if (!out.next_moved) out.states += " | next: " + look().states;
    return out;
  }

 private:
  struct Look {
    bool read = true;
    int active = 0;
    bool on_source = false;
    bool held = false;
    bool retired = false;
    std::string states;
  };

  uint8_t seed_of(Role role) const { return static_cast<uint8_t>(limits_.first_seed + static_cast<int>(role)); }
  std::unique_ptr<Node> start(uint8_t seed, bool plain = false) {
    auto n = std::make_unique<Node>(seed, 200, plain);
    return n->ready() ? std::move(n) : nullptr;
  }
  Node& orchestrator() { return third_ ? *third_node_ : *target_; }
  Node& role_node() {
    switch (cell_.role) {
      case Role::Source: return *source_;
      case Role::Target: return *target_;
      case Role::Orchestrator: return *third_node_;
    }
    return *source_;
  }
  // Every pair holds a session: a source tells a target on another node itself what became of
  // the daemon, as it sends it the events it buffered.
  bool meet_all() {
    if (third_) return third_node_->meet(*source_) && third_node_->meet(*target_) && source_->meet(*target_);
    return target_->meet(*source_);
  }
  // The node started again dials the nodes it had met.
  bool meet_again(Node& n) {
    if (!third_) return &n == target_.get() ? target_->meet(*source_) : source_->meet(*target_);
    if (&n == third_node_.get()) return n.meet(*source_) && n.meet(*target_);
    return n.meet(*third_node_) && n.meet(&n == source_.get() ? *target_ : *source_);
  }
  // The node's handler (and the daemon's factory on the target), as at the start of the run.
  bool set_up(Node& n) {
    if (&n == source_.get()) return n.ok("handler 1500 " + orchestrator().id, "handler ok");
    if (&n == target_.get()) {
      return n.ok(fmt::format("handler 5000 {}", third_ ? orchestrator().id : std::string("-")), "handler ok") &&
             n.ok("expect " + orchestrator().id, "expect ok");
    }
    return n.ok("handler 5000 -", "handler ok");
  }
  // The struck node again, holding nothing (a source struck while the chunks travel runs the
  // daemon again from its own state: it held the only copy; so does a plain source started
  // again, the case the test of such a node tries).
  bool start_again() {
    std::unique_ptr<Node>& slot =
        cell_.role == Role::Source ? source_ : cell_.role == Role::Target ? target_ : third_node_;
    slot = start(seed_of(cell_.role), cell_.plain);
    if (!slot || !meet_again(*slot) || !set_up(*slot)) return false;
    if (cell_.role == Role::Source && (cell_.point == Point::Chunks || cell_.plain)) {
      return source_->ok(fmt::format("host {}", kState), "host ok");
    }
    return true;
  }
  Look look() {
    Look l;
    std::vector<std::pair<const char*, Node*>> all{{"source", source_.get()}, {"target", target_.get()}};
    if (third_) all.emplace_back("orchestrator", third_node_.get());
    for (auto [name, n] : all) {
      const auto s = n->state();
      l.states += fmt::format("{}{}: {} ({}; {}", l.states.empty() ? "" : "; ", name, n->ask("state").value_or("?"),
                              n->ask("failure").value_or("?"), n->ask("outlet").value_or("?"));
      for (auto [other_name, other] : all) {
        if (other != n) {
          l.states += fmt::format("; {} {} {}", other_name, n->ask("session " + other->id).value_or("?"),
                                  n->ask("heard " + other->id).value_or("?"));
        }
      }
      l.states += ")";
      if (!s) {
        l.read = false;
        continue;
      }
      if (s->hosted && !s->incoming && s->digest == digest_) {
        ++l.active;
        if (n == source_.get()) l.on_source = true;
      }
      if (!s->holds_nothing()) l.held = true;
      if (n == source_.get() && s->cutovers > 0) l.retired = true;
    }
    return l;
  }
  Outcome& fail(Outcome& out, const char* why) {
    out.states = why;
    return out;
  }

  const Cell cell_;
  const RunLimits limits_;
  bool third_ = false;
  std::unique_ptr<Node> source_, target_, third_node_;
  std::string digest_;
};

struct MigrationFaults : ::testing::Test {
  void SetUp() override {
    if (!std::filesystem::exists(qel::testing::migration_node_binary())) {
      GTEST_SKIP() << "no " << qel::testing::migration_node_binary();
    }
  }
  // A run, tried again (twice at most) when its fault missed its point.
  static Outcome run(Cell cell, RunLimits limits, int* missed = nullptr) {
    Outcome r;
    for (int i = 0; i < 3; ++i) {
      r = FaultRun(cell, limits).run();
      if (!r.missed) break;
      if (missed != nullptr) ++*missed;
    }
    return r;
  }
  // `next`: the next migration is tried and must complete too. The freezes here do without it, to
  // keep make test short (the migration process tests move the next one after a freeze; the
  // matrix tries it after every run).
  static void check(Cell cell, bool next) {
    RunLimits limits;
    if (!next) limits.next = 0s;
    int missed = 0;
    const Outcome r = run(cell, limits, &missed);
    std::printf("%s: active on %d node(s)%s, %s, settled %.2f s after the fault's end; next migration %s (%.2f s); "
                "tried again %d\n",
                cell.name().c_str(), r.active, r.on_source ? " (the source)" : "", r.held ? "something held" : "nothing held",
                r.settled_s, !next ? "not tried" : r.next_moved ? "moved" : "did not move", r.next_s, missed);
    EXPECT_TRUE(r.struck) << r.states;
    EXPECT_TRUE(r.one_owner()) << r.states;
    EXPECT_FALSE(r.held) << r.states;
    if (next) {
      EXPECT_TRUE(r.next_moved || r.lost_with_target) << r.states;
    }
  }
};

// The source frozen while the cutover notice travels: it lets the migration go and keeps the
// daemon; the target drops its copy on its word, the orchestrator's notice said again is refused.
TEST_F(MigrationFaults, TheSourceFrozenWhileTheNoticeTravelsKeepsTheDaemon) {
  check(Cell{Placement::ThirdNode, Role::Source, Fault::Freeze, Point::RestoreReplay}, false);
}

// A target on a third node frozen once its ReplayComplete left: the orchestrator's ActivateTarget
// and the source's word wait or are lost, and are said again; the target activates its copy.
TEST_F(MigrationFaults, ATargetFrozenAtTheCutoverActivatesItsCopy) {
  check(Cell{Placement::ThirdNode, Role::Target, Fault::Freeze, Point::Cutover}, false);
}

// An orchestrator on a third node killed after the source's cutover: the source's word makes the
// target activate its copy.
TEST_F(MigrationFaults, AnOrchestratorKilledAtTheCutoverLeavesTheDaemonOnTheTarget) {
  check(Cell{Placement::ThirdNode, Role::Orchestrator, Fault::Kill, Point::Cutover}, true);
}

// The source killed with the cutover notice on its way and started again without the daemon: the
// notice said again is answered CleanupComplete, and the target activates its copy.
TEST_F(MigrationFaults, ASourceKilledAtTheCutoverAndBackEmptyHandsTheDaemonOver) {
  check(Cell{Placement::ThirdNode, Role::Source, Fault::Kill, Point::RestoreReplay}, true);
}

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v == nullptr || *v == '\0' ? fallback : std::max(1, std::atoi(v));
}

// A plain source, killed with the cutover notice on its way and started again running the daemon
// from state of its own: it does not announce "qel.migration.settle@1", so the orchestrator does
// not say the notice again (such a node would answer CleanupComplete, and the target would
// activate its copy beside the daemon). The daemon
// runs on the source alone; the orchestrator's record waits and the target keeps its copy never
// activated (the README names it). `QEL_MIGRATION_PLAIN_RUNS` runs it that many times (1 when
// unset).
TEST_F(MigrationFaults, APlainSourceKilledAtTheCutoverAndBackWithTheDaemonRunsItAlone) {
  Cell cell{Placement::ThirdNode, Role::Source, Fault::Kill, Point::Cutover};
  cell.plain = true;
  RunLimits limits;
  limits.next = 0s;
  const int runs = env_int("QEL_MIGRATION_PLAIN_RUNS", 1);
  for (int i = 0; i < runs; ++i) {
    int missed = 0;
    const Outcome r = run(cell, limits, &missed);
    std::printf("%s run %d: active on %d node(s)%s, %s; tried again %d\n  %s\n", cell.name().c_str(), i + 1,
                r.active, r.on_source ? " (the source)" : "", r.held ? "something held" : "nothing held", missed,
                r.states.c_str());
    std::fflush(stdout);
    EXPECT_TRUE(r.struck) << r.states;
    EXPECT_EQ(r.active, 1) << r.states;
    EXPECT_TRUE(r.on_source) << r.states;
    EXPECT_TRUE(r.held) << "the record and the copy wait: " << r.states;
  }
}

// ---- The whole matrix, on demand ----

std::vector<Cell> every_cell() {
  std::vector<Cell> out;
  for (const Placement placement : {Placement::TargetOrchestrates, Placement::ThirdNode}) {
    for (const Role role : {Role::Source, Role::Target, Role::Orchestrator}) {
      if (role == Role::Orchestrator && placement != Placement::ThirdNode) continue;
      for (const Fault fault : {Fault::Freeze, Fault::Kill}) {
        for (const Point point : {Point::Chunks, Point::RestoreReplay, Point::Cutover}) {
          out.push_back(Cell{placement, role, fault, point});
        }
      }
    }
  }
  return out;
}

TEST_F(MigrationFaults, EveryRoleFaultAndPoint) {
  if (std::getenv("QEL_MIGRATION_MATRIX") == nullptr) GTEST_SKIP() << "set QEL_MIGRATION_MATRIX=1 to run the matrix";
  const int runs = env_int("QEL_MIGRATION_MATRIX_RUNS", 5);
  // Ten-second freezes; the watch of 20 s after the fault's end, and as long for the next
  // migration.
  const RunLimits limits{10s, 20s, 20s, static_cast<uint8_t>(env_int("QEL_MIGRATION_MATRIX_SEED", 51))};
  const char* only = std::getenv("QEL_MIGRATION_MATRIX_CELLS");
  int failed_cells = 0;
  for (const Cell& cell : every_cell()) {
    if (only != nullptr && cell.name().find(only) == std::string::npos) continue;
    int ok = 0, one_owner = 0, twice = 0, none = 0, held = 0, next = 0, lost = 0, struck = 0, missed = 0;
    for (int i = 0; i < runs; ++i) {
      const Outcome r = run(cell, limits, &missed);
      ok += r.ok();
      struck += r.struck;
      one_owner += r.active == 1;
      twice += r.active > 1;
      none += r.active == 0;
      lost += r.lost_with_target;
      held += r.held;
      next += r.next_moved;
      std::printf("%s run %d: %s; active on %d%s, %s, settled %.2f s, next %s (%.2f s)\n  %s\n", cell.name().c_str(),
                  i + 1, r.ok() ? "ok" : "FAILED", r.active, r.on_source ? " (source)" : "",
                  r.held ? "something held" : "nothing held", r.settled_s, r.next_moved ? "moved" : "stuck", r.next_s,
                  r.states.c_str());
      std::fflush(stdout);
    }
    failed_cells += ok != runs;
    std::printf("CELL %s: ok %d/%d | struck %d, one owner %d, two or more %d, none %d (target killed after the "
                "retirement %d), something held %d, next moved %d; tried again %d\n",
                cell.name().c_str(), ok, runs, struck, one_owner, twice, none, lost, held, next, missed);
    std::fflush(stdout);
  }
  EXPECT_EQ(failed_cells, 0);
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::grivix
