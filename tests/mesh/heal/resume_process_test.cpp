// A node of ten frozen with SIGSTOP past the teardown and resumed with SIGCONT, as a laptop
// suspended for longer than its peers wait: mesh nodes in processes of their own
// (tests/mesh/mesh_processes.hpp) with real clocks, at fast settings (heartbeat 0.5 s, liveness
// 1 s: its peers hold it dead past 3 s and tear its sessions down past 30 s; it tears down theirs
// at its first tick back). The freeze lasts 33.5 s. Meanwhile its peers' ways back redial it every
// few seconds, and what they sent waits in its socket; after the resume, both ends of a pair may
// dial each other at about the same moment, so several handshakes of one pair cross.
//
// Every pair must be back on one session within 3 s of the resume: the same session at both ends,
// and heard at both ends (a packet or heartbeat of it authenticated within the last three
// heartbeat intervals, and ever since), and stay so; no pair may hold two different sessions (each
// end one) for longer than two heartbeat intervals (a quarter of a second more for the sampling).
// Sampled every 100 ms or so, every pair of the ten. About 45 s a run.
//
// By hand: QEL_RESUME_RUNS=N runs it N times (the frozen node moves through the ten from run to
// run, so both sides of every id order are met; QEL_RESUME_FIRST_RUN=K starts at the K-th),
// QEL_RESUME_WATCH_S sets how long each run watches the pairs after the resume (8 s by default;
// longer shows when a pair that was not back in time comes back, if ever), and
// QEL_RESUME_HANDSHAKE_MS the dial's time-out (1000 ms by default; the node's default is 5000).
// Each run prints every pair's time back with the frozen node and the longest split it saw.
#include "tests/mesh/mesh_processes.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qel::mesh::processes {
inline namespace QEL_TEST_LOCAL {

constexpr size_t kNodes = 10;
constexpr uint64_t kHeartbeatMs = 500;
constexpr uint64_t kLivenessMs = 1000;
constexpr auto kFreeze = 33500ms;         // past the teardown (30 liveness intervals)
constexpr double kBackWithinS = 3.0;      // every pair back on one session both hear
constexpr double kSplitAtMostS = 1.0;     // two heartbeat intervals on two sessions, at most
constexpr auto kHeardWithin = 1500ms;  // three heartbeat intervals
constexpr auto kSampleEvery = 100ms;

int env_int(const char* name, int fallback) {
  const char* named = std::getenv(name);
  return named != nullptr && *named != '\0' ? std::atoi(named) : fallback;
}

// What one sample found of one pair.
enum class PairState { Together, Split, Apart };

// One pair's road after the resume.
struct PairRoad {
  double back = -1;          // when it was together for good (-1: not together at the end)
  double longest_split = 0;  // the longest stretch on two different sessions
  double split_since = -1;   // the start of the stretch it is in now (-1: none)
  bool together_now = false;
  std::string last_seen;     // what the two ends held at the last sample that was not together

  void note(double at, PairState s, const std::string& seen) {
    if (s == PairState::Split) {
      if (split_since < 0) split_since = at;
    } else if (split_since >= 0) {
      longest_split = std::max(longest_split, at - split_since);
      split_since = -1;
    }
    if (s == PairState::Together) {
      if (!together_now) back = at;
      together_now = true;
    } else {
      together_now = false;
      back = -1;
      last_seen = seen;
    }
  }
  void end(double at) {
    if (split_since >= 0) longest_split = std::max(longest_split, at - split_since);
  }
};

struct RunFigures {
  uint64_t frozen = 0;
  std::map<std::pair<uint64_t, uint64_t>, PairRoad> pairs;  // (lower id, higher id)
};

RunFigures freeze_and_resume(int run, std::chrono::milliseconds watch, uint64_t handshake_ms) {
  RunFigures out;
  std::vector<std::unique_ptr<MeshProcess>> nodes;
  std::vector<MeshProcess*> all;
  for (size_t i = 0; i < kNodes; ++i) {
    nodes.push_back(std::make_unique<MeshProcess>(NodeOptions{.seed = static_cast<uint8_t>(i + 1),
                                                              .heartbeat_ms = kHeartbeatMs,
                                                              .liveness_ms = kLivenessMs,
                                                              .handshake_ms = handshake_ms}));
    all.push_back(nodes.back().get());
  }
  for (auto& n : nodes) {
    if (!n->start()) {
      ADD_FAILURE() << "a node did not start";
      return out;
    }
  }
  for (size_t i = 1; i < kNodes; ++i) (void)nodes[i]->dial(*nodes[0]);
  if (!eventually([&] { return broken_pairs(all).empty() && all_hear_each_other(all); }, 60s, 200ms)) {
    ADD_FAILURE() << "the mesh never formed";
    return out;
  }

  // The frozen node moves through the ten from run to run.
  MeshProcess& frozen = *nodes[(3 + static_cast<size_t>(run) * 7) % kNodes];
  out.frozen = frozen.id;
  frozen.stop();
  std::this_thread::sleep_for(kFreeze);
  frozen.cont();
  const auto resumed = SteadyClock::now();

  for (MeshProcess* a : all) {
    for (MeshProcess* b : all) {
      if (a->id < b->id) out.pairs[{a->id, b->id}] = PairRoad{};
    }
  }
  double at = 0;
  while (SteadyClock::now() - resumed < watch) {
    std::map<uint64_t, std::optional<std::map<uint64_t, Heard>>> views;
    for (MeshProcess* n : all) views[n->id] = n->heard(2s);
    at = seconds_since(resumed);
    for (auto& [ids, road] : out.pairs) {
      const auto& [a, b] = ids;
      const auto& va = views[a];
      const auto& vb = views[b];
      const Heard* ab = va && va->contains(b) ? &va->at(b) : nullptr;
      const Heard* ba = vb && vb->contains(a) ? &vb->at(a) : nullptr;
      PairState s = PairState::Apart;
      if (ab && ba && ab->session == ba->session && heard_within(*ab, kHeardWithin) && heard_within(*ba, kHeardWithin)) {
        s = PairState::Together;
      } else if (ab && ba && ab->session != ba->session) {
        s = PairState::Split;
      }
      road.note(at, s,
                s == PairState::Together
                    ? std::string()
                    : fmt::format("{:x} holds {}; {:x} holds {}", a, heard_text(va, b), b, heard_text(vb, a)));
    }
    std::this_thread::sleep_until(resumed + std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::duration<double>(at)) +
                                  kSampleEvery);
  }
  for (auto& [ids, road] : out.pairs) road.end(at);
  for (auto& n : nodes) n->kill9();
  return out;
}

TEST(ResumeAfterTeardown, EveryPairIsBackOnOneSessionBothHearWithinThreeSecondsOfTheResume) {
  const int runs = std::max(1, env_int("QEL_RESUME_RUNS", 1));
  const auto watch = std::chrono::milliseconds(std::max(4, env_int("QEL_RESUME_WATCH_S", 8)) * 1000);
  const auto handshake_ms = static_cast<uint64_t>(std::max(100, env_int("QEL_RESUME_HANDSHAKE_MS", 1000)));
  const int first = std::max(0, env_int("QEL_RESUME_FIRST_RUN", 1) - 1);
  for (int run = first; run < first + runs; ++run) {
    SCOPED_TRACE(fmt::format("run {} of {}", run + 1, first + runs));
    const RunFigures f = freeze_and_resume(run, watch, handshake_ms);
    if (f.pairs.empty()) return;
    std::string with_frozen;
    double slowest = 0, longest_split = 0;
    int not_back = 0;
    for (const auto& [ids, road] : f.pairs) {
      const auto& [a, b] = ids;
      const bool theirs = a == f.frozen || b == f.frozen;
      if (theirs) {
        with_frozen += road.back < 0 ? fmt::format(" {:x}:never", a == f.frozen ? b : a)
                                     : fmt::format(" {:x}:{:.2f}", a == f.frozen ? b : a, road.back);
      }
      if (road.back < 0) ++not_back;
      slowest = std::max(slowest, road.back);
      longest_split = std::max(longest_split, road.longest_split);
      EXPECT_GE(road.back, 0) << fmt::format("{:x}-{:x} not back {:.0f} s after the resume: {}", a, b,
                                             std::chrono::duration<double>(watch).count(), road.last_seen);
      EXPECT_LE(road.back, kBackWithinS) << fmt::format("{:x}-{:x} back only {:.2f} s after the resume", a, b,
                                                         road.back);
      EXPECT_LE(road.longest_split, kSplitAtMostS + 0.25)
          << fmt::format("{:x}-{:x} held two sessions for {:.2f} s", a, b, road.longest_split);
    }
    std::printf("%s\n", fmt::format("[ resume run {}, frozen {:x} ] back after the resume (s), pair by pair:{}; "
                                     "slowest pair of all {:.2f} s, {} of {} pairs not back; longest split {:.2f} s",
                                     run + 1, f.frozen, with_frozen, slowest, not_back, f.pairs.size(),
                                     longest_split)
                           .c_str());
    std::fflush(stdout);
  }
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::mesh::processes
