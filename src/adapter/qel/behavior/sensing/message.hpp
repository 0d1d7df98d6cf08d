#pragma once
// The sensing wire records: `SensingMessage` (interests and interest-key notices, subprotocol
// 0x0C02) and `SensingDelivery` (signed reports of a serving node, 0x0C03), one record per event in
// the compact record encoding, at most 4096 bytes each.
//
// Message kinds and their fields in wire order:
//   0  name, constraints_bytes, constraints_commitment, duration_a, duration_b, target, count,
//      interest_key, duration_c, duration_d, owner_root, node
//   1  node, name, constraints_bytes, constraints_commitment, duration_a, duration_b, target, count,
//      marker (always 0), owner_root, interest_key, duration_c, duration_d
//   2  interest_key, optional u64 node
//   3  the fields of kind 0, then owner_cert
//   4  the fields of kind 1, then owner_cert
// Elements: 32-byte values as 0x20 and the bytes, signatures as 0x40 and 64 bytes, the owner
// certificate as varint 156 and its bytes (any other length is refused); optional durations as
// 0, or 1 and seconds and nanoseconds; durations read with nanoseconds of a second or more
// carried into the seconds (refused when the seconds then overflow).
//
// Decoding is strict (minimal varints of the field's width, exact fixed lengths, valid UTF-8, no
// trailing byte) and never allocates by a declared count: a count is accepted only when the bytes
// left could hold that many items. Pure; thread-safe.

#include "src/adapter/qel/behavior/sensing/interest.hpp"
#include "src/adapter/qel/identity/org_cert.hpp"
#include "wire/src/codec/record.hpp"
#include "wire/src/crypto/ed25519.hpp"
#include "wire/src/result.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qel::sensing {

inline constexpr size_t kMaxSensingRecordLen = 4096;

using OwnerCertBytes = std::array<uint8_t, identity::kOrgCertLen>;

struct SensingEncodeError {
  enum class Kind {
    TooLarge,   // "sensing record of {} bytes is too large (max 4096)"
    Serialize,  // "sensing record could not be written (code {})"
  };

  Kind kind;
  uint64_t value = 0;  // TooLarge: the encoded length; Serialize: the writer's code

  std::string text() const;
  friend bool operator==(const SensingEncodeError&, const SensingEncodeError&) = default;
};

struct SensingDecodeError {
  enum class Kind {
    Empty,             // "empty sensing event"
    TooLarge,          // "sensing event of {} bytes is too large (max 4096)"
    Record,            // the record reader's text
    UnknownKind,       // "unknown sensing message kind {}"
    FixedLength,       // "fixed-size field at offset {} announces {} bytes (expected {})"
    DurationOverflow,  // "duration at offset {} overflows its seconds"
    Marker,            // "marker at offset {} is {} (expected 0)"
    TargetKind,        // "unknown sensing target kind {} at offset {}"
    CountMode,         // "unknown count policy mode {} at offset {}"
    Status,            // "delivery status {} at offset {} is above 2"
    DeliveryKind,      // "unknown delivery kind {} at offset {}"
  };

  Kind kind;
  size_t offset = 0;
  uint64_t value = 0;     // the offending length, kind, marker, mode, status or tag
  uint64_t expected = 0;  // FixedLength: the length required
  wire::RecordError record{};  // Record only

  std::string text() const;
  friend bool operator==(const SensingDecodeError&, const SensingDecodeError&) = default;
};

struct SensingMessage {
  uint8_t kind = 1;  // 0 to 4

  // Kinds 0, 1, 3 and 4.
  uint64_t node = 0;
  std::string name;
  std::vector<uint8_t> constraints_bytes;
  Key32 constraints_commitment{};
  OptDuration duration_a;
  OptDuration duration_b;
  SensingTarget target;
  CountPolicy count;
  Key32 owner_root{};
  Duration duration_c;
  Duration duration_d;
  OwnerCertBytes owner_cert{};  // kinds 3 and 4

  Key32 interest_key{};                 // every kind
  std::optional<uint64_t> notice_node;  // kind 2

  bool carries_interest() const { return kind != 2; }

  Result<std::vector<uint8_t>, SensingEncodeError> encode() const;
  static Result<SensingMessage, SensingDecodeError> decode(std::span<const uint8_t> event);

  friend bool operator==(const SensingMessage&, const SensingMessage&) = default;
};

// What a delivery reports: tag 0 to 5, with a u16 detail for tag 1 only. A tag above 5 is written
// as 5.
struct DeliveryKind {
  uint8_t tag = 0;
  uint16_t detail = 0;

  static constexpr uint8_t kReading = 0;
  static constexpr uint8_t kDetail = 1;
  static constexpr uint8_t kRegistration = 5;

  // The tag as written (at most 5) and the detail as written (0 unless tag 1).
  uint8_t wire_tag() const { return tag > kRegistration ? kRegistration : tag; }
  uint16_t wire_detail() const { return wire_tag() == kDetail ? detail : 0; }

  friend bool operator==(const DeliveryKind&, const DeliveryKind&) = default;
};

// A delivery before it is signed.
struct UnsignedDelivery {
  Key32 interest_key{};
  uint64_t node = 0;  // the serving node, the one that signs
  uint64_t epoch = 0;
  std::string name;
  uint64_t revision = 0;
  uint8_t status = 0;  // 0 to 2
  DeliveryKind kind;
  OptDuration reading;
  uint64_t seq = 0;
  Duration interval;
  Key32 owner_root{};

  friend bool operator==(const UnsignedDelivery&, const UnsignedDelivery&) = default;
};

struct SensingDelivery : UnsignedDelivery {
  wire::Ed25519Signature signature{};

  static Result<SensingDelivery, SensingDecodeError> decode(std::span<const uint8_t> event);

  friend bool operator==(const SensingDelivery&, const SensingDelivery&) = default;
};

// The bytes of a signed delivery.
Result<std::vector<uint8_t>, SensingEncodeError> sensing_record_encode(const SensingDelivery& delivery);

// ---- element writers and readers ----------------------------------------------------------

// 0 when `b` is all ones (absent); otherwise 1, `a` and `b` as varints.
void write_optional_pair(wire::RecordWriter& w, uint64_t a, uint32_t b);
void write_optional_duration(wire::RecordWriter& w, const OptDuration& d);
void write_duration(wire::RecordWriter& w, Duration d);
void write_id32(wire::RecordWriter& w, const Key32& v);
void write_sensing_target(wire::RecordWriter& w, const SensingTarget& t);
// The count policy writer: the mode (above 3 written as 3), then the u16 for modes 1 and 3.
void write_tagged_u16(wire::RecordWriter& w, uint8_t mode, uint16_t value);
void write_owner_cert_bytes(wire::RecordWriter& w, const OwnerCertBytes& cert);

Result<Key32, SensingDecodeError> decode_sensing_id32(wire::RecordReader& r);
Result<wire::Ed25519Signature, SensingDecodeError> decode_sensing_sig64(wire::RecordReader& r);
Result<SensingTarget, SensingDecodeError> decode_sensing_target(wire::RecordReader& r);
Result<OwnerCertBytes, SensingDecodeError> decode_owner_cert_element(wire::RecordReader& r);

}  // namespace qel::sensing
