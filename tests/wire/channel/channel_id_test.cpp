// Channel ids: keyed BLAKE2s-256 of the name under the channel-id label, checked byte for byte
// against digests computed independently (Python's hashlib.blake2s with the same key), and their
// text forms.
#include "wire/src/channel/channel_id.hpp"
#include "wire/src/hex.hpp"
#include "wire/src/labels.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace qel::wire {
inline namespace QEL_TEST_LOCAL {

TEST(ChannelId, TheLabelIsNineteenBytesEndingInAVersion) {
  EXPECT_EQ(labels::kChannelId, "qel-redex-chanid-v1");
  EXPECT_EQ(labels::kChannelId.size(), 19u);
}

// BLAKE2s hashes in 64-byte blocks, so the 64- and 65-byte names put the input on each side of a
// block boundary.
TEST(ChannelId, MatchesFixedVectorsAcrossTheBlockBoundary) {
  struct Vector {
    std::string name;
    std::string digest;
  };
  std::string long_name = "dataforts/blob/";
  while (long_name.size() < 255) long_name += "0123456789abcdef";
  // Appending 16-byte chunks overshoots 255, so the resize trims the name to exactly 255 bytes.
  long_name.resize(255);
  const Vector vectors[] = {
      {"", "fdb81e16dfa0c17596b80fd64a9c0ed554ff160b2430437a3f969d3ee6a2d47e"},
      {"a", "d214f1a97b2c8fc8dc50befbadb011217f4921fa3d44b97c0145f55434de2c61"},
      {"sensors/temp", "9cbc99a8ee1912ff14d09eb708552ede7bbdcc3675a1c0356e95b9597ab60a3f"},
      {std::string(64, 'x'), "0c77329d5fc9156d9d9c455b447a656be897b601dfa2d6eee9a8c30ac586a682"},  // one block
      {std::string(65, 'x'), "8bb6c39a1b48236cd3fbcd6151d81c7ee01ca14af4430fb37cd8a669ddf60dc0"},  // one byte over
      {long_name, "cbcb882ee804b7b61dd095eba5eeb6dd14487879d8894c561fc29f6706f6149e"},
  };
  for (const auto& v : vectors) {
    // The trace gives the length rather than the name, since the long names would flood the
    // failure output.
    SCOPED_TRACE(v.name.size());
    EXPECT_EQ(hex_encode(channel_id_for(v.name).bytes()), v.digest);
  }
}

TEST(ChannelId, SameNameSameIdOneByteApartDifferentIds) {
  const auto name = validate_channel_name("sensors/temp");
  ASSERT_TRUE(name.ok());
  // A validated ChannelName, a literal and a std::string all give the same id.
  EXPECT_EQ(channel_id_for(*name), channel_id_for("sensors/temp"));
  EXPECT_EQ(channel_id_for("sensors/temp"), channel_id_for(std::string("sensors/temp")));
  EXPECT_NE(channel_id_for("sensors/temp"), channel_id_for("sensors/tems"));
  EXPECT_NE(channel_id_for("sensors/temp"), channel_id_for("sensors/temp/"));
  // Names that differ only in the last byte of a full block still give different ids.
  EXPECT_NE(channel_id_for(std::string(64, 'x')), channel_id_for(std::string(63, 'x') + "y"));
}

TEST(ChannelId, TextAndDebugForms) {
  const ChannelId id = channel_id_for("sensors/temp");
  // The debug form lists the 32 digest bytes in decimal: 156 and 188 are the hex 9c and bc that
  // open the sensors/temp vector above.
  const std::string flat =
      "ChannelId([156, 188, 153, 168, 238, 25, 18, 255, 20, 208, 158, 183, 8, 85, 46, 222, 123, 189, 204, 54, 117, "
      "161, 192, 53, 110, 149, 185, 89, 122, 182, 10, 63])";
  EXPECT_EQ(id.debug(), flat);
  EXPECT_EQ(fmt::format("{}", id), flat);
  // A default-constructed id prints 32 zeros; fmt::join over a string of 32 '0' characters builds
  // that expected list.
  EXPECT_EQ(ChannelId().debug(), "ChannelId([" + fmt::format("{}", fmt::join(std::string(32, '0'), ", ")) + "])");

  // The pretty form puts the list at four spaces and each byte on its own line at eight, each with
  // a trailing comma, and closes the list with one as well.
  std::string pretty = "ChannelId(\n    [\n";
  for (uint8_t b : id.bytes()) pretty += "        " + std::to_string(b) + ",\n";
  pretty += "    ],\n)";
  EXPECT_EQ(id.debug(true), pretty);
  // The start of the pretty form is also checked literally, so a mistake shared by the loop above
  // and the implementation cannot hide.
  EXPECT_EQ(id.debug(true).substr(0, 35), "ChannelId(\n    [\n        156,\n     ");
}

}  // namespace
}  // namespace qel::wire
