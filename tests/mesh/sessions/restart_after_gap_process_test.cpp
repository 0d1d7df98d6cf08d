// A node killed with SIGKILL and restarted after a gap of seconds, among mesh nodes in processes of
// their own with real clocks (tests/mesh/mesh_processes.hpp): past twice its peers' dead mark, so
// their way back redials the run that is gone. The restarted run draws a new Noise key, so those
// redials use a key no run holds any more: dials that can never complete. The restarted node's first dial of the seed is answered at once, whether
// its id is above the seed's or below it, and every survivor is back with it.
//
// The order is made explicit: the restarted process is up (and dials nothing) before the seed's way
// back redials the old run, and its dial goes out while that redial waits for its reply (5 s, the
// node's default dial time-out), the moment in which a node that let such a redial outrank a first
// message dropped the new run's.
//
// By hand: QEL_RESTART_GAP_S sets the gap (8 s by default; the way back starts after 6 s of
// silence at the fast periods, the teardown after 30 s), QEL_RESTART_PERIODS=default runs the
// node's default heartbeat (5 s) and liveness (30 s) periods, where nothing redials within the
// first 180 s (the test then does not wait for a redial).
#include "tests/mesh/mesh_processes.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qel::mesh::processes {
inline namespace QEL_TEST_LOCAL {

struct Periods {
  const char* name;
  uint64_t heartbeat_ms;
  uint64_t liveness_ms;
  bool way_back_redials;  // whether a gap of seconds is past twice the dead mark (the way back redials)
};

constexpr Periods kFast{"fast", 500, 1000, true};
constexpr Periods kDefault{"default", 5000, 30000, false};
constexpr uint64_t kDialTimeoutMs = 5000;

Periods periods() {
  const char* named = std::getenv("QEL_RESTART_PERIODS");
  return named != nullptr && std::string(named) == "default" ? kDefault : kFast;
}

std::chrono::milliseconds gap() {
  const char* named = std::getenv("QEL_RESTART_GAP_S");
  const double secs = named != nullptr && *named != '\0' ? std::atof(named) : 8.0;
  return std::chrono::milliseconds(static_cast<int64_t>(secs * 1000));
}

// The seed, two survivors (one id below the seed's, one above) and the node restarted (its seed
// byte given); every other node dials the seed, and the mesh forms from there.
class Mesh {
 public:
  Mesh(uint8_t restarted_seed, const Periods& p) {
    for (const uint8_t seed : {uint8_t{1}, uint8_t{5}, uint8_t{2}, restarted_seed}) {
      nodes_.push_back(std::make_unique<MeshProcess>(NodeOptions{.seed = seed,
                                                                 .heartbeat_ms = p.heartbeat_ms,
                                                                 .liveness_ms = p.liveness_ms,
                                                                 .handshake_ms = kDialTimeoutMs,
                                                                 .fresh_noise = seed == restarted_seed}));
    }
  }

  ::testing::AssertionResult form() {
    for (auto& n : nodes_) {
      if (!n->start()) return ::testing::AssertionFailure() << "a node did not start";
    }
    for (size_t i = 1; i < nodes_.size(); ++i) {
      if (!nodes_[i]->dial(seed())) return ::testing::AssertionFailure() << "a first dial failed";
    }
    if (!eventually([&] { return broken_pairs(all()).empty(); }, 20s, 100ms)) {
      return ::testing::AssertionFailure() << "the mesh never formed";
    }
    return ::testing::AssertionSuccess();
  }

  MeshProcess* by_id(uint64_t id) {
    for (auto& n : nodes_) {
      if (n->id == id) return n.get();
    }
    return nullptr;
  }
  MeshProcess& seed() { return *nodes_[0]; }
  MeshProcess& restarted() { return *nodes_.back(); }
  std::vector<MeshProcess*> all() {
    std::vector<MeshProcess*> out;
    for (auto& n : nodes_) out.push_back(n.get());
    return out;
  }
  std::vector<MeshProcess*> survivors() {
    std::vector<MeshProcess*> out = all();
    out.pop_back();
    return out;
  }

  // The directed pairs (a, b) where a holds no session with b, or not the one b holds with a, or
  // has not heard b on it (nothing of it passed authentication since its install); empty when
  // every pair is back in session.
  std::vector<std::pair<uint64_t, uint64_t>> out_of_session() {
    std::map<uint64_t, std::optional<std::map<uint64_t, Heard>>> views;
    for (auto& n : nodes_) views[n->id] = n->heard();
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (auto& a : nodes_) {
      for (auto& b : nodes_) {
        if (a == b) continue;
        const auto& mine = views[a->id];
        const auto& theirs = views[b->id];
        const Heard* ab = mine && mine->contains(b->id) ? &mine->at(b->id) : nullptr;
        const uint64_t ba = theirs && theirs->contains(a->id) ? theirs->at(a->id).session : 0;
        if (!ab || ab->session != ba || ab->receipts == 0) out.emplace_back(a->id, b->id);
      }
    }
    return out;
  }

  // The pairs not yet back, with what the one end holds of the other and its liveness entry of
  // it, for a failure message.
  std::string text() {
    std::string out;
    for (const auto& [a, b] : out_of_session()) {
      MeshProcess* at = by_id(a);
      std::string held = "?";
      if (const auto h = at->held(); h && h->contains(b)) {
        held = fmt::format("session {:x} version {} binding {}", h->at(b).session, h->at(b).version,
                           h->at(b).binding ? 1 : 0);
      } else if (h) {
        held = "nothing";
      }
      out += fmt::format("\n  {:x} lacks {:x}: holds {}; {}", a, b, held,
                         at->ask(fmt::format("liveness {:x}", b), 2s).value_or("?"));
    }
    return out;
  }

 private:
  std::vector<std::unique_ptr<MeshProcess>> nodes_;
};

struct Case {
  const char* name;
  uint8_t restarted_seed;
  bool above_seed;  // whether the restarted node's id is above the seed node's
};

void restart_after_gap(const Case& c) {
  const Periods p = periods();
  SCOPED_TRACE(fmt::format("{}, {} periods, gap {} ms", c.name, p.name, gap().count()));
  Mesh m(c.restarted_seed, p);
  ASSERT_TRUE(m.form());
  MeshProcess& r = m.restarted();
  MeshProcess& s = m.seed();
  ASSERT_EQ(r.id > s.id, c.above_seed) << "the seed bytes no longer give ids in this order";

  r.kill9();
  std::this_thread::sleep_for(gap());
  // Up again, under a new Noise key, on the port it had; it dials nothing until told.
  ASSERT_TRUE(r.restart());
  const auto back = SteadyClock::now();
  // The seed's way back redials the old run (every few seconds, with its backoff).
  bool during_redial = false;
  if (p.way_back_redials) {
    ASSERT_TRUE(eventually([&] { return s.dialling(r); }, 25s, 20ms)) << "the seed never redialled the old run";
    during_redial = true;
  }

  const auto dialled = SteadyClock::now();
  const std::optional<std::string> answer = r.dial_answer(s);
  const double first = seconds_since(dialled);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->starts_with("peer ok")) << "the first dial of the restarted node: " << *answer << " after "
                                              << first << " s";

  // Every survivor back: each pair holds one session, the same at both ends, and hears the other.
  const bool whole = eventually([&] { return m.out_of_session().empty(); }, 30s, 50ms);
  const double all_back = seconds_since(dialled);
  EXPECT_TRUE(whole) << "not every survivor is back" << m.text();
  std::printf("[ %s, %s periods, gap %.1f s%s ] first dial answered in %.3f s (%s); every survivor back %.2f s "
              "after it (%.2f s after the restart)\n",
              c.name, p.name, std::chrono::duration<double>(gap()).count(),
              during_redial ? ", dialled while the seed redialled the old run" : "", first, answer->c_str(), all_back,
              seconds_since(back));
}

TEST(RestartAfterGap, TheRestartedNodesFirstDialIsAnsweredWhileTheSeedRedialsItsOldRunAndEverySurvivorIsBack) {
  // Seeds 1 (the seed), 5 and 2 survive; 3 and 8 are restarted: 5 < 8 < 1 < 3 < 2 by node id.
  for (const Case& c : {Case{"restarted id above the seed's", 3, true}, Case{"restarted id below the seed's", 8, false}}) {
    restart_after_gap(c);
  }
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::mesh::processes
