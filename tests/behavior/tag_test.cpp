/*
 * Checks the capability tag parser against a table of texts, each landing in one of four shapes:
 * namespaced without a value, namespaced with a value, reserved-prefix or opaque. Every parsed tag
 * must write back its exact text. The user parser must refuse exactly the texts that start with a
 * reserved prefix, and a seeded random generator checks both rules over 20,000 texts. The last
 * test fixes the total order of tags and shows that a TagSet iterates in that order and keeps one
 * element per distinct tag.
 */
#include "src/adapter/qel/behavior/tag.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace qel::behavior {
inline namespace QEL_TEST_LOCAL {

using NS = TagNamespace;
using Sep = TagSeparator;

// Parses the text, recording a test failure instead of aborting when parsing fails, and returns an
// opaque placeholder so the caller can carry on.
Tag parsed(std::string_view text) {
  auto t = Tag::parse(text);
  if (!t) ADD_FAILURE() << "parse failed: " << text;
  return t ? *t : Tag(OpaqueTag{"<failed>"});
}

Tag ns(NS n, std::string key) { return NamespacedTag{n, std::move(key), std::nullopt}; }
Tag ns(NS n, std::string key, Sep sep, std::string value) {
  return NamespacedTag{n, std::move(key), TagValue{sep, std::move(value)}};
}
Tag reserved(ReservedPrefix p, std::string rest) { return ReservedTag{p, std::move(rest)}; }
Tag opaque(std::string text) { return OpaqueTag{std::move(text)}; }

TEST(TagParse, TheGrammarTable) {
  struct Case {
    std::string_view text;
    Tag expected;
  };
  // The rows show the rules. A reserved prefix needs its colon, so "heat" alone is opaque. A
  // namespace needs its exact lowercase name followed by a dot, and unknown or uppercase
  // namespaces are opaque. The key runs to the first '=' or ':' after the dot, whichever comes
  // first, and may itself contain dots.
  const Case cases[] = {
      {"causal:", reserved(ReservedPrefix::Causal, "")},
      {"causal:a:1", reserved(ReservedPrefix::Causal, "a:1")},
      {"heat:", reserved(ReservedPrefix::Heat, "")},
      {"heat", opaque("heat")},
      {"scope:region:eu", reserved(ReservedPrefix::Scope, "region:eu")},
      {"fork-of:x", reserved(ReservedPrefix::ForkOf, "x")},
      {"hardware", opaque("hardware")},
      {"hardware.", ns(NS::Hardware, "")},
      {"hardware.=x", ns(NS::Hardware, "", Sep::Equals, "x")},
      {"hardware.gpu=", ns(NS::Hardware, "gpu", Sep::Equals, "")},
      {"hardware.gpu=a:b", ns(NS::Hardware, "gpu", Sep::Equals, "a:b")},
      {"hardware.gpu:a=b", ns(NS::Hardware, "gpu", Sep::Colon, "a=b")},
      {"hardware.gpu.vendor=nvidia", ns(NS::Hardware, "gpu.vendor", Sep::Equals, "nvidia")},
      {"software.os=linux", ns(NS::Software, "os", Sep::Equals, "linux")},
      {"software.os:linux", ns(NS::Software, "os", Sep::Colon, "linux")},
      {"devices.cam", ns(NS::Devices, "cam")},
      {"DEVICES.cam", opaque("DEVICES.cam")},
      {".cam", opaque(".cam")},
      {"tool.x=1", opaque("tool.x=1")},
      {"nat:open", opaque("nat:open")},
      {"qrpc:echo", opaque("qrpc:echo")},
      {"dataforts.blob", ns(NS::Dataforts, "blob")},
      {"dataforts:blob", reserved(ReservedPrefix::Dataforts, "blob")},
      {"caus", opaque("caus")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Tag t = parsed(c.text);
    EXPECT_EQ(t, c.expected);
    // Every shape writes back the exact input text.
    EXPECT_EQ(t.text(), c.text);
  }
}

TEST(TagParse, OnlyTheEmptyTextFailsAndUserTagsRefuseReservedPrefixes) {
  // Only the empty text fails the plain parser.
  EXPECT_EQ(Tag::parse("").error(), TagError{});
  EXPECT_EQ(Tag::parse_user("").error().text(), "capability tag must be non-empty");
  // parse_user refuses a text that has a reserved prefix and names both the tag and the prefix in
  // the message. Namespaced texts pass just as they do with parse.
  const auto refused = Tag::parse_user("scope:region:eu");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(),
            "tag scope:region:eu starts with reserved prefix scope:; user code cannot emit reserved-prefix tags");
  EXPECT_EQ(tag_error_message(Tag::parse("").error()).message, "capability tag must be non-empty");
  EXPECT_EQ(Tag::parse_user("hardware.gpu").value(), ns(NS::Hardware, "gpu"));

  TagSet set;
  // collect_user_tag keeps only texts that parse_user accepts. The reserved text and the empty
  // text are dropped without error, and the opaque one is kept.
  collect_user_tag(set, "causal:x");
  collect_user_tag(set, "");
  collect_user_tag(set, "nat:open");
  EXPECT_EQ(set, (TagSet{opaque("nat:open")}));
}

// Texts built from fragments that hit every split point, plus arbitrary code points of every
// UTF-8 length.
std::string random_text(std::mt19937_64& rng) {
  // The fragments cover every namespace name, every reserved prefix, the separators, an uppercase
  // name, multibyte characters and an empty piece, so splits fall in every place.
  static const std::vector<std::string> kFragments = {
      "hardware", "software", "devices", "dataforts", "causal:", "dataforts:", "fork-of:", "heat:", "scope:",
      ".",        "=",        ":",       "gpu",       "HARDWARE", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", ""};
  static const std::vector<std::string> kStarts = {"hardware.", "software.", "devices.", "dataforts."};
  std::string out;
  // Half the texts start with a real namespace and its dot, so the namespaced shapes turn up
  // often.
  if (rng() % 2 == 0) out = kStarts[rng() % kStarts.size()];
  const int parts = static_cast<int>(rng() % 6) + 1;
  for (int i = 0; i < parts; ++i) {
    if (rng() % 3 == 0) {
      // Draws a random code point over the whole Unicode range and encodes it by hand as UTF-8,
      // using one to four bytes depending on its size.
      const char32_t cp = static_cast<char32_t>(rng() % 0x110000);
      // Surrogate code points have no UTF-8 form, so this part is dropped and the text ends up one
      // piece shorter.
      if (cp >= 0xD800 && cp <= 0xDFFF) continue;
      if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
      } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
      } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
      } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
      }
    } else {
      out += kFragments[rng() % kFragments.size()];
    }
  }
  return out;
}

TEST(TagParse, WritingBackAnyParsedTextGivesTheTextAgain) {
  std::mt19937_64 rng(0x7a6);
  std::size_t shapes[4] = {};
  for (int i = 0; i < 20000; ++i) {
    const std::string s = random_text(rng);
    // Empty texts are skipped because they are the one input parse refuses.
    if (s.empty()) continue;
    const Tag t = parsed(s);
    ASSERT_EQ(t.text(), s);
    // Parsing the written-back text again must give an equal tag.
    ASSERT_EQ(parsed(t.text()), t);
    const auto user = Tag::parse_user(s);
    // parse_user must succeed exactly when no reserved prefix starts the text.
    ASSERT_EQ(user.ok(), !reserved_prefix_of(s).has_value()) << s;
    // Counts the shapes: 0 is namespaced without a value, 1 namespaced with a value, 2 reserved
    // and 3 opaque.
    ++shapes[t.namespaced() ? (t.namespaced()->value ? 1 : 0) : (t.reserved() ? 2 : 3)];
  }
  for (const std::size_t n : shapes) EXPECT_GT(n, 100u);  // the generator reaches every shape
}

// The expected order is namespaced tags without a value, then namespaced tags with one, then
// reserved tags, then opaque tags. Among namespaced tags the namespace comes first, then the key,
// then the value, and only then the separator: os=linux, os:linux, os=linuz. Values and opaque
// texts compare as bytes, so "32" sorts before "8" and "A" before "a".
TEST(TagOrder, ShapeThenFieldsAndOneElementPerTag) {
  // In ascending order.
  const std::vector<Tag> sorted = {
      ns(NS::Hardware, "gpu"),
      ns(NS::Software, "a"),
      ns(NS::Software, "os"),
      ns(NS::Hardware, "memory_gb", Sep::Equals, "32"),
      ns(NS::Hardware, "memory_gb", Sep::Equals, "8"),
      ns(NS::Software, "os", Sep::Equals, "linux"),
      ns(NS::Software, "os", Sep::Colon, "linux"),
      ns(NS::Software, "os", Sep::Equals, "linuz"),
      reserved(ReservedPrefix::Causal, "b"),
      reserved(ReservedPrefix::Dataforts, "a"),
      reserved(ReservedPrefix::Scope, ""),
      opaque("A"),
      opaque("a"),
      opaque("ab"),
      opaque("\xC3\xA9"),
  };
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    for (std::size_t j = 0; j < sorted.size(); ++j) {
      // Comparing every pair against their index order checks that <=> is a total order matching
      // the list, with equality only on the diagonal.
      EXPECT_EQ(sorted[i] <=> sorted[j], i <=> j) << sorted[i].text() << " vs " << sorted[j].text();
    }
  }
  std::vector<Tag> shuffled = sorted;
  // A fixed seed gives the same shuffled order on every run.
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937_64(3));
  const TagSet set(shuffled.begin(), shuffled.end());
  // The set must iterate in exactly the listed order, whatever the order of insertion.
  EXPECT_TRUE(std::equal(set.begin(), set.end(), sorted.begin(), sorted.end()));

  TagSet dedup;
  for (const char* text : {"software.os=linux", "software.os:linux", "software.os=linux", "nat:open", "nat:open"}) {
    dedup.insert(parsed(text));
  }
  // The '=' and ':' forms of software.os are different tags and both stay. The repeats collapse,
  // which leaves three elements.
  EXPECT_EQ(dedup.size(), 3u);
}

}  // namespace
}  // namespace qel::behavior
