// Agreement over the whole prefix: an old leader returning with events of its own meets the
// leader's history, and whatever payloads the two logs repeat, it ends holding the leader's events
// at every sequence, its own conflicting range set aside whole.
#include "src/adapter/qel/redex/replication_runtime.hpp"
#include "tests/redex/redex_fixture.hpp"
#include "tests/redex/replication_hub.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace qel::redex {
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;
using R = ReplicationRole;
using test::pinned;
using test::ReplicationHub;

// The payload writer `w` ('s' for the events both wrote, 'L' the leader, 'X' the old leader) puts
// at `seq`.
using Pattern = std::function<std::string(char w, uint64_t seq)>;

void append_pattern(RedexFile& file, uint64_t end, char writer, const Pattern& pattern) {
  std::vector<wire::SharedBytes> batch;
  for (uint64_t seq = file.next_seq(); seq < end; ++seq) batch.push_back(test::payload(pattern(writer, seq)));
  if (batch.empty()) return;
  ASSERT_TRUE(file.append_persistent_batch(file.next_seq(), batch).ok());
}

std::string written_by(char w, uint64_t seq) { return fmt::format("{}-{:06}", w, seq); }

TEST(PrefixAgreement, AReturningOldLeaderEndsWithTheLeadersEventsWhateverPayloadsRepeat) {
  struct Case {
    const char* what;
    Pattern pattern;
    uint64_t shared, leader_end, old_end;
    std::optional<uint64_t> first_difference;  // the old leader's first event unlike the leader's
  };
  const Case cases[] = {
      {"a marker every 10th event (both logs end on one)",
       [](char w, uint64_t s) { return s % 10 == 9 ? std::string("marker") : written_by(w, s); }, 100, 400, 400, 100},
      {"a marker every other event",
       [](char w, uint64_t s) { return s % 2 == 1 ? std::string("marker") : written_by(w, s); }, 100, 400, 400, 100},
      {"a marker every 10th, the old leader behind",
       [](char w, uint64_t s) { return s % 10 == 9 ? std::string("marker") : written_by(w, s); }, 100, 400, 250, 100},
      {"a marker every 10th, the old leader ahead",
       [](char w, uint64_t s) { return s % 10 == 9 ? std::string("marker") : written_by(w, s); }, 100, 400, 420, 100},
      {"the last 50 events of both a constant run",
       [](char w, uint64_t s) { return s >= 350 ? std::string("idle") : written_by(w, s); }, 100, 400, 400, 100},
      {"one event unlike the leader's, far back",
       [](char w, uint64_t s) { return w == 'X' && s == 150 ? std::string("x") : written_by('s', s); }, 100, 400, 400, 150},
      {"the leader's events, pairwise swapped",
       [](char w, uint64_t s) { return written_by('s', w == 'X' ? s ^ 1 : s); }, 100, 400, 400, 100},
      {"one payload at every sequence: the logs are the same",
       [](char, uint64_t) { return std::string("same"); }, 100, 400, 400, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::ManualRuntime rt;
    ReplicationHub hub(rt);
    auto old_leader = hub.add(1, pinned({1, 2}));
    auto leader = hub.add(2, pinned({1, 2}));
    for (auto* f : {old_leader->file().get(), leader->file().get()}) append_pattern(*f, c.shared, 's', c.pattern);
    append_pattern(*leader->file(), c.leader_end, 'L', c.pattern);
    append_pattern(*old_leader->file(), c.old_end, 'X', c.pattern);
    EXPECT_EQ(test::forked_sequences(*old_leader->file(), *leader->file()) > 0, c.first_difference.has_value());

    hub.step(1, R::Follower, 0);
    hub.lead(2);
    for (int period = 0; period < 10 && old_leader->agreed_leader() != 2u; ++period) {
      hub.tick(2);
      hub.deliver();
      hub.tick(1);
      hub.deliver(256);
      rt.clock.advance(1s);
    }
    EXPECT_EQ(old_leader->agreed_leader(), 2u);
    EXPECT_EQ(test::forked_sequences(*old_leader->file(), *leader->file()), 0u);
    EXPECT_TRUE(test::same_events(*old_leader->file(), *leader->file()));
    const auto log = old_leader->set_aside_log();
    if (!c.first_difference) {
      EXPECT_TRUE(log.empty());
      continue;
    }
    // The conflicting range whole: from the first event unlike the leader's to the old end.
    EXPECT_EQ(log.size(), 1u);
    if (log.size() != 1) continue;
    EXPECT_EQ(log[0].first, *c.first_difference);
    EXPECT_EQ(log[0].end, c.old_end);
    EXPECT_EQ(log[0].events.size(), c.old_end - *c.first_difference);
    size_t unlike = 0;
    for (size_t i = 0; i < log[0].events.size(); ++i) {
      const uint64_t seq = *c.first_difference + i;
      unlike += test::text_of(log[0].events[i].payload) != c.pattern(seq < c.shared ? 's' : 'X', seq) ? 1 : 0;
    }
    EXPECT_EQ(unlike, 0u);
  }
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::redex
