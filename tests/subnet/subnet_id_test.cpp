/*
 * Pins down how a SubnetId packs four one-byte levels into a 32-bit value, with level 0 in the top
 * byte, and how text, depth, parent, the ancestor walk and containment follow from that packing.
 * Depth is the position of the lowest nonzero level, so zero levels above it still show in the
 * text but are skipped when walking up. The assignment tests check how assign_subnet_id picks one
 * tag value per level from prefix rules, whatever the tag order, and leaves unmatched levels at
 * zero.
 */
#include "src/adapter/qel/subnet/assignment.hpp"
#include "src/adapter/qel/subnet/subnet_id.hpp"

#include "wire/src/error_text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace qel::subnet {
inline namespace QEL_TEST_LOCAL {

using L = SubnetId;

TEST(SubnetId, TextShowsLevelsDownToTheDepth) {
  struct Case {
    SubnetId id;
    const char* text;
    unsigned depth;
  };
  // Value 0 is the global subnet; a zero level is shown as 0 only when a deeper level is nonzero,
  // e.g. 10.0.30 has depth 3 because level 2 holds 30.
  const Case cases[] = {
      {L(0), "global", 0},
      {L::from_levels(1), "1", 1},
      {L::from_levels(10), "10", 1},
      {L::from_levels(10, 20), "10.20", 2},
      {L::from_levels(10, 0, 30), "10.0.30", 3},
      {L::from_levels(0, 0, 0, 5), "0.0.0.5", 4},
      {L::from_levels(1, 0, 0, 1), "1.0.0.1", 4},
      {L::from_levels(1, 2, 3, 4), "1.2.3.4", 4},
      {L(0xFFFFFFFFu), "255.255.255.255", 4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.id.text(), c.text);
    EXPECT_EQ(fmt::format("{}", c.id), c.text);
    EXPECT_EQ(c.id.depth(), c.depth) << c.text;
  }
  // Level 0 lands in the top byte: levels 1, 2, 3, 4 pack to 0x01020304.
  EXPECT_EQ(L::from_levels(1, 2, 3, 4).value(), 0x01020304u);
}

TEST(SubnetId, ParentClearsTheLowestNamedLevel) {
  // Parent zeroes the lowest nonzero level rather than the last position, so an id with zero
  // middle levels can climb more than one position at once.
  EXPECT_EQ(L::from_levels(10, 20, 30, 40).parent(), L::from_levels(10, 20, 30));
  EXPECT_EQ(L::from_levels(10, 20, 30).parent(), L::from_levels(10, 20));
  EXPECT_EQ(L::from_levels(10, 0, 30).parent(), L::from_levels(10));  // the zero middle level is skipped
  EXPECT_EQ(L::from_levels(10).parent(), L::global());
  EXPECT_EQ(L::from_levels(0, 0, 0, 5).parent(), L::global());
  // Global is its own parent, which gives ancestor walks a fixed end.
  EXPECT_EQ(L::global().parent(), L::global());
}

TEST(SubnetId, AncestorWalkEndsAtGlobal) {
  const auto walk = ancestors(L::from_levels(10, 20, 30, 40));
  const std::vector<SubnetId> got(walk.begin(), walk.end());
  const std::vector<SubnetId> want{L::from_levels(10, 20, 30, 40), L::from_levels(10, 20, 30), L::from_levels(10, 20),
                                   L::from_levels(10), L::global()};
  EXPECT_EQ(got, want);
  // The walk includes the id itself, so global alone yields one entry.
  EXPECT_EQ(ancestors(L::global()).count, 1u);
  EXPECT_EQ(ancestors(L::from_levels(10, 0, 30)).count, 3u);  // 10.0.30, 10, global
}

TEST(SubnetId, Containment) {
  const SubnetId s = L::from_levels(10, 20, 30);
  // within(a) holds when a is the id itself or one of its ancestors.
  EXPECT_TRUE(s.within(L::from_levels(10, 20)));
  EXPECT_TRUE(s.within(L::from_levels(10)));
  EXPECT_TRUE(s.within(L::global()));
  EXPECT_TRUE(s.within(s));
  EXPECT_FALSE(s.within(L::from_levels(10, 21)));
  EXPECT_FALSE(s.within(L::from_levels(10, 20, 30, 1)));  // a deeper scope does not contain it
  EXPECT_FALSE(L::from_levels(10).within(L::from_levels(10, 20)));
  EXPECT_FALSE(L::global().within(L::from_levels(10)));
  // Every id lies within each of its ancestors.
  for (const SubnetId a : ancestors(L::from_levels(7, 0, 9, 3))) EXPECT_TRUE(L::from_levels(7, 0, 9, 3).within(a));
}

AssignmentRule rule(std::string prefix, std::vector<std::pair<std::string, uint8_t>> values, uint8_t level) {
  AssignmentRule r;
  r.tag_prefix = std::move(prefix);
  for (auto& [k, v] : values) r.values.emplace(k, v);
  r.level = level;
  return r;
}

// Takes the tags by value so tests can pass brace lists, and hands them on as a span.
SubnetId assign(const std::vector<AssignmentRule>& rules, std::vector<std::string> tags) {
  return assign_subnet_id(rules, std::span<const std::string>(tags));
}

TEST(SubnetAssignment, SmallestMatchingTagWinsWhateverTheSetOrder) {
  const std::vector<AssignmentRule> rules{rule("zone:", {{"a", 1}, {"b", 2}}, 0)};
  std::vector<std::string> tags{"zone:b", "other", "zone:a"};
  // Sorting first lets next_permutation visit all six orders of the three tags.
  std::sort(tags.begin(), tags.end());
  do {
    EXPECT_EQ(assign(rules, tags), L::from_levels(1));
  } while (std::next_permutation(tags.begin(), tags.end()));
}

TEST(SubnetAssignment, ByteWiseOrderAndPrefixOrder) {
  // "zone:a" is a prefix of "zone:ab" and orders first; bytes above 0x7F order after ASCII.
  const std::vector<AssignmentRule> rules{rule("zone:", {{"ab", 4}, {"a", 3}, {"\xC3\xA9", 9}, {"z", 8}}, 1)};
  // Level 1 puts the value in the second byte, so value 3 appears as 0.3.
  EXPECT_EQ(assign(rules, {"zone:ab", "zone:a"}), L::from_levels(0, 3));
  // The z byte 0x7A sorts below the leading 0xC3 of the other key, so z wins with its value 8.
  EXPECT_EQ(assign(rules, {"zone:\xC3\xA9", "zone:z"}), L::from_levels(0, 8));
}

TEST(SubnetAssignment, ZeroValueIsIgnored) {
  const std::vector<AssignmentRule> rules{rule("zone:", {{"a", 0}, {"b", 5}}, 0)};
  EXPECT_EQ(assign(rules, {"zone:a"}), L::global());     // the only candidate maps to 0
  EXPECT_EQ(assign(rules, {"zone:a", "zone:b"}), L::from_levels(5));  // the smaller text maps to 0: skipped
}

TEST(SubnetAssignment, LaterRuleForTheSameLevelWinsOnlyWhenItMatches) {
  const std::vector<AssignmentRule> rules{rule("zone:", {{"a", 1}}, 0), rule("region:", {{"x", 7}}, 0)};
  // Both rules target level 0; the later region rule matches and replaces the zone value, while
  // with the zone tag alone the zone value stays.
  EXPECT_EQ(assign(rules, {"zone:a", "region:x"}), L::from_levels(7));
  EXPECT_EQ(assign(rules, {"zone:a"}), L::from_levels(1));
}

TEST(SubnetAssignment, UnfilledMiddleLevelStaysZero) {
  const std::vector<AssignmentRule> rules{rule("site:", {{"hq", 10}}, 0), rule("rack:", {{"r3", 30}}, 2)};
  // Tag order does not matter across rules either, because each rule fills only its own level.
  const SubnetId id = assign(rules, {"rack:r3", "site:hq"});
  EXPECT_EQ(id, L::from_levels(10, 0, 30));
  EXPECT_EQ(id.text(), "10.0.30");
}

TEST(SubnetAssignment, EmptyInputsAndEmptyPrefix) {
  const std::vector<AssignmentRule> rules{rule("", {{"gpu", 4}}, 3)};
  EXPECT_EQ(assign(rules, {}), L::global());
  EXPECT_EQ(assign({}, {"gpu"}), L::global());
  // Level 3 is the lowest byte, so value 4 appears as 0.0.0.4.
  EXPECT_EQ(assign(rules, {"gpu"}), L::from_levels(0, 0, 0, 4));
  EXPECT_EQ(assign(rules, {""}), L::global());  // an empty tag never matches
  const std::vector<AssignmentRule> empty_key{rule("gpu", {{"", 6}}, 3)};
  EXPECT_EQ(assign(empty_key, {"gpu"}), L::from_levels(0, 0, 0, 6));  // remainder "" is a key
}

TEST(SubnetAssignment, RuleAboveLevelThreeIsRefusedAndNeverApplied) {
  const std::vector<AssignmentRule> rules{rule("a", {{"", 1}}, 0), rule("b", {{"", 2}}, 4)};
  // Gives the index of the first rule whose level is above 3, and nullopt for a list that has
  // none.
  EXPECT_EQ(first_invalid_assignment_rule(rules), 1u);
  EXPECT_EQ(first_invalid_assignment_rule(std::span(rules).first(1)), std::nullopt);
  // assign still applies the valid rule and skips the invalid one instead of failing.
  EXPECT_EQ(assign(rules, {"a", "b"}), L::from_levels(1));
}

}  // namespace
}  // namespace qel::subnet
