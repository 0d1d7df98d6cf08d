/*
 * Tests how CapabilityAnnouncement is written to and read from JSON, the signed payload and strict
 * Ed25519 checks over it, and the owner binding drawn from its organisation certificate. minimal()
 * and full() build records whose exact JSON is spelled out in kMinimalJson and full_json(), so
 * writer tests compare whole strings and reader tests reuse that text. with_member() and
 * parse_error() feed the reader acceptance table. Signed holds a key and an announcement signed
 * with it, and its sign() has to be called again after any change for the signature to stay valid.
 * OwnerBindingCheck attaches a certificate and then re-signs, in that order, so the signature
 * covers the certificate.
 */
#include "src/adapter/qel/behavior/capability.hpp"

#include "src/adapter/qel/identity/entity_keypair.hpp"
#include "tests/support/test_keys.hpp"
#include "wire/src/hex.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qel::behavior {
inline namespace QEL_TEST_LOCAL {

using ::qel::testing::key_of;

// Concatenates n copies of s. When n is 0 the result is empty.
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Uses bytes 0 to 31 so the hex form reads "000102…1f", which matches the entity_id in
// kMinimalJson.
identity::EntityId sequential_id() {
  std::array<uint8_t, 32> b{};
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i);
  return identity::EntityId(b);
}

// Sets only the required members, each to a different small number, so every value can be found in
// the written JSON.
CapabilityAnnouncement minimal() {
  CapabilityAnnouncement a;
  a.node_id = 1;
  a.entity_id = sequential_id();
  a.version = 2;
  a.timestamp_ns = 3;
  a.ttl_secs = 4;
  return a;
}

// The exact bytes expected from minimal(). Unset optional members are absent, while capabilities
// is written even when its tags and metadata are empty.
const std::string kMinimalJson =
    R"({"node_id":1,"entity_id":"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f","version":2,)"
    R"("timestamp_ns":3,"ttl_secs":4,"capabilities":{"tags":[],"metadata":{}}})";

// Every member present, with byte patterns that are easy to read back.
CapabilityAnnouncement full() {
  CapabilityAnnouncement a = minimal();
  a.capabilities.tags.insert(Tag::parse("hardware.gpu").value());
  a.capabilities.metadata["region"] = "eu";
  a.signature.emplace();
  a.signature->fill(0x5A);
  a.hop_count = 3;
  a.reflex_addr = wire::SocketAddr::parse("192.0.2.1:9000");
  // The largest uint64 checks that node ids survive as integers and are not passed through a
  // floating-point value.
  a.allowed_nodes = {7, 18446744073709551615ull};
  a.allowed_subnets = {SubnetBytes{}};
  a.allowed_subnets[0][15] = 255;
  a.allowed_groups = {GroupBytes{}};
  identity::OrgCert cert;
  cert.org.fill(0x11);
  // Aggregate initialisation sets only byte 0 to 0x22 and leaves the other 31 bytes zero, which
  // gives the "22" followed by 31 "00" in full_json().
  cert.subject = identity::EntityId(std::array<uint8_t, 32>{0x22});
  cert.not_before = 1;
  cert.not_after = 2;
  cert.generation = 3;
  cert.aux = 4;
  cert.signature.fill(0x55);
  a.owner_cert = cert;
  a.noise_pubkey.emplace();
  a.noise_pubkey->fill(9);
  // The embedded quote checks that the writer escapes strings.
  a.rtc_bootstrap = "boot\"strap";
  a.rtc_addr = wire::SocketAddr::parse("[2001:db8::1]:443");
  a.rtc_stun_addr = "stun.example:3478";
  return a;
}

// owner_cert is one hex string in a fixed layout: org (32 bytes), subject (32), not_before (8),
// not_after (8), generation (4), aux (8), signature (64). That is 156 bytes, or 312 digits.
// Integers are little-endian, so not_before = 1 is written "0100000000000000". Subnets and groups
// are JSON arrays of numbers with 16 and 32 entries, and noise_pubkey is also a number array
// rather than hex.
std::string full_json() {
  const std::string zeros15 = repeat("0,", 15);
  return R"({"node_id":1,"entity_id":"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",)"
         R"("version":2,"timestamp_ns":3,"ttl_secs":4,)"
         R"("capabilities":{"tags":["hardware.gpu"],"metadata":{"region":"eu"}},)"
         R"("signature":")" + repeat("5a", 64) + R"(","hop_count":3,"reflex_addr":"192.0.2.1:9000",)"
         R"("allowed_nodes":[7,18446744073709551615],"allowed_subnets":[[)" + zeros15 + R"(255]],)"
         R"("allowed_groups":[[)" + zeros15 + zeros15 + R"(0,0]],"owner_cert":")" + repeat("11", 32) + "22" +
         repeat("00", 31) + "0100000000000000" + "0200000000000000" + "03000000" + "0400000000000000" +
         repeat("55", 64) + R"(","noise_pubkey":[)" + repeat("9,", 31) + R"(9],"rtc_bootstrap":"boot\"strap",)"
         R"("rtc_addr":"[2001:db8::1]:443","rtc_stun_addr":"stun.example:3478"})";
}

// The JSON of `a` with `member` (a "key":value text) inserted before the closing brace.
std::string with_member(const CapabilityAnnouncement& a, std::string_view member) {
  // This works only because to_json() ends with the object's closing brace. pop_back removes that
  // brace so the member can be added before it.
  std::string json = a.to_json();
  json.pop_back();
  return json + "," + std::string(member) + "}";
}

// Returns "<parsed>" on success and the reader's error text otherwise, so one string can be both
// compared and searched.
std::string parse_error(std::string_view text) {
  auto a = CapabilityAnnouncement::parse(text);
  return a ? "<parsed>" : a.error();
}

// Besides matching exact bytes, both records must round-trip through from_json, and clone() must
// give an equal record.
TEST(AnnouncementJson, ExactBytesOfTheMinimalAndTheFullRecord) {
  EXPECT_EQ(minimal().to_json(), kMinimalJson);
  EXPECT_EQ(full().to_json(), full_json());
  for (const auto& a : {minimal(), full()}) {
    const auto back = CapabilityAnnouncement::from_json(a.to_json());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, a);
    EXPECT_EQ(back->clone(), a);
  }
}

// Optional members come after capabilities, and signature comes before hop_count.
TEST(AnnouncementJson, SignatureAndHopCountArePlacedAfterTheCapabilitiesOnlyWhenSet) {
  CapabilityAnnouncement a = minimal();
  a.hop_count = 1;
  EXPECT_NE(a.to_json().find(R"("metadata":{}},"hop_count":1})"), std::string::npos) << a.to_json();
  a.signature.emplace();
  a.signature->fill(0xAB);
  EXPECT_NE(a.to_json().find(R"("metadata":{}},"signature":")" + repeat("ab", 64) + R"(","hop_count":1})"),
            std::string::npos)
      << a.to_json();
}

// Each case either must parse, or must fail with an error that contains the listed text. from_json
// must agree, returning a value exactly when parse accepts.
TEST(AnnouncementJson, ReaderAcceptanceTable) {
  const CapabilityAnnouncement m = minimal();
  const std::string j = kMinimalJson;
  struct Case {
    std::string name;
    std::string text;
    // An empty string means the text must be accepted.
    std::string error;  // empty: accepted
  };
  // nodes64 has 64 entries, the largest count accepted. nodes65 has one more.
  const std::string nodes64 = "[" + repeat("1,", 63) + "1]";
  const std::string nodes65 = "[" + repeat("1,", 64) + "1]";
  const std::string subnet = "[" + repeat("0,", 15) + "0]";
  const std::string subnets65 = "[" + repeat(subnet + ",", 64) + subnet + "]";
  // 312 hex digits is 156 bytes, the full certificate length shown in full_json().
  const std::string cert312 = "\"" + repeat("ab", 156) + "\"";
  // Some points from the table. null is accepted for signature, reflex_addr and owner_cert, but
  // rejected for hop_count and allowed_nodes. 310 certificate digits have an even count but the
  // wrong length, so the wire format fails. 311 digits fail for being odd. 2^64 as node_id is
  // reported as a floating-point value. A duplicate node_id is rejected even when it repeats the
  // same number, while an unknown member is accepted whatever it holds, duplicate keys inside
  // included.
  const Case cases[] = {
      {"the minimal record", j, ""},
      {"leading and trailing whitespace", " \n" + j + " \t\r\n", ""},
      {"a trailing comma", j + ",", "trailing comma"},
      {"a second object", j + j, "second object"},
      {"a NUL and junk after the record", j + std::string("\0junk", 5), "NUL byte in JSON text"},
      {"empty input", "", "empty"},
      {"signature null", with_member(m, R"("signature":null)"), ""},
      {"hop_count null", with_member(m, R"("hop_count":null)"), "invalid type: null, expected u8"},
      {"hop_count 256", with_member(m, R"("hop_count":256)"), "invalid value"},
      {"reflex_addr null", with_member(m, R"("reflex_addr":null)"), ""},
      {"reflex_addr without a port", with_member(m, R"("reflex_addr":"192.0.2.1")"), "invalid socket address syntax"},
      {"reflex_addr a number", with_member(m, R"("reflex_addr":1)"), "expected socket address"},
      {"allowed_nodes null", with_member(m, R"("allowed_nodes":null)"), "expected a sequence"},
      {"64 allowed nodes", with_member(m, R"("allowed_nodes":)" + nodes64), ""},
      {"65 allowed nodes", with_member(m, R"("allowed_nodes":)" + nodes65), "allowed_nodes has 65 entries (max 64)"},
      {"65 allowed subnets", with_member(m, R"("allowed_subnets":)" + subnets65),
       "allowed_subnets has 65 entries (max 64)"},
      {"a subnet of 15 bytes", with_member(m, R"("allowed_subnets":[[)" + repeat("0,", 14) + "0]]"),
       "invalid length 15, expected an array of length 16"},
      {"a subnet byte of 256", with_member(m, R"("allowed_subnets":[[)" + repeat("0,", 15) + "256]]"),
       "invalid value: integer `256`, expected u8"},
      {"a group of 16 bytes", with_member(m, R"("allowed_groups":[)" + subnet + "]"),
       "invalid length 16, expected an array of length 32"},
      {"owner_cert of 310 digits", with_member(m, R"("owner_cert":")" + repeat("ab", 155) + R"(")"),
       "invalid wire format"},
      {"owner_cert of 311 digits", with_member(m, R"("owner_cert":")" + repeat("ab", 155) + R"(a")"),
       "Odd number of digits"},
      {"owner_cert of 312 digits", with_member(m, R"("owner_cert":)" + cert312), ""},
      {"owner_cert null", with_member(m, R"("owner_cert":null)"), ""},
      {"noise_pubkey of 31 bytes", with_member(m, R"("noise_pubkey":[)" + repeat("1,", 30) + "1]"),
       "expected an array of length 32"},
      {"rtc_bootstrap a number", with_member(m, R"("rtc_bootstrap":5)"), "expected a string"},
      {"node_id twice with the same number", with_member(m, R"("node_id":1)"), "duplicate field `node_id`"},
      {"an unknown member holding anything", with_member(m, R"("extra":{"a":[1,{"b":null,"b":2}]})"), ""},
      {"node_id beyond 64 bits", R"({"node_id":18446744073709551616)" + j.substr(j.find(',')),
       "invalid type: floating point"},
      {"a negative version", std::string(j).replace(j.find("\"version\":2"), 11, "\"version\":-1"),
       "invalid value: integer `-1`, expected u64"},
      {"ttl_secs beyond 32 bits", std::string(j).replace(j.find("\"ttl_secs\":4"), 12, "\"ttl_secs\":4294967296"),
       "expected u32"},
      {"ttl_secs missing", std::string(j).replace(j.find(",\"ttl_secs\":4"), 13, ""), "missing field `ttl_secs`"},
      {"an entity id of 31 bytes", std::string(j).replace(j.find("1e1f"), 4, "1e"), "entity_id must be 32 bytes"},
      {"an entity id of odd length", std::string(j).replace(j.find("1e1f"), 4, "1e1"), "Odd number of digits"},
      {"an entity id with a bad digit", std::string(j).replace(j.find("1e1f"), 4, "1e1g"),
       "Invalid character g at position 63"},
      {"a signature of 63 bytes", with_member(m, R"("signature":")" + repeat("ab", 63) + R"(")"),
       "signature must be 64 bytes"},
      {"a string", R"("x")", "invalid type: string \"x\", expected struct CapabilityAnnouncement"},
      {"an empty tag", std::string(j).replace(j.find("\"tags\":[]"), 9, R"("tags":[""])"),
       "capability tag must be non-empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = parse_error(c.text);
    if (c.error.empty()) {
      EXPECT_EQ(got, "<parsed>");
    } else if (c.error == "trailing comma" || c.error == "second object" || c.error == "empty") {
      EXPECT_NE(got, "<parsed>");
    } else {
      EXPECT_NE(got.find(c.error), std::string::npos) << c.name << ": " << got;
    }
    // Runs for every case, including the ones whose error text was not checked.
    EXPECT_EQ(CapabilityAnnouncement::from_json(c.text).has_value(), c.error.empty());
  }
}

// Upper-case entity hex is read and then written back in lower case. The unknown "extra" member is
// dropped. Together these give exactly kMinimalJson.
TEST(AnnouncementJson, UnknownMembersAreNotKeptAndHexCaseIsNormalised) {
  std::string upper = kMinimalJson;
  upper.replace(upper.find("0a0b0c0d0e0f"), 12, "0A0B0C0D0E0F");
  const auto a = CapabilityAnnouncement::from_json(with_member(*CapabilityAnnouncement::from_json(upper),
                                                               R"("extra":[1,2,3])"));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->to_json(), kMinimalJson);
}

// In the array form, the six required members are given in object order and the rest take their
// defaults, so the result equals minimal(). Five elements are rejected with a position in the
// message. The 11 extra elements make 17, and they follow the member order of the object form,
// from signature through rtc_stun_addr. An 18th element is rejected.
TEST(AnnouncementJson, PositionalFormTakesSixToSeventeenElements) {
  const std::string six = R"([1,"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",2,3,4,{}])";
  const auto a = CapabilityAnnouncement::from_json(six);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(*a, minimal());

  EXPECT_EQ(parse_error(R"([1,"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",2,3,4])"),
            "invalid length 5, expected struct CapabilityAnnouncement with 17 elements at line 1 column 76");
  const std::string seventeen = six.substr(0, six.size() - 1) + R"(,null,0,"192.0.2.1:1",[],[],[],null,null,"b",null,"s"])";
  const auto b = CapabilityAnnouncement::from_json(seventeen);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->reflex_addr, wire::SocketAddr::parse("192.0.2.1:1"));
  EXPECT_EQ(b->rtc_bootstrap, "b");
  EXPECT_EQ(b->rtc_stun_addr, "s");
  EXPECT_NE(parse_error(seventeen.substr(0, seventeen.size() - 1) + ",null]").find("expected fewer elements in array"),
            std::string::npos);
}

// The cases cover IPv4, IPv6, a scope id and a v4-mapped address. Each must parse back equal and
// be written back as its original text.
TEST(AnnouncementJson, SocketAddressesSurviveAParseAndAWrite) {
  for (const char* text : {"192.0.2.1:9000", "0.0.0.0:0", "[2001:db8::1]:9000", "[::1]:1", "[fe80::1%2]:80",
                           "[::ffff:192.0.2.1]:5"}) {
    SCOPED_TRACE(text);
    CapabilityAnnouncement a = minimal();
    a.reflex_addr = wire::SocketAddr::parse(text);
    ASSERT_TRUE(a.reflex_addr.has_value());
    a.rtc_addr = a.reflex_addr;
    const auto back = CapabilityAnnouncement::from_json(a.to_json());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, a);
    EXPECT_NE(a.to_json().find(std::string("\"reflex_addr\":\"") + text + "\""), std::string::npos);
  }
}

// ---- signature and owner binding ----

std::span<const uint8_t> as_bytes(const std::string& s) {
  // A view of the string's bytes, not a copy, so it is valid only while s lives and stays
  // unchanged.
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// node_id and entity_id come from the key, so the record's identity matches its signer, which the
// owner-binding checks depend on.
struct Signed {
  identity::EntityKeypair key = identity::EntityKeypair::from_signing_key(key_of(7));
  CapabilityAnnouncement a;

  Signed() {
    a.node_id = key.node_id();
    a.entity_id = key.entity_id();
    a.version = 9;
    a.timestamp_ns = 1'700'000'000'000'000'000ull;
    a.ttl_secs = 300;
    a.capabilities.tags.insert(Tag::parse("hardware.memory_gb=16").value());
    a.capabilities.metadata["region"] = "eu";
    a.reflex_addr = wire::SocketAddr::parse("192.0.2.1:9000");
    sign();
  }
  // Signs signed_payload(), so anything that changes that payload needs a new sign() call for
  // verify_signature() to pass.
  void sign() { a.signature = key.sign(as_bytes(a.signed_payload())); }
};

// signed_payload() equals to_json() with the signature cleared and hop_count 0. A hop_count of 0
// is omitted, which is why minimal()'s payload is exactly kMinimalJson. Relays can therefore
// change hop_count without breaking the signature.
TEST(AnnouncementSignature, TheTranscriptLeavesOutSignatureAndHopCount) {
  CapabilityAnnouncement a = minimal();
  EXPECT_EQ(a.signed_payload(), kMinimalJson);
  const CapabilityAnnouncement f = full();
  CapabilityAnnouncement g = f;
  g.signature.reset();
  g.hop_count = 0;
  EXPECT_EQ(f.signed_payload(), g.to_json());
  EXPECT_EQ(f.signed_payload(), g.signed_payload());
}

// The re-read text differs in hex case, member order, whitespace and hop_count, yet it verifies.
// Verification therefore rebuilds the payload from the parsed fields instead of using the received
// bytes.
TEST(AnnouncementSignature, VerifiesFromAnyFaithfulTextAndNotAfterTampering) {
  Signed s;
  EXPECT_EQ(s.a.verify_signature(), SignatureCheck::Verified);

  // Upper-case hex, members reordered, whitespace, a raised hop count: the same record.
  std::string text = s.a.to_json();
  const std::string entity_hex = wire::hex_encode(s.a.entity_id.bytes());
  std::string upper = entity_hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  text.replace(text.find(entity_hex), entity_hex.size(), upper);
  // Moves the capabilities member to just before the closing brace. This relies on signature
  // directly following capabilities, as the earlier ordering test shows.
  const std::size_t caps = text.find(",\"capabilities\"");
  const std::size_t sig = text.find(",\"signature\"");
  const std::string moved = text.substr(caps, sig - caps);
  text.erase(caps, moved.size());
  text.insert(text.size() - 1, moved);
  // s.a has hop_count 0, so its JSON has no hop_count member and prepending one does not create a
  // duplicate.
  text = "{ \"hop_count\" : 4 ," + text.substr(1);
  const auto reordered = CapabilityAnnouncement::from_json(text);
  ASSERT_TRUE(reordered.has_value()) << text;
  EXPECT_EQ(reordered->hop_count, 4);
  EXPECT_EQ(reordered->verify_signature(), SignatureCheck::Verified);

  struct Tamper {
    const char* name;
    void (*change)(CapabilityAnnouncement&);
  };
  // Each change edits a field covered by the signature and does not re-sign.
  const Tamper tampers[] = {
      {"a tag added", [](CapabilityAnnouncement& a) { a.capabilities.tags.insert(Tag::parse("heat:1").value()); }},
      {"a metadata entry added", [](CapabilityAnnouncement& a) { a.capabilities.metadata["x"] = ""; }},
      {"ttl", [](CapabilityAnnouncement& a) { ++a.ttl_secs; }},
      {"timestamp", [](CapabilityAnnouncement& a) { --a.timestamp_ns; }},
      {"address", [](CapabilityAnnouncement& a) { a.reflex_addr = wire::SocketAddr::parse("192.0.2.1:9001"); }},
      {"address dropped", [](CapabilityAnnouncement& a) { a.reflex_addr.reset(); }},
      {"rtc text", [](CapabilityAnnouncement& a) { a.rtc_bootstrap = ""; }},
      {"version", [](CapabilityAnnouncement& a) { ++a.version; }},
      {"node id", [](CapabilityAnnouncement& a) { ++a.node_id; }},
  };
  for (const auto& t : tampers) {
    SCOPED_TRACE(t.name);
    CapabilityAnnouncement a = s.a;
    t.change(a);
    EXPECT_EQ(a.verify_signature(), SignatureCheck::NotVerified);
  }
  // A missing signature gives NotVerified, the same result as a wrong one.
  CapabilityAnnouncement unsigned_copy = s.a;
  unsigned_copy.signature.reset();
  EXPECT_EQ(unsigned_copy.verify_signature(), SignatureCheck::NotVerified);
}

// On a decode failure the test records a failure and returns whatever the helper left in the
// zero-initialised array.
std::array<uint8_t, 32> raw32(std::string_view hex) {
  std::array<uint8_t, 32> out{};
  EXPECT_TRUE(wire::hex_decode_into(hex, out).ok());
  return out;
}

TEST(AnnouncementSignature, StrictVerification) {
  Signed s;
  const auto kIdentity = raw32("0100000000000000000000000000000000000000000000000000000000000000");
  const auto kOrderTwo = raw32("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  const auto kNotAPoint = raw32("0200000000000000000000000000000000000000000000000000000000000000");
  // The group order L, little-endian.
  const auto kL = raw32("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");

  // An entity id that cannot be read as a key gives InvalidKey, which is kept separate from
  // NotVerified.
  CapabilityAnnouncement not_a_point = s.a;
  not_a_point.entity_id = identity::EntityId(kNotAPoint);
  EXPECT_EQ(not_a_point.verify_signature(), SignatureCheck::InvalidKey);

  // S + L verifies in the group but is not canonical.
  CapabilityAnnouncement high_s = s.a;
  // Adds kL to S, the signature's second 32 bytes, byte by byte in little-endian order, carrying
  // into the next byte. The zero-carry assert makes sure the sum still fits in 32 bytes.
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = (*high_s.signature)[32 + i] + kL[i] + carry;
    (*high_s.signature)[32 + i] = static_cast<uint8_t>(sum);
    carry = sum >> 8;
  }
  ASSERT_EQ(carry, 0u);
  EXPECT_EQ(high_s.verify_signature(), SignatureCheck::NotVerified);

  // A small-order key with R = identity and S = 0 satisfies the group equation for any message.
  CapabilityAnnouncement small_key = s.a;
  small_key.entity_id = identity::EntityId(kIdentity);
  small_key.signature.emplace();
  std::copy(kIdentity.begin(), kIdentity.end(), small_key.signature->begin());
  std::fill(small_key.signature->begin() + 32, small_key.signature->end(), 0);
  EXPECT_EQ(small_key.verify_signature(), SignatureCheck::NotVerified);

  // Only R is replaced. The key stays valid, and the result is still rejected.
  CapabilityAnnouncement small_r = s.a;
  std::copy(kOrderTwo.begin(), kOrderTwo.end(), small_r.signature->begin());
  EXPECT_EQ(small_r.verify_signature(), SignatureCheck::NotVerified);
}

// The certificate window is one day (86,400 s), starting at kNotBefore, with generation 5.
class OwnerBindingCheck : public ::testing::Test {
 protected:
  static constexpr uint64_t kNotBefore = 1'000'000;
  static constexpr uint64_t kNotAfter = kNotBefore + 86'400;
  static constexpr uint32_t kGeneration = 5;

  OwnerBindingCheck() { certify(kNotBefore, kNotAfter); }

  // The subject defaults to the announcement's own entity. The organisation signs the certificate,
  // and then the announcement is re-signed because owner_cert is part of its signed payload.
  void certify(uint64_t not_before, uint64_t not_after, std::optional<identity::EntityId> subject = std::nullopt) {
    identity::OrgCert cert;
    cert.subject = subject.value_or(s_.a.entity_id);
    cert.not_before = not_before;
    cert.not_after = not_after;
    cert.generation = kGeneration;
    cert.sign(org_);
    s_.a.owner_cert = cert;
    s_.sign();
  }

  // verified is passed straight through. A false value yields no binding even when everything else
  // holds.
  std::optional<identity::OwnerBinding> check(uint64_t now, const identity::FloorMap* floors = nullptr,
                                              bool verified = true) const {
    return s_.a.verified_owner(verified, floors, now);
  }

  // The organisation key is key_of(1), separate from the entity's key_of(7).
  wire::Ed25519SigningKey org_ = key_of(1);
  Signed s_;
};

// The window is half-open: kNotBefore and kNotAfter - 1 are inside, while kNotAfter and kNotBefore
// - 1 are outside.
TEST_F(OwnerBindingCheck, ABindingNamesTheOrganisationTheEntityAndTheGeneration) {
  ASSERT_EQ(s_.a.verify_signature(), SignatureCheck::Verified);
  const auto binding = check(kNotBefore);
  ASSERT_TRUE(binding.has_value());
  EXPECT_EQ(*binding, (identity::OwnerBinding{org_.public_key(), s_.a.entity_id, kGeneration}));
  EXPECT_TRUE(check(kNotAfter - 1).has_value());
  EXPECT_FALSE(check(kNotAfter).has_value());
  EXPECT_FALSE(check(kNotBefore - 1).has_value());
  EXPECT_FALSE(check(kNotBefore, nullptr, /*verified=*/false).has_value());
}

// A window exactly MAX_ORG_CERT_TTL_SECS wide passes and one second more fails. A zero-width
// window also fails, which fits the half-open rule.
TEST_F(OwnerBindingCheck, TheWindowIsAtMostTwoYears) {
  certify(kNotBefore, kNotBefore + identity::MAX_ORG_CERT_TTL_SECS);
  EXPECT_TRUE(check(kNotBefore).has_value());
  certify(kNotBefore, kNotBefore + identity::MAX_ORG_CERT_TTL_SECS + 1);
  EXPECT_FALSE(check(kNotBefore).has_value());
  certify(kNotBefore, kNotBefore);
  EXPECT_FALSE(check(kNotBefore).has_value());
}

// A floor is checked only for its own (organisation, subject) pair. A generation equal to the
// floor passes and one below it fails. A floor stored for a different organisation has no effect.
TEST_F(OwnerBindingCheck, TheFloorOfTheOrganisationAndSubjectHolds) {
  identity::FloorMap floors;
  EXPECT_TRUE(check(kNotBefore, &floors).has_value());
  floors[identity::FloorKey{org_.public_key(), s_.a.entity_id}] = kGeneration;
  EXPECT_TRUE(check(kNotBefore, &floors).has_value());
  floors[identity::FloorKey{org_.public_key(), s_.a.entity_id}] = kGeneration + 1;
  EXPECT_FALSE(check(kNotBefore, &floors).has_value());
  EXPECT_TRUE(check(kNotBefore).has_value());  // without floors the generation plays no part
  identity::FloorMap other;
  other[identity::FloorKey{key_of(2).public_key(), s_.a.entity_id}] = 99;
  EXPECT_TRUE(check(kNotBefore, &other).has_value());
}

// After the node_id flip the announcement is re-signed, so its signature verifies, yet there is no
// binding because node_id no longer comes from the certified entity's key.
TEST_F(OwnerBindingCheck, SubjectNodeIdAndCertificateSignatureMustHold) {
  certify(kNotBefore, kNotAfter, identity::EntityId(key_of(8).public_key()));
  EXPECT_FALSE(check(kNotBefore).has_value());

  certify(kNotBefore, kNotAfter);
  s_.a.node_id ^= 1;
  s_.sign();
  EXPECT_EQ(s_.a.verify_signature(), SignatureCheck::Verified);
  EXPECT_FALSE(check(kNotBefore).has_value());

  certify(kNotBefore, kNotAfter);
  // The announcement is not re-signed here, but the certificate's own signature check is enough to
  // refuse the binding.
  s_.a.owner_cert->generation += 1;  // no longer what the organisation signed
  EXPECT_FALSE(check(kNotBefore).has_value());

  s_.a.owner_cert.reset();
  EXPECT_FALSE(check(kNotBefore).has_value());
}

// The wall clock reads kNotBefore seconds plus 999 ms, which is inside the window.
TEST_F(OwnerBindingCheck, TheClockOverloadReadsWholeSeconds) {
  const ManualClock clock(MonoTime{}, WallTime{std::chrono::seconds(kNotBefore) + std::chrono::milliseconds(999)});
  EXPECT_TRUE(s_.a.verified_owner(true, nullptr, clock).has_value());
}

}  // namespace
}  // namespace qel::behavior
