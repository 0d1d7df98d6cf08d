/*
 * Checks ChaCha20-Poly1305 and XChaCha20-Poly1305. Seal encrypts a buffer in place, or into a
 * second buffer with seal_to, and writes a 16-byte tag covering the associated data and the
 * ciphertext. Open checks the tag and decrypts in place, returning a CryptoError when the check
 * fails. Fixed vectors pin the exact output bytes. Tampering, empty-payload and block-boundary
 * cases cover the rest, including that a refused buffer keeps its bytes.
 */
#include "wire/src/crypto/aead.hpp"

#include "tests/support/test_bytes.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace qel::wire {
inline namespace QEL_TEST_LOCAL {

using testing::ascii;
using testing::hex;
using testing::unhex;
using testing::unhex_array;

// The message runs past 64 bytes, so it spans more than one keystream block.
const char kSunscreen[] =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
    "would be it.";

// Fills bytes 0x80 through 0x80 + 31 = 0x9f.
std::array<uint8_t, 32> key_80_to_9f() {
  std::array<uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(0x80 + i);
  return k;
}

// RFC 8439 section 2.8.2.
const char kRfc8439Ciphertext[] =
    "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e06"
    "0b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d265"
    "86cec64b6116";
// 32 hex digits, giving the 16-byte tag.
const char kRfc8439Tag[] = "1ae10b594f09e26a7e902ecbd0600691";

TEST(ChaCha20Poly1305, Rfc8439SealAndOpenInPlace) {
  const auto key = key_80_to_9f();
  const auto nonce = unhex_array<12>("070000004041424344454647");
  const auto aad = unhex("50515253c0c1c2c3c4c5c6c7");
  auto data = ascii(kSunscreen);
  std::array<uint8_t, 16> tag{};
  // data is overwritten with the ciphertext, the same length as the plaintext.
  chacha20poly1305_seal(key, nonce, aad, data, tag);
  EXPECT_EQ(hex(data), kRfc8439Ciphertext);
  EXPECT_EQ(hex(tag), kRfc8439Tag);

  // Opening the same buffer turns it back into the plaintext.
  auto opened = chacha20poly1305_open(key, nonce, aad, data, tag);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(data, ascii(kSunscreen));
}

TEST(ChaCha20Poly1305, Rfc8439SealIntoAnotherBufferLeavesThePlaintext) {
  const auto key = key_80_to_9f();
  const auto nonce = unhex_array<12>("070000004041424344454647");
  const auto aad = unhex("50515253c0c1c2c3c4c5c6c7");
  const auto plaintext = ascii(kSunscreen);
  // out is sized to the plaintext before the call, and seal_to writes the ciphertext into it.
  std::vector<uint8_t> out(plaintext.size());
  std::array<uint8_t, 16> tag{};
  chacha20poly1305_seal_to(key, nonce, aad, plaintext, out, tag);
  EXPECT_EQ(hex(out), kRfc8439Ciphertext);
  EXPECT_EQ(hex(tag), kRfc8439Tag);
  EXPECT_EQ(plaintext, ascii(kSunscreen));

  std::vector<uint8_t> empty_out;
  // Sealing to an empty output must give the same tag as sealing an empty buffer in place, with
  // the same key, nonce and associated data.
  chacha20poly1305_seal_to(key, nonce, aad, {}, empty_out, tag);  // an empty message seals to its tag
  std::array<uint8_t, 16> expected{};
  std::vector<uint8_t> none;
  chacha20poly1305_seal(key, nonce, aad, none, expected);
  EXPECT_EQ(tag, expected);
}

// draft-irtf-cfrg-xchacha-03, appendix A.3.1.
TEST(XChaCha20Poly1305, DraftVectorSealAndOpenInPlace) {
  const auto key = key_80_to_9f();
  // The extended variant takes a 24-byte nonce, against 12 bytes for the plain one.
  const auto nonce = unhex_array<24>("404142434445464748494a4b4c4d4e4f5051525354555657");
  const auto aad = unhex("50515253c0c1c2c3c4c5c6c7");
  auto data = ascii(kSunscreen);
  std::array<uint8_t, 16> tag{};
  xchacha20poly1305_seal(key, nonce, aad, data, tag);
  EXPECT_EQ(hex(data),
            "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6"
            "708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff921f9664c9763"
            "7da9768812f615c68b13b52e");
  EXPECT_EQ(hex(tag), "c0875924c1c7987947deafd8780acf49");
  ASSERT_TRUE(xchacha20poly1305_open(key, nonce, aad, data, tag));
  EXPECT_EQ(data, ascii(kSunscreen));
}

// Any change to the ciphertext, tag, associated data, nonce or key is refused, and the refused
// buffer is left as it was so another key may still be tried.
TEST(ChaCha20Poly1305, TamperingIsRefusedAndLeavesTheBufferUntouched) {
  const auto key = key_80_to_9f();
  const auto nonce = unhex_array<12>("070000004041424344454647");
  const auto aad = unhex("50515253c0c1c2c3c4c5c6c7");
  const auto sealed = unhex(kRfc8439Ciphertext);
  const auto tag = unhex_array<16>(kRfc8439Tag);
  // Every kind of tampering must produce this one error, so the result never shows which input was
  // changed.
  const CryptoError expected = CryptoError::decryption("decryption failed");

  enum What { Ciphertext, Tag, Aad, Nonce, Key };
  for (What what : {Ciphertext, Tag, Aad, Nonce, Key}) {
    auto data = sealed;
    auto t = tag;
    auto a = aad;
    auto n = nonce;
    auto k = key;
    switch (what) {
      // Flips the top bit of the last ciphertext byte, so the length stays the same.
      case Ciphertext: data[data.size() - 1] ^= 0x80; break;
      case Tag: t[0] ^= 1; break;
      case Aad: a[3] ^= 1; break;
      case Nonce: n[11] ^= 1; break;
      case Key: k[31] ^= 1; break;
    }
    const auto before = data;
    auto opened = chacha20poly1305_open(k, n, a, data, t);
    ASSERT_FALSE(opened) << what;
    EXPECT_EQ(opened.error(), expected);
    EXPECT_EQ(opened.error().text(), "decryption error: decryption failed");
    EXPECT_EQ(data, before) << what;
  }
}

TEST(XChaCha20Poly1305, TamperingIsRefusedAndLeavesTheBufferUntouched) {
  std::array<uint8_t, 32> key{};
  std::array<uint8_t, 24> nonce{};
  nonce[23] = 7;
  auto data = ascii("a secret seed of thirty-two bytes");
  std::array<uint8_t, 16> tag{};
  xchacha20poly1305_seal(key, nonce, {}, data, tag);
  // The tamper is made on a copy, so data still holds good ciphertext for the nonce check below.
  auto sealed = data;
  sealed[5] ^= 4;
  const auto before = sealed;
  EXPECT_FALSE(xchacha20poly1305_open(key, nonce, {}, sealed, tag));
  EXPECT_EQ(sealed, before);
  // Here only the nonce differs from sealing, and the ciphertext itself is intact.
  nonce[0] ^= 1;
  EXPECT_FALSE(xchacha20poly1305_open(key, nonce, {}, data, tag));
}

TEST(ChaCha20Poly1305, EmptyPayloadAuthenticatesTheAssociatedData) {
  std::array<uint8_t, 32> key{};
  std::array<uint8_t, 12> nonce{};
  const auto aad = ascii("header");
  std::vector<uint8_t> data;
  std::array<uint8_t, 16> tag{};
  chacha20poly1305_seal(key, nonce, aad, data, tag);
  // With no payload the tag depends on the associated data alone, so changing one letter's case is
  // refused.
  EXPECT_TRUE(chacha20poly1305_open(key, nonce, aad, data, tag));
  EXPECT_FALSE(chacha20poly1305_open(key, nonce, ascii("headeR"), data, tag));
}

// The keystream of the open path must line up with the seal path across block boundaries.
TEST(AeadInPlace, RoundTripsAcrossBlockBoundaries) {
  std::array<uint8_t, 32> key{};
  key[0] = 1;
  std::array<uint8_t, 12> nonce{};
  std::array<uint8_t, 24> xnonce{};
  // 63, 64 and 65 sit on either side of one 64-byte ChaCha20 block, and 1500 crosses many blocks.
  for (std::size_t n : {1u, 63u, 64u, 65u, 1500u}) {
    const auto plain = testing::pattern(n);
    auto a = plain;
    auto b = plain;
    std::array<uint8_t, 16> tag_a{}, tag_b{};
    chacha20poly1305_seal(key, nonce, {}, a, tag_a);
    xchacha20poly1305_seal(key, xnonce, {}, b, tag_b);
    // Ciphertext must differ from the pattern, so a seal that left the buffer as it was would fail
    // here.
    EXPECT_NE(a, plain);
    ASSERT_TRUE(chacha20poly1305_open(key, nonce, {}, a, tag_a));
    ASSERT_TRUE(xchacha20poly1305_open(key, xnonce, {}, b, tag_b));
    EXPECT_EQ(a, plain) << n;
    EXPECT_EQ(b, plain) << n;
  }
}

}  // namespace
}  // namespace qel::wire
