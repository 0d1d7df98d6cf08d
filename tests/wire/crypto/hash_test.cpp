// Known answers for SHA-512, BLAKE2s (plain, keyed, incremental), HMAC-BLAKE2s and the Noise HKDF.
// The HMAC and HKDF values were computed with Python's hmac and hashlib.blake2s:
//   hmac.new(key, msg, hashlib.blake2s).hexdigest()
//   temp = H(ck, ikm); o1 = H(temp, b"\x01"); o2 = H(temp, o1 + b"\x02"); o3 = H(temp, o2 + b"\x03")

#include "wire/src/crypto/blake2s.hpp"
#include "wire/src/crypto/sha512.hpp"

#include "tests/support/test_bytes.hpp"

#include <gtest/gtest.h>

namespace qel::wire {
inline namespace QEL_TEST_LOCAL {

using testing::ascii;
using testing::hex;
using testing::pattern;

// Bytes start, start+1 and so on, wrapping modulo 256; iota_bytes(32, 100) gives 100 to 131, and
// iota_bytes(32) is the key 00..1f.
std::vector<uint8_t> iota_bytes(std::size_t n, uint8_t start = 0) {
  std::vector<uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(start + i);
  return out;
}

TEST(Sha512, Abc) {
  EXPECT_EQ(hex(sha512(ascii("abc"))),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d44"
            "23643ce80e2a9ac94fa54ca49f");
}

// RFC 7693 appendix B.
TEST(Blake2s, UnkeyedAbc) {
  EXPECT_EQ(hex(blake2s(ascii("abc"))), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
}

// The keyed BLAKE2s known answers of the reference package (key 00..1f).
TEST(Blake2s, KeyedReferenceValues) {
  const auto key = iota_bytes(32);
  EXPECT_EQ(hex(blake2s_keyed(key, {})), "48a8997da407876b3d79c0d92325ad3b89cbb754d86ab71aee047ad345fd2c49");
  EXPECT_EQ(hex(blake2s_keyed(key, iota_bytes(1))),
            "40d15fee7c328830166ac3f918650f807e7e01e177258cdc0a39b11f598066f1");
  // A one-byte key over 32 bytes, checked with hashlib.blake2s(bytes(range(32)), key=b"k").
  EXPECT_EQ(hex(blake2s_keyed(ascii("k"), iota_bytes(32))),
            "6fb94ee07bc0eb98bf3be93697d6b950e87bce2d5c0fd2d22698bcde72a1f4c8");
}

TEST(Blake2s, IncrementalMatchesOneShotAtEverySplit) {
  // 200 bytes fill three 64-byte BLAKE2s blocks and leave 8 over.
  const auto data = pattern(200);
  const auto key = iota_bytes(17);
  const auto plain = blake2s(data);
  const auto keyed = blake2s_keyed(key, data);
  // Splits at 0 and 200 leave one piece empty, and 63, 64, 65 and 128 fall on or beside block
  // edges, where buffering mistakes show.
  for (std::size_t split : {0u, 1u, 63u, 64u, 65u, 128u, 200u}) {
    const std::span<const uint8_t> all(data);
    EXPECT_EQ(Blake2s().update(all.first(split)).update(all.subspan(split)).finalize(), plain) << split;
    EXPECT_EQ(Blake2s(key).update(all.first(split)).update(all.subspan(split)).finalize(), keyed) << split;
  }
  // After 70 bytes the hasher is past the first block edge with bytes still buffered; the copy
  // must carry that state to reach the same digest.
  Blake2s partial(key);
  partial.update(std::span(data).first(70));
  Blake2s copy = partial;
  copy.update(std::span(data).subspan(70));
  EXPECT_EQ(copy.finalize(), keyed);
}

TEST(Blake2sDeathTest, KeyOutsideOneToThirtyTwoBytesIsABug) {
  const auto key33 = iota_bytes(33);
  // Keys must be 1 to 32 bytes long; lengths 33 and 0 abort with a BUG message that names the
  // length.
  EXPECT_DEATH((void)blake2s_keyed(key33, {}), "BUG: BLAKE2s key of 33 bytes \\(must be 1 to 32\\)");
  EXPECT_DEATH((void)blake2s_keyed({}, {}), "BUG: BLAKE2s key of 0 bytes");
}

TEST(HmacBlake2s, MatchesPythonHmacForShortBlockAndLongKeys) {
  struct Case {
    std::vector<uint8_t> key;
    std::vector<uint8_t> message;
    const char* mac;
  };
  // Keys of 3, 32, 64, 65 and 100 bytes fall below, at and above the 64-byte block, the size past
  // which HMAC first hashes the key.
  const Case cases[] = {
      {ascii("key"), ascii("The quick brown fox jumps over the lazy dog"),
       "f93215bb90d4af4c3061cd932fb169fb8bb8a91d0b4022baea1271e1323cd9a0"},
      {std::vector<uint8_t>(32, 0), {}, "eaf4bb25938f4d20e72656bbbc7a9bf63c0c18537333c35bdb67db1402661acd"},
      {iota_bytes(64), ascii("abc"), "3a0ef09eac123871fb79852ec512086d013abff437bd68ca03630932bd6ba81f"},
      {iota_bytes(65), ascii("abc"), "44d87b3939dec16bc76cbd83e3982ac0a4eafab8a5b87c8c2adbd0da7d5c9695"},
      {iota_bytes(100), iota_bytes(200), "c4c95271905c6f69c1dd7c6fbc0cb3735457a660ccc2c4370f28825e7abef5af"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(hmac_blake2s(c.key, c.message)), c.mac) << c.key.size();
    // Incremental, fed in two pieces.
    const std::span<const uint8_t> m(c.message);
    // For the empty message half is 0, so both updates are empty.
    const std::size_t half = m.size() / 2;
    EXPECT_EQ(hex(HmacBlake2s(c.key).update(m.first(half)).update(m.subspan(half)).finalize()), c.mac);
  }
}

TEST(HkdfBlake2s, MatchesTheNoiseDefinition) {
  // Chaining key 0..31 and ikm 100..131.
  std::array<uint8_t, 32> ck{};
  for (std::size_t i = 0; i < 32; ++i) ck[i] = static_cast<uint8_t>(i);
  const auto ikm = iota_bytes(32, 100);
  const auto three = hkdf_blake2s<3>(ck, ikm);
  EXPECT_EQ(hex(three[0].span()), "e3b7e038799447459d13f6cc03b71555c0b32ee93354ebe4526ec98bc53b20a4");
  EXPECT_EQ(hex(three[1].span()), "ca06d8e46b509266c7c0594805ffb9c256348a33c642381348f047e452d239e2");
  EXPECT_EQ(hex(three[2].span()), "5ee952936bec1473c13db1cc92b8d8ba5ad2df7c77f07478731d48aa5530a000");
  const auto two = hkdf_blake2s<2>(ck, ikm);
  // Earlier outputs do not depend on how many are requested, so the two-output form must equal the
  // start of the three-output form.
  EXPECT_TRUE(two[0] == three[0] && two[1] == three[1]);
  // An empty ikm is valid input and yields its own outputs.
  const auto empty = hkdf_blake2s<2>(ck, {});
  EXPECT_EQ(hex(empty[0].span()), "7a38c34bf2b8738d7374ca77c44ecb309a11d2b2528304fa86052c365e722624");
  EXPECT_EQ(hex(empty[1].span()), "1a17621f346abdc520746a9fb64d8eb03231d674fc15687537b0780fd9c060fd");
}

}  // namespace
}  // namespace qel::wire
