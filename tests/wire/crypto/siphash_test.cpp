// SipHash: the shared code checked as SipHash-2-4 against the published vectors (key 00..0f, message
// 00 01 .. len-1), then SipHash-1-3 against values of an independent Python implementation of
// SipHash-c-d (checked itself against the same 2-4 vectors), and against CPython's own siphash13,
// which with PYTHONHASHSEED=0 hashes bytes under the all-zero key:
//   PYTHONHASHSEED=0 python3 -c "print(hex(hash(b'abc') & (2**64-1)))"   ->  0xc03bc3a0042630f2

#include "wire/src/crypto/siphash.hpp"

#include "tests/support/test_bytes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace qel::wire {
inline namespace QEL_TEST_LOCAL {

SipKey key_00_to_0f() {
  std::array<uint8_t, 16> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i);
  return SipKey::from_bytes(k);
}

std::vector<uint8_t> iota_bytes(std::size_t n) {
  std::vector<uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i);
  return out;
}

TEST(SipHash, TwoFourMatchesThePublishedVectors) {
  // The reference implementation's vectors, read as little-endian u64.
  const std::pair<std::size_t, uint64_t> cases[] = {
      {0, 0x726fdb47dd0e0e31ull},  {1, 0x74f839c593dc67fdull},  {2, 0x0d6c8009d9a94f5aull},
      {3, 0x85676696d7fb7e2dull},  {7, 0xab0200f58b01d137ull},  {8, 0x93f5f5799a932462ull},
      {15, 0xa129ca6149be45e5ull}, {16, 0x3f2acc7f57c29bdbull}, {63, 0x958a324ceb064572ull},
  };
  const SipKey key = key_00_to_0f();
  for (const auto& [len, expected] : cases) {
    EXPECT_EQ(siphash24(key, iota_bytes(len)), expected) << len;
  }
}

TEST(SipHash, OneThreeKnownAnswers) {
  const std::pair<std::size_t, uint64_t> cases[] = {
      {0, 0xabac0158050fc4dcull}, {1, 0xc9f49bf37d57ca93ull},  {7, 0xd3927d989bb11140ull},
      {8, 0x369095118d299a8eull}, {9, 0x25a48eb36c063de4ull},  {15, 0xd320d86d2a519956ull},
      {16, 0xcc4fdd1a7d908b66ull}, {63, 0x9d199062b7bbb3a8ull},
  };
  const SipKey key = key_00_to_0f();
  for (const auto& [len, expected] : cases) {
    EXPECT_EQ(siphash13(key, iota_bytes(len)), expected) << len;
  }
  const SipKey zero{};
  EXPECT_EQ(siphash13(zero, testing::ascii("abc")), 0xc03bc3a0042630f2ull);
  EXPECT_EQ(siphash13(zero, testing::ascii("a")), 0x407448d2b89b1813ull);
  EXPECT_EQ(siphash13(zero, testing::ascii("12345678")), 0x3489982430560a87ull);
  EXPECT_EQ(siphash13(zero, testing::ascii("123456789abcdefgh")), 0x01169e459994df16ull);
}

TEST(SipHasher, HashesEqualKeysEquallyAndDependsOnTheMapKey) {
  const SipHasher h(key_00_to_0f());
  const std::string s = "node-7";
  const std::vector<uint8_t> v(s.begin(), s.end());
  EXPECT_EQ(h(s), h(std::string_view(s)));
  EXPECT_EQ(h(s), h(v));
  EXPECT_EQ(h(s), siphash13(key_00_to_0f(), v));
  // An integer hashes as its little-endian bytes, whatever its signedness.
  const std::array<uint8_t, 8> le = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
  EXPECT_EQ(h(uint64_t{0x0102030405060708}), siphash13(key_00_to_0f(), le));
  EXPECT_EQ(h(int32_t{-1}), h(uint32_t{0xffffffff}));
  enum class Kind : uint16_t { A = 0x0a02 };
  EXPECT_EQ(h(Kind::A), h(uint16_t{0x0a02}));

  // Two default hashers draw different keys, so the same key lands differently.
  SipHasher a, b;
  EXPECT_NE(a.key(), b.key());
  EXPECT_NE(a(s), b(s));
}

struct Named {
  std::array<uint8_t, 32> id{};
  const std::array<uint8_t, 32>& bytes() const { return id; }
  friend bool operator==(const Named&, const Named&) = default;
};

TEST(SipHasher, WorksAsTheHashOfUnorderedContainers) {
  std::unordered_map<uint64_t, int, SipHasher> by_id;
  for (uint64_t i = 0; i < 1000; ++i) by_id[i * 7919] = static_cast<int>(i);
  EXPECT_EQ(by_id.size(), 1000u);
  EXPECT_EQ(by_id.at(7919 * 500), 500);

  std::unordered_set<Named, SipHasher> named;
  Named x;
  x.id[31] = 1;
  named.insert(x);
  named.insert(x);
  named.insert(Named{});
  EXPECT_EQ(named.size(), 2u);
  EXPECT_TRUE(named.contains(x));
}

}  // namespace
}  // namespace qel::wire

TEST(SipKey, EachThreadHandsOutItsOwnKeyThenTheNextFirstWord) {
  const qel::wire::SipKey a = qel::wire::SipKey::next_for_thread();
  const qel::wire::SipKey b = qel::wire::SipKey::next_for_thread();
  EXPECT_EQ(b.k0, a.k0 + 1);
  EXPECT_EQ(b.k1, a.k1);
  qel::wire::SipKey other{};
  std::thread([&] { other = qel::wire::SipKey::next_for_thread(); }).join();
  EXPECT_NE(other, a);
  EXPECT_NE(other, b);
}
