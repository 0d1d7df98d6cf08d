/*
 * Tests how CapabilitySet is read from and written to its text and byte forms, mostly through
 * tables of cases. JSON text goes through the strict parser with repeated keys kept and then
 * through deserialize, so an error can come from either stage. The cases expect decode to read a
 * leading 1 as the compact layout and a leading brace as JSON, and to reject other first bytes.
 * The writer and the compact encoder are checked against fixed outputs and then read back.
 */
#include "src/adapter/qel/behavior/tag_codec.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel::behavior {
inline namespace QEL_TEST_LOCAL {

// Unwraps with value(), so it suits only literal texts that are known to parse.
Tag tag(std::string_view text) { return Tag::parse(text).value(); }

// The set read from JSON text, or the error's text.
Result<CapabilitySet, std::string> from_json(std::string_view text) {
  // Keep lets repeated keys through the parser. Top-level repeats are then reported by deserialize
  // as `duplicate field`, while nested repeats are accepted and a repeated metadata key keeps its
  // later value.
  auto tree = json::parse_strict_json(text, json::DuplicateKeys::Keep);
  if (!tree) return tree.error().message;
  auto set = CapabilitySet::deserialize(*tree);
  if (!set) return set.error().message;
  return std::move(*set);
}

std::vector<uint8_t> bytes(std::initializer_list<int> list) {
  std::vector<uint8_t> out;
  // Each int keeps only its low byte, so the cases stay within 0 to 0xFF.
  for (const int b : list) out.push_back(static_cast<uint8_t>(b));
  return out;
}

// Copies every char in the view, including any embedded NUL, so the NUL cases pass an explicit
// length of 19 to keep "junk".
std::vector<uint8_t> bytes(std::string_view text) { return std::vector<uint8_t>(text.begin(), text.end()); }

TEST(CapabilitySetJson, ReaderTable) {
  struct Case {
    std::string_view text;
    std::string_view error;  // empty: parses to `expected`
    CapabilitySet expected;
  };
  // An object lists tags with repeats merged and sorted: ["b","a","a"] gives {a,b}. An array gives
  // tags and then metadata by position, and a third element fails.
  const Case cases[] = {
      {"{}", "", {}},
      {R"({"metadata":{},"tags":[]})", "", {}},
      {R"({"tags":["b","a","a"]})", "", {{tag("a"), tag("b")}, {}}},
      {R"({"tags":[],"tags":[]})", "duplicate field `tags`", {}},
      {R"({"metadata":{},"metadata":{}})", "duplicate field `metadata`", {}},
      {R"({"x":{"y":{"z":[1,{"w":null,"w":2}]}},"tags":["a"]})", "", {{tag("a")}, {}}},
      {R"({"tags":["a",""]})", "capability tag must be non-empty", {}},
      {R"({"tags":["causal:a:1"]})", "", {{tag("causal:a:1")}, {}}},
      {R"({"metadata":{"k":"1","k":"2"}})", "", {{}, {{"k", "2"}}}},
      {R"([["a"],{"k":"v"}])", "", {{tag("a")}, {{"k", "v"}}}},
      {R"([["a"]])", "", {{tag("a")}, {}}},
      {"[]", "", {}},
      {R"([[],{},1])", "invalid length 3, expected fewer elements in array", {}},
      {R"({"tags":"a"})", "invalid type: string \"a\", expected a sequence", {}},
      {R"({"tags":[1]})", "invalid type: integer `1`, expected a string", {}},
      {R"({"tags":null})", "invalid type: null, expected a sequence", {}},
      {R"({"metadata":[]})", "invalid type: sequence, expected a map", {}},
      {R"({"metadata":{"a":1}})", "invalid type: integer `1`, expected a string", {}},
      {R"("x")", "invalid type: string \"x\", expected struct CapabilitySet", {}},
      {std::string_view("{\"tags\":[\"a\"]}\0junk", 19), "NUL byte in JSON text", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto set = from_json(c.text);
    if (c.error.empty()) {
      // ASSERT returns from the whole test, so one failing case skips the rest.
      ASSERT_TRUE(set.ok()) << set.error();
      EXPECT_EQ(*set, c.expected);
    } else {
      ASSERT_FALSE(set.ok());
      EXPECT_EQ(set.error(), c.error);
    }
  }
}

TEST(CapabilitySetDecode, CompactAndJsonTable) {
  const CapabilitySet empty;
  const CapabilitySet one_x{{tag("x")}, {}};
  struct Case {
    const char* name;
    std::vector<uint8_t> in;
    std::optional<CapabilitySet> expected;
  };
  // Compact layout: byte 1, a varint tag count, then each tag as a varint length and its bytes,
  // then a varint pair count with length-prefixed keys and values. For example {1,2,1,'x',1,'x',0}
  // holds two one-byte tags "x", which merge into one. Bytes after the compact form are ignored,
  // but after JSON only a newline is accepted.
  const Case cases[] = {
      {"nothing", {}, std::nullopt},
      {"format byte alone", bytes({1}), std::nullopt},
      {"no tags, no metadata", bytes({1, 0, 0}), empty},
      {"metadata count missing", bytes({1, 0}), std::nullopt},
      {"an empty tag text", bytes({1, 1, 0, 0}), std::nullopt},
      {"a repeated tag", bytes({1, 2, 1, 'x', 1, 'x', 0}), one_x},
      {"a repeated key keeps the later value", bytes({1, 0, 2, 1, 'k', 1, 'a', 1, 'k', 1, 'b'}),
       CapabilitySet{{}, {{"k", "b"}}}},
      {"trailing bytes", bytes({1, 1, 1, 'x', 0, 7, 7, 7}), one_x},
      {"a tag that is not UTF-8", bytes({1, 1, 1, 0xFF, 0}), std::nullopt},
      {"a truncated tag", bytes({1, 1, 3, 'x', 'y'}), std::nullopt},
      {"a truncated value", bytes({1, 0, 1, 1, 'k', 2, 'v'}), std::nullopt},
      {"a count far beyond the input", bytes({1, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0}), std::nullopt},
      {"an over-long varint", bytes({1, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 0}),
       std::nullopt},
      {"a varint that is not minimal", bytes({1, 0x80, 0x00, 0}), std::nullopt},
      {"JSON and a newline", bytes("{\"tags\":[\"x\"]}\n"), one_x},
      {"JSON and another byte", bytes("{\"tags\":[\"x\"]}x"), std::nullopt},
      {"JSON, a NUL and junk", bytes(std::string_view("{\"tags\":[\"x\"]}\0junk", 19)), std::nullopt},
      {"JSON with a repeated member", bytes(R"({"tags":[],"tags":[]})"), std::nullopt},
      {"first byte 0", bytes({0, 0, 0}), std::nullopt},
      {"first byte 2", bytes({2, 0, 0}), std::nullopt},
      {"the positional form", bytes(R"([["x"],{}])"), std::nullopt},
      {"leading whitespace", bytes(" {}"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing optionals shows both a wrong failure and a wrong success.
    EXPECT_EQ(CapabilitySet::decode(c.in), c.expected);
  }
}

TEST(CapabilitySetWriter, SortsTagsByTextAndKeysByteWiseWithExactEscapes) {
  // The key mixes a quote, a backslash, a newline and byte 0x01. The value has UTF-8 for é and a
  // slash.
  CapabilitySet set{{tag("software.os=linux"), tag("hardware.gpu"), tag("nat:open"), tag("causal:a")},
                    {{"a", "x"}, {"B", "y"}, {"q\"\\\n\x01", "\xC3\xA9/"}}};
  const std::string json = capability_set_json(set);
  EXPECT_EQ(json,
            R"({"tags":["causal:a","hardware.gpu","nat:open","software.os=linux"],)"
            R"("metadata":{"B":"y","a":"x","q\"\\\n\u0001":")"
            "\xC3\xA9/\"}}");
  // Reading the text back must restore the exact key and value bytes.
  EXPECT_EQ(from_json(json).value(), set);
  EXPECT_EQ(capability_set_json({}), R"({"tags":[],"metadata":{}})");
}

TEST(CapabilitySetCompact, FixedVectorAndRoundTrip) {
  const CapabilitySet set{{tag("software.os=linux"), tag("hardware.gpu")}, {{"a", "1"}, {"B", ""}}};
  // Tags in set order (hardware.gpu has no value, so it comes first), keys byte-wise.
  EXPECT_EQ(encode_capability_set_compact(set),
            bytes({1, 2, 12, 'h', 'a', 'r', 'd', 'w', 'a', 'r', 'e', '.', 'g', 'p', 'u', 17, 's', 'o', 'f', 't', 'w',
                   'a', 'r', 'e', '.', 'o', 's', '=', 'l', 'i', 'n', 'u', 'x', 2, 1, 'B', 0, 1, 'a', 1, '1'}));
  EXPECT_EQ(CapabilitySet::decode(encode_capability_set_compact(set)), set);
  // An empty set is the format byte and two zero counts, the same bytes the decode table accepts.
  EXPECT_EQ(encode_capability_set_compact({}), bytes({1, 0, 0}));
}

}  // namespace
}  // namespace qel::behavior
