// The node's budget of replays of held announcements to new peers: so many at a time, one per
// peer, the others in the order asked, against a table of request orders.
#include "src/adapter/qel/mesh/sessions/announcement_replays.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

// One step: a request for a peer (`true`: it starts) or the end of a peer's running replay (the
// peer the caller runs next, 0 for none).
struct Step {
  enum Kind { Request, Finished } kind;
  uint64_t peer;
  uint64_t expect;  // Request: 1 starts, 0 waits; Finished: the next peer, 0 for none
};

TEST(AnnouncementReplays, RequestsRunSoManyAtATimeTwoPerPeerAtMostTheOthersInTurn) {
  struct Case {
    std::string what;
    size_t concurrent;
    std::vector<Step> steps;
  };
  using K = Step::Kind;
  const std::vector<Case> cases = {
      {"one at a time: the first starts, the second waits its turn", 1,
       {{K::Request, 1, 1}, {K::Request, 2, 0}, {K::Finished, 1, 2}, {K::Finished, 2, 0}}},
      {"asked again while it waits: nothing more", 1,
       {{K::Request, 1, 1}, {K::Request, 2, 0}, {K::Request, 2, 0}, {K::Finished, 1, 2}, {K::Finished, 2, 0}}},
      {"asked again while it runs and the budget is spent: once more, after the ones waiting", 1,
       {{K::Request, 1, 1}, {K::Request, 2, 0}, {K::Request, 1, 0}, {K::Request, 1, 0},
        {K::Finished, 1, 2}, {K::Finished, 2, 1}, {K::Finished, 1, 0}}},
      {"asked again while it runs, nobody waiting: it runs again once it ended", 1,
       {{K::Request, 1, 1}, {K::Request, 1, 0}, {K::Finished, 1, 1}, {K::Finished, 1, 0}}},
      {"asked again after it ended: a new replay", 1,
       {{K::Request, 1, 1}, {K::Finished, 1, 0}, {K::Request, 1, 1}, {K::Finished, 1, 0}}},
      {"an end for a peer not running changes nothing", 1,
       {{K::Request, 1, 1}, {K::Request, 2, 0}, {K::Finished, 9, 0}, {K::Finished, 1, 2}, {K::Finished, 2, 0}}},
      {"past the waiting bound the longest waiting gives its place", 1,
       {{K::Request, 1, 1}, {K::Request, 2, 0}, {K::Request, 3, 0}, {K::Request, 4, 0},
        {K::Finished, 1, 3}, {K::Finished, 3, 4}, {K::Finished, 4, 0}}},
      {"asked again while it runs, the budget allowing: a second begins at once, a third waits", 2,
       {{K::Request, 1, 1}, {K::Request, 1, 1}, {K::Request, 1, 0}, {K::Request, 1, 0},
        {K::Finished, 1, 1}, {K::Finished, 1, 0}, {K::Finished, 1, 0}}},
      {"a peer's second replay waits its turn behind no one asked for later", 2,
       {{K::Request, 1, 1}, {K::Request, 2, 1}, {K::Request, 1, 0}, {K::Request, 3, 0},
        {K::Finished, 2, 1}, {K::Finished, 1, 3}, {K::Finished, 1, 0}, {K::Finished, 3, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AnnouncementReplays replays(c.concurrent, 2);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE(i);
      if (s.kind == K::Request) {
        EXPECT_EQ(replays.request(s.peer), s.expect == 1);
      } else {
        EXPECT_EQ(replays.finished(s.peer).value_or(0), s.expect);
      }
      EXPECT_LE(replays.running(), c.concurrent);
      EXPECT_LE(replays.waiting(), 2u);
    }
    EXPECT_EQ(replays.running(), 0u);
    EXPECT_EQ(replays.waiting(), 0u);
  }
}

// A flood: 100,000 handshakes of 1,000 peers, each peer again and again, while the replays that
// run take their time (each ends after 50 more handshakes). At most 16 run at once, a peer never
// has more than two, and every peer's last handshake is followed by a replay begun after it.
TEST(AnnouncementReplays, AFloodOfHandshakesStartsReplaysAtTheBudgetsPace) {
  AnnouncementReplays replays;
  std::multimap<uint64_t, uint64_t> running;  // peer -> handshake at which a replay of it began
  std::map<uint64_t, uint64_t> last_asked;     // peer -> its last handshake
  std::map<uint64_t, uint64_t> last_begun;     // peer -> the handshake at which its last replay began
  uint64_t started = 0;
  uint64_t clock = 0;
  const auto begin = [&](uint64_t peer) {
    running.emplace(peer, clock);
    ASSERT_LE(running.count(peer), 2u) << "three replays of one peer";
    last_begun[peer] = clock;
    if (clock <= 100'000) ++started;  // while the flood lasts
  };
  const auto end_due = [&] {
    for (auto it = running.begin(); it != running.end();) {
      if (clock - it->second < 50) {
        ++it;
        continue;
      }
      const uint64_t peer = it->first;
      it = running.erase(it);
      if (const std::optional<uint64_t> next = replays.finished(peer)) begin(*next);
    }
  };
  for (clock = 1; clock <= 100'000; ++clock) {
    const uint64_t peer = (clock * 7919) % 1'000;
    last_asked[peer] = clock;
    if (replays.request(peer)) begin(peer);
    ASSERT_LE(running.size(), kConcurrentReplays);
    end_due();
  }
  for (; !running.empty(); ++clock) end_due();
  EXPECT_LE(started, 100'000u / 50 * kConcurrentReplays + kConcurrentReplays) << "at the budget's pace";
  EXPECT_GE(started, 100'000u / 50 * kConcurrentReplays - kConcurrentReplays) << "and no slower";
  for (const auto& [peer, asked] : last_asked) EXPECT_GE(last_begun[peer], asked) << peer;
  EXPECT_EQ(replays.running(), 0u);
  EXPECT_EQ(replays.waiting(), 0u);
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::mesh
