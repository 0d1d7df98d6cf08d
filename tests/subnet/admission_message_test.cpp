// Subnet admission messages: every kind against a fixed byte vector, and the decoder's refusals.
#include "src/adapter/qel/subnet/admission_message.hpp"

#include "tests/subnet/fixtures.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel::subnet {
inline namespace QEL_TEST_LOCAL {

using namespace qel::subnet::testing;

// kRidHex is kRid written least significant byte first, the order every message uses for its
// request id after the kind byte.
constexpr uint64_t kRid = 0x0102030405060708ull;
const std::string kRidHex = "0807060504030201";

// A direct credential set: grant (authority a1.., subnet 10.20, epoch 7, issuer b2.., subject 5e..,
// rights 3, generation 4, window 100..200, serial 9, signature c3..).
const std::string kSetHex = "01" "01" + rep("a1", 32) + "0000140a" + "07000000" + rep("b2", 32) + rep("5e", 32) +
                            "03" + "04000000" + "6400000000000000" + "c800000000000000" + "0900000000000000" +
                            rep("c3", 64);
// Presentation: presenter 5e.., digest d1.., session 0x1122334455667788, verifier e2.., challenge
// f3.., authority a1.., subnet 10.20.30, rights 1, signature 99...
const std::string kPresentationHex = "01" + rep("5e", 32) + rep("d1", 32) + "8877665544332211" + rep("e2", 32) +
                                     rep("f3", 32) + rep("a1", 32) + "001e140a" + "01" + rep("99", 64);

// Builds the grant field by field to match kSetHex. The empty first member makes it a direct set
// with no issuer grant.
CredentialSet vector_set() {
  SubnetGrant g;
  g.authority_id = bytes32(0xA1);
  g.subnet = SubnetId::from_levels(10, 20);
  g.topology_epoch = 7;
  g.issuer = bytes32(0xB2);
  g.subject = bytes32(0x5E);
  g.rights = 3;
  g.generation = 4;
  g.not_before = 100;
  g.not_after = 200;
  g.serial = 9;
  g.signature.fill(0xC3);
  return CredentialSet{std::nullopt, g};
}

// Matches kPresentationHex field by field.
Presentation vector_presentation() {
  Presentation p;
  p.presenter = bytes32(0x5E);
  p.credential_set_digest = bytes32(0xD1);
  p.session_id = 0x1122334455667788ull;
  p.verifier = bytes32(0xE2);
  p.challenge = bytes32(0xF3);
  p.authority_id = bytes32(0xA1);
  p.requested_subnet = SubnetId::from_levels(10, 20, 30);
  p.requested_rights = 1;
  p.signature.fill(0x99);
  return p;
}

// One known encoding: a message and its exact bytes in hex.
struct Vector {
  const char* name;
  AdmissionMessage message;
  std::string hex;
};

// Each message is its kind byte, then the request id, then its body. A presentation puts a
// two-byte length between itself and the credential set; here that is c700, which is 199 read
// least significant byte first. A result writes ff for admitted and the reason code otherwise.
std::vector<Vector> vectors() {
  return {
      {"challenge request", AdmissionChallengeRequest{kRid}, "01" + kRidHex},
      {"challenge", AdmissionChallenge{kRid, bytes32(0xE2), 0x1122334455667788ull, bytes32(0xF3)},
       "02" + kRidHex + rep("e2", 32) + "8877665544332211" + rep("f3", 32)},
      {"presentation", AdmissionPresentation{kRid, vector_presentation(), vector_set()},
       "03" + kRidHex + kPresentationHex + "c700" + kSetHex},
      {"result admitted", AdmissionResult{kRid, std::nullopt}, "04" + kRidHex + "ff"},
      {"result refused", AdmissionResult{kRid, SubnetRejectReason::wrong_challenge}, "04" + kRidHex + "0f"},
      {"result state_not_persisted", AdmissionResult{kRid, SubnetRejectReason::state_not_persisted},
       "04" + kRidHex + "17"},
      {"withdrawal", AdmissionWithdrawal{kRid, bytes32(0xA1), SubnetId::from_levels(10, 20)},
       "05" + kRidHex + rep("a1", 32) + "0000140a"},
      {"withdrawal removed", AdmissionWithdrawalResult{kRid, true}, "06" + kRidHex + "01"},
      {"withdrawal nothing", AdmissionWithdrawalResult{kRid, false}, "06" + kRidHex + "00"},
  };
}

// Both directions are checked on every vector, and admission_kind must equal the first encoded
// byte.
TEST(AdmissionMessage, EncodesAndDecodesEveryKindByteForByte) {
  for (const auto& v : vectors()) {
    SCOPED_TRACE(v.name);
    const auto bytes = unhex(v.hex);
    EXPECT_EQ(encode_admission_message(v.message), bytes);
    const auto decoded = decode_admission_message(bytes);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, v.message);
    EXPECT_EQ(admission_kind(*decoded), bytes[0]);
  }
}

// 249 = 1 kind byte + 8 request id bytes + 238 presentation bytes + 2 length bytes, and the direct
// set adds 199.
TEST(AdmissionMessage, PresentationIs249BytesPlusTheCredentialSet) {
  const auto direct = encode_admission_message(AdmissionPresentation{1, vector_presentation(), vector_set()});
  EXPECT_EQ(direct.size(), 249u + 199u);
}

// Only kinds 1, 3 and 5 (challenge request, presentation, withdrawal) count as requests;
// challenges and both result kinds do not.
TEST(AdmissionMessage, OnlyRequestsAreServed) {
  for (const auto& v : vectors()) {
    const uint8_t kind = admission_kind(v.message);
    EXPECT_EQ(as_admission_request(v.message).has_value(), kind == 1 || kind == 3 || kind == 5) << v.name;
  }
}

// Takes the bytes by value and returns the copy with one byte replaced; at() throws if the offset
// is out of range.
std::vector<uint8_t> with(std::vector<uint8_t> bytes, std::size_t at, uint8_t value) {
  bytes.at(at) = value;
  return bytes;
}

TEST(AdmissionMessage, DropsMalformedEvents) {
  const auto request = unhex("01" + kRidHex);
  const auto presentation = unhex("03" + kRidHex + kPresentationHex + "c700" + kSetHex);
  const auto result = unhex("04" + kRidHex + "ff");
  const auto withdrawal_result = unhex("06" + kRidHex + "01");
  auto longer = [](std::vector<uint8_t> b) {
    b.push_back(0);
    return b;
  };
  auto shorter = [](std::vector<uint8_t> b) {
    b.pop_back();
    return b;
  };
  // A presentation whose length field says 357 while 199 bytes follow.
  auto wrong_n = with(presentation, 9 + 238, 0x65);
  // The second length byte: 0x65 then 0x01, read least significant first, give 357.
  wrong_n = with(wrong_n, 9 + 238 + 1, 0x01);
  // A length field above 4096 with that many bytes present.
  std::vector<uint8_t> oversized(presentation.begin(), presentation.begin() + 249);
  oversized[247] = 0x01;
  oversized[248] = 0x10;  // 4097
  // Exactly 4097 bytes follow, so the refusal comes from the size limit rather than from a short
  // message.
  oversized.resize(249 + 4097, 0);

  // Offsets used below: 9 is the first byte after the kind and request id, the presentation's
  // version. 9 + 173 is the presentation's requested rights, 249 is the credential set's first
  // byte, and 249 + 1 + 105 is its grant's rights.
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"empty", {}},
      {"eight bytes", std::vector<uint8_t>(request.begin(), request.end() - 1)},
      {"kind 0", with(request, 0, 0)},
      {"kind 7", with(request, 0, 7)},
      {"challenge request too long", longer(request)},
      {"challenge too short", unhex("02" + kRidHex + rep("00", 71))},
      {"result too long", longer(result)},
      {"result outcome 24", with(result, 9, 24)},
      {"result outcome 0xfe", with(result, 9, 0xFE)},
      {"withdrawal too short", unhex("05" + kRidHex + rep("00", 35))},
      {"withdrawal result 2", with(withdrawal_result, 9, 2)},
      {"presentation cut short", shorter(presentation)},
      {"presentation with a trailing byte", longer(presentation)},
      {"presentation length mismatch", wrong_n},
      {"presentation length above 4096", oversized},
      {"presentation version 2", with(presentation, 9, 2)},
      {"presentation rights 0", with(presentation, 9 + 173, 0)},
      {"presentation rights 8", with(presentation, 9 + 173, 8)},
      {"credential set of unknown type", with(presentation, 249, 3)},
      {"credential set with rights 0", with(presentation, 249 + 1 + 105, 0)},
      {"presentation without credentials", unhex("03" + kRidHex + kPresentationHex + "0000")},
  };
  // Every case must be refused, whichever check it trips.
  for (const auto& c : cases) {
    EXPECT_FALSE(decode_admission_message(c.bytes).has_value()) << c.name;
  }
}

TEST(AdmissionMessage, EveryReasonCodeAndTheAdmittedMarkAreValidOutcomes) {
  // Codes 0 to 23 are refusal reasons and 0xFF means admitted. For every accepted code, outcome()
  // gives back the same byte.
  for (unsigned code = 0; code < 256; ++code) {
    const auto decoded = decode_admission_message(with(unhex("04" + kRidHex + "00"), 9, static_cast<uint8_t>(code)));
    EXPECT_EQ(decoded.has_value(), code < 24 || code == 0xFF) << code;
    if (decoded) {
      EXPECT_EQ(std::get<AdmissionResult>(*decoded).outcome(), code);
    }
  }
}

}  // namespace
}  // namespace qel::subnet
