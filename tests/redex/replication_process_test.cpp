// Replication between three node processes on loopback (redex_replica_node, built beside this
// test), with real clocks: a leader killed with SIGKILL in the middle of its appends, a new leader,
// and the old one coming back over its own files (also dialled by its peers, not dialling them); a
// follower restarted while its sessions come up one by one; events of many response parts; a node
// that speaks only the plain forms among nodes of the default setting. Afterwards every replica
// holds the same bytes at every sequence.
#include "src/adapter/qel/identity/entity_keypair.hpp"
#include "src/adapter/qel/redex/redex_file.hpp"
#include "src/adapter/qel/redex/side_file.hpp"
#include "tests/support/probe_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "wire/src/crypto/xxh3.hpp"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qel::redex {
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

std::string replica_binary() { return test::probe_binary("redex_replica_node"); }

// One replica process, driven over its stdin and stdout.
class Replica {
 public:
  // `plain`: the node speaks only the plain replication forms.
  Replica(uint8_t seed, const std::string& dir, bool plain = false)
      : process_(replica_binary(), plain ? std::vector<std::string>{std::to_string(seed), dir, "plain"}
                                         : std::vector<std::string>{std::to_string(seed), dir}) {
    const auto ready = test::read_ready(process_);
    if (!ready) return;
    id = ready->id, key = ready->key, addr = ready->addr;
    ready_ = true;
  }

  bool ready() const { return ready_; }

  // The answer to `command`, or nothing when none came within the time.
  std::optional<std::string> ask(const std::string& command, std::chrono::milliseconds within = 20s) {
    return process_.ask(command, within);
  }

  // SIGKILL, and the process reaped.
  void kill() { process_.kill(); }

  std::string id, key, addr;

 private:
  test::ProbeProcess process_;
  bool ready_ = false;
};

// "state {role} {next} {leader} {agreed} {suffixes} {set aside} {too large for one message}", read.
struct State {
  std::string role;
  uint64_t next = 0;
  std::string leader, agreed;
  uint64_t suffixes = 0, set_aside = 0, too_large_for_one_message = 0;
};

std::optional<State> state_of(Replica& r) {
  const auto line = r.ask("state");
  if (!line) return std::nullopt;
  std::istringstream words(*line);
  std::string word;
  State s;
  words >> word >> s.role >> s.next >> s.leader >> s.agreed >> s.suffixes >> s.set_aside >>
      s.too_large_for_one_message;
  if (word != "state") return std::nullopt;
  return s;
}

// Polls until `done` holds (real time: these are processes with real clocks).
bool eventually(const std::function<bool()>& done, std::chrono::seconds within = 15s) {
  const auto deadline = SteadyClock::now() + within;
  while (SteadyClock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

struct ReplicationAcrossProcesses : ::testing::Test {
  test::TempDir dir;
  std::vector<std::unique_ptr<Replica>> nodes;
  std::string members;
  std::optional<size_t> plain_node;  // the node that speaks only the plain forms, if any

  // Node i's process (seed 11 + i), started over its directory.
  std::unique_ptr<Replica> spawn(size_t i) {
    return std::make_unique<Replica>(static_cast<uint8_t>(11 + i), dir / ("node" + std::to_string(i)),
                                     plain_node == i);
  }

  void SetUp() override {
    if (!std::filesystem::exists(replica_binary())) GTEST_SKIP() << "no " << replica_binary();
    for (size_t i = 0; i < 3; ++i) {
      nodes.push_back(spawn(i));
      ASSERT_TRUE(nodes.back()->ready());
    }
    members = nodes[0]->id + "," + nodes[1]->id + "," + nodes[2]->id;
    dial_from(0, {1, 2});
    dial_from(1, {2});
    for (auto& n : nodes) ASSERT_EQ(n->ask("open " + members), std::optional<std::string>("open ok"));
  }

  void dial_from(size_t i, const std::vector<size_t>& others) {
    for (size_t j : others) {
      const auto answer = nodes[i]->ask("peer " + nodes[j]->id + " " + nodes[j]->key + " " + nodes[j]->addr);
      ASSERT_EQ(answer, std::optional<std::string>("peer ok"));
    }
  }

  // The one live node that leads while every other live one's state passes `follows` (given the
  // leader's id).
  template <typename Follows>
  std::optional<size_t> sole_leader(const std::vector<size_t>& live, Follows follows) {
    std::optional<size_t> leader;
    std::vector<State> states;
    for (size_t i : live) {
      auto s = state_of(*nodes[i]);
      if (!s) return std::nullopt;
      if (s->role == "leader") {
        if (leader) return std::nullopt;
        leader = i;
      }
      states.push_back(*s);
    }
    if (!leader) return std::nullopt;
    for (size_t k = 0; k < live.size(); ++k) {
      if (live[k] != *leader && !follows(states[k], nodes[*leader]->id)) return std::nullopt;
    }
    return leader;
  }

  // The node that leads while every other live one follows it and agrees with it.
  std::optional<size_t> settled_leader(const std::vector<size_t>& live) {
    return sole_leader(live, [](const State& s, const std::string& leader) { return s.agreed == leader; });
  }

  // Every node holds the same bytes at every sequence.
  void expect_the_same_bytes_everywhere() {
    std::vector<std::string> digests;
    for (auto& n : nodes) digests.push_back(n->ask("digest").value_or("none"));
    EXPECT_EQ(digests[0], digests[1]);
    EXPECT_EQ(digests[1], digests[2]);
  }

  // The node that leads while every other live one follows it (whether or not it compared logs
  // with it: a follower of the plain forms never does).
  std::optional<size_t> leading(const std::vector<size_t>& live) {
    return sole_leader(live, [](const State& s, const std::string& leader) {
      return s.role == "follower" && s.leader == leader;
    });
  }

  bool all_at(const std::vector<size_t>& live, uint64_t next) {
    for (size_t i : live) {
      const auto s = state_of(*nodes[i]);
      if (!s || s->next != next) return false;
    }
    return true;
  }
};

TEST_F(ReplicationAcrossProcesses, ALeaderKilledMidAppendReturnsAndEveryReplicaEndsWithTheSameBytes) {
  std::optional<size_t> first;
  ASSERT_TRUE(eventually([&] { return (first = settled_leader({0, 1, 2})).has_value(); }));
  ASSERT_EQ(nodes[*first]->ask("append 100"), std::optional<std::string>("appended 0"));
  ASSERT_TRUE(eventually([&] { return all_at({0, 1, 2}, 100); }));

  // 300 more, and SIGKILL at once: some, none or all of them may have left the node.
  ASSERT_EQ(nodes[*first]->ask("append 300"), std::optional<std::string>("appended 100"));
  nodes[*first]->kill();
  std::vector<size_t> survivors;
  for (size_t i = 0; i < 3; ++i) {
    if (i != *first) survivors.push_back(i);
  }
  std::optional<size_t> second;
  ASSERT_TRUE(eventually([&] { return (second = settled_leader(survivors)).has_value(); }));
  const auto before = state_of(*nodes[*second]);
  ASSERT_TRUE(before);
  ASSERT_TRUE(nodes[*second]->ask("append 150"));
  const uint64_t end = before->next + 150;
  ASSERT_TRUE(eventually([&] { return all_at(survivors, end); }));

  // The old leader comes back over its own files (400 events) and dials the others.
  nodes[*first] = std::make_unique<Replica>(static_cast<uint8_t>(11 + *first), dir / ("node" + std::to_string(*first)));
  ASSERT_TRUE(nodes[*first]->ready());
  std::vector<size_t> others;
  for (size_t i = 0; i < 3; ++i) {
    if (i != *first) others.push_back(i);
  }
  dial_from(*first, others);
  ASSERT_EQ(nodes[*first]->ask("open " + members), std::optional<std::string>("open ok"));
  ASSERT_TRUE(eventually([&] { return all_at({0, 1, 2}, end) && settled_leader({0, 1, 2}) == second; }, 20s));

  expect_the_same_bytes_everywhere();
  // What the old leader held past the survivors' shared prefix was moved aside, not kept.
  const auto returned = state_of(*nodes[*first]);
  ASSERT_TRUE(returned);
  const uint64_t unreplicated = 400 - before->next;
  RecordProperty("new_leader_took_over_at", static_cast<int>(before->next));
  RecordProperty("events_set_aside", static_cast<int>(returned->set_aside));
  if (unreplicated > 0) {
    EXPECT_EQ(returned->suffixes, 1u);
    EXPECT_EQ(returned->set_aside, unreplicated);
  }
  nodes[*second]->ask("append 10");
  EXPECT_TRUE(eventually([&] { return all_at({0, 1, 2}, end + 10); }));
}

// A member restarted while the others go on hears, at first, only some of them (its sessions come
// up one by one): it must not stand for election meanwhile, or it would lead beside the leader,
// take appends, and with a longer log take the channel over. The leader it then hears it follows,
// and nothing of anyone's is set aside.
TEST_F(ReplicationAcrossProcesses, ARestartedMemberFollowsTheLeaderItHearsAndTakesNothingOver) {
  std::optional<size_t> leader;
  ASSERT_TRUE(eventually([&] { return (leader = settled_leader({0, 1, 2})).has_value(); }));
  ASSERT_EQ(nodes[*leader]->ask("append 50"), std::optional<std::string>("appended 0"));
  ASSERT_TRUE(eventually([&] { return all_at({0, 1, 2}, 50); }));

  const size_t restarted = (*leader + 1) % 3;
  const size_t other = (*leader + 2) % 3;
  nodes[restarted]->kill();
  nodes[restarted] =
      std::make_unique<Replica>(static_cast<uint8_t>(11 + restarted), dir / ("node" + std::to_string(restarted)));
  ASSERT_TRUE(nodes[restarted]->ready());
  // Only the other follower reaches it at first.
  dial_from(other, {restarted});
  ASSERT_EQ(nodes[restarted]->ask("open " + members), std::optional<std::string>("open ok"));
  const auto until = SteadyClock::now() + 2s;
  while (SteadyClock::now() < until) {
    const auto s = state_of(*nodes[restarted]);
    ASSERT_TRUE(s);
    ASSERT_NE(s->role, "leader");
    ASSERT_NE(nodes[restarted]->ask("append 5").value_or(""), "appended 50");
    const auto l = state_of(*nodes[*leader]);
    ASSERT_TRUE(l);
    ASSERT_EQ(l->role, "leader");
    std::this_thread::sleep_for(50ms);
  }

  // Then the leader's session comes up too: the restarted member follows it, checking its log
  // against the leader's whether or not the leader's announcement has reached it yet.
  dial_from(*leader, {restarted});
  ASSERT_TRUE(eventually(
      [&] {
        const auto s = state_of(*nodes[restarted]);
        const auto l = state_of(*nodes[*leader]);
        return s && l && l->role == "leader" && s->role == "follower" && s->leader == nodes[*leader]->id;
      },
      20s));
  ASSERT_TRUE(nodes[*leader]->ask("append 20"));
  ASSERT_TRUE(eventually([&] { return all_at({0, 1, 2}, 70); }));
  std::vector<std::string> digests;
  for (auto& n : nodes) digests.push_back(n->ask("digest").value_or("none"));
  EXPECT_EQ(digests[0], digests[1]);
  EXPECT_EQ(digests[1], digests[2]);
  for (auto& n : nodes) {
    const auto s = state_of(*n);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->suffixes, 0u);
    EXPECT_EQ(s->set_aside, 0u);
  }
}

// The replicas' heartbeat period: a follower's tick, which asks at most once.
constexpr auto kReplicaPeriod = 100ms;

// Events of many response parts cross between processes on the replication stream: each reaches
// every follower whole, in the same bytes on every replica, and never as datagrams. A follower
// asks again only on a later tick (how often depends on how slowly the leader answers: on a loaded
// machine it may not begin within the three periods a follower gives it), so the responses the
// leader sent are at least one per event and follower and at most one per follower and tick.
void replicate_sized(ReplicationAcrossProcesses& t, const std::vector<uint64_t>& sizes, std::chrono::seconds within) {
  std::optional<size_t> leader;
  ASSERT_TRUE(eventually([&] { return (leader = t.settled_leader({0, 1, 2})).has_value(); }));
  uint64_t ticks = 0;  // each follower's ticks while it waited for an event, summed over the events
  for (const uint64_t size : sizes) {
    const auto s = state_of(*t.nodes[*leader]);
    ASSERT_TRUE(s);
    const auto started = SteadyClock::now();
    ASSERT_EQ(t.nodes[*leader]->ask(fmt::format("append_sized {}", size)),
              std::optional<std::string>(fmt::format("appended {}", s->next)));
    ASSERT_TRUE(eventually([&] { return t.all_at({0, 1, 2}, s->next + 1); }, within)) << size;
    const auto waited = SteadyClock::now() - started;
    ticks += 1 + static_cast<uint64_t>(waited / kReplicaPeriod);
    const double seconds = std::chrono::duration<double>(waited).count();
    const std::string figure = fmt::format("{} bytes to two followers in {:.3f} s, {:.3f} s per MiB", size, seconds,
                                           seconds / (static_cast<double>(size) / (1 << 20)));
    std::fputs((figure + "\n").c_str(), stderr);
    t.RecordProperty(fmt::format("replicated_{}", size), figure);
  }
  std::vector<std::string> digests;
  for (auto& n : t.nodes) digests.push_back(n->ask("digest").value_or("none"));
  EXPECT_EQ(digests[0], digests[1]);
  EXPECT_EQ(digests[1], digests[2]);
  const auto parts = t.nodes[*leader]->ask("parts");
  ASSERT_TRUE(parts);
  std::istringstream words(*parts);
  std::string word;
  uint64_t responses = 0, on_stream = 0, as_datagrams = 0;
  words >> word >> responses >> on_stream >> as_datagrams;
  EXPECT_GE(responses, 2 * sizes.size()) << *parts;
  EXPECT_LE(responses, 2 * ticks) << *parts;
  std::fputs(fmt::format("{} responses in parts for {} events to two followers\n", responses, sizes.size()).c_str(),
             stderr);
  t.RecordProperty("responses_in_parts", static_cast<int>(responses));
  EXPECT_EQ(as_datagrams, 0u) << *parts;
}

TEST_F(ReplicationAcrossProcesses, EventsOfManyPartsReplicate) {
  replicate_sized(*this, {515'062, 1u << 20}, 20s);
}

// By hand (a Release build, where the figures mean something): the 16 MiB event and the largest one
// carried, and one byte more refused on the leader.
//   tests/test_redex --gtest_also_run_disabled_tests --gtest_filter='*LargestCarriedEvent*'
TEST_F(ReplicationAcrossProcesses, DISABLED_EventsUpToTheLargestCarriedEventReplicate) {
  replicate_sized(*this, {16u << 20, kMaxReplicatedPayload}, 120s);
  std::optional<size_t> leader = settled_leader({0, 1, 2});
  ASSERT_TRUE(leader);
  EXPECT_EQ(nodes[*leader]->ask(fmt::format("append_sized {}", kMaxReplicatedPayload + 1)),
            std::optional<std::string>("append failed payload too large: 67108853 bytes (max 67108852)"));
}

// Three leaders of one range: after a shared prefix of 100 events every node is killed and comes
// back alone (no sessions), so each leads by itself; X and Y append 5 events at [100, 105), Z 20.
// X and Y meet first (at equal ends the higher id, X, steps down and sets its 5 aside), then all
// three meet and Z's longer log wins, so X sets Y's 5 aside: the same range twice on X. Both sets
// are kept, each whole in its own side file, and every acknowledged event is on a node or in one.
TEST_F(ReplicationAcrossProcesses, TheSameRangeSetAsideTwiceKeepsBothSets) {
  std::optional<size_t> first;
  ASSERT_TRUE(eventually([&] { return (first = settled_leader({0, 1, 2})).has_value(); }));
  ASSERT_EQ(nodes[*first]->ask("append 100"), std::optional<std::string>("appended 0"));
  ASSERT_TRUE(eventually([&] { return all_at({0, 1, 2}, 100); }));

  for (size_t i = 0; i < 3; ++i) {
    nodes[i]->kill();
    nodes[i] = std::make_unique<Replica>(static_cast<uint8_t>(11 + i), dir / ("node" + std::to_string(i)));
    ASSERT_TRUE(nodes[i]->ready());
    ASSERT_EQ(nodes[i]->ask("open " + members), std::optional<std::string>("open ok"));
  }
  const bool zero_higher = std::stoull(nodes[0]->id, nullptr, 16) > std::stoull(nodes[1]->id, nullptr, 16);
  const size_t x = zero_higher ? 0 : 1, y = 1 - x, z = 2;
  for (const size_t i : {x, y, z}) {
    ASSERT_TRUE(eventually([&] { return state_of(*nodes[i]).value_or(State{}).role == "leader"; }, 30s)) << i;
  }
  ASSERT_EQ(nodes[x]->ask("append 5"), std::optional<std::string>("appended 100"));
  ASSERT_EQ(nodes[y]->ask("append 5"), std::optional<std::string>("appended 100"));
  ASSERT_EQ(nodes[z]->ask("append 20"), std::optional<std::string>("appended 100"));

  dial_from(x, {y});
  ASSERT_TRUE(eventually([&] { return settled_leader({x, y}) == y && all_at({x, y}, 105); }, 30s));
  dial_from(z, {x, y});
  ASSERT_TRUE(eventually([&] { return settled_leader({0, 1, 2}) == z && all_at({0, 1, 2}, 120); }, 30s));
  std::vector<std::string> digests;
  for (auto& n : nodes) digests.push_back(n->ask("digest").value_or("none"));
  EXPECT_EQ(digests[0], digests[1]);
  EXPECT_EQ(digests[1], digests[2]);

  // "node {seed} event {seq}" for [first, end) of node i.
  const auto written_by = [](size_t i, uint64_t from, uint64_t to) {
    std::vector<std::string> out;
    for (uint64_t s = from; s < to; ++s) out.push_back(fmt::format("{} node {} event {}", s, 11 + i, s));
    return out;
  };
  const auto side = [&](size_t i, const std::string& name) {
    std::vector<std::string> out;
    const auto read = read_side_file(StorageEnv::system(), dir / ("node" + std::to_string(i)) + "/" + name);
    EXPECT_TRUE(read.ok()) << name << ": " << (read.ok() ? "" : read.error().text());
    if (!read.ok()) return out;
    for (const auto& e : read->events) {
      out.push_back(fmt::format("{} {}", e.seq, std::string(e.payload.span().begin(), e.payload.span().end())));
    }
    return out;
  };
  const auto listed = list_side_files(StorageEnv::system(), dir / ("node" + std::to_string(x)));
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].name, "diverged-100-105");
  EXPECT_EQ((*listed)[1].name, "diverged-100-105.2");
  EXPECT_EQ(side(x, "diverged-100-105"), written_by(x, 100, 105));
  EXPECT_EQ(side(x, "diverged-100-105.2"), written_by(y, 100, 105));
  EXPECT_EQ(side(y, "diverged-100-105"), written_by(y, 100, 105));
  const auto x_state = state_of(*nodes[x]);
  ASSERT_TRUE(x_state);
  EXPECT_EQ(x_state->suffixes, 2u);
  EXPECT_EQ(x_state->set_aside, 10u);
}

// The fork that one compared payload let through, across processes: every 10th event is the same
// marker on every node. The leader goes on alone (its followers killed) over [100, 400) and is
// killed in turn; the two others come back, elect one of themselves, and it writes its own
// [100, 410), the markers at the same places. When the old leader returns over its files, asking
// from 400 just past a marker both logs hold at 399, it still finds that the logs differ, sets its
// whole [100, 400) aside and takes the new leader's: every replica ends with the same bytes.
TEST_F(ReplicationAcrossProcesses, AnOldLeaderReturningOnARepeatedMarkerSetsItsWholeRangeAside) {
  std::optional<size_t> first;
  ASSERT_TRUE(eventually([&] { return (first = settled_leader({0, 1, 2})).has_value(); }));
  ASSERT_EQ(nodes[*first]->ask("append-marked 100"), std::optional<std::string>("appended 0"));
  ASSERT_TRUE(eventually([&] { return all_at({0, 1, 2}, 100); }));

  std::vector<size_t> others;
  for (size_t i = 0; i < 3; ++i) {
    if (i != *first) others.push_back(i);
  }
  for (size_t i : others) nodes[i]->kill();
  ASSERT_EQ(nodes[*first]->ask("append-marked 300"), std::optional<std::string>("appended 100"));
  ASSERT_TRUE(eventually([&] { return all_at({*first}, 400); }));
  nodes[*first]->kill();

  for (size_t i : others) {
    nodes[i] = std::make_unique<Replica>(static_cast<uint8_t>(11 + i), dir / ("node" + std::to_string(i)));
    ASSERT_TRUE(nodes[i]->ready());
  }
  dial_from(others[0], {others[1]});
  for (size_t i : others) ASSERT_EQ(nodes[i]->ask("open " + members), std::optional<std::string>("open ok"));
  std::optional<size_t> second;
  // Neither hears the dead leader, so the first stands once its start-up grace (20.3 s) is over.
  ASSERT_TRUE(eventually([&] { return (second = settled_leader(others)).has_value(); }, 40s));
  ASSERT_EQ(nodes[*second]->ask("append-marked 310"), std::optional<std::string>("appended 100"));
  ASSERT_TRUE(eventually([&] { return all_at(others, 410); }));

  nodes[*first] = std::make_unique<Replica>(static_cast<uint8_t>(11 + *first), dir / ("node" + std::to_string(*first)));
  ASSERT_TRUE(nodes[*first]->ready());
  dial_from(*first, others);
  ASSERT_EQ(nodes[*first]->ask("open " + members), std::optional<std::string>("open ok"));
  ASSERT_TRUE(eventually([&] { return settled_leader({0, 1, 2}) == second && all_at({0, 1, 2}, 410); }, 20s))
      << nodes[0]->ask("state").value_or("") << " | " << nodes[1]->ask("state").value_or("") << " | "
      << nodes[2]->ask("state").value_or("") << " | first " << *first << " second " << *second;
  expect_the_same_bytes_everywhere();
  const auto returned = state_of(*nodes[*first]);
  ASSERT_TRUE(returned);
  EXPECT_EQ(returned->next, 410u);
  EXPECT_EQ(returned->suffixes, 1u);
  EXPECT_EQ(returned->set_aside, 300u);
}

// An old leader X comes back over its files holding 50 events the new history lacks ([100, 150),
// acknowledged by X alone), and the new leader Y and the other member Z dial it: X dials nobody,
// so it may hear no announcement of them for a while. It never takes Y's events after its own:
// whenever it holds more than its 150 events, its event at 100 is the new history's, and when it
// ends where Y does it holds Y's bytes. It ends with the new history, its own 50 set aside; with
// Y killed as soon as X follows it (`kill_leader`), Z, which holds Y's events, leads, and sets
// nothing aside.
void an_old_leader_dialled_by_its_peers_never_forks(ReplicationAcrossProcesses& t, bool kill_leader) {
  auto& nodes = t.nodes;
  std::optional<size_t> first;
  ASSERT_TRUE(eventually([&] { return (first = t.settled_leader({0, 1, 2})).has_value(); }));
  const size_t x = *first;
  ASSERT_EQ(nodes[x]->ask("append 100"), std::optional<std::string>("appended 0"));
  ASSERT_TRUE(eventually([&] { return t.all_at({0, 1, 2}, 100); }));
  ASSERT_EQ(nodes[x]->ask("append-unreplicated 50"), std::optional<std::string>("appended 100"));

  std::vector<size_t> others;
  for (size_t i = 0; i < 3; ++i) {
    if (i != x) others.push_back(i);
  }
  std::optional<size_t> second;
  ASSERT_TRUE(eventually([&] { return (second = t.settled_leader(others)).has_value(); }));
  const size_t y = *second;
  const size_t z = others[0] == y ? others[1] : others[0];
  ASSERT_EQ(nodes[y]->ask("append 80"), std::optional<std::string>("appended 100"));
  ASSERT_TRUE(eventually([&] { return t.all_at(others, 180); }));
  const std::string new_at_100 = nodes[y]->ask("event 100").value_or("none");
  const std::string new_history = nodes[y]->ask("digest").value_or("none");

  nodes[x]->kill();
  nodes[x] = t.spawn(x);
  ASSERT_TRUE(nodes[x]->ready());
  ASSERT_EQ(nodes[x]->ask("open " + t.members), std::optional<std::string>("open ok"));
  ASSERT_NE(nodes[x]->ask("event 100").value_or("none"), new_at_100);
  t.dial_from(y, {x});
  t.dial_from(z, {x});

  // Polled all along: X never holds the new history's events after its own.
  uint64_t polls = 0;
  const auto unforked = [&] {
    ++polls;
    const auto s = state_of(*nodes[x]);
    if (!s) return false;
    if (s->next > 150) {
      EXPECT_EQ(nodes[x]->ask("event 100").value_or("none"), new_at_100) << "X at " << s->next;
    }
    if (s->next == 180) {
      EXPECT_EQ(nodes[x]->ask("digest").value_or("none"), new_history);
    }
    return !::testing::Test::HasFailure();
  };
  if (kill_leader) {
    ASSERT_TRUE(eventually([&] {
      const auto s = state_of(*nodes[x]);
      return unforked() && s && s->role == "follower" && s->leader == nodes[y]->id;
    }));
    nodes[y]->kill();
    std::optional<size_t> third;
    ASSERT_TRUE(eventually([&] {
      return unforked() && (third = t.settled_leader({x, z})).has_value() && t.all_at({x, z}, 180);
    }, 30s));
    EXPECT_EQ(*third, z);
    nodes[y] = t.spawn(y);
    ASSERT_TRUE(nodes[y]->ready());
    ASSERT_EQ(nodes[y]->ask("open " + t.members), std::optional<std::string>("open ok"));
    t.dial_from(z, {y});
    t.dial_from(x, {y});
  }
  ASSERT_TRUE(eventually([&] { return unforked() && t.all_at({0, 1, 2}, 180) && t.settled_leader({0, 1, 2}); }, 30s))
      << nodes[x]->ask("state").value_or("") << " | " << nodes[y]->ask("state").value_or("") << " | "
      << nodes[z]->ask("state").value_or("");
  t.RecordProperty("polls", static_cast<int>(polls));
  t.expect_the_same_bytes_everywhere();
  EXPECT_EQ(nodes[x]->ask("digest").value_or("none"), new_history);
  const auto returned = state_of(*nodes[x]);
  ASSERT_TRUE(returned);
  EXPECT_EQ(returned->suffixes, 1u);
  EXPECT_EQ(returned->set_aside, 50u);
  for (const size_t i : {y, z}) {
    const auto s = state_of(*nodes[i]);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->set_aside, 0u) << i;
  }
}

// A suite of its own, so that it runs beside the others.
struct AnOldLeaderDialledByItsPeers : ReplicationAcrossProcesses {};

TEST_F(AnOldLeaderDialledByItsPeers, NeverTakesTheNewHistoryAfterItsOwn) {
  an_old_leader_dialled_by_its_peers_never_forks(*this, false);
}

TEST_F(AnOldLeaderDialledByItsPeers, NeverForksWhenTheNewLeaderDiesMeanwhile) {
  an_old_leader_dialled_by_its_peers_never_forks(*this, true);
}

// The seed index (0 to 2, seeds 11 to 13) whose node id is the lowest, or the highest.
size_t seed_with_id(bool lowest) {
  std::vector<uint64_t> ids;
  for (uint8_t i = 0; i < 3; ++i) {
    std::array<uint8_t, wire::kEd25519SeedLen> seed{};
    seed.fill(static_cast<uint8_t>(11 + i));
    ids.push_back(identity::EntityKeypair::from_signing_key(wire::Ed25519SigningKey::from_seed(seed)).node_id());
  }
  const auto it = lowest ? std::min_element(ids.begin(), ids.end()) : std::max_element(ids.begin(), ids.end());
  return static_cast<size_t>(it - ids.begin());
}

// One of the three speaks only the plain forms (`use_checked_sync` off): the node with the lowest
// id, so that it wins every election between equal logs, or the highest, so that it loses them.
struct WithANodeOfThePlainFormsAcrossProcesses : ReplicationAcrossProcesses {
  explicit WithANodeOfThePlainFormsAcrossProcesses(bool lowest) { plain_node = seed_with_id(lowest); }

  // Kills the leader once every node holds its events, restarts it over its files, and has it
  // dial the others: the survivors elect between equal logs. Returns the new leader.
  std::optional<size_t> kill_the_leader(size_t leader) {
    std::vector<size_t> survivors;
    for (size_t i = 0; i < 3; ++i) {
      if (i != leader) survivors.push_back(i);
    }
    nodes[leader]->kill();
    std::optional<size_t> next;
    if (!eventually([&] { return (next = leading(survivors)).has_value(); }, 30s)) return std::nullopt;
    nodes[leader] = spawn(leader);
    if (!nodes[leader]->ready() || nodes[leader]->ask("open " + members) != std::optional<std::string>("open ok")) {
      return std::nullopt;
    }
    dial_from(leader, survivors);
    if (!eventually([&] { return leading({0, 1, 2}) == next; }, 30s)) return std::nullopt;
    return next;
  }
};

struct PlainNodeWinsTies : WithANodeOfThePlainFormsAcrossProcesses {
  PlainNodeWinsTies() : WithANodeOfThePlainFormsAcrossProcesses(true) {}
};

struct PlainNodeLosesTies : WithANodeOfThePlainFormsAcrossProcesses {
  PlainNodeLosesTies() : WithANodeOfThePlainFormsAcrossProcesses(false) {}
};

// The node of the plain forms leads and follows nodes of the default setting, with leader changes
// both ways (each leader killed with SIGKILL once every member holds its events, restarted, and
// dialling the others): every log ends with the same bytes, every appended event in it, and
// nothing set aside.
TEST_F(PlainNodeWinsTies, ItLeadsAndFollowsNodesOfTheDefaultSettingAndEveryLogEndsTheSame) {
  const size_t plain = *plain_node;
  std::optional<size_t> leader;
  ASSERT_TRUE(eventually([&] { return (leader = leading({0, 1, 2})).has_value(); }, 30s));
  uint64_t end = 0;
  std::vector<size_t> writer;  // who appended each sequence
  int from_plain = 0, to_plain = 0;
  for (int change = 0; change < 3; ++change) {
    ASSERT_EQ(nodes[*leader]->ask("append 40"), std::optional<std::string>(fmt::format("appended {}", end)));
    end += 40;
    writer.resize(end, *leader);
    ASSERT_TRUE(eventually([&] { return all_at({0, 1, 2}, end); }, 30s))
        << nodes[0]->ask("state").value_or("") << " | " << nodes[1]->ask("state").value_or("") << " | "
        << nodes[2]->ask("state").value_or("");
    expect_the_same_bytes_everywhere();
    const size_t was = *leader;
    leader = kill_the_leader(was);
    ASSERT_TRUE(leader) << "change " << change;
    // Equal logs: the plain node, the lowest id, wins whenever it is a survivor.
    EXPECT_EQ(*leader == plain, was != plain) << "change " << change;
    from_plain += was == plain ? 1 : 0;
    to_plain += *leader == plain ? 1 : 0;
  }
  EXPECT_GE(from_plain, 1);
  EXPECT_GE(to_plain, 1);
  ASSERT_EQ(nodes[*leader]->ask("append 40"), std::optional<std::string>(fmt::format("appended {}", end)));
  end += 40;
  writer.resize(end, *leader);
  ASSERT_TRUE(eventually([&] { return all_at({0, 1, 2}, end); }, 30s));
  expect_the_same_bytes_everywhere();
  for (auto& n : nodes) {
    const auto s = state_of(*n);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->set_aside, 0u);
    EXPECT_EQ(s->too_large_for_one_message, 0u);
  }
  // Every node holds, at every sequence, the event its leader wrote there ("node {seed} event {seq}").
  for (uint64_t seq = 0; seq < end; ++seq) {
    const std::string text = fmt::format("node {} event {}", 11 + writer[seq], seq);
    const uint64_t hash = wire::xxh3_64(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    for (auto& n : nodes) {
      EXPECT_EQ(n->ask(fmt::format("event {}", seq)), std::optional<std::string>(fmt::format("event {} {:016x}", seq, hash)));
    }
  }
}

// An event larger than one message, on a channel the plain node follows: the other follower gets
// it, the plain node does not, and the leader counts each plain request refused for it. Nothing is
// lost: the plain node keeps everything before it and asks again; the others hold it.
TEST_F(PlainNodeLosesTies, AnEventLargerThanOneMessageDoesNotReachItAndTheLeaderCountsWhy) {
  const size_t plain = *plain_node;
  std::optional<size_t> leader;
  ASSERT_TRUE(eventually([&] { return (leader = leading({0, 1, 2})).has_value(); }, 30s));
  ASSERT_EQ(nodes[*leader]->ask("append 20"), std::optional<std::string>("appended 0"));
  ASSERT_TRUE(eventually([&] { return all_at({0, 1, 2}, 20); }, 30s));
  if (*leader == plain) {
    leader = kill_the_leader(plain);
    ASSERT_TRUE(leader);
  }
  ASSERT_NE(*leader, plain);
  const size_t other = 3 - plain - *leader;
  ASSERT_EQ(nodes[*leader]->ask("append_sized 100000"), std::optional<std::string>("appended 20"));
  ASSERT_TRUE(eventually([&] { return all_at({*leader, other}, 21); }, 30s));
  ASSERT_TRUE(eventually([&] { return state_of(*nodes[*leader]).value_or(State{}).too_large_for_one_message >= 3; }));
  const auto p = state_of(*nodes[plain]);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->next, 20u);
  EXPECT_EQ(p->role, "follower");
  EXPECT_EQ(p->leader, nodes[*leader]->id);
  EXPECT_EQ(p->set_aside, 0u);
  for (uint64_t seq = 0; seq < 20; ++seq) {
    EXPECT_EQ(nodes[plain]->ask(fmt::format("event {}", seq)), nodes[*leader]->ask(fmt::format("event {}", seq)));
  }
  EXPECT_EQ(nodes[other]->ask("event 20"), nodes[*leader]->ask("event 20"));
  EXPECT_NE(nodes[*leader]->ask("event 20"), std::optional<std::string>("event 20 none"));
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::redex
