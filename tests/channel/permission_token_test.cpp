/*
 * Checks the permission token wire format, the framing of a token chain, the channel scope hash,
 * and the result codes verify_token_chain reports. Tokens come signed from token_fixture.hpp.
 * ChainFixture trusts only the root key and keeps revocation floors that the tests raise. It runs
 * verification against a ManualClock set to a chosen second and returns the numeric code through
 * token_chain_code.
 */
#include "src/adapter/qel/channel/permission_token.hpp"

#include "tests/channel/token_fixture.hpp"
#include "wire/src/clock.hpp"
#include "wire/src/crypto/xxh3.hpp"
#include "wire/src/hex.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qel::channel {
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;
using test::key;
using test::token;
using K = TokenChainError::Kind;

constexpr uint64_t kScope = 0xABCDEF0123456789ull;

// Every field gets distinct byte values, so a field at the wrong offset, of the wrong width or in
// the wrong byte order shows up in the hex.
TEST(PermissionToken, EncodesEveryFieldAtItsOffset) {
  PermissionToken t;
  t.issuer.fill(0x11);
  t.subject.fill(0x22);
  t.rights = 0x04030201;
  t.scope = 0x0C0B0A0908070605ull;
  t.generation = 0x100F0E0D;
  t.not_before = 0x1817161514131211ull;
  t.not_after = 0x201F1E1D1C1B1A19ull;
  t.depth = 0x21;
  t.nonce = 0x2928272625242322ull;
  t.signature.fill(0x33);
  const auto bytes = t.encode();
  const std::string hex = wire::hex_encode(bytes);
  // Layout: issuer 32 and subject 32 bytes, then rights 4, scope 8, generation 4, not_before 8,
  // not_after 8, depth 1 and nonce 8, each little-endian, then a 64-byte signature, 169 bytes in
  // all.
  EXPECT_EQ(hex, std::string(64, '1') + std::string(64, '2') + "01020304" + "05060708090a0b0c" + "0d0e0f10" + "1112131415161718" +
                     "191a1b1c1d1e1f20" + "21" + "2223242526272829" + std::string(128, '3'));
  ASSERT_EQ(bytes.size(), 169u);
  EXPECT_EQ(PermissionToken::decode(bytes), t);
  // One byte short fails to decode.
  EXPECT_FALSE(PermissionToken::decode(std::span(bytes).first(168)));
}

TEST(PermissionToken, ChainParsingTakesOneToEightTokensExactly) {
  const auto issuer = key(1);
  const auto t = token(issuer, key(2).public_key(), kRightSubscribe, kScope, 0, 10);
  const std::vector<PermissionToken> one{t};
  const auto bytes = encode_token_chain(one);
  // A one-byte count followed by the encoded tokens: 1 + 169 = 170.
  ASSERT_EQ(bytes.size(), 170u);
  auto parsed = parse_token_chain(bytes);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(*parsed, one);

  std::vector<uint8_t> extra = bytes;
  extra.push_back(0);
  std::vector<uint8_t> zero{0};
  std::vector<uint8_t> nine(1 + 9 * kPermissionTokenLen, 0);
  nine[0] = 9;
  std::vector<uint8_t> short_two = bytes;
  short_two[0] = 2;
  // Each of these is rejected with code 7: a trailing byte, a count of zero, a count of nine even
  // with all nine tokens' bytes present, a count of two with bytes for only one, and no bytes at
  // all.
  for (const auto& bad : {extra, zero, nine, short_two, std::vector<uint8_t>{}}) {
    auto r = parse_token_chain(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), 7);
  }
}

TEST(PermissionToken, ScopeHashIsXxh3OfTheJoinedText) {
  const std::string text = "org/x#chat/main";
  EXPECT_EQ(channel_scope_hash("org/x", "chat/main"),
            wire::xxh3_64({reinterpret_cast<const uint8_t*>(text.data()), text.size()}));
  EXPECT_NE(channel_scope_hash("a", "b"), channel_scope_hash("b", "a"));
}

struct ChainFixture {
  wire::Ed25519SigningKey root = key(1);
  wire::Ed25519SigningKey middle = key(2);
  wire::Ed25519SigningKey leaf = key(3);
  // Only the root is a trusted issuer; middle can reach the leaf only through delegation from it.
  std::vector<PublicKey> trusted{root.public_key()};
  TokenFloors floors;

  TokenChainCheck check(const PublicKey& subject, uint64_t skew = 0) const {
    TokenChainCheck c;
    c.required_rights = kRightSubscribe;
    c.scope = kScope;
    c.expected_subject = subject;
    c.trusted_issuers = trusted;
    // The check points at the fixture's floors, so it must not outlive the fixture, and floors
    // raised later still apply to it.
    c.floors = &floors;
    c.skew_secs = skew;
    return c;
  }
  uint8_t verify(const std::vector<PermissionToken>& chain, const PublicKey& subject, uint64_t now,
                 uint64_t skew = 0) const {
    ManualClock c;
    c.set_wall(WallTime{} + std::chrono::seconds(now));
    return token_chain_code(verify_token_chain(chain, check(subject, skew), c));
  }
};

TEST(VerifyTokenChain, SingleTokenCases) {
  ChainFixture f;
  const PublicKey subject = f.leaf.public_key();
  struct Case {
    std::string what;
    PermissionToken token;
    uint64_t now;
    uint64_t skew;
    uint8_t code;
  };
  // Windows are [not_before, not_after) widened by skew at both ends. At 999 with not_before 1000
  // the code is 1, while 995 with skew 5 is accepted. At 2000 the code is 2, 2004 with skew 5 is
  // accepted, and 2005 gives 2. With not_before 3, skew 10 and now 0, the lower bound saturates at
  // 0 rather than wrapping. A lifetime of exactly kMaxTokenLifetimeSecs is accepted, and one
  // second more gives code 10. Code 5 covers a missing subscribe right and a scope one bit off,
  // unless the any-scope right lets any scope through.
  const uint64_t year = kMaxTokenLifetimeSecs;
  const std::vector<Case> cases = {
      {"inside the window", token(f.root, subject, kRightSubscribe, kScope, 1000, 2000), 1500, 0, kTokenChainOk},
      {"at not_before", token(f.root, subject, kRightSubscribe, kScope, 1000, 2000), 1000, 0, kTokenChainOk},
      {"one second early", token(f.root, subject, kRightSubscribe, kScope, 1000, 2000), 999, 0, 1},
      {"early within skew", token(f.root, subject, kRightSubscribe, kScope, 1000, 2000), 995, 5, kTokenChainOk},
      {"at not_after", token(f.root, subject, kRightSubscribe, kScope, 1000, 2000), 2000, 0, 2},
      {"last second", token(f.root, subject, kRightSubscribe, kScope, 1000, 2000), 1999, 0, kTokenChainOk},
      {"late within skew", token(f.root, subject, kRightSubscribe, kScope, 1000, 2000), 2004, 5, kTokenChainOk},
      {"late past skew", token(f.root, subject, kRightSubscribe, kScope, 1000, 2000), 2005, 5, 2},
      {"skew saturates below 0", token(f.root, subject, kRightSubscribe, kScope, 3, 2000), 0, 10, kTokenChainOk},
      {"a lifetime without end", token(f.root, subject, kRightSubscribe, kScope, 0, UINT64_MAX), 5, 10, 10},
      {"a year exactly", token(f.root, subject, kRightSubscribe, kScope, 1000, 1000 + year), 1500, 0, kTokenChainOk},
      {"a year and a second", token(f.root, subject, kRightSubscribe, kScope, 1000, 1001 + year), 1500, 0, 10},
      {"subscribe right missing", token(f.root, subject, kRightDelegate, kScope, 1000, 2000), 1500, 0, 5},
      {"scope one bit off", token(f.root, subject, kRightSubscribe, kScope ^ 1, 1000, 2000), 1500, 0, 5},
      {"any-scope bit", token(f.root, subject, kRightSubscribe | kRightAnyScope, 42, 1000, 2000), 1500, 0,
       kTokenChainOk},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(f.verify({c.token}, subject, c.now, c.skew), c.code) << c.what;
  }
}

TEST(VerifyTokenChain, AWallClockBeforeTheEpochReadsAsZero) {
  ChainFixture f;
  const PublicKey subject = f.leaf.public_key();
  ManualClock c;
  // A wall time an hour before the epoch is taken as second 0, not as a wrapped huge value: a
  // token from 0 is valid, and one from 5 is not yet.
  c.set_wall(WallTime{} - std::chrono::hours(1));
  const std::vector<PermissionToken> from_zero{token(f.root, subject, kRightSubscribe, kScope, 0, 10)};
  const std::vector<PermissionToken> from_five{token(f.root, subject, kRightSubscribe, kScope, 5, 10)};
  EXPECT_EQ(token_chain_code(verify_token_chain(from_zero, f.check(subject), c)), kTokenChainOk);
  EXPECT_EQ(token_chain_code(verify_token_chain(from_five, f.check(subject), c)), 1);
}

TEST(VerifyTokenChain, EmptyChainIsMalformed) {
  ChainFixture f;
  EXPECT_EQ(f.verify({}, f.leaf.public_key(), 1500), 7);
}

TEST(VerifyTokenChain, RevokedBelowTheIssuersFloor) {
  ChainFixture f;
  const PublicKey subject = f.leaf.public_key();
  // Generation 4 passes a floor of 4 but is revoked with code 6 once the floor is 5, so a token
  // survives only while its generation is at least its issuer's floor.
  const auto t = token(f.root, subject, kRightSubscribe, kScope, 1000, 2000, 0, 4);
  f.floors.raise(f.root.public_key(), 4);
  EXPECT_EQ(f.verify({t}, subject, 1500), kTokenChainOk);
  f.floors.raise(f.root.public_key(), 5);
  EXPECT_EQ(f.verify({t}, subject, 1500), 6);
  f.floors.raise(f.root.public_key(), 1);  // floors only rise
  EXPECT_EQ(f.floors.floor_of(f.root.public_key()), 5u);
}

TEST(VerifyTokenChain, SignaturesAreAlwaysVerified) {
  ChainFixture f;
  const PublicKey subject = f.leaf.public_key();
  auto t = token(f.root, subject, kRightSubscribe, kScope, 1000, 2000);
  // Flipping one signature bit gives code 0, and so does changing the nonce after signing.
  t.signature[5] ^= 0x01;
  EXPECT_EQ(f.verify({t}, subject, 1500), 0);
  auto changed = token(f.root, subject, kRightSubscribe, kScope, 1000, 2000);
  changed.nonce ^= 1;  // the nonce is signed
  EXPECT_EQ(f.verify({changed}, subject, 1500), 0);
}

TEST(VerifyTokenChain, IssuerAndSubjectAreCheckedBeforeAnySignature) {
  ChainFixture f;
  const PublicKey subject = f.leaf.public_key();
  auto garbage = token(f.root, subject, kRightSubscribe, kScope, 1000, 2000);
  garbage.signature.fill(0xFF);  // would be InvalidSignature if it were looked at
  EXPECT_EQ(f.verify({garbage}, f.middle.public_key(), 1500), 5) << "wrong final subject";

  auto untrusted = token(f.middle, subject, kRightSubscribe, kScope, 1000, 2000);
  untrusted.signature.fill(0xFF);
  EXPECT_EQ(f.verify({untrusted}, subject, 1500), 5) << "untrusted first issuer";
}

TEST(VerifyTokenChain, DelegationChains) {
  ChainFixture f;
  const PublicKey mid = f.middle.public_key();
  const PublicKey leaf = f.leaf.public_key();
  const uint32_t both = kRightSubscribe | kRightDelegate;
  // The root grants middle both subscribe and delegate at depth 2; middle grants the leaf
  // subscribe at depth 1, inside the parent's window of 1000 to 3000.
  const auto parent = token(f.root, mid, both, kScope, 1000, 3000, 2);
  const auto child = token(f.middle, leaf, kRightSubscribe, kScope, 1100, 2900, 1);
  EXPECT_EQ(f.verify({parent, child}, leaf, 1500), kTokenChainOk);

  // Each case breaks one rule. A parent without delegate gives code 4. Equal depths, a child
  // window reaching outside the parent's, or a child issued by a key other than the parent's
  // subject each give code 5.
  EXPECT_EQ(f.verify({token(f.root, mid, kRightSubscribe, kScope, 1000, 3000, 2), child}, leaf, 1500), 4)
      << "parent without the delegation right";
  EXPECT_EQ(f.verify({parent, token(f.middle, leaf, kRightSubscribe, kScope, 1100, 2900, 2)}, leaf, 1500), 5)
      << "equal depths";
  EXPECT_EQ(f.verify({parent, token(f.middle, leaf, kRightSubscribe, kScope, 999, 2900, 1)}, leaf, 1500), 5)
      << "child starts before its parent";
  EXPECT_EQ(f.verify({parent, token(f.middle, leaf, kRightSubscribe, kScope, 1100, 3001, 1)}, leaf, 1500), 5)
      << "child ends after its parent";
  const auto stranger = key(9);
  EXPECT_EQ(f.verify({parent, token(stranger, leaf, kRightSubscribe, kScope, 1100, 2900, 1)}, leaf, 1500), 5)
      << "broken link";
}

}  // namespace
}  // namespace qel::channel
