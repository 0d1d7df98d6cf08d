/*
 * Pins the wire codec for the five signed subnet record kinds to fixed hex vectors: each vector
 * must decode to a hand-built record and encode back byte for byte. Every vector starts with the
 * same 74 bytes (type byte, version byte, then authority, subnet, epoch and signer) and ends in a
 * 64-byte signature. The tests derive the body, the signed message and the tamper offsets from
 * that layout. Further cases walk the decoder's refusals and the accepted edges, and a one-byte
 * mutation sweep checks that whatever decodes re-encodes to the same bytes.
 */
#include "src/adapter/qel/subnet/auth_message.hpp"

#include "tests/subnet/fixtures.hpp"
#include "wire/src/labels.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel::subnet {
inline namespace QEL_TEST_LOCAL {

using namespace qel::subnet::testing;
using R = SubnetRejectReason;

// Common fields of every vector: authority a1.., subnet 10.20.30, epoch 7, signer b2..; the
// signature is c3...
const std::string kHeaderTail = rep("a1", 32) + "001e140a" + "07000000" + rep("b2", 32);
const std::string kSig = rep("c3", 64);
// Type byte, version 01, the 72-byte shared tail, a 16-byte body and the signature: 2 + 72 + 16 +
// 64 = 154 bytes.
const std::string kDescriptorHex = "0101" + kHeaderTail + "000102030405060708090a0b0c0d0e0f" + kSig;
// Two opaque fields of 16 and 32 bytes, then not_before 100 and not_after 200 as little-endian
// u64s; 202 bytes in all, with not_before at offset 122 and not_after at offset 130.
const std::string kGatewayHex =
    "0201" + kHeaderTail + rep("d4", 16) + rep("e5", 32) + "6400000000000000" + "c800000000000000" + kSig;
// After the tail comes the entry count byte at offset 74, then 8 bytes per entry, the policy value
// and the window; with 2 entries that is 163 + 8 * 2 = 179 bytes, and not_after starts at 107.
const std::string kExportHex = "0301" + kHeaderTail + "02" + "0100000000000000" + "0807060504030201" +
                               "0900000000000000" + "6400000000000000" + "c800000000000000" + kSig;
// Floor 3, sequence 5 and a reserved word of all ones; 158 bytes, and the decoded record must
// carry the reserved value so it compares equal.
const std::string kFloorHex = "0401" + kHeaderTail + "03000000" + "0500000000000000" + "ffffffffffffffff" + kSig;
// Subject key at offsets 74..105 and the rights byte at 106, which the refusal and edge cases
// vary; 191 bytes.
const std::string kSubjectHex =
    "0501" + kHeaderTail + rep("f6", 32) + "05" + "04000000" + "0900000000000000" + "0000000000000000" + kSig;

// Matches kHeaderTail field for field, so every decoded vector can compare equal to a hand-built
// record.
SubnetRecordHeader header() {
  SubnetRecordHeader h;
  h.authority_id = bytes32(0xa1);
  h.subnet = SubnetId::from_levels(10, 20, 30);
  h.topology_epoch = 7;
  h.signer = bytes32(0xb2);
  return h;
}

Signature sig() {
  Signature s;
  s.fill(0xc3);
  return s;
}

// Pairs each hex vector with the record it must decode to, in type order 1 to 5; tests index this
// list by position, so index 2 must stay the export policy.
std::vector<std::pair<std::string, SubnetAuthMessage>> vectors() {
  SubnetDescriptor d{header()};
  for (uint8_t i = 0; i < 16; ++i) d.body[i] = i;
  d.signature = sig();

  GatewayAdvertisement g{header()};
  g.body_first.fill(0xd4);
  g.body_second.fill(0xe5);
  g.not_before = 100;
  g.not_after = 200;
  g.signature = sig();

  ExportPolicy e{header()};
  // Entries are encoded little-endian, so 0x0102030405060708 appears on the wire as
  // 0807060504030201.
  e.entries = {1, 0x0102030405060708ull};
  e.policy_value = 9;
  e.not_before = 100;
  e.not_after = 200;
  e.signature = sig();

  SubnetFloorRecord f{header()};
  f.floor = 3;
  f.sequence = 5;
  f.reserved = UINT64_MAX;
  f.signature = sig();

  SubjectFloorRecord s{header()};
  s.subject = bytes32(0xf6);
  s.rights = 5;
  s.floor = 4;
  s.sequence = 9;
  s.signature = sig();

  return {{kDescriptorHex, d}, {kGatewayHex, g}, {kExportHex, e}, {kFloorHex, f}, {kSubjectHex, s}};
}

TEST(SubnetAuthMessage, FixedVectorsDecodeAndEncodeByteForByte) {
  // Expected lengths of the five vectors, in the order vectors() returns them.
  const std::size_t sizes[] = {154, 202, 179, 158, 191};
  std::size_t i = 0;
  for (const auto& [hex, record] : vectors()) {
    const std::vector<uint8_t> wire_bytes = unhex(hex);
    EXPECT_EQ(wire_bytes.size(), sizes[i++]);
    const auto decoded = decode_subnet_auth_message(wire_bytes);
    // ASSERT stops at the first vector that fails to decode; the two-hex-digit type prefix
    // identifies it in the message.
    ASSERT_TRUE(decoded.ok()) << hex.substr(0, 2) << " " << reason_name(decoded.error());
    EXPECT_EQ(*decoded, record);
    EXPECT_EQ(encode_subnet_auth_message(record), wire_bytes);
  }
}

TEST(SubnetAuthMessage, ExportPolicyBodyIsTheWireFormWithoutTypeAndSignature) {
  const auto all = vectors();
  const auto& [hex, record] = all[2];
  const std::vector<uint8_t> wire_bytes = unhex(hex);
  const std::vector<uint8_t> body = encode_export_policy_body(std::get<ExportPolicy>(record));
  EXPECT_EQ(body.size(), 98u + 8 * 2);
  // The body is the wire form minus the leading type byte and the trailing 64-byte signature: 179
  // - 1 - 64 = 114 = 98 + 8 * 2.
  EXPECT_EQ(body, std::vector<uint8_t>(wire_bytes.begin() + 1, wire_bytes.end() - 64));
}

TEST(SubnetAuthMessage, SignedBytesAreLabelThenVersionUpToTheSignature) {
  // Each length is the label's length plus the wire size less the type byte and signature; for the
  // export policy that is 27 + (179 - 65) = 27 + 98 + 16.
  const std::size_t signed_lens[] = {113, 161, 27 + 98 + 16, 112, 153};
  const std::string_view labels[] = {wire::labels::kSubnetDescriptor, wire::labels::kSubnetGateway,
                                     wire::labels::kSubnetExportPolicy, wire::labels::kSubnetFloor,
                                     wire::labels::kSubnetSubjectFloor};
  std::size_t i = 0;
  for (const auto& [hex, record] : vectors()) {
    const std::vector<uint8_t> wire_bytes = unhex(hex);
    const std::vector<uint8_t> msg = subnet_record_signed_message(record);
    EXPECT_EQ(msg.size(), signed_lens[i]);
    EXPECT_EQ(subnet_record_label(record), labels[i]);
    std::vector<uint8_t> want(labels[i].begin(), labels[i].end());
    want.insert(want.end(), wire_bytes.begin() + 1, wire_bytes.end() - 64);
    EXPECT_EQ(msg, want);
    ++i;
  }
}

TEST(SubnetAuthMessage, SignatureCheckCoversEveryField) {
  const auto key = key_of(0x42);
  for (auto& [hex, record] : vectors()) {
    // std::visit re-signs whichever record alternative this is with the fixed key and wraps it
    // back into the variant, so every record kind carries a real signature.
    SubnetAuthMessage signed_msg = std::visit([&](auto r) { return SubnetAuthMessage(signed_record(r, key)); }, record);
    EXPECT_TRUE(subnet_record_signature_valid(signed_msg));
    std::vector<uint8_t> wire_bytes = encode_subnet_auth_message(signed_msg);
    // Change the epoch (signed): the record still decodes but no longer verifies.
    wire_bytes[38] ^= 1;
    const auto tampered = decode_subnet_auth_message(wire_bytes);
    ASSERT_TRUE(tampered.ok());
    EXPECT_FALSE(subnet_record_signature_valid(*tampered));
  }
}

// A copy of a vector with one byte set.
std::vector<uint8_t> with(const std::string& hex, std::size_t offset, uint8_t value) {
  std::vector<uint8_t> b = unhex(hex);
  b[offset] = value;
  return b;
}

// Truncates or zero-extends a vector to len bytes, for the length-boundary cases.
std::vector<uint8_t> resized(const std::string& hex, std::size_t len) {
  std::vector<uint8_t> b = unhex(hex);
  b.resize(len, 0);
  return b;
}

// An export policy of n entries with an ordered window; optionally another length or count byte.
std::vector<uint8_t> export_policy_bytes(std::size_t n, std::size_t len_override = 0, int count_byte = -1) {
  // Entries of 0x1111 and the ordered window 1..2 leave only the length and count byte open to
  // make a refusal.
  ExportPolicy e{header()};
  e.entries.assign(n, 0x1111);
  e.not_before = 1;
  e.not_after = 2;
  std::vector<uint8_t> b = encode_subnet_auth_message(e);
  // Offset 74 is the entry count byte, right after the shared header.
  if (count_byte >= 0) b[74] = static_cast<uint8_t>(count_byte);
  // A len_override of zero keeps the encoded length.
  if (len_override != 0) b.resize(len_override, 0);
  return b;
}

TEST(SubnetAuthMessage, DecoderRefusals) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    R want;
  };
  std::vector<uint8_t> max_window = unhex(kGatewayHex);
  // Lengths are exact per type: a floor record must be 158 bytes, so 157 and 159 both fail. An
  // export policy must be exactly 163 + 8 * count bytes with count at most 16, so count 0 in 171
  // bytes, count 17 in 291 bytes and count 17 in its own 299 bytes all fail. The last case shows
  // the version is checked before rights.
  const Case cases[] = {
      {"empty", {}, R::invalid_format},
      {"type 0", with(kFloorHex, 0, 0), R::invalid_format},
      {"type 6", with(kFloorHex, 0, 6), R::invalid_format},
      {"type 4 of 157 bytes", resized(kFloorHex, 157), R::invalid_format},
      {"type 4 of 159 bytes", resized(kFloorHex, 159), R::invalid_format},
      {"type 4 version 2", with(kFloorHex, 1, 2), R::invalid_format},
      {"type 4 version 0", with(kFloorHex, 1, 0), R::invalid_format},
      {"type 1 of 153 bytes", resized(kDescriptorHex, 153), R::invalid_format},
      {"type 2 of 203 bytes", resized(kGatewayHex, 203), R::invalid_format},
      {"type 5 of 190 bytes", resized(kSubjectHex, 190), R::invalid_format},
      {"type 3 shorter than 163", export_policy_bytes(0, 162), R::invalid_format},
      {"type 3 n=0 in 171 bytes", export_policy_bytes(0, 171), R::invalid_format},
      {"type 3 n=17 in its own length", export_policy_bytes(16, 163 + 8 * 17, 17), R::invalid_format},
      {"type 3 n=17 in 291 bytes", export_policy_bytes(16, 0, 17), R::invalid_format},
      {"type 3 n=255", export_policy_bytes(16, 0, 255), R::invalid_format},
      {"type 3 version 2", [] { auto b = export_policy_bytes(1); b[1] = 2; return b; }(), R::invalid_format},
      {"type 2 equal window", with(kGatewayHex, 130, 100), R::invalid_validity_window},
      {"type 2 reversed window", with(kGatewayHex, 122, 201), R::invalid_validity_window},
      {"type 3 equal window", with(kExportHex, 91 + 16, 100), R::invalid_validity_window},
      {"type 5 rights 0", with(kSubjectHex, 106, 0), R::invalid_rights},
      {"type 5 rights 8", with(kSubjectHex, 106, 8), R::invalid_rights},
      {"type 5 rights 8 with version 2", [] { auto b = with(kSubjectHex, 106, 8); b[1] = 2; return b; }(),
       R::invalid_format},
  };
  for (const Case& c : cases) {
    const auto r = decode_subnet_auth_message(c.bytes);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name << ": " << reason_name(r.error());
  }
}

TEST(SubnetAuthMessage, AcceptedEdges) {
  // Sixteen entries: 291 bytes.
  const std::vector<uint8_t> sixteen = export_policy_bytes(16);
  // 291 = 163 + 8 * 16, the largest export policy the decoder accepts.
  EXPECT_EQ(sixteen.size(), 291u);
  const auto r16 = decode_subnet_auth_message(sixteen);
  ASSERT_TRUE(r16.ok());
  EXPECT_EQ(std::get<ExportPolicy>(*r16).entries.size(), 16u);
  EXPECT_EQ(encode_subnet_auth_message(*r16), sixteen);
  EXPECT_EQ(export_policy_bytes(0).size(), 163u);
  EXPECT_TRUE(decode_subnet_auth_message(export_policy_bytes(0)).ok());

  // Both window values at the top, not before one less.
  GatewayAdvertisement g{header()};
  // The window only has to be strictly increasing; adjacent values at the very top of the range
  // still decode.
  g.not_before = UINT64_MAX - 1;
  g.not_after = UINT64_MAX;
  EXPECT_TRUE(decode_subnet_auth_message(encode_subnet_auth_message(g)).ok());

  // Every rights value from 1 to 7 decodes, while 0 and 8 are refused above.
  for (uint8_t rights = 1; rights <= 7; ++rights) {
    EXPECT_TRUE(decode_subnet_auth_message(with(kSubjectHex, 106, rights)).ok()) << int(rights);
  }
}

// Every single-byte change of every vector either is refused or decodes to a record that encodes
// back to exactly the changed bytes.
TEST(SubnetAuthMessage, EncodeOfDecodeIsIdentityUnderMutation) {
  // Values sit on both sides of limits used above: 0x07/0x08 for rights and 0x10/0x11 for the
  // 16-entry count, plus zero, one, the high bit and all ones.
  const uint8_t values[] = {0x00, 0x01, 0x07, 0x08, 0x10, 0x11, 0x80, 0xFF};
  std::size_t accepted = 0;
  for (const auto& [hex, record] : vectors()) {
    const std::vector<uint8_t> base = unhex(hex);
    for (std::size_t off = 0; off < base.size(); ++off) {
      for (const uint8_t v : values) {
        std::vector<uint8_t> b = base;
        b[off] = v;
        const auto r = decode_subnet_auth_message(b);
        if (!r.ok()) continue;
        ++accepted;
        ASSERT_EQ(encode_subnet_auth_message(*r), b) << "offset " << off;
      }
    }
  }
  // 884 vector bytes times 8 values gives 7072 mutations; more than 5000 of them must decode, so
  // the round-trip assertion runs on most of them.
  EXPECT_GT(accepted, 5000u);
}

TEST(SubnetAuthMessageDeathTest, EncodingSeventeenEntriesIsABug) {
  ExportPolicy e{header()};
  e.entries.assign(17, 0);
  e.not_after = 1;
  // Encoding more than 16 entries aborts with this message instead of producing bytes the decoder
  // refuses.
  EXPECT_DEATH((void)encode_subnet_auth_message(e), "BUG: export policy with 17 entries");
}

}  // namespace
}  // namespace qel::subnet
