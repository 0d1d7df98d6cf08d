#pragma once
// Every domain label of the system, in one place.
//
// A label is a fixed ASCII string ending in a version. It is used exactly as its user says (as a
// BLAKE2s key, or as the prefix of signed or hashed bytes), never followed by a terminator. Labels
// are part of the wire format: every node must use the same bytes, so a value here never changes;
// a new format gets a new label with a new version.

#include <cstdint>
#include <span>
#include <string_view>

namespace qel::wire::labels {

// BLAKE2s key of the node id derived from an entity's public key.
inline constexpr std::string_view kNodeId = "qel-node-id-v1";
static_assert(kNodeId.size() == 14);

// BLAKE2s key of the origin hash derived from an entity's public key.
inline constexpr std::string_view kOrigin = "qel-origin-v1";
static_assert(kOrigin.size() == 13);

// Subnet records: the prefix of the signed bytes of each signed subnet control record.
inline constexpr std::string_view kSubnetDescriptor = "qel-subnet-descriptor-v1";
static_assert(kSubnetDescriptor.size() == 24);
inline constexpr std::string_view kSubnetGateway = "qel-subnet-gateway-ad-v1";
static_assert(kSubnetGateway.size() == 24);
inline constexpr std::string_view kSubnetExportPolicy = "qel-subnet-export-policy-v1";
static_assert(kSubnetExportPolicy.size() == 27);
inline constexpr std::string_view kSubnetFloor = "qel-subnet-floor-v1";
static_assert(kSubnetFloor.size() == 19);
inline constexpr std::string_view kSubnetSubjectFloor = "qel-subnet-subject-floor-v1";
static_assert(kSubnetSubjectFloor.size() == 27);

// Subnet credentials: the prefix of a grant's and an issuer grant's signed bytes, the BLAKE2s key
// of the credential-set digest, and the prefix of an admission presentation's signed bytes.
inline constexpr std::string_view kSubnetGrant = "qel-subnet-grant-v1";
static_assert(kSubnetGrant.size() == 19);
inline constexpr std::string_view kSubnetIssuerGrant = "qel-subnet-issuer-grant-v1";
static_assert(kSubnetIssuerGrant.size() == 26);
inline constexpr std::string_view kSubnetCredentialSet = "qel-subnet-credset-v1";
static_assert(kSubnetCredentialSet.size() == 21);
inline constexpr std::string_view kSubnetPresentation = "qel-subnet-presentation-v1";
static_assert(kSubnetPresentation.size() == 26);

// First 16 bytes of the Noise handshake prologue; the two node id prefixes follow.
inline constexpr std::string_view kHandshakePrologue = "qel-handshake-v1";
static_assert(kHandshakePrologue.size() == 16);

// Session key schedule: the input prefix of the first step (whose key is the handshake hash).
inline constexpr std::string_view kSessionSchedule = "qel-kdf-v1";
static_assert(kSessionSchedule.size() == 10);

// Session key schedule, second step: one label per key, named by direction.
inline constexpr std::string_view kPacketInitiatorToResponder = "qel-i2r-p-v1";
inline constexpr std::string_view kPacketResponderToInitiator = "qel-r2i-p-v1";
static_assert(kPacketInitiatorToResponder.size() == 12 && kPacketResponderToInitiator.size() == 12);
inline constexpr std::string_view kRouteHopInitiatorToResponder = "qel-i2r-rhop-v1";
inline constexpr std::string_view kRouteHopResponderToInitiator = "qel-r2i-rhop-v1";
static_assert(kRouteHopInitiatorToResponder.size() == 15 && kRouteHopResponderToInitiator.size() == 15);

// Prefix of the bytes a route-hop frame's keyed BLAKE2s tag covers.
inline constexpr std::string_view kRouteHopTag = "qel-route-hop-frames-v1";
static_assert(kRouteHopTag.size() == 23);

// Prefix of the signed message of an organisation certificate.
inline constexpr std::string_view kOrgCert = "qel-org-cert-v1";
static_assert(kOrgCert.size() == 15);

// BLAKE3 derive-key context of everything derived from an organisation's id for its audience (the
// sensing commitment among them).
inline constexpr std::string_view kOrgAudience = "qel-organisation-audience-1";
static_assert(kOrgAudience.size() == 27);

// Prefix of the signing bytes of a capability grant.
inline constexpr std::string_view kCapabilityGrant = "qel-capability-grant-sig-v1";
static_assert(kCapabilityGrant.size() == 27);

// BLAKE3 derive_key context of the trailer of an enrollment directory's floor-store snapshot.
inline constexpr std::string_view kFloorStoreSnapshot = "qel-subnet-floor-store-qmsf-v1";
static_assert(kFloorStoreSnapshot.size() == 30);

// Prefix of the transcript a prover signs to prove its entity key to a challenger.
inline constexpr std::string_view kIdentityProof = "qel-identity-proof-v1";
static_assert(kIdentityProof.size() == 21);

// Prefix of the signed bytes of an organisation-scoped announcement (its body follows).
inline constexpr std::string_view kOrgScopedAnnouncement = "qel-org-scoped-ann-v1";
static_assert(kOrgScopedAnnouncement.size() == 21);

// BLAKE3 derive-key context of a capability digest: the digest of one tag's text form as carried in
// organisation capability messages and named by capability grants.
inline constexpr std::string_view kOrgCapabilityDigest = "qel-org-capability-v1";
static_assert(kOrgCapabilityDigest.size() == 21);

// BLAKE3 derive-key context of an audience commitment, computed from an audience's 32-byte key.
inline constexpr std::string_view kAudienceCommitment = "qel-audience-commitment-v1";
static_assert(kAudienceCommitment.size() == 26);

// BLAKE2s key of a channel's id, derived from the channel name's bytes.
inline constexpr std::string_view kChannelId = "qel-redex-chanid-v1";
static_assert(kChannelId.size() == 19);

// Identity envelope: the BLAKE2s keys of the symmetric key (over the X25519 shared secret) and of
// the nonce (over the ephemeral public key followed by the target public key).
inline constexpr std::string_view kIdentityEnvelopeKey = "qel-idenv-seal-key-v1";
static_assert(kIdentityEnvelopeKey.size() == 21);
inline constexpr std::string_view kIdentityEnvelopeNonce = "qel-idenv-nonce-v1";
static_assert(kIdentityEnvelopeNonce.size() == 18);

// Prefix of the signing bytes of an operator's admin command and of an ICE proposal.
inline constexpr std::string_view kGrivixAdmin = "qel-grivix-admin-v1";
static_assert(kGrivixAdmin.size() == 19);
inline constexpr std::string_view kGrivixIce = "qel-grivix-ice-v1";
static_assert(kGrivixIce.size() == 17);

// Sensing: the BLAKE3 derive-key contexts of an interest key, of a constraints commitment and of a
// delivery's attestation digest (the digest is signed as it is, with no label in front).
inline constexpr std::string_view kSensingInterestKey = "qel-sensing-interest-v1";
static_assert(kSensingInterestKey.size() == 23);
inline constexpr std::string_view kSensingConstraints = "qel-sensing-constraints-v1";
static_assert(kSensingConstraints.size() == 26);
inline constexpr std::string_view kSensingAttestation = "qel-sensing-delivery-attest-v1";
static_assert(kSensingAttestation.size() == 30);

// A label's bytes, without a terminator.
inline std::span<const uint8_t> bytes(std::string_view label) {
  return {reinterpret_cast<const uint8_t*>(label.data()), label.size()};
}

}  // namespace qel::wire::labels
