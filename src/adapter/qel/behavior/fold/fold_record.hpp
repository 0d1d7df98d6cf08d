#pragma once
// Fold records: the signed summaries peers publish on subprotocol 0x1000, one record per event.
//
//   kind          u16 varint (at most 3 bytes, the third at most 3)
//   context       u64 varint, carried and signed, never read
//   publisher     u64 varint, node id of the signer
//   generation    u64 varint, per-publisher version, never 0
//   issued_at_us  u64 varint, carried and signed, never checked
//   ttl_secs      option of a u32 varint (at most 5 bytes)
//   flags         one byte, carried and signed, never read
//   body          the kind's (`Body::decode` / `Body::encode`)
//   signature     byte string, 64 bytes: Ed25519 by the publisher's entity key
//   ...           anything after the signature is ignored
//
// Varints here may carry redundant continuation bytes (the value must still fit its field): the
// record is decoded as sent, and its signing bytes are the decoded fields re-encoded canonically
// (minimal varints, tags 0 and 1, map keys ascending and once each). A record signed over any
// other encoding therefore fails its signature check rather than its decoding.
//
// `verify_fold_record` runs the checks every fold shares, in this order: decoding, the signature's
// length, an all-zero signature, the sender's key and the signature, the publisher against the
// sender's node id, the kind against the handler's. The generation check is the handler's (it
// counts the refusal). Pure and thread-safe.

#include "src/adapter/qel/behavior/fold/fold_handler.hpp"
#include "src/adapter/qel/identity/entity_id.hpp"
#include "src/adapter/qel/identity/entity_keypair.hpp"
#include "wire/src/codec/record.hpp"
#include "wire/src/result.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qel::fold {

inline constexpr uint16_t kCapabilityFoldKind = 1;
inline constexpr uint16_t kResourceFoldKind = 3;
inline constexpr uint16_t kIslandFoldKind = 4;

// No list or byte string of a record reserves more than this up front.
inline constexpr std::size_t kFoldPreallocLimit = 1u << 20;

// Reads the fold record encoding: the compact record encoding, except that a varint may carry
// redundant continuation bytes. Never allocates; text and byte strings are views into the input.
class FoldReader {
 public:
  explicit FoldReader(std::span<const uint8_t> in) : in_(in) {}

  // A varint whose value fits in `bits` bits, of at most `max_len` bytes.
  Result<uint64_t, wire::RecordError> varint(unsigned bits, std::size_t max_len = 10);
  Result<uint64_t, wire::RecordError> u64() { return varint(64); }
  Result<uint32_t, wire::RecordError> u32();
  Result<uint16_t, wire::RecordError> u16();
  Result<uint8_t, wire::RecordError> u8();
  Result<bool, wire::RecordError> tag();
  Result<std::span<const uint8_t>, wire::RecordError> raw(std::size_t n);
  Result<std::span<const uint8_t>, wire::RecordError> bytes();
  Result<std::string, wire::RecordError> text();
  // A list's item count, and how many items a decoder may reserve for it: none when the count
  // exceeds the bytes left, never more than kFoldPreallocLimit / item_size.
  Result<uint64_t, wire::RecordError> count();
  std::size_t reserve_for(uint64_t count, std::size_t item_size) const;

  std::size_t offset() const { return pos_; }

 private:
  std::span<const uint8_t> in_;
  std::size_t pos_ = 0;
};

// Fields 1 to 7.
struct FoldRecordHeader {
  uint16_t kind = 0;
  uint64_t context = 0;
  uint64_t publisher = 0;
  uint64_t generation = 0;
  uint64_t issued_at_us = 0;
  std::optional<uint32_t> ttl_secs;
  uint8_t flags = 0;
  friend bool operator==(const FoldRecordHeader&, const FoldRecordHeader&) = default;

  static Result<FoldRecordHeader, wire::RecordError> decode(FoldReader& in);
  void encode(wire::RecordWriter& out) const;
};

template <typename Body>
struct FoldRecord {
  FoldRecordHeader header;
  Body body;
  std::vector<uint8_t> signature;  // as received (its length is checked by verification)
};

// Decodes a whole record with the kind's body.
template <typename Body>
Result<FoldRecord<Body>, wire::RecordError> decode_fold_record(std::span<const uint8_t> record) {
  FoldReader in(record);
  auto header = FoldRecordHeader::decode(in);
  if (!header) return header.error();
  auto body = Body::decode(in);
  if (!body) return body.error();
  auto signature = in.bytes();
  if (!signature) return signature.error();
  return FoldRecord<Body>{*header, std::move(*body), std::vector<uint8_t>(signature->begin(), signature->end())};
}

// The canonical encoding of fields 1 to 8: what the publisher signs.
template <typename Body>
std::vector<uint8_t> fold_signing_bytes(const FoldRecordHeader& header, const Body& body) {
  std::vector<uint8_t> out;
  wire::RecordWriter w(out);
  header.encode(w);
  body.encode(w);
  return out;
}

// A whole record signed with `publisher` (which must hold its secret key).
template <typename Body>
std::vector<uint8_t> encode_signed_fold_record(const FoldRecordHeader& header, const Body& body,
                                               const identity::EntityKeypair& publisher) {
  std::vector<uint8_t> out = fold_signing_bytes(header, body);
  const auto signature = publisher.sign(out);
  wire::RecordWriter(out).put_bytes(signature);
  return out;
}

// Checks the signature of `signing_bytes` by `sender` and the publisher's and kind's bindings:
// steps 2 to 7 of every fold's handling, for a record already decoded.
Status<FoldError> check_fold_signature(const FoldRecordHeader& header, std::span<const uint8_t> signing_bytes,
                                       std::span<const uint8_t> signature, const identity::EntityId& sender,
                                       uint16_t expected_kind);

// Decodes and checks a record for the handler of `expected_kind`.
template <typename Body>
Result<FoldRecord<Body>, FoldError> verify_fold_record(std::span<const uint8_t> record, const identity::EntityId& sender,
                                                       uint16_t expected_kind) {
  auto decoded = decode_fold_record<Body>(record);
  if (!decoded) return FoldError{.kind = FoldError::Kind::Decode, .decode = decoded.error()};
  const std::vector<uint8_t> signing = fold_signing_bytes(decoded->header, decoded->body);
  if (auto checked = check_fold_signature(decoded->header, signing, decoded->signature, sender, expected_kind); !checked) {
    return checked.error();
  }
  return std::move(*decoded);
}

}  // namespace qel::fold
