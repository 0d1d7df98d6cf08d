// Two mesh nodes in processes of their own (tests/mesh/mesh_processes.hpp) with unequal periods,
// which nothing in the configuration forbids: one at heartbeat 0.5 s and liveness 1 s, the other at
// the defaults (5 s and 30 s). The fast node holds the slow one dead between two of its heartbeats
// (three of its own liveness intervals without one), the slow node's announcements reach it
// meanwhile, and the fast node has the lower id and dialled the slow one (so both its connect pass
// and its way back look at the pair); yet the slow node is heard on the session the fast one holds
// all along. For two minutes of real time from the dial: no dial by either node, no change of
// session at either end, and at the end one session both ends hear.
//
// About two minutes, nearly all of it waiting; QEL_UNEQUAL_PERIODS_S sets another length (by hand).
#include "tests/mesh/mesh_processes.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>

namespace qel::mesh::processes {
inline namespace QEL_TEST_LOCAL {

constexpr NodeOptions kFast{.heartbeat_ms = 500, .liveness_ms = 1000};
constexpr NodeOptions kSlow{.heartbeat_ms = 5000, .liveness_ms = 30000};

std::chrono::seconds watch_length() {
  const char* named = std::getenv("QEL_UNEQUAL_PERIODS_S");
  return std::chrono::seconds(named != nullptr && *named != '\0' ? std::max(10, std::atoi(named)) : 120);
}

NodeOptions with_seed(NodeOptions o, uint8_t seed) {
  o.seed = seed;
  return o;
}

// The session `a` holds with `b` (0: none), or nothing when `a` did not answer.
std::optional<uint64_t> session_of(MeshProcess& a, const MeshProcess& b) {
  const auto heard = a.heard();
  if (!heard) return std::nullopt;
  const auto it = heard->find(b.id);
  return it == heard->end() ? 0 : it->second.session;
}

TEST(UnequalPeriods, AFastNodeNeverRedialsAHealthySlowerPeer) {
  // Seeds 4 and 5 make the first of the two the lower id; the fast node must be the lower.
  auto fast = std::make_unique<MeshProcess>(with_seed(kFast, 4));
  auto slow = std::make_unique<MeshProcess>(with_seed(kSlow, 5));
  ASSERT_TRUE(fast->start() && slow->start());
  if (fast->id > slow->id) {
    fast = std::make_unique<MeshProcess>(with_seed(kFast, 5));
    slow = std::make_unique<MeshProcess>(with_seed(kSlow, 4));
    ASSERT_TRUE(fast->start() && slow->start());
  }
  ASSERT_LT(fast->id, slow->id);
  ASSERT_TRUE(fast->dial(*slow));
  const auto dialled = SteadyClock::now();
  const auto fast_counts = fast->counts();
  const auto slow_counts = slow->counts();
  ASSERT_TRUE(fast_counts && slow_counts);
  const std::optional<uint64_t> first = session_of(*fast, *slow);
  ASSERT_TRUE(first && *first != 0);
  ASSERT_TRUE(eventually([&] { return session_of(*slow, *fast) == first; }, 5s));

  // Every 100 ms or so: the session each end holds, and whether the fast node holds the slow one
  // dead.
  const auto length = watch_length();
  std::map<std::string, int> changes{{"fast", 0}, {"slow", 0}};
  std::map<std::string, uint64_t> held{{"fast", *first}, {"slow", *first}};
  int samples_dead = 0;
  int samples = 0;
  while (SteadyClock::now() - dialled < length) {
    std::this_thread::sleep_for(100ms);
    for (auto& [name, node, other] : {std::tuple{std::string("fast"), fast.get(), slow.get()},
                                      std::tuple{std::string("slow"), slow.get(), fast.get()}}) {
      const std::optional<uint64_t> now = session_of(*node, *other);
      ASSERT_TRUE(now) << name << " node did not answer";
      if (*now != held[name]) {
        ++changes[name];
        std::printf("[ unequal periods ] %.1f s: the %s node now holds session %llx\n", seconds_since(dialled),
                    name.c_str(), static_cast<unsigned long long>(*now));
        held[name] = *now;
      }
    }
    const auto liveness = fast->ask("liveness " + slow->id_text, 5s);
    ASSERT_TRUE(liveness);
    if (liveness->find(" dead ") != std::string::npos) ++samples_dead;
    ++samples;
  }
  const auto fast_after = fast->counts();
  const auto slow_after = slow->counts();
  ASSERT_TRUE(fast_after && slow_after);
  const auto heard_fast = fast->heard();
  const auto heard_slow = slow->heard();
  ASSERT_TRUE(heard_fast && heard_slow && heard_fast->contains(slow->id) && heard_slow->contains(fast->id));
  const Heard& of_slow = heard_fast->at(slow->id);
  const Heard& of_fast = heard_slow->at(fast->id);
  std::printf("%s\n",
              fmt::format("[ unequal periods ] {:.0f} s: dials fast {} slow {}, sessions made fast {} slow {}; "
                          "session changes fast {} slow {}; the fast node held the slow one dead in {} of {} "
                          "samples; the slow node last heard {} ms ago, the fast one {} ms ago",
                          seconds_since(dialled), fast_after->first - fast_counts->first,
                          slow_after->first - slow_counts->first, fast_after->second - fast_counts->second,
                          slow_after->second - slow_counts->second, changes["fast"], changes["slow"], samples_dead,
                          samples, of_slow.ago_ms, of_fast.ago_ms)
                  .c_str());
  EXPECT_GT(samples_dead, 0) << "the fast node's marks follow its own intervals: the slow node is held dead between "
                                "two of its heartbeats";
  EXPECT_EQ(fast_after->first, fast_counts->first) << "dials by the fast node";
  EXPECT_EQ(slow_after->first, slow_counts->first) << "dials by the slow node";
  EXPECT_EQ(changes["fast"], 0);
  EXPECT_EQ(changes["slow"], 0);
  EXPECT_EQ(of_slow.session, *first);
  EXPECT_EQ(of_fast.session, *first);
  // Heard lately at both ends: within three of the sender's heartbeat intervals.
  EXPECT_GT(of_slow.receipts, 0u);
  EXPECT_GT(of_fast.receipts, 0u);
  EXPECT_LE(of_slow.ago_ms, 15000);
  EXPECT_LE(of_fast.ago_ms, 1500);
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::mesh::processes
