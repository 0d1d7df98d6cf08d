/*
 * Tests the JSON writer: append_string escapes one string, and Writer emits compact JSON in the
 * order its calls are made. Escaping is checked by exact output and by a round trip through the
 * strict reader for every byte below 0x80. The death test shows that a key inside an array, or a
 * value in an object without a key, aborts with a BUG message.
 */
#include "src/json/writer.hpp"

#include "src/json/strict_json.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace qel::json {
inline namespace QEL_TEST_LOCAL {

std::string escaped(std::string_view s) {
  std::string out;
  append_string(out, s);
  return out;
}

TEST(JsonWriter, EscapesExactlyQuotesBackslashesAndControlBytes) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string_view("\x00\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
      {"/ \x7f", "\"/ \x7f\""},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"", R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(escaped(c.in), c.out);
}

TEST(JsonWriter, EveryByteStringSurvivesTheStrictReader) {
  // All UTF-8-clean texts made of one byte below 0x80, each between two letters.
  for (int b = 0; b < 0x80; ++b) {
    const std::string s = std::string("a") + static_cast<char>(b) + "z";
    auto v = parse_strict_json(escaped(s));
    ASSERT_TRUE(v.ok()) << b;
    EXPECT_EQ(v->string, s) << b;
  }
}

TEST(JsonWriter, WritesCompactlyInCallOrder) {
  std::string out;
  Writer w(out);
  w.begin_object();
  w.key("z");
  w.number(18446744073709551615ull);
  w.key("a");
  w.begin_array();
  w.number(0);
  w.null();
  w.hex(std::array<uint8_t, 2>{0xAB, 0x01});
  w.byte_array(std::array<uint8_t, 2>{0, 255});
  w.begin_object();
  w.end_object();
  w.end_array();
  w.key("e");
  w.begin_array();
  w.end_array();
  w.end_object();
  EXPECT_TRUE(w.complete());
  // Keys appear in call order, not sorted; hex gives lowercase digits and byte_array gives decimal
  // numbers.
  EXPECT_EQ(out, R"({"z":18446744073709551615,"a":[0,null,"ab01",[0,255],{}],"e":[]})");
}

TEST(JsonWriterDeathTest, MisplacedCallsAreBrokenInvariants) {
  EXPECT_DEATH(
      {
        std::string out;
        Writer w(out);
        w.begin_array();
        w.key("a");
      },
      "BUG: json::Writer: a key inside an array");
  EXPECT_DEATH(
      {
        std::string out;
        Writer w(out);
        w.begin_object();
        w.number(1);
      },
      "BUG: json::Writer: a value in an object without a key");
}

}  // namespace
}  // namespace qel::json
