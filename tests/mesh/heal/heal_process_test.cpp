// The mesh heals itself, between node processes on loopback with real clocks, at fast settings
// (heartbeat 0.5 s, liveness 1 s: a silent peer is dead at the first sweep past 3 s, torn down past
// 30 s; faster still where a test must pass the teardown): a node killed and restarted under its
// identity on either side of the survivors' dead mark, a node frozen past the dead mark and past
// the teardown, and a holder of the mesh key taking over a peer's session. Afterwards every node
// holds a session, a capability entry and a key binding of every other (`broken_pairs` is empty).
#include "tests/mesh/mesh_processes.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qel::mesh::processes {
inline namespace QEL_TEST_LOCAL {

struct Periods {
  uint64_t heartbeat_ms = 500;
  uint64_t liveness_ms = 1000;
};

// `n` node processes (seeds 1 to n) that each dialled the first, whole.
class ProcessMesh {
 public:
  ProcessMesh(size_t n, Periods periods, bool fresh_noise = false) {
    for (size_t i = 0; i < n; ++i) {
      nodes_.push_back(std::make_unique<MeshProcess>(NodeOptions{.seed = static_cast<uint8_t>(i + 1),
                                                                  .heartbeat_ms = periods.heartbeat_ms,
                                                                  .liveness_ms = periods.liveness_ms,
                                                                  .fresh_noise = fresh_noise}));
    }
  }

  // Starts every node, has each dial the first and waits until the mesh is whole.
  ::testing::AssertionResult form() {
    for (auto& n : nodes_) {
      if (!n->start()) return ::testing::AssertionFailure() << "a node did not start";
    }
    for (size_t i = 1; i < nodes_.size(); ++i) {
      if (!nodes_[i]->dial(*nodes_[0])) return ::testing::AssertionFailure() << "a first dial failed";
    }
    if (!whole_within(15s)) return ::testing::AssertionFailure() << "the mesh never formed: " << broken_text();
    if (!eventually([&] { return all_hear_each_other(all()); }, 5s, 100ms)) {
      return ::testing::AssertionFailure() << "heartbeats do not pass: " << broken_text();
    }
    return ::testing::AssertionSuccess();
  }

  MeshProcess& operator[](size_t i) { return *nodes_[i]; }
  size_t size() const { return nodes_.size(); }

  std::vector<MeshProcess*> all() {
    std::vector<MeshProcess*> out;
    for (auto& n : nodes_) out.push_back(n.get());
    return out;
  }

  bool whole_within(std::chrono::milliseconds within) {
    return eventually([&] { return broken_pairs(all()).empty(); }, within, 100ms);
  }

  // The broken pairs, each with what the first holds of the second (session, version, binding).
  std::string broken_text() {
    std::string out;
    for (const auto& [a, b] : broken_pairs(all())) {
      out += fmt::format(" {:x}->{:x}", a, b);
      for (auto& n : nodes_) {
        if (n->id != a) continue;
        const auto held = n->held();
        if (held && held->contains(b)) {
          const Held& h = held->at(b);
          out += fmt::format("[{:x},{},{}]", h.session, h.version, h.binding ? 1 : 0);
        }
        if (const auto live = n->ask(fmt::format("liveness {:x}", b), 2s)) out += "(" + *live + ")";
      }
    }
    if (out.empty()) return " none";
    // Every node's view of every other, for the failure message.
    for (auto& a : nodes_) {
      if (!a->running()) continue;
      out += "\n  " + a->ask("held", 2s).value_or("?");
      for (auto& b : nodes_) {
        if (a != b) out += "\n    " + a->ask("liveness " + b->id_text, 2s).value_or("?");
      }
    }
    return out;
  }

 private:
  std::vector<std::unique_ptr<MeshProcess>> nodes_;
};

// How long until the mesh is whole again, or nothing past `within`.
std::optional<double> seconds_until_whole(ProcessMesh& mesh, std::chrono::milliseconds within) {
  const auto since = SteadyClock::now();
  if (!mesh.whole_within(within)) return std::nullopt;
  return seconds_since(since);
}

struct RestartCase {
  const char* name;
  std::chrono::milliseconds after_kill;  // before the survivors' dead mark (3 s) or after it
  bool fresh_noise;                      // the restarted node draws a new Noise key
};

class RestartTest : public ::testing::TestWithParam<RestartCase> {};

// A node killed with SIGKILL and restarted under its identity (dialling the first node again, as
// its operator's start does) is whole with every survivor again, and stays whole once the
// survivors' liveness sweep has passed the old run's dead mark: that sweep must not remove the new
// run's entries, and whatever it removes the next announcement puts back.
TEST_P(RestartTest, EveryPairIsWholeAgainWithinFifteenSecondsAndStaysSoPastTheDeadMark) {
  const RestartCase& c = GetParam();
  ProcessMesh mesh(4, Periods{}, c.fresh_noise);
  ASSERT_TRUE(mesh.form());

  MeshProcess& restarted = mesh[2];
  restarted.kill9();
  const auto killed = SteadyClock::now();
  std::this_thread::sleep_for(c.after_kill);  // the point of the case: where the restart falls
  ASSERT_TRUE(restarted.restart());
  const auto back = SteadyClock::now();
  // As its operator's start does; the first node may be dialling it already (then this one yields).
  (void)restarted.dial(mesh[0]);

  // Past the dead mark of the old run (3 s of silence, at the next sweep) by a margin.
  std::this_thread::sleep_until(std::max(killed + 6s, SteadyClock::now()));
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(back + 15s - SteadyClock::now());
  EXPECT_TRUE(mesh.whole_within(std::max(left, std::chrono::milliseconds(0))))
      << c.name << ": not whole 15 s after the restart:" << mesh.broken_text();
  std::printf("[ restart %s ] whole %.1f s after the restart\n", c.name, seconds_since(back));
}

INSTANTIATE_TEST_SUITE_P(
    AroundTheDeadMark, RestartTest,
    ::testing::Values(RestartCase{"at_once", 300ms, false}, RestartCase{"just_before_dead", 2200ms, false},
                      RestartCase{"at_dead", 2800ms, true}, RestartCase{"after_dead", 3600ms, false},
                      RestartCase{"after_dead_new_key", 4000ms, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A node frozen past the dead mark and woken again: the sessions never went, and every pair holds
// its entries again within two heartbeat intervals of the wake-up (two seconds of slack for a
// loaded machine running the sanitizer build and the polling of four processes; it takes about a
// tenth of a second).
TEST(HealProcesses, ANodeFrozenPastTheDeadMarkIsWholeAgainWithinTwoHeartbeats) {
  ProcessMesh mesh(4, Periods{});
  ASSERT_TRUE(mesh.form());
  mesh[1].stop();
  std::this_thread::sleep_for(5s);  // the freeze itself: past the 3 s dead mark
  mesh[1].cont();
  const auto since = SteadyClock::now();
  EXPECT_TRUE(mesh.whole_within(2 * 500ms + 2s)) << mesh.broken_text();
  std::printf("[ freeze 5 s ] whole %.2f s after SIGCONT\n", seconds_since(since));
}

// A node frozen past the teardown (30 liveness intervals): both sides drop each other's sessions
// and entries, and nobody holds a session to dial over. Its way back (the node it was told to
// dial, the peers it lost) brings it back on its own, and the mesh rebuilds from announcements.
TEST(HealProcesses, ANodeFrozenPastTheTeardownComesBackOnItsOwn) {
  const Periods fast{.heartbeat_ms = 100, .liveness_ms = 250};  // dead at 0.75 s, torn down at 7.5 s
  ProcessMesh mesh(3, fast);
  ASSERT_TRUE(mesh.form());
  MeshProcess& frozen = mesh[1];
  frozen.stop();
  const auto stopped = SteadyClock::now();
  // The survivors tear the frozen node's sessions down.
  const auto torn_down = [&] {
    for (size_t i : {size_t{0}, size_t{2}}) {
      const auto held = mesh[i].held();
      if (!held) return false;
      const auto it = held->find(frozen.id);
      if (it != held->end() && it->second.session != 0) return false;
    }
    return true;
  };
  EXPECT_TRUE(eventually(torn_down, 15s, 200ms)) << "the survivors kept the frozen node:" << mesh.broken_text();
  std::this_thread::sleep_until(std::max(stopped + 9s, SteadyClock::now()));
  frozen.cont();
  const auto woke = seconds_until_whole(mesh, 15s);
  ASSERT_TRUE(woke) << mesh.broken_text();
  std::printf("[ freeze past teardown ] whole %.2f s after SIGCONT\n", *woke);
}

// A holder of the mesh key who claims a real peer's node id may take over that peer's idle session
// at the node that accepted it (the session install's rules keep this), and the two find each
// other again by themselves: the peer's next heartbeat on the session taken over, which stands by,
// puts it back (the impostor's was never heard), or else the peer finds the node dead, tears its
// session down and redials it over its way back. Either way both hold each other whole on one
// session again (liveness 0.25 s: torn down at 7.5 s).
TEST(HealProcesses, APeerWhoseSessionAnImpostorTookReconnectsByItself) {
  ProcessMesh mesh(2, Periods{.heartbeat_ms = 100, .liveness_ms = 250});
  ASSERT_TRUE(mesh.form());
  MeshProcess& node = mesh[0];  // accepted the peer's dial: its session is the responder's
  MeshProcess& peer = mesh[1];
  MeshProcess impostor(NodeOptions{.seed = 9});
  ASSERT_TRUE(impostor.start());

  const auto before = node.held();
  ASSERT_TRUE(before && before->contains(peer.id));
  const uint64_t original = before->at(peer.id).session;
  ASSERT_TRUE(impostor.ask("impostor " + peer.id_text + " " + node.id_text + " " + node.key + " " + node.addr));
  (void)original;  // the takeover may last no longer than the peer's next heartbeat (100 ms)

  const auto same_session = [&] {
    const auto a = node.held();
    const auto b = peer.held();
    if (!a || !b || !a->contains(peer.id) || !b->contains(node.id)) return false;
    const Held& ab = a->at(peer.id);
    const Held& ba = b->at(node.id);
    return ab.whole() && ba.whole() && ab.session == ba.session;
  };
  const auto since = SteadyClock::now();
  EXPECT_TRUE(eventually(same_session, 15s, 100ms)) << mesh.broken_text();
  std::printf("[ impostor ] one session again %.2f s after the takeover\n", seconds_since(since));
}

// What the node's "tables" command reads.
struct Tables {
  size_t sessions = 0;
  size_t seen = 0;
  size_t seen_nodes = 0;
  size_t told = 0;
  size_t lost = 0;
  size_t lost_without_key = 0;
};

std::optional<Tables> tables_of(MeshProcess& node) {
  const auto answer = node.ask("tables", 5s);
  if (!answer) return std::nullopt;
  std::istringstream words(*answer);
  std::string word;
  Tables t;
  if (!(words >> word >> t.sessions >> t.seen >> t.seen_nodes >> t.told >> t.lost >> t.lost_without_key) ||
      word != "tables") {
    return std::nullopt;
  }
  return t;
}

// A holder of the mesh key floods a node with first messages in the names of made-up node ids
// (from one address: the session bound evicts all but 16 of them at once, and each eviction runs
// the peer-down hook) while a real peer the node lost stands in its way back. The made-up ids
// leave nothing in the way back or among the seen announcements, the lost peer keeps its place,
// and when it comes back (under its identity and port, dialling nobody) the node finds it over
// its way back (liveness 0.25 s: the way back's next attempt is 3 to 8 s away).
TEST(HealProcesses, AFloodOfMadeUpNodeIdsLeavesNothingBehindAndTheNodeFindsItsLostPeerAgain) {
  ProcessMesh mesh(2, Periods{.heartbeat_ms = 100, .liveness_ms = 250});
  ASSERT_TRUE(mesh.form());
  MeshProcess& node = mesh[0];  // accepted the peer's dial: it holds the peer's key from its announcement
  MeshProcess& peer = mesh[1];
  MeshProcess flooder(NodeOptions{.seed = 9});
  ASSERT_TRUE(flooder.start());

  peer.kill9();
  const auto lost = [&] {
    // "liveness {id} {state} {failures} {settled} {way back} {dialling}": the way back's word.
    const auto live = node.ask("liveness " + peer.id_text, 5s);
    if (!live) return false;
    std::istringstream words(*live);
    std::string word;
    for (int i = 0; i < 6 && words >> word; ++i) {
    }
    return word == "lost";
  };
  // The peer-down hook has run to its end: the peer stands in the way back, and the node forgot
  // the announcements it saw of it (the only node it saw any of).
  const auto forgotten = [&] {
    const auto t = tables_of(node);
    return lost() && t && t->seen_nodes == 0;
  };
  ASSERT_TRUE(eventually(forgotten, 10s)) << node.ask("liveness " + peer.id_text).value_or("?") << " "
                                          << node.ask("tables").value_or("?");
  const auto before = tables_of(node);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->lost, 1u);

  constexpr size_t kFlood = 300;
  const auto flooded = flooder.ask(fmt::format("flood {} {} {} {}", kFlood, node.id_text, node.key, node.addr), 30s);
  ASSERT_TRUE(flooded);
  size_t sent = 0, answered = 0;
  std::istringstream(flooded->substr(std::string("flood ").size())) >> sent >> answered;
  ASSERT_EQ(sent, kFlood) << *flooded;
  // Every answer is a session installed; past the first 16, each evicted one before it.
  ASSERT_GT(answered, kFlood / 2) << *flooded;

  const auto after = tables_of(node);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->lost, 1u) << "only the real peer";
  EXPECT_EQ(after->lost_without_key, 0u);
  EXPECT_EQ(after->told, before->told);
  EXPECT_EQ(after->seen_nodes, 0u) << "nothing seen, nothing kept, of ids that never announced";
  EXPECT_TRUE(lost()) << "the real peer keeps its place in the way back";

  ASSERT_TRUE(peer.restart());
  const auto back = SteadyClock::now();
  const auto one_session = [&] {
    const auto a = node.held();
    const auto b = peer.held();
    return a && b && a->contains(peer.id) && b->contains(node.id) && a->at(peer.id).session != 0 &&
           a->at(peer.id).session == b->at(node.id).session;
  };
  EXPECT_TRUE(eventually(one_session, 20s, 100ms)) << mesh.broken_text();
  std::printf("[ flood ] %zu of %zu first messages answered; the lost peer found again %.2f s after its restart\n",
              answered, sent, seconds_since(back));
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::mesh::processes
