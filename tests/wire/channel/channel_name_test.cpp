/*
 * Checks channel-name validation against a table of accepted names and a table of refusals. Each
 * refusal is pinned to its exact error value, its text() and its fmt output, and
 * is_valid_channel_name must agree in every case. The refusal rows also fix the precedence: length
 * before the slash checks, format before characters, and characters before reserved segments.
 * Further tests pin the numbering of the error kinds, their debug forms with escaped payloads, and
 * that a copied name shares its string buffer.
 */
#include "wire/src/channel/name.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel::wire {
inline namespace QEL_TEST_LOCAL {

using Kind = ChannelNameError::Kind;

// The uppercase error text contains this character, spelled as bytes so the expected strings match
// byte for byte.
const std::string kEmDash = "\xE2\x80\x94";

TEST(ChannelName, AcceptsValidNames) {
  // Dots are refused only as whole "." or ".." segments, so "...", "..y" and ".z" pass. 255 bytes
  // is the longest accepted length.
  for (const std::string& name : std::vector<std::string>{"sensors/temp-1", "a.b_c/d", "a/.../b", "a", "0", "x/..y/.z", "a/b/c/d/e",
                                 "...", std::string(255, 'q')}) {
    const auto r = validate_channel_name(name);
    // The streamed message is evaluated only when the assertion fails, so error() is read only
    // from an error result.
    ASSERT_TRUE(r.ok()) << name << ": " << r.error().text();
    EXPECT_EQ(r->view(), name);
    EXPECT_TRUE(is_valid_channel_name(name)) << name;
  }
}

// One refusal row: the input, the exact error value expected, and its rendered text.
struct Refusal {
  std::string name;
  ChannelNameError error;
  std::string text;
};

TEST(ChannelName, RefusesWithTheExactError) {
  const std::vector<Refusal> table = {
      {"", ChannelNameError::empty(), "channel name is empty"},
      {std::string(256, 'a'), ChannelNameError::too_long(), "channel name is too long (max 255 bytes)"},
      {std::string(5000, '/'), ChannelNameError::too_long(), "channel name is too long (max 255 bytes)"},
      {"Sensors",
       ChannelNameError::invalid_format("uppercase character 'S' not allowed " + kEmDash +
                                        " channel names are lowercase only"),
       "invalid channel name: uppercase character 'S' not allowed " + kEmDash + " channel names are lowercase only"},
      {"has space", ChannelNameError::invalid_char(U' '), "invalid character ' ' in channel name"},
      {"/a", ChannelNameError::invalid_format("must not start or end with '/'"),
       "invalid channel name: must not start or end with '/'"},
      {"a/", ChannelNameError::invalid_format("must not start or end with '/'"),
       "invalid channel name: must not start or end with '/'"},
      {"/", ChannelNameError::invalid_format("must not start or end with '/'"),
       "invalid channel name: must not start or end with '/'"},
      {"a//b", ChannelNameError::invalid_format("must not contain '//'"), "invalid channel name: must not contain '//'"},
      {"a/../b", ChannelNameError::invalid_format("segment \"..\" is reserved"),
       "invalid channel name: segment \"..\" is reserved"},
      {"./a", ChannelNameError::invalid_format("segment \".\" is reserved"),
       "invalid channel name: segment \".\" is reserved"},
      {"a/.", ChannelNameError::invalid_format("segment \".\" is reserved"),
       "invalid channel name: segment \".\" is reserved"},
      {"caf\xC3\xA9", ChannelNameError::invalid_char(U'\u00E9'), "invalid character '\xC3\xA9' in channel name"},
      {"\xD0\xB0\xD0\xB1", ChannelNameError::invalid_char(U'\u0430'), "invalid character '\xD0\xB0' in channel name"},
      {"tab\there", ChannelNameError::invalid_char(U'\t'), "invalid character '\\t' in channel name"},
      {"quote'", ChannelNameError::invalid_char(U'\''), "invalid character '\\'' in channel name"},
      {"back\\slash", ChannelNameError::invalid_char(U'\\'), "invalid character '\\\\' in channel name"},
      {std::string("nul\0x", 5), ChannelNameError::invalid_char(U'\0'), "invalid character '\\0' in channel name"},
      {"esc\x1b", ChannelNameError::invalid_char(0x1B), "invalid character '\\u{1b}' in channel name"},
      {"bad\xC3(", ChannelNameError::invalid_char(0xFFFD), "invalid character '\xEF\xBF\xBD' in channel name"},
      {"over\xC0\xAFlong", ChannelNameError::invalid_char(0xFFFD), "invalid character '\xEF\xBF\xBD' in channel name"},
      // The first offending character decides.
      {"a b/C", ChannelNameError::invalid_char(U' '), "invalid character ' ' in channel name"},
      {"aB c", ChannelNameError::invalid_format("uppercase character 'B' not allowed " + kEmDash +
                                                " channel names are lowercase only"),
       "invalid channel name: uppercase character 'B' not allowed " + kEmDash + " channel names are lowercase only"},
      // Format checks come before characters, characters before segments.
      {"A//b", ChannelNameError::invalid_format("must not contain '//'"), "invalid channel name: must not contain '//'"},
      {"../A", ChannelNameError::invalid_format("uppercase character 'A' not allowed " + kEmDash +
                                                " channel names are lowercase only"),
       "invalid channel name: uppercase character 'A' not allowed " + kEmDash + " channel names are lowercase only"},
  };
  // Structured bindings unpack each row, and every check streams the name so a failure shows which
  // row broke.
  for (const auto& [name, error, text] : table) {
    const auto r = validate_channel_name(name);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_FALSE(is_valid_channel_name(name)) << name;
    EXPECT_EQ(r.error(), error) << name;
    EXPECT_EQ(r.error().text(), text) << name;
    // fmt output must equal text() exactly.
    EXPECT_EQ(fmt::format("{}", r.error()), text);
  }
}

// The kind numbers are pinned, so reordering the enum fails this test.
TEST(ChannelNameError, VariantOrderAndRemainingTexts) {
  EXPECT_EQ(static_cast<int>(Kind::Empty), 0);
  EXPECT_EQ(static_cast<int>(Kind::TooLong), 1);
  EXPECT_EQ(static_cast<int>(Kind::InvalidChar), 2);
  EXPECT_EQ(static_cast<int>(Kind::InvalidFormat), 3);
  EXPECT_EQ(static_cast<int>(Kind::AlreadyExists), 4);
  // AlreadyExists has no row in the refusal table, so its text is checked here.
  EXPECT_EQ(ChannelNameError::already_exists().text(), "channel already exists");
}

TEST(ChannelName, CopiesShareOneImmutableString) {
  const auto a = validate_channel_name(std::string_view("sensors/temp-1")).value();
  const ChannelName b = a;
  EXPECT_EQ(a, b);
  // Equal data pointers show the copy shares one buffer rather than duplicating the characters.
  EXPECT_EQ(a.str().data(), b.str().data());
  EXPECT_NE(a, validate_channel_name(std::string_view("sensors/temp-2")).value());
  // Ordering follows the name text: "sensors/temp-1" is less than "sensors/temp-2".
  EXPECT_LT(a, validate_channel_name(std::string_view("sensors/temp-2")).value());
}

}  // namespace
}  // namespace qel::wire

namespace qel::wire {
inline namespace QEL_TEST_LOCAL {

// Debug forms quote their payload with escapes: a single quote becomes \', a newline \n, and a
// double quote \". The pretty form puts the payload on its own indented line with a trailing
// comma. Kinds without a payload print just their name in either form.
TEST(ChannelNameErrorDebug, VariantNameWithEscapedPayload) {
  EXPECT_EQ(ChannelNameError::empty().debug(), "Empty");
  EXPECT_EQ(ChannelNameError::too_long().debug(), "TooLong");
  EXPECT_EQ(ChannelNameError::already_exists().debug(true), "AlreadyExists");
  EXPECT_EQ(ChannelNameError::invalid_char(U'\'').debug(), "InvalidChar('\\'')");
  EXPECT_EQ(ChannelNameError::invalid_char(U'\n').debug(), "InvalidChar('\\n')");
  EXPECT_EQ(ChannelNameError::invalid_format("say \"hi\"").debug(), "InvalidFormat(\"say \\\"hi\\\"\")");
  EXPECT_EQ(ChannelNameError::invalid_char(U'$').debug(true), "InvalidChar(\n    '$',\n)");
}

}  // namespace
}  // namespace qel::wire
