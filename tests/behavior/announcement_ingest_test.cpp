// What a received announcement loses before it is indexed (reserved metadata, heat tags that do
// not belong), and the index's rule that an entry from an unsigned announcement never takes the
// place of one from a signed announcement.
#include "src/adapter/qel/behavior/announcement_ingest.hpp"
#include "src/adapter/qel/behavior/capability_index.hpp"

#include "tests/behavior/tag_sets.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace qel::behavior {
inline namespace QEL_TEST_LOCAL {

using qel::test::tags_of;

// Collects the texts in the set's own iteration order, so comparing two results compares set
// contents, not the order the texts were written in.
std::vector<std::string> texts_of(const TagSet& set) {
  std::vector<std::string> out;
  for (const Tag& t : set) out.push_back(t.text());
  return out;
}

// Matching is exact and case-sensitive: "Priority", "owner2" and "colocate" only look like
// reserved keys and survive. The expected value is a std::map, so it compares in sorted key order.
TEST(StripReservedMetadata, RemovesExactlyTheFiveReservedKeys) {
  CapabilityAnnouncement a;
  for (const char* k : {"owner", "intent", "priority", "colocate-with", "colocate-with-strict", "x", "Priority",
                        "owner2", "colocate"}) {
    a.capabilities.metadata[k] = "v";
  }
  strip_reserved_metadata(a);
  EXPECT_EQ(a.capabilities.metadata,
            (std::map<std::string, std::string>{{"Priority", "v"}, {"colocate", "v"}, {"owner2", "v"}, {"x", "v"}}));
}

// The cases show which heat tags survive. Beside "causal:orders[0..4]", heat:orders=3 stays and
// heat:billing=1 goes. Beside "causal:a", heat:a=1 stays and heat:a:b goes. With no causal tag,
// only heat:blob: tags survive. Tags that are not heat tags pass untouched.
TEST(FilterHeatTags, HeatTagsStayOnlyBesideTheirCausalChannel) {
  struct Case {
    const char* name;
    std::vector<std::string> in;
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {"channel with a range",
       {"causal:orders[0..4]", "heat:orders=3", "heat:billing=1", "software.os=linux"},
       {"software.os=linux", "causal:orders[0..4]", "heat:orders=3"}},
      {"channel with a colon", {"causal:log:7", "heat:log", "heat:log=9", "heat:lo=1"},
       {"causal:log:7", "heat:log", "heat:log=9"}},
      {"no causal tag drops every other heat tag", {"heat:orders=3", "heat:", "nat:open"}, {"nat:open"}},
      {"blob heat needs no causal tag", {"heat:blob:abc", "heat:blob:", "heat:blo=1"}, {"heat:blob:", "heat:blob:abc"}},
      {"a causal tag without a range names its whole rest", {"causal:a", "heat:a=1", "heat:a:b"}, {"causal:a", "heat:a=1"}},
  };
  // Both sides go through tags_of, so "kept" may list the survivors in any order.
  for (const Case& c : cases) {
    TagSet set = tags_of(c.in);
    filter_heat_tags(set);
    EXPECT_EQ(texts_of(set), texts_of(tags_of(c.kept))) << c.name;
  }
}

// 300 blob heat tags plus one causal tag go in. The count proves that exactly kMaxBlobHeatTags
// blob tags remain beside causal:x, but not which ones.
TEST(FilterHeatTags, AtMost256BlobHeatTagsSurvive) {
  std::vector<std::string> texts;
  for (int i = 1; i <= 300; ++i) texts.push_back("heat:blob:" + std::to_string(i));
  texts.push_back("causal:x");
  TagSet set = tags_of(texts);
  filter_heat_tags(set);
  EXPECT_EQ(set.size(), kMaxBlobHeatTags + 1);
  EXPECT_TRUE(set.contains(*Tag::parse("causal:x")));
}

// Builds an entry for node 7 with a 300 s TTL at a fixed wall time. Only the version and whether a
// signature is present vary between calls.
CapabilityEntry announced(uint64_t version, bool signed_announcement) {
  CapabilityAnnouncement a;
  a.node_id = 7;
  a.version = version;
  a.ttl_secs = 300;
  if (signed_announcement) a.signature = wire::Ed25519Signature{};
  return CapabilityEntry::from_announcement(a, std::nullopt, WallTime{} + std::chrono::seconds(1'700'000'000));
}

// Signed v3 is inserted. Unsigned v9 comes back Stale even though its version is higher, and the
// stored entry stays at v3. Signed v4 still updates it. In the second index, unsigned v3 and then
// v4 go in normally, and signed v5 replaces them and marks the entry as signed.
TEST(CapabilityIndexSignedEntries, AnUnsignedEntryNeverReplacesASignedOne) {
  CapabilityIndex index;
  ASSERT_EQ(*index.apply(announced(3, true)), ApplyOutcome::Inserted);
  EXPECT_EQ(*index.apply(announced(9, false)), ApplyOutcome::Stale);
  EXPECT_EQ(index.stored({0, 7})->entry.version, 3u);
  EXPECT_EQ(*index.apply(announced(4, true)), ApplyOutcome::Updated) << "a newer signed one still does";

  CapabilityIndex unsigned_first;
  ASSERT_EQ(*unsigned_first.apply(announced(3, false)), ApplyOutcome::Inserted);
  EXPECT_EQ(*unsigned_first.apply(announced(4, false)), ApplyOutcome::Updated);
  EXPECT_EQ(*unsigned_first.apply(announced(5, true)), ApplyOutcome::Updated) << "a signed one replaces an unsigned one";
  EXPECT_TRUE(unsigned_first.stored({0, 7})->entry.signed_announcement);
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::behavior
