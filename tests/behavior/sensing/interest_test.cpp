// Interest keys and targets: canonical target bytes (order and repetition of list items never
// matter, kinds never collide), the exact key material, and which fields move the key.
#include "src/adapter/qel/behavior/sensing/interest.hpp"
#include "tests/support/test_bytes.hpp"
#include "wire/src/codec/fixed.hpp"
#include "wire/src/crypto/blake3.hpp"
#include "wire/src/labels.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace qel::sensing {
inline namespace QEL_TEST_LOCAL {

using Bytes = std::vector<uint8_t>;
using wire::testing::unhex;

// Four little-endian bytes, the width of every count and text length in canonical bytes and
// constraint encodings.
Bytes u32le(uint32_t v) {
  Bytes out;
  wire::append_le<uint32_t>(out, v);
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A string behind its u32 little-endian length; an empty string is just four zero bytes.
Bytes text32(const std::string& s) { return cat({u32le(static_cast<uint32_t>(s.size())), Bytes(s.begin(), s.end())}); }

TEST(SensingTarget, CanonicalBytesOfEveryKind) {
  struct Case {
    const char* what;
    SensingTarget target;
    Bytes expected;
  };
  // Node lists come out sorted ascending with duplicates dropped, and the count is taken after
  // dropping, so {5,3,5} and {3,5} give identical bytes. Empty lists still write their kind byte
  // and a zero count. Each kind leads with its own byte, so node 7 and the list {7} differ.
  const std::vector<Case> cases = {
      {"any", SensingTarget::any(), {0}},
      {"node 7", SensingTarget::for_node(7), unhex("01" "0700000000000000")},
      {"nodes 5,3,5", SensingTarget::for_nodes({5, 3, 5}), unhex("02" "02000000" "0300000000000000" "0500000000000000")},
      {"nodes 3,5", SensingTarget::for_nodes({3, 5}), unhex("02" "02000000" "0300000000000000" "0500000000000000")},
      {"nodes 7", SensingTarget::for_nodes({7}), unhex("02" "01000000" "0700000000000000")},
      {"empty nodes", SensingTarget::for_nodes({}), unhex("0200000000")},
      {"empty tags", SensingTarget::for_tags({}), unhex("0400000000")},
      {"id32", SensingTarget::for_id32(Key32{0xAA}), cat({{3, 0xAA}, Bytes(31, 0)})},
      // B (0x42) < a (0x61) < ab; a duplicate pair merges; one key keeps both values, ordered.
      {"tags", SensingTarget::for_tags({{"ab", "x"}, {"a", "2"}, {"B", "z"}, {"a", "1"}, {"a", "1"}}),
       cat({{4}, u32le(4), text32("B"), text32("z"), text32("a"), text32("1"), text32("a"), text32("2"), text32("ab"),
            text32("x")})},
  };
  // c.what names the failing case in the report.
  for (const auto& c : cases) EXPECT_EQ(c.target.canonical_bytes(), c.expected) << c.what;
}

// Order and repetition inside a list do not matter, but the kind does. One tag key holding a
// second value makes a different target.
TEST(SensingTarget, CanonicalEqualityIgnoresListOrderButNotKind) {
  EXPECT_TRUE(SensingTarget::for_nodes({5, 3, 5}).eq_canonical(SensingTarget::for_nodes({3, 5})));
  EXPECT_FALSE(SensingTarget::for_node(7).eq_canonical(SensingTarget::for_nodes({7})));
  EXPECT_TRUE(SensingTarget::for_tags({{"a", "1"}, {"b", "2"}}).eq_canonical(SensingTarget::for_tags({{"b", "2"}, {"a", "1"}})));
  EXPECT_FALSE(SensingTarget::for_tags({{"a", "1"}}).eq_canonical(SensingTarget::for_tags({{"a", "1"}, {"a", "2"}})));
  // The lists themselves keep what their creator gave.
  EXPECT_EQ(SensingTarget::for_nodes({5, 3, 5}).nodes, (std::vector<uint64_t>{5, 3, 5}));
}

TEST(SensingConstraints, EncodeWritesCountThenLengthPrefixedPairsInKeyOrder) {
  EXPECT_EQ(SensingConstraints{}.encode(), Bytes(4, 0));
  // The pairs come out as a, ab, b, with a shorter prefix first, and the empty value still gets
  // its zero length.
  const SensingConstraints c{{{"b", "2"}, {"a", "xy"}, {"ab", ""}}};
  EXPECT_EQ(c.encode(), cat({u32le(3), text32("a"), text32("xy"), text32("ab"), text32(""), text32("b"), text32("2")}));
  // Keys compare as unsigned bytes: 0xC3 sorts after every ASCII byte.
  const SensingConstraints utf{{{"\xC3\xA9", "e"}, {"z", "z"}}};
  EXPECT_EQ(utf.encode(), cat({u32le(2), text32("z"), text32("z"), text32("\xC3\xA9"), text32("e")}));
}

// The fixed interest the pinned key below is computed from. Its node list {9, 4} appears sorted as
// 4, 9 in the material.
SensingInterest sample() {
  return SensingInterest{
      .name = "temp",
      .constraints = {{{"unit", "c"}}},
      .duration_a = Duration::from_secs(1),
      .duration_b = std::nullopt,
      .target = SensingTarget::for_nodes({9, 4}),
      .count = CountPolicy::clamp(3),
      .owner_root = Key32{0x11, 0x22},
  };
}

TEST(SensingInterestKey, TheKeyMaterialIsLaidOutByteForByte) {
  const SensingInterest i = sample();
  const Bytes constraints = cat({u32le(1), text32("unit"), text32("c")});
  const Bytes target = unhex("02" "02000000" "0400000000000000" "0900000000000000");
  // Name, constraints and target each follow an 8-byte little-endian length (4, 17 and 21). Each
  // duration takes a presence byte and 16 nanosecond bytes.
  const Bytes material = cat({
      unhex("0400000000000000"), Bytes{'t', 'e', 'm', 'p'},
      unhex("1100000000000000"), constraints,
      // 1 s present: 00 CA 9A 3B and twelve zero bytes; duration_b absent: 0 and 16 zeros.
      unhex("01" "00CA9A3B000000000000000000000000"), unhex("00" "00000000000000000000000000000000"),
      unhex("1500000000000000"), target,
      unhex("01" "0300" "00"),  // Clamp 3, marker
      cat({{0x11, 0x22}, Bytes(30, 0)}),
  });
  // 8+4 for the name, 8+17 for the constraints, 34 for both durations, 8+21 for the target, 4 for
  // the count and 32 for the owner root: 136 bytes in all.
  ASSERT_EQ(material.size(), 8u + 4 + 8 + 17 + 34 + 8 + 21 + 4 + 32);
  // The key is BLAKE3 in derive-key mode under the sensing-interest label, taken over exactly
  // these bytes.
  EXPECT_EQ(sensing_interest_key(i), wire::blake3_derive_key(wire::labels::kSensingInterestKey, material));
  // Pinned (b3sum --derive-key over the material above), so the label cannot drift.
  EXPECT_EQ(wire::testing::hex(sensing_interest_key(i)), "dc01e895033ccfd2683755166242ab08184322869aaf939caae2c8deade7f110");
}

TEST(SensingInterestKey, WhichFieldsMoveTheKey) {
  const Key32 base = sensing_interest_key(sample());
  struct Case {
    const char* what;
    std::function<void(SensingInterest&)> change;
    bool moves;
  };
  // Each case edits one field, and moves says whether the key must change. {4, 9, 9} has the same
  // canonical bytes as {9, 4} and keeps the key, while {4} drops node 9 and moves it.
  const std::vector<Case> cases = {
      {"owner root", [](SensingInterest& i) { i.owner_root[31] = 1; }, true},
      {"duration_b absent -> zero", [](SensingInterest& i) { i.duration_b = Duration::zero(); }, true},
      {"duration_a 1 s -> absent", [](SensingInterest& i) { i.duration_a.reset(); }, true},
      {"count Clamp 3 -> Clamp 0", [](SensingInterest& i) { i.count = CountPolicy::clamp(0); }, true},
      {"name", [](SensingInterest& i) { i.name = "temq"; }, true},
      {"constraint value", [](SensingInterest& i) { i.constraints.entries["unit"] = "f"; }, true},
      {"node list order", [](SensingInterest& i) { i.target = SensingTarget::for_nodes({4, 9, 9}); }, false},
      {"node list vs single node", [](SensingInterest& i) { i.target = SensingTarget::for_nodes({4}); }, true},
  };
  for (const auto& c : cases) {
    // A fresh sample per case keeps the edits from piling up.
    SensingInterest i = sample();
    c.change(i);
    EXPECT_EQ(sensing_interest_key(i) != base, c.moves) << c.what;
  }
  // Clamp 0 and Default differ only in the mode byte.
  SensingInterest clamp0 = sample(), dflt = sample();
  clamp0.count = CountPolicy::clamp(0);
  dflt.count = CountPolicy::default_count();
  EXPECT_NE(sensing_interest_key(clamp0), sensing_interest_key(dflt));
  // Tags in another order and repeated give the same key.
  SensingInterest t1 = sample(), t2 = sample();
  t1.target = SensingTarget::for_tags({{"a", "1"}, {"b", "2"}});
  t2.target = SensingTarget::for_tags({{"b", "2"}, {"a", "1"}, {"b", "2"}});
  EXPECT_EQ(sensing_interest_key(t1), sensing_interest_key(t2));
}

// An absent duration writes a 0 presence byte and a zero one writes a 1, each followed by 16 zero
// bytes, so only that byte tells them apart.
TEST(SensingInterestKey, AbsentAndZeroDurationsHashApart) {
  SensingInterest absent = sample(), zero = sample();
  absent.duration_a.reset();
  zero.duration_a = Duration::zero();
  EXPECT_NE(sensing_interest_key(absent), sensing_interest_key(zero));
}

// 1 s and 5 ns is 1,000,000,005 ns, or 0x3B9ACA05, written low byte first into 16 bytes with the
// rest zero.
TEST(DurationNanos, AreExact128BitProducts) {
  EXPECT_EQ(duration_nanos_le(Duration(1, 5)), (std::array<uint8_t, 16>{0x05, 0xCA, 0x9A, 0x3B}));
  // u64::MAX seconds does not wrap: the value is 1e9 * 2^64 - 1.
  const auto big = duration_nanos_le(Duration::max());
  // Sixteen bytes hold the full product, and the hex reads low byte first.
  EXPECT_EQ(wire::testing::hex(big), "ffffffffffffffffffc99a3b00000000");
}

}  // namespace
}  // namespace qel::sensing
