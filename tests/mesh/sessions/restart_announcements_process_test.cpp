// A node killed with SIGKILL and restarted under its identity, among mesh nodes in processes of
// their own with real clocks (tests/mesh/mesh_processes.hpp): whichever side dials the new
// sessions (its peers, as an operator tells them or by their way back; or the restarted node
// itself), every pair holds the other's entry, the restarted node's of its new run, within a
// moment of its session. Nothing else brings them: each node announces at its start and then only
// every 150 s, so the mesh is first left quiet for longer than the minimum announce interval
// (10 s), past the announcements its start put off.
#include "tests/mesh/mesh_processes.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qel::mesh::processes {
inline namespace QEL_TEST_LOCAL {

struct Periods {
  const char* name;
  uint64_t heartbeat_ms;
  uint64_t liveness_ms;
};

constexpr Periods kFast{"fast", 500, 1000};
constexpr Periods kDefault{"default", 5000, 30000};

// From a session to both entries: the sends go 250 ms after the install; the rest is room for a
// loaded machine running the sanitizer build (without them the entries come after minutes).
constexpr auto kWithin = 3s;

// Three nodes (seeds 1 to 3); the second and third dial the first, the restarted one.
class Triangle {
 public:
  explicit Triangle(Periods periods) {
    for (uint8_t seed = 1; seed <= 3; ++seed) {
      nodes_.push_back(std::make_unique<MeshProcess>(
          NodeOptions{.seed = seed, .heartbeat_ms = periods.heartbeat_ms, .liveness_ms = periods.liveness_ms}));
    }
  }

  // Starts and forms the mesh, then waits until it has been quiet past the announcements its
  // starts put off.
  ::testing::AssertionResult form() {
    for (auto& n : nodes_) {
      if (!n->start()) return ::testing::AssertionFailure() << "a node did not start";
    }
    const auto started = SteadyClock::now();
    for (size_t i = 1; i < nodes_.size(); ++i) {
      if (!nodes_[i]->dial(*nodes_[0])) return ::testing::AssertionFailure() << "a first dial failed";
    }
    if (!eventually([&] { return broken_pairs(all()).empty(); }, 15s, 100ms)) {
      return ::testing::AssertionFailure() << "the mesh never formed";
    }
    std::this_thread::sleep_until(started + 11s);
    return ::testing::AssertionSuccess();
  }

  MeshProcess& restarted() { return *nodes_[0]; }
  std::vector<MeshProcess*> peers() { return {nodes_[1].get(), nodes_[2].get()}; }
  std::vector<MeshProcess*> all() { return {nodes_[0].get(), nodes_[1].get(), nodes_[2].get()}; }

 private:
  std::vector<std::unique_ptr<MeshProcess>> nodes_;
};

// The version of its own entry each node indexes now.
std::map<uint64_t, uint64_t> own_versions(const std::vector<MeshProcess*>& nodes) {
  std::map<uint64_t, uint64_t> out;
  for (MeshProcess* n : nodes) {
    const auto held = n->held();
    out[n->id] = held && held->contains(n->id) ? held->at(n->id).version : 0;
  }
  return out;
}

// Watches the restarted node and its peers: for each peer, when a session between the two first
// showed at both ends, and when, after that, each end indexed the other's entry at `floor` or
// above (for a peer: the version it announced before the restart; for the restarted node: above
// its earlier run's) and bound its key (which only a copy straight from its origin does).
class Watch {
 public:
  // `back`: when the restarted node was up again.
  Watch(MeshProcess& restarted, std::vector<MeshProcess*> peers, std::map<uint64_t, uint64_t> floor,
        SteadyClock::time_point back)
      : r_(restarted), peers_(std::move(peers)), floor_(std::move(floor)), back_(back) {}

  // Polls until every peer is whole with the restarted node or `within` has passed.
  void run(std::chrono::milliseconds within) {
    const auto deadline = SteadyClock::now() + within;
    while (SteadyClock::now() < deadline) {
      const auto at_r = r_.held();
      bool done = true;
      for (MeshProcess* p : peers_) {
        Seen& s = seen_[p->id];
        if (s.whole) continue;
        done = false;
        const auto at_p = p->held();
        if (!at_r || !at_p || !at_r->contains(p->id) || !at_p->contains(r_.id)) continue;
        const Held& rp = at_r->at(p->id);
        const Held& pr = at_p->at(r_.id);
        if (rp.session == 0 || rp.session != pr.session) continue;
        const auto now = SteadyClock::now();
        if (!s.session) s.session = now;
        if (rp.version >= floor_[p->id] && pr.version >= floor_[r_.id] && rp.binding && pr.binding) s.whole = now;
      }
      if (done) return;
      std::this_thread::sleep_for(50ms);
    }
  }

  // Seconds from the session (as first seen here) to both entries for `peer`; nothing when they
  // never came.
  std::optional<double> seconds(const MeshProcess& peer) {
    const Seen& s = seen_[peer.id];
    if (!s.session || !s.whole) return std::nullopt;
    return std::chrono::duration<double>(*s.whole - *s.session).count();
  }
  // Seconds from the restart to both entries for `peer` (dials included).
  double since_back(const MeshProcess& peer) {
    const Seen& s = seen_[peer.id];
    return s.whole ? std::chrono::duration<double>(*s.whole - back_).count() : -1;
  }

  // What each end holds of the other, for a failure message.
  std::string text() {
    std::string out;
    const auto at_r = r_.held();
    for (MeshProcess* p : peers_) {
      const auto at_p = p->held();
      const auto describe = [](const std::optional<std::map<uint64_t, Held>>& held, uint64_t of) {
        if (!held || !held->contains(of)) return std::string("nothing");
        const Held& h = held->at(of);
        return fmt::format("session {:x} version {} binding {}", h.session, h.version, h.binding ? 1 : 0);
      };
      out += fmt::format("\n  restarted holds of {:x}: {} (wanted version {}+); it holds of the restarted: {} (wanted {}+)",
                         p->id, describe(at_r, p->id), floor_[p->id], describe(at_p, r_.id), floor_[r_.id]);
    }
    return out;
  }

 private:
  struct Seen {
    std::optional<SteadyClock::time_point> session;
    std::optional<SteadyClock::time_point> whole;
  };
  MeshProcess& r_;
  std::vector<MeshProcess*> peers_;
  std::map<uint64_t, uint64_t> floor_;
  SteadyClock::time_point back_;
  std::map<uint64_t, Seen> seen_;
};

// What must hold after `r` is back: its peers' entries as they announced them, its own above its
// earlier run's.
std::map<uint64_t, uint64_t> floors_before_restart(Triangle& t) {
  std::map<uint64_t, uint64_t> floor = own_versions(t.all());
  floor[t.restarted().id] += 1;
  return floor;
}

// Dials `to` from `from`, twice at most (a first dial may meet the restarted node's old run).
bool dial_twice(MeshProcess& from, const MeshProcess& to) { return from.dial(to) || from.dial(to); }

void expect_each_peer_whole(Watch& watch, Triangle& t, const char* what, const Periods& periods) {
  watch.run(kWithin + 2s);
  for (MeshProcess* p : t.peers()) {
    const std::optional<double> s = watch.seconds(*p);
    ASSERT_TRUE(s) << what << ": the entries never came" << watch.text();
    EXPECT_LT(*s, std::chrono::duration<double>(kWithin).count()) << what << watch.text();
    std::printf("[ %s, %s periods ] peer %s: both entries %.2f s after the session, %.2f s after the restart\n",
                what, periods.name, p->id_text.c_str(), *s, watch.since_back(*p));
  }
}

void both_dial_directions(const Periods& periods) {
  Triangle t(periods);
  ASSERT_TRUE(t.form());
  MeshProcess& r = t.restarted();

  {
    SCOPED_TRACE("its peers dial it");
    const auto floor = floors_before_restart(t);
    ASSERT_TRUE(r.restart());
    const auto back = SteadyClock::now();
    for (MeshProcess* p : t.peers()) ASSERT_TRUE(dial_twice(*p, r)) << "peer " << p->id_text;
    Watch watch(r, t.peers(), floor, back);
    expect_each_peer_whole(watch, t, "its peers dial it", periods);
  }
  {
    SCOPED_TRACE("it dials its peers");
    const auto floor = floors_before_restart(t);
    ASSERT_TRUE(r.restart());
    const auto back = SteadyClock::now();
    for (MeshProcess* p : t.peers()) ASSERT_TRUE(dial_twice(r, *p)) << "peer " << p->id_text;
    Watch watch(r, t.peers(), floor, back);
    expect_each_peer_whole(watch, t, "it dials its peers", periods);
  }
}

TEST(RestartAnnouncements, WhicheverSideDialsEachEndHoldsTheOthersEntryAtOnceAtFastPeriods) {
  both_dial_directions(kFast);
}

TEST(RestartAnnouncementsDefaultPeriods, WhicheverSideDialsEachEndHoldsTheOthersEntryAtOnce) {
  both_dial_directions(kDefault);
}

// The state word of `at`'s liveness answer about `of` ("liveness {id} {state} ..."): "alive",
// "suspect", "dead" or "none"; nothing when it did not answer.
std::optional<std::string> liveness_state(MeshProcess& at, const MeshProcess& of) {
  const auto answer = at.ask("liveness " + of.id_text, 5s);
  if (!answer) return std::nullopt;
  std::istringstream words(*answer);
  std::string word, id, state;
  if (!(words >> word >> id >> state) || word != "liveness") return std::nullopt;
  return state;
}

// Restarted once both survivors hold it dead, and left alone: their way back dials it (liveness
// 1 s: dead at 3 s of silence, dialled from 6 s on, every few seconds with the backoff).
TEST(RestartAnnouncementsWayBack, ARestartedNodeTheSurvivorsWayBackDialsHoldsTheirEntriesAtOnce) {
  Triangle t(kFast);
  ASSERT_TRUE(t.form());
  MeshProcess& r = t.restarted();
  const auto floor = floors_before_restart(t);
  r.kill9();
  const auto killed = SteadyClock::now();
  const auto held_dead = [&] {
    for (MeshProcess* p : t.peers()) {
      if (liveness_state(*p, r) != "dead") return false;
    }
    return true;
  };
  ASSERT_TRUE(eventually(held_dead, 15s, 50ms)) << "a survivor never held the killed node dead: "
                                                 << t.peers()[0]->ask("liveness " + r.id_text, 2s).value_or("?")
                                                 << "; " << t.peers()[1]->ask("liveness " + r.id_text, 2s).value_or("?");
  std::printf("[ way back, fast periods ] both survivors held the killed node dead %.2f s after the kill\n",
              seconds_since(killed));
  ASSERT_TRUE(r.restart());
  Watch watch(r, t.peers(), floor, SteadyClock::now());
  watch.run(25s);
  for (MeshProcess* p : t.peers()) {
    const std::optional<double> s = watch.seconds(*p);
    ASSERT_TRUE(s) << "no session, or the entries never came" << watch.text();
    EXPECT_LT(*s, std::chrono::duration<double>(kWithin).count()) << watch.text();
    std::printf("[ way back, fast periods ] peer %s: both entries %.2f s after the session, %.2f s after the restart\n",
                p->id_text.c_str(), *s, watch.since_back(*p));
  }
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::mesh::processes
