// Nodes frozen past the teardown in a mesh under churn, between node processes
// (tests/mesh/mesh_processes.hpp; real clocks, fast settings). Every pair of the resumed node with a
// node that runs must be back on one session both ends hear (the same session id at both ends, a
// packet or heartbeat of it authenticated at each end within the last three heartbeat intervals)
// within 3 s of the resume, and stay so to the end of the watch.
//
// The short case (below, about a minute) runs in every test run. The full churn runs by hand:
// twenty nodes (heartbeat 0.5 s, liveness 1 s, a dial's time-out 1 s), a fixed, seeded sequence of
// events, each on one node, several at once on different nodes:
//   - kill: SIGKILL, then a restart under the same identity and port past the survivors' teardown
//     (31 to 40 s later), dialling an undisturbed node as its operator's start does;
//   - short freeze: SIGSTOP for 4 to 20 s (past the dead mark, short of the teardown), then SIGCONT;
//   - long freeze: SIGSTOP for 31 to 60 s (past the teardown), then SIGCONT, and the watch: no other
//     event begins or ends from 6 s before the resume to the end of the watch, so the figure is the
//     resumed node's alone.
// At the end every pair of the twenty must be back within 30 s. QEL_CHURN_RUNS=N runs it N times
// (the same sequence each run unless QEL_CHURN_SEED names another seed), QEL_CHURN_EVENTS sets its
// length (12 events by default, about four minutes a run), QEL_CHURN_NODES the mesh size (20),
// QEL_CHURN_WATCH_S the watch after each resume (6 s). Each long freeze prints its length, how long
// after the resume each pair of the resumed node was back, and for a pair out at the end of the
// watch what both ends held at every change and their liveness answers.
#include "tests/mesh/mesh_processes.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qel::mesh::processes {
inline namespace QEL_TEST_LOCAL {

constexpr uint64_t kHeartbeatMs = 500;
constexpr uint64_t kLivenessMs = 1000;
constexpr double kBackWithinS = 3.0;
constexpr auto kHeardWithin = 1500ms;  // three heartbeat intervals
constexpr auto kSampleEvery = 100ms;
constexpr auto kQuietBefore = 6s;  // no other event boundary this long before a watched resume

int env_int(const char* name, int fallback) {
  const char* named = std::getenv(name);
  return named != nullptr && *named != '\0' ? std::atoi(named) : fallback;
}

// The sequence's own generator: the same numbers on every machine and library.
struct SplitMix {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [lo, hi].
  int64_t between(int64_t lo, int64_t hi) { return lo + static_cast<int64_t>(next() % static_cast<uint64_t>(hi - lo + 1)); }
};

enum class Kind { Kill, ShortFreeze, LongFreeze };

const char* kind_text(Kind k) {
  switch (k) {
    case Kind::Kill: return "kill";
    case Kind::ShortFreeze: return "short freeze";
    case Kind::LongFreeze: return "long freeze";
  }
  return "?";
}

// One event: node `node` goes down at `start` (ms after the mesh formed) for `length` ms; a killed
// node then dials node `dials` (undisturbed at that moment).
struct Event {
  size_t node = 0;
  Kind kind = Kind::Kill;
  int64_t start = 0;
  int64_t length = 0;
  size_t dials = 0;
  int64_t end() const { return start + length; }
};

// The sequence for `seed`: `count` events over `nodes` nodes, at most three nodes down at once,
// each long freeze's resume kept clear of every other event's beginning and end (from
// `kQuietBefore` before it to `watch` after it).
std::vector<Event> churn_sequence(uint64_t seed, size_t count, size_t nodes, int64_t watch_ms) {
  SplitMix rng{seed};
  std::vector<Event> out;
  const int64_t quiet_ms = std::chrono::duration_cast<std::chrono::milliseconds>(kQuietBefore).count();
  const auto clear_of = [&](int64_t t, const Event& e) {
    // A boundary at `t` must stay out of `e`'s watch, and `e`'s boundaries out of a watch at `t`.
    const auto in_watch = [&](int64_t b, int64_t resume) { return b >= resume - quiet_ms && b <= resume + watch_ms + 1000; };
    if (e.kind == Kind::LongFreeze && in_watch(t, e.end())) return false;
    return true;
  };
  int64_t t = 3000;
  for (size_t i = 0; i < count; ++i) {
    Event e;
    const uint64_t pick = rng.next() % 5;
    e.kind = pick < 2 ? Kind::LongFreeze : pick < 4 ? Kind::Kill : Kind::ShortFreeze;
    e.length = e.kind == Kind::Kill          ? rng.between(31000, 40000)
               : e.kind == Kind::LongFreeze ? rng.between(31000, 60000)
                                            : rng.between(4000, 20000);
    e.node = static_cast<size_t>(rng.next() % nodes);
    t += rng.between(2000, 12000);
    // The earliest start from `t`, in half seconds, at which the event fits.
    for (int64_t s = t;; s += 500) {
      e.start = s;
      bool fits = true;
      size_t down = 1;
      for (const Event& o : out) {
        const bool overlaps = e.start < o.end() + 2000 && o.start < e.end() + 2000;
        if (overlaps && o.node == e.node) fits = false;
        if (e.start < o.end() && o.start < e.end()) ++down;
        for (int64_t b : {e.start, e.end()}) fits = fits && clear_of(b, o);
        if (e.kind == Kind::LongFreeze) {
          const Event self = e;
          for (int64_t b : {o.start, o.end()}) fits = fits && clear_of(b, self);
        }
      }
      if (fits && down <= 3) break;
    }
    t = e.start;
    out.push_back(e);
  }
  // A restarted node dials the first node that is up all around its restart.
  for (Event& e : out) {
    for (size_t d = 0; d < nodes; ++d) {
      const bool busy = d == e.node || std::any_of(out.begin(), out.end(), [&](const Event& o) {
                          return o.node == d && o.start < e.end() + 5000 && e.end() < o.end() + 5000;
                        });
      if (!busy) {
        e.dials = d;
        break;
      }
    }
  }
  return out;
}

// What became of one long freeze.
struct Resume {
  size_t node = 0;
  double frozen_s = 0;
  std::map<uint64_t, double> back;  // peer id -> seconds after the resume (-1: not back at the end)
  std::string out_text;             // the pairs still out at the end of the watch, both ends' views
  double slowest() const {
    double s = 0;
    for (const auto& [peer, b] : back) s = b < 0 ? 1e9 : std::max(s, b);
    return s;
  }
};

struct ChurnOutcome {
  bool formed = false;
  std::vector<Resume> resumes;
  std::optional<double> whole_at_end;  // seconds after the last event until every pair was back
};

// Every pair among `nodes` together on one session both ends hear.
bool all_together(const std::vector<MeshProcess*>& nodes) {
  std::map<uint64_t, std::optional<std::map<uint64_t, Heard>>> views;
  for (MeshProcess* n : nodes) views[n->id] = n->heard(2s);
  for (MeshProcess* a : nodes) {
    for (MeshProcess* b : nodes) {
      if (a == b) continue;
      const auto& va = views[a->id];
      const auto& vb = views[b->id];
      if (!va || !vb || !va->contains(b->id) || !vb->contains(a->id)) return false;
      const Heard& ab = va->at(b->id);
      const Heard& ba = vb->at(a->id);
      if (ab.session != ba.session || !heard_within(ab, kHeardWithin) || !heard_within(ba, kHeardWithin)) return false;
    }
  }
  return true;
}

// Watches the pairs of `resumed` with every node that runs, from `since` for `watch`.
Resume watch_resume(MeshProcess& resumed, size_t index, double frozen_s, const std::vector<MeshProcess*>& all,
                    SteadyClock::time_point since, std::chrono::milliseconds watch) {
  Resume r{.node = index, .frozen_s = frozen_s};
  std::vector<MeshProcess*> others;
  for (MeshProcess* n : all) {
    if (n != &resumed && n->running()) others.push_back(n);
  }
  std::map<uint64_t, bool> together;
  std::map<uint64_t, std::string> last_out;
  // Each pair's road: what the two ends held, at every change (session id and receipts at each end).
  std::map<uint64_t, std::string> road, last_step;
  const auto brief = [](const Heard* h) { return h ? fmt::format("{:x}/{}", h->session & 0xffff, h->receipts) : std::string("-"); };
  for (MeshProcess* o : others) r.back[o->id] = -1;
  while (SteadyClock::now() - since < watch) {
    const auto mine = resumed.heard(2s);
    std::map<uint64_t, std::optional<std::map<uint64_t, Heard>>> theirs;
    for (MeshProcess* o : others) theirs[o->id] = o->heard(2s);
    const double at = seconds_since(since);
    for (MeshProcess* o : others) {
      const auto& vo = theirs[o->id];
      const Heard* ab = mine && mine->contains(o->id) ? &mine->at(o->id) : nullptr;
      const Heard* ba = vo && vo->contains(resumed.id) ? &vo->at(resumed.id) : nullptr;
      const bool now = ab && ba && ab->session == ba->session && heard_within(*ab, kHeardWithin) && heard_within(*ba, kHeardWithin);
      if (now && !together[o->id]) r.back[o->id] = at;
      if (!now) {
        r.back[o->id] = -1;
        last_out[o->id] = fmt::format("{:x} holds {}; {:x} holds {}", resumed.id, heard_text(mine, o->id), o->id,
                                      heard_text(vo, resumed.id));
      }
      together[o->id] = now;
      const std::string step = brief(ab) + " " + brief(ba);
      if (step != last_step[o->id]) road[o->id] += fmt::format(" {:.2f}:{}", at, step);
      last_step[o->id] = step;
    }
    std::this_thread::sleep_until(since + std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::duration<double>(at)) +
                                  kSampleEvery);
  }
  for (const auto& [peer, b] : r.back) {
    if (b >= 0 && b <= kBackWithinS) continue;
    r.out_text += "\n    " + last_out[peer] + fmt::format(" (back {:.2f})", b);
    r.out_text += "\n      road (session/receipts at each end):" + road[peer];
    for (MeshProcess* o : others) {
      if (o->id != peer) continue;
      r.out_text += "\n      " + resumed.ask("liveness " + o->id_text, 2s).value_or("?") + "; " +
                    o->ask("liveness " + resumed.id_text, 2s).value_or("?");
    }
  }
  return r;
}

// Runs `events` over `n` fresh node processes.
ChurnOutcome run_churn(size_t n, const std::vector<Event>& events, std::chrono::milliseconds watch) {
  ChurnOutcome out;
  std::vector<std::unique_ptr<MeshProcess>> nodes;
  std::vector<MeshProcess*> all;
  for (size_t i = 0; i < n; ++i) {
    nodes.push_back(std::make_unique<MeshProcess>(NodeOptions{
        .seed = static_cast<uint8_t>(i + 1), .heartbeat_ms = kHeartbeatMs, .liveness_ms = kLivenessMs}));
    all.push_back(nodes.back().get());
    if (!nodes.back()->start()) return out;
  }
  for (size_t i = 1; i < n; ++i) (void)nodes[i]->dial(*nodes[0]);
  if (!eventually([&] { return all_together(all); }, 60s, 200ms)) return out;
  out.formed = true;

  // The actions in time order: down at the start, up at the end.
  struct Action {
    int64_t at;
    size_t event;
    bool up;
  };
  std::vector<Action> actions;
  for (size_t i = 0; i < events.size(); ++i) {
    actions.push_back({events[i].start, i, false});
    actions.push_back({events[i].end(), i, true});
  }
  std::stable_sort(actions.begin(), actions.end(), [](const Action& a, const Action& b) { return a.at < b.at; });
  const auto began = SteadyClock::now();
  for (const Action& a : actions) {
    std::this_thread::sleep_until(began + std::chrono::milliseconds(a.at));
    const Event& e = events[a.event];
    MeshProcess& node = *nodes[e.node];
    const double late = seconds_since(began) - static_cast<double>(a.at) / 1000;
    std::printf("%s\n", fmt::format("[ churn {:7.1f} s ] node {:2} ({:x}) {} {}{}", static_cast<double>(a.at) / 1000,
                                    e.node, node.id, kind_text(e.kind), a.up ? "ends" : "begins",
                                    late > 0.5 ? fmt::format(" ({:.1f} s late)", late) : std::string())
                            .c_str());
    std::fflush(stdout);
    if (!a.up) {
      if (e.kind == Kind::Kill) {
        node.kill9();
      } else {
        node.stop();
      }
      continue;
    }
    if (e.kind == Kind::Kill) {
      if (node.restart()) (void)node.dial(*nodes[e.dials]);
      continue;
    }
    node.cont();
    if (e.kind != Kind::LongFreeze) continue;
    const auto resumed = SteadyClock::now();
    Resume r = watch_resume(node, e.node, static_cast<double>(e.length) / 1000, all, resumed, watch);
    std::string backs;
    for (const auto& [peer, b] : r.back) backs += b < 0 ? fmt::format(" {:x}:out", peer) : fmt::format(" {:x}:{:.2f}", peer, b);
    std::printf("%s\n", fmt::format("[ churn resume ] node {:2} ({:x}) frozen {:.1f} s: slowest pair {}; pair by "
                                    "pair:{}{}",
                                    e.node, node.id, r.frozen_s,
                                    r.slowest() >= 1e9 ? std::string("out") : fmt::format("{:.2f} s", r.slowest()),
                                    backs, r.out_text)
                            .c_str());
    std::fflush(stdout);
    out.resumes.push_back(std::move(r));
  }
  const auto ended = SteadyClock::now();
  if (eventually([&] { return all_together(all); }, 30s, 200ms)) out.whole_at_end = seconds_since(ended);
  for (auto& node : nodes) node->kill9();
  return out;
}

void expect_churn(const ChurnOutcome& o) {
  ASSERT_TRUE(o.formed) << "the mesh never formed";
  for (const Resume& r : o.resumes) {
    EXPECT_LE(r.slowest(), kBackWithinS) << fmt::format("node {} frozen {:.1f} s: not every pair back within {} s:{}",
                                                        r.node, r.frozen_s, kBackWithinS, r.out_text);
  }
  EXPECT_TRUE(o.whole_at_end) << "the mesh was not whole 30 s after the last event";
}

// What a node's own history adds, in three processes at faster settings still (heartbeat 0.1 s,
// liveness 0.25 s: dead at 0.75 s, torn down at 7.5 s): node F loses node P (killed) and redials it
// over its way back, four times in vain, so its next attempt waits 24 to 32 s. P comes back under
// its identity (dialling the third node, as its operator's start does) and F freezes at once, before
// either dials the other (P's id is the higher: F is the one to dial), for 9 s, past the teardown.
// On waking F has P in its way back with that backoff from before the freeze still running: every
// pair of F must be back on one session both ends hear within 3 s all the same. About a minute.
TEST(Churn, ANodeFrozenPastTheTeardownRightAfterALostPeerCameBackRedialsItOnWaking) {
  std::vector<std::unique_ptr<MeshProcess>> nodes;
  std::vector<MeshProcess*> all;
  for (uint8_t seed = 1; seed <= 3; ++seed) {
    nodes.push_back(std::make_unique<MeshProcess>(NodeOptions{.seed = seed, .heartbeat_ms = 100, .liveness_ms = 250}));
    ASSERT_TRUE(nodes.back()->start());
    all.push_back(nodes.back().get());
  }
  MeshProcess& seed = *nodes[0];
  MeshProcess& frozen = nodes[1]->id < nodes[2]->id ? *nodes[1] : *nodes[2];
  MeshProcess& lost = nodes[1]->id < nodes[2]->id ? *nodes[2] : *nodes[1];
  for (size_t i = 1; i < nodes.size(); ++i) ASSERT_TRUE(nodes[i]->dial(seed));
  ASSERT_TRUE(eventually([&] { return all_together(all); }, 30s, 100ms)) << "the mesh never formed";
  // Only a peer whose key is bound is kept as a way back: its announcement must be in first.
  ASSERT_TRUE(eventually([&] { return frozen.binds(lost); }, 30s, 100ms)) << "the lost node's key was never bound";

  lost.kill9();
  // "liveness {id} {state} {failures} {settled} {way back} {dialling}"
  const auto failures_of_lost = [&]() -> std::optional<int> {
    const auto answer = frozen.ask("liveness " + lost.id_text, 5s);
    if (!answer) return std::nullopt;
    std::istringstream words(*answer);
    std::string word, id, state, failures, settled, way, dialling;
    if (!(words >> word >> id >> state >> failures >> settled >> way >> dialling) || failures == "-") return std::nullopt;
    if (dialling != "0") return std::nullopt;
    return std::stoi(failures);
  };
  ASSERT_TRUE(eventually([&] { return failures_of_lost().value_or(0) >= 4; }, 90s, 100ms))
      << frozen.ask("liveness " + lost.id_text).value_or("?");

  ASSERT_TRUE(lost.restart());
  (void)lost.dial(seed);
  frozen.stop();
  std::this_thread::sleep_for(9s);
  frozen.cont();
  const Resume r = watch_resume(frozen, 1, 9.0, all, SteadyClock::now(), 6s);
  std::string backs;
  for (const auto& [peer, b] : r.back) backs += fmt::format(" {:x}:{:.2f}", peer, b);
  std::printf("%s\n", fmt::format("[ churn short ] back after the resume (s):{}", backs).c_str());
  EXPECT_LE(r.slowest(), kBackWithinS) << r.out_text;
}

TEST(Churn, EveryFreezePastTheTeardownIsBackWithinThreeSeconds) {
  const int runs = env_int("QEL_CHURN_RUNS", 0);
  if (runs <= 0) GTEST_SKIP() << "the full churn runs only when QEL_CHURN_RUNS is set";
  const auto seed = static_cast<uint64_t>(env_int("QEL_CHURN_SEED", 101));
  const auto events = static_cast<size_t>(std::max(1, env_int("QEL_CHURN_EVENTS", 12)));
  const auto n = static_cast<size_t>(std::clamp(env_int("QEL_CHURN_NODES", 20), 4, 40));
  const auto watch = std::chrono::milliseconds(std::max(4, env_int("QEL_CHURN_WATCH_S", 6)) * 1000);
  const std::vector<Event> sequence = churn_sequence(seed, events, n, watch.count());
  for (const Event& e : sequence) {
    std::printf("%s\n", fmt::format("[ churn plan ] {:7.1f} s node {:2} {} for {:.1f} s", static_cast<double>(e.start) / 1000,
                                    e.node, kind_text(e.kind), static_cast<double>(e.length) / 1000)
                            .c_str());
  }
  for (int run = 0; run < runs; ++run) {
    SCOPED_TRACE(fmt::format("run {} of {}", run + 1, runs));
    const ChurnOutcome o = run_churn(n, sequence, watch);
    std::string slowest;
    for (const Resume& r : o.resumes) {
      slowest += r.slowest() >= 1e9 ? " out" : fmt::format(" {:.2f}", r.slowest());
    }
    std::printf("%s\n", fmt::format("[ churn run {} ] {} long freezes, slowest pair of each (s):{}; whole {} after the end",
                                    run + 1, o.resumes.size(), slowest,
                                    o.whole_at_end ? fmt::format("{:.1f} s", *o.whole_at_end) : std::string("never"))
                            .c_str());
    std::fflush(stdout);
    expect_churn(o);
  }
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::mesh::processes
