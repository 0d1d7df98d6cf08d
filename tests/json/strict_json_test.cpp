/*
 * Tests the strict JSON reader and its typed accessors. parse_strict_json must accept one value
 * with JSON whitespace around it and refuse everything looser: raw NULs, nesting deeper than 128,
 * and repeated keys unless DuplicateKeys::Keep is passed. Errors carry a position that
 * detail(text) renders as line and column. Further tests cover read_u8 and read_u64,
 * read_byte_array, and struct_fields, which maps an object or a positional array onto a fixed list
 * of field names.
 */
#include "src/json/strict_json.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

namespace qel::json {
inline namespace QEL_TEST_LOCAL {

// Returns "<parsed>" on success, otherwise the error rendered against the same text so its line
// and column can be compared.
std::string error_of(std::string_view text, DuplicateKeys duplicates = DuplicateKeys::Refuse) {
  auto v = parse_strict_json(text, duplicates);
  if (v) return "<parsed>";
  return v.error().detail(text);
}

TEST(StrictJson, AcceptsOneValueWithSurroundingWhitespaceOnly) {
  // Only space, tab, carriage return and newline may surround the value.
  for (const std::string_view ok : {"{}", " \t\r\n{} \t\r\n", "[1,2]\n", "\"x\"", "0", "null"}) {
    EXPECT_TRUE(parse_strict_json(ok).ok()) << ok;
  }
  struct Case {
    std::string_view text;
    std::string_view why;
  };
  const Case refused[] = {
      {"", "empty"},
      {"{} x", "a byte after the value"},
      {"{},", "a trailing comma"},
      {"{}{}", "a second value"},
      {"{\"a\":1,}", "a comma before the closing brace"},
      {"// c\n{}", "a comment"},
      {"\xEF\xBB\xBF{}", "a byte-order mark"},
      {"\"\xC3\x28\"", "a string that is not UTF-8"},
      {"\"\\ud800\"", "a lone surrogate escape"},
      {"{\"a\":1}\v", "a vertical tab is not JSON whitespace"},
  };
  for (const auto& c : refused) EXPECT_FALSE(parse_strict_json(c.text).ok()) << c.why;
}

TEST(StrictJson, RefusesARawNulAnywhere) {
  // The JSON library's lexer takes a NUL for the end of the input, so without a check of our own
  // whatever follows one would never be read.
  using namespace std::string_view_literals;
  // Columns are 1-based: after "{}" the NUL is the third byte, so column 3, whether or not bytes
  // follow it.
  EXPECT_EQ(error_of("{}\0x"sv), "NUL byte in JSON text at line 1 column 3");
  EXPECT_EQ(error_of("{}\0"sv), "NUL byte in JSON text at line 1 column 3");
  EXPECT_EQ(error_of("{\"a\":\n\"b\0\"}"sv), "NUL byte in JSON text at line 2 column 3");
  EXPECT_EQ(error_of("\0{}"sv), "NUL byte in JSON text at line 1 column 1");
  // Keeping duplicates does not relax the NUL check.
  EXPECT_EQ(error_of("[1] \0 junk"sv, DuplicateKeys::Keep), "NUL byte in JSON text at line 1 column 5");
  // Escaped, it is an ordinary character of a string.
  auto escaped = parse_strict_json(R"(["\u0000"])");
  ASSERT_TRUE(escaped.ok());
  EXPECT_EQ(escaped->items.at(0).string, std::string(1, '\0'));
}

TEST(StrictJson, RefusesNestingDeeperThan128) {
  EXPECT_TRUE(parse_strict_json(std::string(128, '[') + std::string(128, ']')).ok());
  // The 129th '[' is the first one too deep, and it is reported at column 129.
  EXPECT_EQ(error_of(std::string(129, '[') + std::string(129, ']')), "recursion limit exceeded at line 1 column 129");
}

TEST(StrictJson, RepeatedKeysAreRefusedAnywhereUnlessKept) {
  // The nested repeat is caught too; column 21 is the closing quote of the second "c" key.
  EXPECT_EQ(error_of(R"({"a":1,"b":{"c":1,"c":2}})"), "duplicate field `c` at line 1 column 21");
  auto kept = parse_strict_json(R"({"a":1,"a":2})", DuplicateKeys::Keep);
  ASSERT_TRUE(kept.ok());
  ASSERT_EQ(kept->members.size(), 2u);
  // With Keep both members stay in order, and the later value 2 is the second member.
  EXPECT_EQ(kept->members[1].value.unsigned_number, 2u);
}

TEST(StrictJson, IntegerReadersRefuseSignsFloatsAndOverflow) {
  struct Case {
    std::string_view text;
    std::string_view u8;
    std::string_view u64;
  };
  // An empty expected message means the read succeeds; 2^64 no longer fits an integer, so it is
  // parsed as a float and refused as such.
  const Case cases[] = {
      {"255", "", ""},
      {"256", "invalid value: integer `256`, expected u8", ""},
      {"-1", "invalid value: integer `-1`, expected u8", "invalid value: integer `-1`, expected u64"},
      {"18446744073709551615", "invalid value: integer `18446744073709551615`, expected u8", ""},
      {"18446744073709551616", "invalid type: floating point `1.8446744073709552e+19`, expected u8",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {"1.0", "invalid type: floating point `1`, expected u8", "invalid type: floating point `1`, expected u64"},
      {"null", "invalid type: null, expected u8", "invalid type: null, expected u64"},
      {"\"1\"", "invalid type: string \"1\", expected u8", "invalid type: string \"1\", expected u64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse_strict_json(c.text);
    ASSERT_TRUE(v.ok());
    auto a = read_u8(*v);
    EXPECT_EQ(a ? "" : a.error().message, c.u8);
    auto b = read_u64(*v);
    EXPECT_EQ(b ? "" : b.error().message, c.u64);
  }
}

TEST(StrictJson, ByteArraysNeedTheExactLengthAndByteValues) {
  std::array<uint8_t, 3> out{};
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      {"[1,2,255]", ""},
      {"[1,2]", "invalid length 2, expected an array of length 3"},
      {"[1,2,3,4]", "invalid length 4, expected an array of length 3"},
      {"[1,2,256]", "invalid value: integer `256`, expected u8"},
      {"\"010203\"", "invalid type: string \"010203\", expected an array of length 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse_strict_json(c.text);
    ASSERT_TRUE(v.ok());
    auto r = read_byte_array(*v, out);
    EXPECT_EQ(r ? "" : r.error().message, c.error);
  }
  // The first case filled out; after the refused cases it still reads 1, 2, 255.
  EXPECT_EQ(out, (std::array<uint8_t, 3>{1, 2, 255}));
}

constexpr std::array<std::string_view, 3> kFields = {"a", "b", "c"};

// Encodes the result as one "1" or "0" per name in kFields, in that order, or as the error
// message; Keep lets repeated keys reach struct_fields so it can refuse them itself.
std::string fields_error(std::string_view text, std::size_t required, UnknownFields unknown) {
  auto v = parse_strict_json(text, DuplicateKeys::Keep);
  if (!v) return "parse: " + v.error().message;
  auto f = struct_fields(*v, "Rec", kFields, required, unknown);
  if (!f) return f.error().message;
  std::string present;
  for (const Value* p : *f) present += p ? "1" : "0";
  return present;
}

TEST(StructFields, ObjectAndPositionalFormsWithTheirLimits) {
  struct Case {
    std::string_view text;
    std::size_t required;
    UnknownFields unknown;
    std::string_view result;
  };
  // The first `required` names must be present: with 1 here, only "a" is. Unknown keys are refused
  // or skipped along with their whole value, even one holding its own repeated keys.
  const Case cases[] = {
      {R"({"c":3,"a":1})", 1, UnknownFields::Refuse, "101"},
      {R"({"a":1,"x":{"y":1,"y":2}})", 1, UnknownFields::Skip, "100"},
      {R"({"a":1,"x":2})", 1, UnknownFields::Refuse, "unknown field `x`, expected one of `a`, `b`, `c`"},
      {R"({"a":1,"a":1})", 1, UnknownFields::Skip, "duplicate field `a`"},
      {R"({"b":1})", 1, UnknownFields::Skip, "missing field `a`"},
      {R"({})", 0, UnknownFields::Skip, "000"},
      {R"([1])", 1, UnknownFields::Skip, "100"},
      {R"([])", 1, UnknownFields::Skip, "invalid length 0, expected struct Rec with 3 elements"},
      {R"([1,2,3,4])", 0, UnknownFields::Skip, "invalid length 4, expected fewer elements in array"},
      {R"("x")", 0, UnknownFields::Skip, "invalid type: string \"x\", expected struct Rec"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(fields_error(c.text, c.required, c.unknown), c.result);
  }
}

TEST(StrictJson, ErrorsNameTheirLineAndColumn) {
  const std::string text = "{\n  \"a\": 1,\n  \"a\": 2\n}";
  EXPECT_EQ(error_of(text), "duplicate field `a` at line 3 column 5");
}

}  // namespace
}  // namespace qel::json
