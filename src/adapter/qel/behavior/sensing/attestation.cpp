/*
 * Builds the attestation bytes of a delivery, reduces them with a labelled BLAKE3 derive-key to a
 * 32-byte digest, and signs or verifies that digest with Ed25519. Signing checks the keypair's
 * node against the record before computing anything. Verifying looks up the entity key bound to
 * the delivery's node, checks that the key derives that node id, then checks the signature
 * strictly over a digest recomputed from the received fields. The summary recomputes the same
 * digest, so what is kept names exactly the signed bytes.
 */
#include "src/adapter/qel/behavior/sensing/attestation.hpp"

#include "src/adapter/qel/identity/derivation.hpp"
#include "wire/src/codec/fixed.hpp"
#include "wire/src/crypto/blake3.hpp"
#include "wire/src/labels.hpp"

#include <fmt/format.h>

#include <utility>

namespace qel::sensing {

std::string AttestationError::text() const {
  switch (kind) {
    case Kind::NodeMismatch:
      return fmt::format("delivery names node {:#x} but the keypair is node {:#x}", record_node, keypair_node);
    case Kind::ReadOnlyKeypair: return "cannot sign a delivery with a public-only keypair";
  }
  return "delivery attestation failed";
}

std::vector<uint8_t> encode_attestation_fields(const UnsignedDelivery& r) {
  std::vector<uint8_t> out;
  out.reserve(kAttestationFixedLen + r.name.size());
  out.insert(out.end(), r.interest_key.begin(), r.interest_key.end());
  wire::append_le<uint64_t>(out, r.node);
  wire::append_le<uint64_t>(out, r.epoch);
  // The name's length goes in as a u64 before its bytes, so the boundary between the name and the
  // revision that follows is unambiguous.
  wire::append_le<uint64_t>(out, r.name.size());
  out.insert(out.end(), r.name.begin(), r.name.end());
  wire::append_le<uint64_t>(out, r.revision);
  out.push_back(r.status);
  out.push_back(r.kind.wire_tag());
  wire::append_le<uint16_t>(out, r.kind.wire_detail());
  // A missing reading still writes its 16 zero bytes after the presence byte, keeping every later
  // field at a fixed offset; the presence byte tells an absent reading from a zero one.
  out.push_back(r.reading ? 1 : 0);
  const std::array<uint8_t, 16> reading = r.reading ? duration_nanos_le(*r.reading) : std::array<uint8_t, 16>{};
  out.insert(out.end(), reading.begin(), reading.end());
  wire::append_le<uint64_t>(out, r.seq);
  const std::array<uint8_t, 16> interval = duration_nanos_le(r.interval);
  out.insert(out.end(), interval.begin(), interval.end());
  out.insert(out.end(), r.owner_root.begin(), r.owner_root.end());
  return out;
}

Key32 sensing_attestation_message(const UnsignedDelivery& record) {
  return wire::blake3_derive_key(wire::labels::kSensingAttestation, encode_attestation_fields(record));
}

Result<SensingDelivery, AttestationError> sign_sensing_attestation(const identity::EntityKeypair& keypair,
                                                                   UnsignedDelivery record) {
  // The node check comes before signing, so a mismatch is reported even for a public-only keypair.
  if (record.node != keypair.node_id()) {
    return AttestationError{AttestationError::Kind::NodeMismatch, record.node, keypair.node_id()};
  }
  const Key32 digest = sensing_attestation_message(record);
  // `try_sign` yields nothing for a keypair without a secret key; the record is then dropped and
  // nothing is returned signed.
  auto signature = keypair.try_sign(digest);
  if (!signature) return AttestationError{AttestationError::Kind::ReadOnlyKeypair};
  SensingDelivery out;
  // Moves the whole record into the delivery's unsigned base part, so every attested field is
  // carried unchanged next to its signature.
  static_cast<UnsignedDelivery&>(out) = std::move(record);
  out.signature = *signature;
  return out;
}

bool verify_sensing_attestation(const identity::IdentityBindingTable& bindings, const SensingDelivery& delivery) {
  const std::optional<identity::EntityId> key = bindings.entity_of(delivery.node);
  // A node with no bound entity fails; otherwise the digest comes from the delivery's own fields,
  // never from anything the sender supplied as a digest.
  return key && verify_sensing_attestation(*key, delivery, sensing_attestation_message(delivery));
}

bool verify_sensing_attestation(const identity::EntityId& key, const SensingDelivery& delivery, const Key32& digest) {
  // The key must derive the node id the delivery names, so a binding that maps a node to an
  // unrelated key cannot pass.
  if (identity::derive_node_id(key) != delivery.node) return false;
  return wire::ed25519_verify_strict(key.bytes(), digest, delivery.signature);
}

std::optional<DeliverySummary> summarize_delivery(const SensingKey& key, const SensingDelivery& d) {
  // A delivery of another stream, by name or by interest key, yields none; past this check the
  // name and interest key taken from `key` equal the delivery's.
  if (d.name != key.name || d.interest_key != key.interest_key) return std::nullopt;
  return DeliverySummary{
      .name = key.name,
      .interest_key = key.interest_key,
      .node = d.node,
      .revision = d.revision,
      .interval = d.interval,
      .reading = d.reading,
      .epoch = d.epoch,
      .seq = d.seq,
      .digest = sensing_attestation_message(d),
      .status = d.status,
  };
}

}  // namespace qel::sensing
