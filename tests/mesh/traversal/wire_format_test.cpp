// The address-exchange formats byte for byte: `WireSocketAddr`, the four traversal messages and
// the "PH" punch packet; what a receiver refuses; the classification of observed addresses and the
// traversal rate windows.

#include "src/adapter/qel/mesh/traversal/observed_address.hpp"
#include "src/adapter/qel/mesh/traversal/traversal.hpp"
#include "src/adapter/qel/mesh/traversal/traversal_message.hpp"
#include "src/adapter/qel/mesh/traversal/wire_socket_addr.hpp"
#include "tests/support/test_bytes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

inline namespace QEL_TEST_LOCAL {

using namespace qel;
using namespace qel::mesh;
using namespace std::chrono_literals;
using wire::testing::unhex;

std::vector<uint8_t> bytes_of(const wire::SharedBytes& b) { return {b.span().begin(), b.span().end()}; }

const wire::SocketAddr kV4 = wire::SocketAddr::v4({192, 0, 2, 1}, 443);
const wire::SocketAddr kV6 = *wire::SocketAddr::parse("[2001:db8::1]:8080");
const std::string kV4Hex = "04c0000201000000000000000000000000" "01bb";
const std::string kV6Hex = "0620010db8000000000000000000000001" "1f90";

// The encoded field is 19 bytes: a family byte, a 16-byte address field and a big-endian port. For
// kV4 that is family 04, four address bytes, twelve zero pad bytes, then 443 as 01bb.
// encode_socket_address appends after existing bytes instead of replacing them.
TEST(WireSocketAddr, IsNineteenBytesWithThePortBigEndian) {
  EXPECT_EQ(bytes_of(encode_observed_address(kV4)), unhex(kV4Hex));
  EXPECT_EQ(bytes_of(encode_observed_address(kV6)), unhex(kV6Hex));
  std::vector<uint8_t> appended = {0xEE};
  encode_socket_address(appended, kV4);
  EXPECT_EQ(appended, unhex("ee" + kV4Hex));
}

TEST(WireSocketAddr, DecodesBothFamiliesIgnoringIpv4PaddingAndRefusesOthers) {
  EXPECT_EQ(load_wire_socket_addr(unhex(kV4Hex).data()), kV4);
  EXPECT_EQ(load_wire_socket_addr(unhex(kV6Hex).data()), kV6);
  std::vector<uint8_t> padded = unhex(kV4Hex);
  // An IPv4 field reads only address bytes 1..4, so changing the twelve pad bytes after them must
  // decode to the same address.
  for (size_t i = 5; i < 17; ++i) padded[i] = 0xAB;
  EXPECT_EQ(load_wire_socket_addr(padded.data()), kV4) << "bytes 5..16 of an IPv4 field are ignored";
  // Family byte values other than the two valid ones (4 and 6) make the load return nothing rather
  // than a guessed address.
  for (uint8_t family : {0, 5, 7, 46, 255}) {
    std::vector<uint8_t> bad = unhex(kV4Hex);
    bad[0] = family;
    EXPECT_FALSE(load_wire_socket_addr(bad.data())) << int(family);
  }
}

// One known-answer case: the message and its exact hex encoding, shared by the round-trip test and
// the malformed-input test.
struct Vector {
  const char* name;
  TraversalMessage message;
  std::string hex;
};

std::vector<Vector> vectors() {
  return {
      {"punch request", PunchRequest{0x0102030405060708, 0xA1B2C3D4, kV4}, "01" "0102030405060708" "a1b2c3d4" + kV4Hex},
      {"introduction", Introduction{0x1122334455667788, kV6, 0x0000018C0000002A},
       "02" "1122334455667788" + kV6Hex + "0000018c0000002a"},
      {"confirmation", PunchConfirmation{0x0A0B0C0D0E0F1011, 0x2122232425262728, 0},
       "03" "0a0b0c0d0e0f1011" "2122232425262728" "00000000"},
      {"refusal", PunchRefusal{0x0102030405060708, 0xA1B2C3D4, RefusalReason::NoAnnouncedAddr},
       "04" "0102030405060708" "a1b2c3d4" "02"},
  };
}

TEST(TraversalMessage, EachTagHasItsFixedBytesAndDecodesBack) {
  // Each length is the tag byte plus fixed fields: a request is 1+8+4+19 = 32, an introduction
  // 1+8+19+8 = 36, a confirmation 1+8+8+4 = 21 and a refusal 1+8+4+1 = 14.
  const std::vector<size_t> lengths = {32, 36, 21, 14};
  const std::vector<Vector> all = vectors();
  for (size_t i = 0; i < all.size(); ++i) {
    const Vector& v = all[i];
    const std::vector<uint8_t> encoded = bytes_of(encode_traversal_message(v.message));
    EXPECT_EQ(encoded, unhex(v.hex)) << v.name;
    EXPECT_EQ(encoded.size(), lengths[i]) << v.name;
    auto decoded = decode_traversal_message(encoded);
    ASSERT_TRUE(decoded) << v.name;
    EXPECT_EQ(*decoded, v.message) << v.name;
  }
}

TEST(TraversalMessage, ARefusalCodeOutsideOneToFourReadsAs255) {
  for (uint8_t code : {0, 5, 9, 254, 255}) {
    std::vector<uint8_t> wire = unhex("04" "0102030405060708" "a1b2c3d4" "00");
    // Index 13 is the reason byte: tag 1 + sender 8 + request id 4. Every code outside 1..4
    // decodes as Unknown and re-encodes as 255, so the original code is not kept.
    wire[13] = code;
    auto decoded = decode_traversal_message(wire);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(std::get<PunchRefusal>(*decoded).reason, RefusalReason::Unknown) << int(code);
    EXPECT_EQ(bytes_of(encode_traversal_message(*decoded)).back(), 255);
  }
  for (uint8_t code = 1; code <= 4; ++code) EXPECT_EQ(static_cast<uint8_t>(refusal_reason_of(code)), code);
}

TEST(TraversalMessage, RefusesShortLongUnknownAndBadAddressEvents) {
  struct Case {
    std::string name;
    std::vector<uint8_t> event;
    TraversalDecodeError error;
  };
  // Each case pairs a malformed event with the one decode error it must produce. Short, long and
  // tag-only variants of every valid vector all give BadLength, so the exact length is checked per
  // tag.
  std::vector<Case> cases = {{"empty", {}, TraversalDecodeError::Empty}};
  for (uint8_t tag : {0, 5, 6, 0x44, 255}) {
    cases.push_back({"tag " + std::to_string(tag), std::vector<uint8_t>(32, 0), TraversalDecodeError::UnknownTag});
    cases.back().event[0] = tag;
  }
  for (const Vector& v : vectors()) {
    std::vector<uint8_t> good = unhex(v.hex);
    std::vector<uint8_t> shorter(good.begin(), good.end() - 1);
    std::vector<uint8_t> longer = good;
    longer.push_back(0);
    cases.push_back({std::string(v.name) + " short", shorter, TraversalDecodeError::BadLength});
    cases.push_back({std::string(v.name) + " long", longer, TraversalDecodeError::BadLength});
    cases.push_back({std::string(v.name) + " tag only", {good[0]}, TraversalDecodeError::BadLength});
  }
  std::vector<uint8_t> request = unhex(vectors()[0].hex);
  // Byte 13 of a punch request is the address family (after tag 1 + 8 + 4), so 5 there makes an
  // otherwise well-sized request a BadAddress.
  request[13] = 5;
  cases.push_back({"request with family 5", request, TraversalDecodeError::BadAddress});
  std::vector<uint8_t> intro = unhex(vectors()[1].hex);
  // In an introduction the address starts right after tag and peer id, so byte 9 is its family
  // byte.
  intro[9] = 0;
  cases.push_back({"introduction with family 0", intro, TraversalDecodeError::BadAddress});
  for (const Case& c : cases) {
    auto decoded = decode_traversal_message(c.event);
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_EQ(decoded.error(), c.error) << c.name;
  }
}

TEST(PunchPacket, IsFourteenBytesWithItsSenderLittleEndian) {
  // A punch packet is 14 bytes: the two-byte "PH" marker, the sender id least significant byte
  // first, then four zero bytes.
  EXPECT_EQ(bytes_of(punch_packet(0x0102030405060708)), unhex("5048" "0807060504030201" "00000000"));
}

wire::SocketAddr v4(uint8_t last, uint16_t port) { return wire::SocketAddr::v4({10, 0, 0, last}, port); }
wire::SocketAddr v6(uint16_t port) { return *wire::SocketAddr::parse("[2001:db8::7]:" + std::to_string(port)); }

// Expected classes, read from the cases: fewer than two observations give Unknown. An unspecified
// bound address is Open if any observation keeps the bound port, Cone if every observation shows
// the same other port, and Symmetric if the observed ports differ. A bound IP is Open only if an
// observation equals the bound address itself.
TEST(ClassifyObservations, OpenConeSymmetricAndUnknown) {
  const wire::SocketAddr any_p = wire::SocketAddr::v4({0, 0, 0, 0}, 4000);
  const wire::SocketAddr bound = v4(9, 4000);
  struct Case {
    const char* name;
    wire::SocketAddr bound;
    std::vector<wire::SocketAddr> seen;
    NatClass expected;
  };
  const std::vector<Case> cases = {
      {"one answer", bound, {v4(1, 5000)}, NatClass::Unknown},
      {"none", bound, {}, NatClass::Unknown},
      {"unspecified bound, port P twice, any IP", any_p, {v4(1, 4000), v4(2, 4000)}, NatClass::Open},
      {"unspecified bound, another family with port P", any_p, {v6(4000), v4(2, 5000)}, NatClass::Open},
      {"unspecified bound, Q twice", any_p, {v4(1, 5000), v4(2, 5000)}, NatClass::Cone},
      {"unspecified bound, Q then R", any_p, {v4(1, 5000), v4(2, 5001)}, NatClass::Symmetric},
      {"bound IP, one reply shows it", bound, {v4(1, 5000), bound}, NatClass::Open},
      {"bound IP, same IP other port", bound, {v4(9, 4001), v4(9, 4001)}, NatClass::Cone},
      {"bound IP, other family same port is not open", bound, {v6(4000), v6(4000)}, NatClass::Cone},
      {"bound IP, other IP same port is not open", bound, {v4(1, 4000), v4(2, 4000)}, NatClass::Cone},
      {"three, the last differs", bound, {v4(1, 5000), v4(2, 5000), v4(3, 5002)}, NatClass::Symmetric},
  };
  for (const Case& c : cases) EXPECT_EQ(classify_observations(c.bound, c.seen), c.expected) << c.name;
}

// Per peer id, a window opens at its first request and admits four requests within 10 s. At t0+10s
// a new window starts with a fresh count. A time before the window's start counts as no elapsed
// time, so a full window keeps refusing.
TEST(TraversalRateAllow, FourPerWindowThenANewWindow) {
  RateWindowMap windows;
  const MonoTime t0 = MonoTime{} + 1000s;
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(traversal_rate_allow(windows, 7, 10s, 4, t0 + 1s * i)) << i;
  EXPECT_FALSE(traversal_rate_allow(windows, 7, 10s, 4, t0 + 9s));
  EXPECT_TRUE(traversal_rate_allow(windows, 8, 10s, 4, t0 + 9s)) << "windows are per peer";
  EXPECT_TRUE(traversal_rate_allow(windows, 7, 10s, 4, t0 + 10s)) << "the window restarts";
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(traversal_rate_allow(windows, 7, 10s, 4, t0 + 10s));
  EXPECT_FALSE(traversal_rate_allow(windows, 7, 10s, 4, t0 + 11s));
  EXPECT_FALSE(traversal_rate_allow(windows, 7, 10s, 4, t0 - 100s)) << "a start in the future: no time passed";
}

}  // namespace QEL_TEST_LOCAL
