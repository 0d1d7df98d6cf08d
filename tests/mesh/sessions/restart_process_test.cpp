// A node killed with SIGKILL and restarted at once, among mesh nodes in processes of their own with
// real clocks (tests/mesh/mesh_processes.hpp): its peers heard its old run moments before (the
// liveness interval is 5 s), yet they take the new run at its first or second dial, with the Noise
// key it had or a new one; and when the restarted node and a peer dial each other at once, both
// dials succeed and the two hold one session within a second (bench/crossing_load.sh runs that
// many times with busy loops beside the nodes).
#include "tests/mesh/mesh_processes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qel::mesh::processes {
inline namespace QEL_TEST_LOCAL {

// Three nodes; the second and third dial the first, and the mesh forms from there. Each of the two
// holds a session with the first that it dialled itself.
struct Mesh {
  explicit Mesh(bool fresh_noise, uint64_t handshake_ms = 1000, std::vector<uint8_t> seeds = {1, 2, 4}) {
    // Node 0's id (seed 1) lies between the others' (seeds 4 and 2), so that it meets a peer of
    // each order of the two ids.
    for (const uint8_t seed : seeds) {
      nodes.push_back(std::make_unique<MeshProcess>(NodeOptions{.seed = seed,
                                                                .heartbeat_ms = 500,
                                                                .liveness_ms = 5000,
                                                                .handshake_ms = handshake_ms,
                                                                .fresh_noise = fresh_noise}));
      if (!nodes.back()->start()) return;
    }
    for (size_t i = 1; i < nodes.size(); ++i) {
      if (!nodes[i]->dial(*nodes[0])) return;
    }
    formed = eventually([&] { return broken_pairs(all()).empty(); }, 15s);
  }
  std::vector<MeshProcess*> all() {
    std::vector<MeshProcess*> out;
    for (auto& n : nodes) out.push_back(n.get());
    return out;
  }

  std::vector<std::unique_ptr<MeshProcess>> nodes;
  bool formed = false;
};

std::optional<uint64_t> session_with(MeshProcess& a, const MeshProcess& b) {
  const auto held = a.held();
  if (!held) return std::nullopt;
  const auto it = held->find(b.id);
  return it == held->end() ? 0 : it->second.session;
}

bool one_session(MeshProcess& a, MeshProcess& b) {
  const auto ab = session_with(a, b);
  const auto ba = session_with(b, a);
  return ab && ba && *ab != 0 && *ab == *ba;
}

const char* key_kind(bool fresh_noise) { return fresh_noise ? "a new Noise key" : "the same Noise key"; }

TEST(RestartedProcess, IsTakenByPeersThatHeardItsOldRunAtItsFirstOrSecondDial) {
  for (const bool fresh : {false, true}) {
    SCOPED_TRACE(key_kind(fresh));
    Mesh m(fresh);
    ASSERT_TRUE(m.formed);
    MeshProcess& r = *m.nodes[0];
    ASSERT_TRUE(r.restart());
    for (size_t i = 1; i < m.nodes.size(); ++i) {
      int dials = 0;
      bool taken = false;
      while (!taken && dials < 2) {
        ++dials;
        taken = r.dial(*m.nodes[i]);
      }
      EXPECT_TRUE(taken) << "peer " << i << ", " << dials << " dials";
      EXPECT_TRUE(one_session(r, *m.nodes[i])) << "peer " << i;
    }
  }
}

// One crossing: `r` restarted (SIGKILL, then started again under its identity and port), then `r`
// and `o` told to dial each other at the same moment. Each dial's answer and when it came, and when
// the two held one session (from the dials' start; nothing when not within `within`).
struct Crossing {
  std::optional<std::string> r_answer, o_answer;
  double r_s = 0, o_s = 0;
  std::optional<double> one_session_s;
  bool both_ok() const {
    return r_answer && o_answer && r_answer->starts_with("peer ok") && o_answer->starts_with("peer ok");
  }
};

std::optional<Crossing> cross(MeshProcess& r, MeshProcess& o, std::chrono::milliseconds within) {
  if (!r.restart()) return std::nullopt;
  Crossing c;
  const auto since = SteadyClock::now();
  std::thread from_r([&] {
    c.r_answer = r.dial_answer(o);
    c.r_s = seconds_since(since);
  });
  std::thread from_o([&] {
    c.o_answer = o.dial_answer(r);
    c.o_s = seconds_since(since);
  });
  from_r.join();
  from_o.join();
  if (eventually([&] { return one_session(r, o); }, within, 10ms)) c.one_session_s = seconds_since(since);
  return c;
}

// How many crossings each case makes: 1, or QEL_CROSSING_ROUNDS (by hand, for counts under load;
// tests/mesh/sessions/crossing_load.sh runs it so).
int crossing_rounds() {
  const char* named = std::getenv("QEL_CROSSING_ROUNDS");
  return named != nullptr && *named != '\0' ? std::max(1, std::atoi(named)) : 1;
}

// The three nodes' seeds: 1, 2 and 4 (node 0's id between the others'), or QEL_CROSSING_SEEDS
// ("1,2,3": node 0's id the lowest of the three).
std::vector<uint8_t> crossing_seeds() {
  const char* named = std::getenv("QEL_CROSSING_SEEDS");
  if (named == nullptr || *named == '\0') return {1, 2, 4};
  std::vector<uint8_t> out;
  std::istringstream words(named);
  for (std::string word; std::getline(words, word, ',');) out.push_back(static_cast<uint8_t>(std::stoul(word)));
  return out.size() == 3 ? out : std::vector<uint8_t>{1, 2, 4};
}

// The dials' time-out: 1 s, or QEL_CROSSING_HANDSHAKE_MS (the node's default is 5 s).
uint64_t crossing_handshake_ms() {
  const char* named = std::getenv("QEL_CROSSING_HANDSHAKE_MS");
  return named != nullptr && *named != '\0' ? std::max(1, std::atoi(named)) : 1000;
}

TEST(RestartedProcess, AndAPeerDiallingEachOtherAtOnceBothEndOnOneSessionWithinASecond) {
  const char* only = std::getenv("QEL_CROSSING_KEYS");  // "new" or "same": only that key kind
  for (const bool fresh : {false, true}) {
    if (only != nullptr && std::string(only) != (fresh ? "new" : "same")) continue;
    SCOPED_TRACE(key_kind(fresh));
    Mesh m(fresh, crossing_handshake_ms(), crossing_seeds());
    ASSERT_TRUE(m.formed);
    MeshProcess& r = *m.nodes[0];
    for (int round = 1; round <= crossing_rounds(); ++round) {
      // Each peer in turn, so that both orders of the two ids meet.
      for (size_t i = 1; i < m.nodes.size(); ++i) {
        MeshProcess& o = *m.nodes[i];
        const char* order = r.id < o.id ? "the restarted node has the lower id" : "the restarted node has the higher id";
        SCOPED_TRACE(order);
        const std::optional<Crossing> c = cross(r, o, 10s);
        ASSERT_TRUE(c) << "the restart";
        ASSERT_TRUE(c->r_answer && c->o_answer) << "a dial that never answered";
        std::printf("[ crossing ] %s, %s, round %d: restarted node's dial \"%s\" in %.3f s; peer's \"%s\" in %.3f s;"
                    " one session %s\n",
                    key_kind(fresh), order, round, c->r_answer->c_str(), c->r_s, c->o_answer->c_str(), c->o_s,
                    c->one_session_s ? fmt::format("after {:.3f} s", *c->one_session_s).c_str() : "not within 10 s");
        std::fflush(stdout);
        EXPECT_TRUE(c->both_ok()) << "restarted node's dial: " << *c->r_answer << "; peer's: " << *c->o_answer;
        EXPECT_TRUE(c->one_session_s && *c->one_session_s < 1.0) << "seconds from the dials to one session";
      }
    }
  }
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::mesh::processes
