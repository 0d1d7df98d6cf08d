// Delivery attestations: the fixed-width attestation bytes, the digest the serving node signs,
// signing only as oneself and only with a secret key, and the receiver's check against the key
// bound to the serving node (never a key the record names).
#include "src/adapter/qel/behavior/sensing/attestation.hpp"
#include "src/adapter/qel/identity/derivation.hpp"
#include "tests/support/test_bytes.hpp"
#include "wire/src/crypto/blake3.hpp"
#include "wire/src/labels.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qel::sensing {
inline namespace QEL_TEST_LOCAL {

using Bytes = std::vector<uint8_t>;
using wire::testing::hex;
using wire::testing::unhex;

UnsignedDelivery record_for(uint64_t node) {
  UnsignedDelivery d;
  d.interest_key.fill(0x01);
  d.node = node;
  d.epoch = 3;
  d.name = "ab";
  d.revision = 4;
  d.status = 1;
  d.kind = DeliveryKind{DeliveryKind::kDetail, 0x1234};
  d.reading = Duration(0, 7);
  d.seq = 5;
  d.interval = Duration(1, 5);
  d.owner_root.fill(0x02);
  return d;
}

// Traces the fixed layout field by field: 32 bytes of interest_key, then node as eight
// little-endian bytes (0x0102030405060708 is written 08 07 … 01), the name as an 8-byte length
// followed by its bytes, the kind as a tag byte plus two detail bytes, the reading as a presence
// byte plus 16 bytes, the interval as 16 bytes with no presence byte, and 32 bytes of owner_root.
TEST(Attestation, BytesAreFixedWidthLittleEndian) {
  // record_for fills every field with its own recognisable value, so each field's bytes can be
  // found in the encoding; only the node varies between callers.
  const Bytes got = encode_attestation_fields(record_for(0x0102030405060708));
  const Bytes expected = [] {
    Bytes b(32, 0x01);
    const Bytes mid = unhex(
        "0807060504030201"                  // node
        "0300000000000000"                  // epoch
        "0200000000000000" "6162"           // name
        "0400000000000000"                  // revision
        "01" "01" "3412"                    // status, kind tag, detail
        "01" "07000000000000000000000000000000"  // reading 7 ns
        "0500000000000000"                  // seq
        "05CA9A3B000000000000000000000000"  // interval 1 s 5 ns = 1,000,000,005
    );
    b.insert(b.end(), mid.begin(), mid.end());
    b.insert(b.end(), 32, 0x02);
    return b;
  }();
  EXPECT_EQ(hex(got), hex(expected));
  // The total is 32+8+8+8+2+8+1+1+2+1+16+8+16+32 = 143, which is the fixed length plus the name's
  // two bytes. kAttestationFixedLen therefore covers everything except the name bytes, including
  // the name's 8-byte length prefix.
  EXPECT_EQ(got.size(), kAttestationFixedLen + 2);
}

TEST(Attestation, TheDetailAndReadingBytesDependOnlyOnWhatIsThere) {
  UnsignedDelivery r = record_for(1);
  r.name.clear();
  // With an empty name only the fixed part remains, so 141 is the same constant the previous test
  // adds 2 to.
  EXPECT_EQ(encode_attestation_fields(r).size(), 141u);
  // Offset of the detail bytes with an empty name: interest_key, node, epoch, name length,
  // revision, status and the kind tag. The byte just before it is the tag.
  constexpr size_t kDetailAt = 32 + 8 + 8 + 8 + 8 + 1 + 1;
  // None of these tags is kDetail, so their 0x1234 detail must be encoded as two zero bytes. Tags
  // above 5 are written as 5; for example, tag 9 yields byte 5.
  for (uint8_t tag : {0, 2, 3, 4, 5, 9}) {
    r.kind = DeliveryKind{tag, 0x1234};
    const Bytes b = encode_attestation_fields(r);
    EXPECT_EQ(b[kDetailAt - 1], std::min<uint8_t>(tag, 5)) << int(tag);
    EXPECT_EQ(b[kDetailAt], 0) << int(tag);
    EXPECT_EQ(b[kDetailAt + 1], 0) << int(tag);
  }
  UnsignedDelivery absent = record_for(1), zero = record_for(1);
  absent.reading.reset();
  zero.reading = Duration::zero();
  // An absent reading and a zero reading must stay distinguishable, which the reading's presence
  // byte provides.
  EXPECT_NE(encode_attestation_fields(absent), encode_attestation_fields(zero));
  // The signed digest is BLAKE3 in derive-key mode under the attestation label, taken over exactly
  // the field bytes checked above.
  EXPECT_EQ(sensing_attestation_message(zero),
            wire::blake3_derive_key(wire::labels::kSensingAttestation, encode_attestation_fields(zero)));
}

// Each Signer generates a new keypair. node() derives the node id from it, so record_for(s.node())
// is a record this signer is allowed to sign.
struct Signer {
  identity::EntityKeypair keys = identity::EntityKeypair::generate();
  uint64_t node() const { return keys.node_id(); }
};

TEST(Attestation, SigningIsOnlyAsOneselfAndOnlyWithASecretKey) {
  const Signer s;
  const auto signed_ = sign_sensing_attestation(s.keys, record_for(s.node()));
  ASSERT_TRUE(signed_) << signed_.error().text();
  // Signing returns the unsigned fields unchanged, with a signature added.
  EXPECT_EQ(static_cast<const UnsignedDelivery&>(*signed_), record_for(s.node()));
  // The entity id's bytes serve as the Ed25519 public key, and the signature covers the digest,
  // not the raw field bytes.
  EXPECT_TRUE(wire::ed25519_verify(s.keys.entity_id().bytes(), sensing_attestation_message(*signed_), signed_->signature));

  const auto other = sign_sensing_attestation(s.keys, record_for(s.node() + 1));
  ASSERT_FALSE(other);
  // The error carries the record's node first and the signer's node second.
  EXPECT_EQ(other.error(), (AttestationError{AttestationError::Kind::NodeMismatch, s.node() + 1, s.node()}));

  // A keypair built from the public key alone can derive the node id but holds no secret to sign
  // with.
  const auto public_only = identity::EntityKeypair::from_public_key(s.keys.entity_id());
  EXPECT_EQ(sign_sensing_attestation(public_only, record_for(s.node())).error().kind,
            AttestationError::Kind::ReadOnlyKeypair);
  // The node check comes first.
  EXPECT_EQ(sign_sensing_attestation(public_only, record_for(1)).error().kind, AttestationError::Kind::NodeMismatch);
}

// Flipping a signature bit leaves the digest unchanged, so the digest is computed over the
// UnsignedDelivery fields only.
TEST(Attestation, TheSignatureIsNotPartOfTheDigest) {
  const Signer s;
  SensingDelivery a = *sign_sensing_attestation(s.keys, record_for(s.node()));
  SensingDelivery b = a;
  b.signature[0] ^= 1;
  EXPECT_EQ(sensing_attestation_message(a), sensing_attestation_message(b));
}

TEST(Attestation, AReceiverChecksTheKeyBoundToTheServingNode) {
  const Signer server, owner, stranger;
  identity::IdentityBindingTable bindings;
  const SensingDelivery d = *sign_sensing_attestation(server.keys, record_for(server.node()));
  // With an empty binding table there is no key to check against, so verification fails even
  // though the signature itself is valid.
  EXPECT_FALSE(verify_sensing_attestation(bindings, d)) << "no key bound yet";

  ASSERT_EQ(bindings.bind_first(server.node(), server.keys.entity_id()), identity::BindOutcome::Bound);
  EXPECT_TRUE(verify_sensing_attestation(bindings, d));

  SensingDelivery tampered = d;
  // Any field changed after signing changes the digest, so the original signature no longer
  // verifies.
  tampered.seq += 1;
  EXPECT_FALSE(verify_sensing_attestation(bindings, tampered));

  // Signed under the key that `owner_root` names: the record's own fields never name the key.
  UnsignedDelivery r = record_for(server.node());
  r.owner_root = owner.keys.entity_id().bytes();
  SensingDelivery forged;
  // Assigning through the base reference copies only the unsigned fields into the delivery; its
  // signature is set on the next line.
  static_cast<UnsignedDelivery&>(forged) = r;
  // The signature is valid for owner's key, but the verifier looks up server.node() in the
  // bindings and checks against server's key instead.
  forged.signature = owner.keys.sign(sensing_attestation_message(r));
  EXPECT_FALSE(verify_sensing_attestation(bindings, forged));

  // A binding whose key derives another node id is not trusted.
  ASSERT_EQ(bindings.bind_first(0x77, stranger.keys.entity_id()), identity::BindOutcome::Bound);
  UnsignedDelivery misbound = record_for(0x77);
  SensingDelivery m;
  static_cast<UnsignedDelivery&>(m) = misbound;
  // The signature verifies under the key bound to 0x77, so the refusal can only come from that key
  // deriving a different node id.
  m.signature = stranger.keys.sign(sensing_attestation_message(misbound));
  EXPECT_FALSE(verify_sensing_attestation(bindings, m));
}

TEST(DeliverySummary, OnlyForTheStreamsOwnNameAndKey) {
  const Signer s;
  const SensingDelivery d = *sign_sensing_attestation(s.keys, record_for(s.node()));
  // The stream key repeats the delivery's name, interest key and node.
  const SensingKey key{.name = "ab", .interest_key = d.interest_key, .node = s.node()};
  const auto summary = summarize_delivery(key, d);
  ASSERT_TRUE(summary);
  // The summary's digest is the same attestation message the signature covers.
  EXPECT_EQ(summary->digest, sensing_attestation_message(d));
  EXPECT_EQ(summary->seq, 5u);
  EXPECT_EQ(summary->reading, Duration(0, 7));
  EXPECT_EQ(summary->status, 1);
  // A different name yields no summary.
  EXPECT_FALSE(summarize_delivery(SensingKey{.name = "ac", .interest_key = d.interest_key}, d));
  // An interest key that differs from the delivery's also yields no summary, even though the name
  // matches.
  EXPECT_FALSE(summarize_delivery(SensingKey{.name = "ab", .interest_key = Key32{}}, d));
}

}  // namespace
}  // namespace qel::sensing
