// A node killed with SIGKILL and restarted at once, among mesh nodes in processes of their own with
// real clocks (tests/mesh/mesh_processes.hpp): its peers heard its old run moments before (the
// liveness interval is 5 s), yet they take the new run at its first or second dial, with the Noise
// key it had or a new one; and when the restarted node and a peer dial each other at once, the two
// hold one session within a second, whichever of them has the lower id.
#include "tests/mesh/mesh_processes.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace qel::mesh::processes {
inline namespace QEL_TEST_LOCAL {

// Three nodes; the second and third dial the first, and the mesh forms from there. Each of the two
// holds a session with the first that it dialled itself.
struct Mesh {
  explicit Mesh(bool fresh_noise) {
    for (uint8_t seed = 1; seed <= 3; ++seed) {
      nodes.push_back(std::make_unique<MeshProcess>(
          NodeOptions{.seed = seed, .heartbeat_ms = 500, .liveness_ms = 5000, .fresh_noise = fresh_noise}));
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

TEST(RestartedProcess, AndAPeerDiallingEachOtherAtOnceHoldOneSessionWithinASecond) {
  for (const bool fresh : {false, true}) {
    SCOPED_TRACE(key_kind(fresh));
    Mesh m(fresh);
    ASSERT_TRUE(m.formed);
    MeshProcess& r = *m.nodes[0];
    // Each peer in turn, so that both orders of the two ids meet.
    for (size_t i = 1; i < m.nodes.size(); ++i) {
      MeshProcess& o = *m.nodes[i];
      SCOPED_TRACE(r.id < o.id ? "the restarted node has the lower id" : "the restarted node has the higher id");
      ASSERT_TRUE(r.restart());
      // Each dial answers when it ends (a dial that gets no reply ends after the node's 1 s time-out).
      std::optional<double> r_taken, o_taken;
      const auto since = SteadyClock::now();
      std::thread from_r([&] {
        if (r.dial(o)) r_taken = seconds_since(since);
      });
      std::thread from_o([&] {
        if (o.dial(r)) o_taken = seconds_since(since);
      });
      from_r.join();
      from_o.join();
      ASSERT_TRUE(r_taken || o_taken) << "neither dial was answered";
      for (const std::optional<double>& taken : {r_taken, o_taken}) {
        if (taken) {
          EXPECT_LT(*taken, 1.0) << "seconds from the dials to the session";
        }
      }
      EXPECT_TRUE(eventually([&] { return one_session(r, o); }, 1s));
    }
  }
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::mesh::processes
