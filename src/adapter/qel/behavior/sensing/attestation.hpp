#pragma once
// Delivery attestations: the fixed-width attestation bytes of a delivery, their BLAKE3 digest, the
// serving node's Ed25519 signature over the 32 digest bytes (no label in front: the digest's own
// derive-key context separates it from every other signed message), the check of a received
// delivery against the key bound to its serving node, and the summary the delivery decision keeps.
//
// Attestation bytes, little-endian, 141 bytes plus the name:
//   interest_key 32 | node 8 | epoch 8 | name length 8 | name | revision 8 | status 1 | kind tag 1 |
//   kind-1 detail 2 (else 0) | reading present 1 | reading as u128 nanoseconds 16 (else 0) | seq 8 |
//   interval as u128 nanoseconds 16 | owner_root 32
// The signature is never part of them. Thread-safe; pure apart from the signing key's use.

#include "src/adapter/qel/behavior/sensing/message.hpp"
#include "src/adapter/qel/behavior/sensing/sensing_key.hpp"
#include "src/adapter/qel/identity/entity_keypair.hpp"
#include "src/adapter/qel/identity/identity_proof.hpp"
#include "wire/src/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qel::sensing {

inline constexpr size_t kAttestationFixedLen = 141;

struct AttestationError {
  enum class Kind {
    NodeMismatch,     // "delivery names node {:#x} but the keypair is node {:#x}"
    ReadOnlyKeypair,  // "cannot sign a delivery with a public-only keypair"
  };

  Kind kind;
  uint64_t record_node = 0;   // NodeMismatch
  uint64_t keypair_node = 0;  // NodeMismatch

  std::string text() const;
  friend bool operator==(const AttestationError&, const AttestationError&) = default;
};

std::vector<uint8_t> encode_attestation_fields(const UnsignedDelivery& record);
// The attestation digest: BLAKE3 derive-key over the attestation bytes.
Key32 sensing_attestation_message(const UnsignedDelivery& record);

// Signs the record as the keypair's node; nothing is signed on a failure.
Result<SensingDelivery, AttestationError> sign_sensing_attestation(const identity::EntityKeypair& keypair,
                                                                   UnsignedDelivery record);

// True when the delivery's serving node has a bound entity key, that key derives the node's id,
// and the signature verifies (strictly) over the delivery's digest under it. The record's own
// fields never name the key.
bool verify_sensing_attestation(const identity::IdentityBindingTable& bindings, const SensingDelivery& delivery);
// The same against a key already looked up, with the delivery's digest already computed
// (`sensing_attestation_message`).
bool verify_sensing_attestation(const identity::EntityId& key, const SensingDelivery& delivery, const Key32& digest);

struct DeliverySummary {
  std::string name;
  Key32 interest_key{};
  uint64_t node = 0;
  uint64_t revision = 0;
  Duration interval;
  OptDuration reading;
  uint64_t epoch = 0;
  uint64_t seq = 0;
  Key32 digest{};
  uint8_t status = 0;

  friend bool operator==(const DeliverySummary&, const DeliverySummary&) = default;
};

// The summary of a delivery of the stream `key` (same name and interest key), or none. Call it
// only for a delivery that verified or that this node signed.
std::optional<DeliverySummary> summarize_delivery(const SensingKey& key, const SensingDelivery& delivery);

}  // namespace qel::sensing
