// The sensing controller's selection: targets, eligibility, latency order and the count policies
// under the controller's limits.
#include "src/adapter/qel/behavior/sensing/controller.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel::sensing {
inline namespace QEL_TEST_LOCAL {

// kRoot is the match root passed to select. kOther attributes tags to a different entity in the
// tags case.
const Key32 kRoot{0x52};
const Key32 kOther{0x99};

// Node n, eligible, latency `ms`, tags "k=v" pairs under `entity`.
SensingCandidate cand(uint64_t n, uint64_t ms, std::vector<std::pair<std::string, std::string>> tags = {},
                      Key32 entity = kRoot) {
  // Every candidate built here has root_match and reachable set, so it is eligible until
  // unreachable() or foreign() clears one of them.
  SensingCandidate c{.latency = Duration::from_millis(ms), .node_id = n, .version = 1, .root_match = true, .reachable = true};
  // Each tag is recorded under `entity`. A candidate with no tags therefore has no entity at all.
  for (auto& [k, v] : tags) c.tags.push_back(CandidateTag{k, v, entity});
  return c;
}

using Ids = std::vector<uint64_t>;

struct SelectCase {
  const char* what;
  SensingTarget target;
  CountPolicy count;
  SensingController limits;
  std::vector<SensingCandidate> candidates;
  Ids primaries;
  Ids standbys;
};

class SelectTable : public ::testing::TestWithParam<SelectCase> {};

TEST_P(SelectTable, PicksPrimariesThenStandbys) {
  const SelectCase& c = GetParam();
  // The table passes the same match root to every case; only the controller limits vary.
  const auto got = c.limits.select(c.target, c.count, kRoot, c.candidates);
  ASSERT_TRUE(got) << c.what << ": " << got.error().text();
  EXPECT_EQ(got->primaries, c.primaries) << c.what;
  EXPECT_EQ(got->standbys, c.standbys) << c.what;
}

SensingCandidate unreachable(SensingCandidate c) {
  c.reachable = false;
  return c;
}
SensingCandidate foreign(SensingCandidate c) {
  c.root_match = false;
  return c;
}

// kOne limits: one primary and one standby by default, at most three, and All accepts up to three
// matches.
const SensingController kOne{.default_count = 1, .standby_count = 1, .max_count = 3, .all_cap = 3};
// Sorted by latency the order is 2 (10 ms), 3 (20 ms), 1 (30 ms), which explains the {2, 3, 1}
// expectations below.
const std::vector<SensingCandidate> kThree{cand(1, 30), cand(2, 10), cand(3, 20)};

// Traces: "Any" keeps 4 (10 ms) and 1 (30 ms), dropping 2 and 3, so 4 is primary and 1 is standby.
// Equal latency puts 3 (0 ms) first, then 1 before 2. In the tags case, 2 lacks kind=t, 3's tags
// sit under kOther and 4 lists its pairs in another order, so 1 (5 ms) and 4 (9 ms) match. A
// duplicate pair in the target changes nothing. clamp(0) rises to default 2, clamp(9) is cut to
// max 2, and max 1 wins over default 3.
INSTANTIATE_TEST_SUITE_P(
    Controller, SelectTable,
    ::testing::Values(
        SelectCase{"Node bypasses candidates, eligibility and count", SensingTarget::for_node(77), CountPolicy::all(),
                   kOne, {unreachable(cand(77, 1))}, {77}, {}},
        SelectCase{"Node need not be a candidate", SensingTarget::for_node(5), CountPolicy::bounded(60000), kOne, {}, {5}, {}},
        SelectCase{"Any: by latency, ineligible left out", SensingTarget::any(), CountPolicy::default_count(), kOne,
                   {cand(1, 30), unreachable(cand(2, 1)), foreign(cand(3, 2)), cand(4, 10)}, {4}, {1}},
        SelectCase{"equal latency keeps ascending node id", SensingTarget::any(), CountPolicy::clamp(2), kOne,
                   {cand(1, 10), cand(2, 10), cand(3, 0)}, {3, 1}, {2}},
        SelectCase{"Nodes: only the listed", SensingTarget::for_nodes({3, 9}), CountPolicy::clamp(3), kOne, kThree,
                   {3}, {}},
        SelectCase{"Id32 never matches built candidates", SensingTarget::for_id32(Key32{1}), CountPolicy::default_count(),
                   kOne, kThree, {}, {}},
        SelectCase{"Tags: empty list matches every eligible", SensingTarget::for_tags({}), CountPolicy::clamp(3), kOne,
                   kThree, {2, 3, 1}, {}},
        SelectCase{"Tags: every pair under the match root", SensingTarget::for_tags({{"room", "a"}, {"kind", "t"}, {"room", "a"}}),
                   CountPolicy::clamp(3), kOne,
                   {cand(1, 5, {{"room", "a"}, {"kind", "t"}}), cand(2, 1, {{"room", "a"}}),
                    cand(3, 2, {{"room", "a"}, {"kind", "t"}}, kOther), cand(4, 9, {{"kind", "t"}, {"room", "a"}})},
                   {1, 4}, {}},
        SelectCase{"Default 0: no primaries, the best as standbys", SensingTarget::any(), CountPolicy::default_count(),
                   SensingController{.default_count = 0, .standby_count = 2, .max_count = 3, .all_cap = 3}, kThree, {},
                   {2, 3}},
        SelectCase{"Clamp below default rises to it", SensingTarget::any(), CountPolicy::clamp(0),
                   SensingController{.default_count = 2, .standby_count = 0, .max_count = 3, .all_cap = 3}, kThree,
                   {2, 3}, {}},
        SelectCase{"Clamp above max is cut to max", SensingTarget::any(), CountPolicy::clamp(9),
                   SensingController{.default_count = 1, .standby_count = 1, .max_count = 2, .all_cap = 3}, kThree,
                   {2, 3}, {1}},
        SelectCase{"max wins over a larger default", SensingTarget::any(), CountPolicy::clamp(0),
                   SensingController{.default_count = 3, .standby_count = 1, .max_count = 1, .all_cap = 3}, kThree,
                   {2}, {3}},
        SelectCase{"All at the cap takes them all", SensingTarget::any(), CountPolicy::all(), kOne, kThree, {2, 3, 1}, {}},
        SelectCase{"Bounded at max", SensingTarget::any(), CountPolicy::bounded(3), kOne, kThree, {2, 3, 1}, {}},
        SelectCase{"fewer matches than n: all primaries, no standbys", SensingTarget::any(), CountPolicy::clamp(3),
                   kOne, {cand(8, 3), cand(6, 4)}, {8, 6}, {}}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(SelectRefusals, AllOneOverTheCapAndBoundedOneOverMax) {
  std::vector<SensingCandidate> four = kThree;
  four.push_back(cand(4, 40));
  const auto all = kOne.select(SensingTarget::any(), CountPolicy::all(), kRoot, four);
  ASSERT_FALSE(all);
  // Four matching candidates exceed All's cap of 3, so the error carries 4 matches against a cap
  // of 3.
  EXPECT_EQ(all.error(), (SelectError{SelectError::Code::TooManyMatches, 4, 3}));
  EXPECT_EQ(all.error().text(), "4 candidates match, more than the 3 that All accepts");

  // bounded(4) is over max_count 3 and is refused even though only three candidates exist.
  const auto bounded = kOne.select(SensingTarget::any(), CountPolicy::bounded(4), kRoot, kThree);
  ASSERT_FALSE(bounded);
  EXPECT_EQ(bounded.error(), (SelectError{SelectError::Code::OverMax, 4, 3}));
  // The same count clamps instead.
  const auto clamped = kOne.select(SensingTarget::any(), CountPolicy::clamp(4), kRoot, four);
  ASSERT_TRUE(clamped);
  EXPECT_EQ(clamped->primaries, (Ids{2, 3, 1}));
  EXPECT_EQ(clamped->standbys, (Ids{4}));
}

TEST(SelectTags, ACandidateWithoutAKnownEntityNeverMatchesANonEmptyTagsTarget) {
  SensingCandidate bare = cand(1, 1);  // no tags: entity unknown
  // A tags target with at least one pair needs a tag entity under the match root, and a candidate
  // with no tags has none.
  const auto got = kOne.select(SensingTarget::for_tags({{"room", "a"}}), CountPolicy::clamp(3), kRoot,
                               std::vector<SensingCandidate>{bare});
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->primaries.empty());
  EXPECT_TRUE(got->standbys.empty());
}

TEST(CandidateTagSplit, SplitsAtTheFirstEquals) {
  // Only the first '=' splits the tag, so the rest of the value keeps its '='.
  EXPECT_EQ(split_candidate_tag("a=b=c", kRoot), (CandidateTag{"a", "b=c", kRoot}));
  // With no '=', the whole string becomes the key and the value is empty.
  EXPECT_EQ(split_candidate_tag("hardware.gpu:1", kRoot), (CandidateTag{"hardware.gpu:1", "", kRoot}));
  EXPECT_EQ(split_candidate_tag("k=", kRoot), (CandidateTag{"k", "", kRoot}));
  EXPECT_EQ(split_candidate_tag("=v", kRoot), (CandidateTag{"", "v", kRoot}));
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::sensing
