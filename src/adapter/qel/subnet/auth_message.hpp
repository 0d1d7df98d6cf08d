#pragma once
// The five signed records a subnet authority publishes: subnet descriptor (type 1), gateway
// advertisement (type 2), export policy (type 3), subnet floor (type 4) and subject floor (type 5).
//
// Wire form, little-endian; every kind starts with the same 74 bytes:
//   0 type | 1 version (1) | 2 authority id (32) | 34 subnet (u32) | 38 topology epoch (u32) |
//   42 signer key (32)
// then its own fields and a 64-byte Ed25519 signature by the signer key over the kind's label
// followed by the record from the version byte up to the byte before the signature. Sizes: 154,
// 202, 163 + 8 n (n = 0 to 16 entries), 158 and 191 bytes.
//
// The decoder checks the format only (type, exact length, version, validity-window order, rights
// mask); it verifies no signature and consults no authority. It never reads past its input and
// fails only with invalid_format, invalid_validity_window or invalid_rights. Encoding a record the
// decoder accepted yields exactly the decoded bytes. Pure functions, thread-safe.

#include "src/adapter/qel/subnet/authority.hpp"
#include "src/adapter/qel/subnet/subnet_error.hpp"
#include "src/adapter/qel/subnet/subnet_id.hpp"
#include "wire/src/crypto/ed25519.hpp"
#include "wire/src/result.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

namespace qel::subnet {

using Signature = wire::Ed25519Signature;

inline constexpr uint8_t kSubnetRecordVersion = 1;
inline constexpr std::size_t kSubnetRecordHeaderLen = 74;
inline constexpr std::size_t kSubnetDescriptorLen = 154;
inline constexpr std::size_t kGatewayAdvertisementLen = 202;
inline constexpr std::size_t kExportPolicyMinLen = 163;
inline constexpr std::size_t kExportPolicyMaxEntries = 16;
inline constexpr std::size_t kSubnetFloorRecordLen = 158;
inline constexpr std::size_t kSubjectFloorRecordLen = 191;

// The fields every kind carries at the same offsets (the type and version bytes are implied).
struct SubnetRecordHeader {
  AuthorityId authority_id{};
  SubnetId subnet;
  uint32_t topology_epoch = 0;
  RootKey signer{};

  friend bool operator==(const SubnetRecordHeader&, const SubnetRecordHeader&) = default;
};

struct SubnetDescriptor : SubnetRecordHeader {
  static constexpr uint8_t kType = 1;
  std::array<uint8_t, 16> body{};
  Signature signature{};
  friend bool operator==(const SubnetDescriptor&, const SubnetDescriptor&) = default;
};

struct GatewayAdvertisement : SubnetRecordHeader {
  static constexpr uint8_t kType = 2;
  std::array<uint8_t, 16> body_first{};
  std::array<uint8_t, 32> body_second{};
  uint64_t not_before = 0;  // seconds; smaller than not_after
  uint64_t not_after = 0;
  Signature signature{};
  friend bool operator==(const GatewayAdvertisement&, const GatewayAdvertisement&) = default;
};

struct ExportPolicy : SubnetRecordHeader {
  static constexpr uint8_t kType = 3;
  std::vector<uint64_t> entries;  // at most 16
  uint64_t policy_value = 0;
  uint64_t not_before = 0;
  uint64_t not_after = 0;
  Signature signature{};
  friend bool operator==(const ExportPolicy&, const ExportPolicy&) = default;
};

struct SubnetFloorRecord : SubnetRecordHeader {
  static constexpr uint8_t kType = 4;
  uint32_t floor = 0;
  uint64_t sequence = 0;
  uint64_t reserved = 0;  // carried and signed, not used by the receiver
  Signature signature{};
  friend bool operator==(const SubnetFloorRecord&, const SubnetFloorRecord&) = default;
};

struct SubjectFloorRecord : SubnetRecordHeader {
  static constexpr uint8_t kType = 5;
  std::array<uint8_t, 32> subject{};  // entity id
  uint8_t rights = 0;                 // 1 to 7: bits 0, 1, 2 name the three subnet rights
  uint32_t floor = 0;
  uint64_t sequence = 0;
  uint64_t reserved = 0;
  Signature signature{};
  friend bool operator==(const SubjectFloorRecord&, const SubjectFloorRecord&) = default;
};

using SubnetAuthMessage =
    std::variant<SubnetDescriptor, GatewayAdvertisement, ExportPolicy, SubnetFloorRecord, SubjectFloorRecord>;

Result<SubnetAuthMessage, SubnetRejectReason> decode_subnet_auth_message(std::span<const uint8_t> bytes);

// The exact wire bytes, type byte first. An export policy with more than 16 entries cannot be
// encoded: building one is a broken invariant (`bug`).
std::vector<uint8_t> encode_subnet_auth_message(const SubnetAuthMessage& message);

// The signed body of an export policy: bytes 1 to 98 + 8 n of its wire form (no type byte, no
// signature).
std::vector<uint8_t> encode_export_policy_body(const ExportPolicy& policy);

// The domain label of a record's kind.
std::string_view subnet_record_label(const SubnetAuthMessage& message);

// What the record's signature covers: its kind's label followed by its signed bytes.
std::vector<uint8_t> subnet_record_signed_message(const SubnetAuthMessage& message);

// True when the signer key is a valid Ed25519 key and the signature verifies (strictly) over
// `subnet_record_signed_message`. Says nothing about whether the signer is a root of an authority.
bool subnet_record_signature_valid(const SubnetAuthMessage& message);

// The header of any kind.
const SubnetRecordHeader& subnet_record_header(const SubnetAuthMessage& message);

// The key under which a node keeps a record and the floors of its subnet: authority id, topology
// epoch (LE), subnet (LE).
using SubnetRecordKey = std::array<uint8_t, 40>;
SubnetRecordKey subnet_record_key(const AuthorityId& authority, uint32_t epoch, SubnetId subnet);
inline SubnetRecordKey subnet_record_key(const SubnetRecordHeader& h) {
  return subnet_record_key(h.authority_id, h.topology_epoch, h.subnet);
}

}  // namespace qel::subnet
