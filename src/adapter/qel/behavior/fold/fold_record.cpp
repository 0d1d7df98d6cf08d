/*
 * Reads and writes the fold record header, and checks a decoded record's signature and its
 * publisher and kind bindings. FoldReader walks a byte span with a cursor; each primitive returns
 * a RecordError carrying the offset where the item began. The header decoder reads fields 1 to 7
 * in wire order. `encode` writes the same fields, and that output is the start of the bytes the
 * signature covers.
 */
#include "src/adapter/qel/behavior/fold/fold_record.hpp"

#include "src/adapter/qel/identity/derivation.hpp"
#include "wire/src/crypto/ed25519.hpp"
#include "wire/src/utf8.hpp"

#include <algorithm>

namespace qel::fold {

using wire::RecordError;

Result<uint64_t, RecordError> FoldReader::varint(unsigned bits, std::size_t max_len) {
  const std::size_t start = pos_;
  uint64_t value = 0;
  // `i` counts the bytes read. The length limit is checked before each read, so exactly max_len
  // bytes are allowed. For example, u16 with 0x80 0x80 0x80 0x01 fails as VarintTooLarge at the
  // fourth byte.
  for (std::size_t i = 0;; ++i) {
    if (pos_ == in_.size()) return RecordError{RecordError::Kind::Truncated, start, 1};
    if (i == max_len) return RecordError{RecordError::Kind::VarintTooLarge, start, bits};
    const uint8_t b = in_[pos_++];
    const uint64_t group = b & 0x7F;
    const unsigned shift = static_cast<unsigned>(7 * i);
    // Zero groups are skipped, which is what lets redundant continuation bytes through: 0x81 0x80
    // 0x00 decodes to 1. A nonzero group must fit the bits left below 64; at shift 63 only one bit
    // is left, so a group of 2 there is overlong.
    if (group != 0) {
      if (shift >= 64 || (shift > 0 && (group >> (64 - shift)) != 0)) {
        return RecordError{RecordError::Kind::VarintOverlong, start};
      }
      value |= group << shift;
    }
    if ((b & 0x80) == 0) break;
  }
  // Narrow fields range-check the assembled value. u16 allows 3 bytes (21 bits), so 0x80 0x80
  // 0x04, which is 65536, is refused.
  if (bits < 64 && (value >> bits) != 0) return RecordError{RecordError::Kind::VarintTooLarge, start, bits};
  return value;
}

Result<uint32_t, RecordError> FoldReader::u32() {
  auto v = varint(32, 5);
  if (!v) return v.error();
  // The cast keeps the value, since varint has already refused anything wider than 32 bits.
  return static_cast<uint32_t>(*v);
}

Result<uint16_t, RecordError> FoldReader::u16() {
  auto v = varint(16, 3);
  if (!v) return v.error();
  return static_cast<uint16_t>(*v);
}

Result<uint8_t, RecordError> FoldReader::u8() {
  if (pos_ == in_.size()) return RecordError{RecordError::Kind::Truncated, pos_, 1};
  return in_[pos_++];
}

Result<bool, RecordError> FoldReader::tag() {
  const std::size_t at = pos_;
  auto b = u8();
  if (!b) return b.error();
  // Only 0 and 1 are accepted. Any other byte is InvalidTag, reported with its offset and its
  // value.
  if (*b > 1) return RecordError{RecordError::Kind::InvalidTag, at, *b};
  return *b == 1;
}

Result<std::span<const uint8_t>, RecordError> FoldReader::raw(std::size_t n) {
  // The check compares against the bytes remaining, so pos_ + n cannot overflow. The error carries
  // how many bytes are missing.
  if (in_.size() - pos_ < n) return RecordError{RecordError::Kind::Truncated, pos_, n - (in_.size() - pos_)};
  const auto out = in_.subspan(pos_, n);
  pos_ += n;
  return out;
}

Result<std::span<const uint8_t>, RecordError> FoldReader::bytes() {
  const std::size_t at = pos_;
  auto n = u64();
  if (!n) return n.error();
  const std::size_t left = in_.size() - pos_;
  // This check runs before raw, so an oversized length reports LengthPastEnd with both the claimed
  // and the available counts. Because the length is then at most `left`, the cast to size_t keeps
  // it.
  if (*n > left) return RecordError{RecordError::Kind::LengthPastEnd, at, *n, left};
  return raw(static_cast<std::size_t>(*n));
}

Result<std::string, RecordError> FoldReader::text() {
  const std::size_t at = pos_;
  auto b = bytes();
  if (!b) return b.error();
  // The bytes are copied into the returned string and then validated; an invalid sequence is
  // reported at the length prefix's offset.
  std::string s(b->begin(), b->end());
  if (!wire::is_valid_utf8(s)) return RecordError{RecordError::Kind::InvalidUtf8, at};
  return s;
}

Result<uint64_t, RecordError> FoldReader::count() { return u64(); }

std::size_t FoldReader::reserve_for(uint64_t count, std::size_t item_size) const {
  // A count larger than the bytes left reserves nothing. Otherwise the limit is divided by the
  // item size: 32-byte items reserve at most 32768.
  if (count > in_.size() - pos_) return 0;
  return static_cast<std::size_t>(std::min<uint64_t>(count, kFoldPreallocLimit / std::max<std::size_t>(item_size, 1)));
}

Result<FoldRecordHeader, RecordError> FoldRecordHeader::decode(FoldReader& in) {
  FoldRecordHeader h;
  auto kind = in.u16();
  if (!kind) return kind.error();
  h.kind = *kind;
  // All four are full u64 varints, read in wire order.
  for (uint64_t* field : {&h.context, &h.publisher, &h.generation, &h.issued_at_us}) {
    auto v = in.u64();
    if (!v) return v.error();
    *field = *v;
  }
  auto has_ttl = in.tag();
  if (!has_ttl) return has_ttl.error();
  // An absent ttl leaves ttl_secs empty, and fold_expiry then uses the kind's default.
  if (*has_ttl) {
    auto ttl = in.u32();
    if (!ttl) return ttl.error();
    h.ttl_secs = *ttl;
  }
  auto flags = in.u8();
  if (!flags) return flags.error();
  h.flags = *flags;
  return h;
}

// Re-encoding a decoded header through RecordWriter gives the canonical form, which is part of
// what the publisher signs.
void FoldRecordHeader::encode(wire::RecordWriter& out) const {
  out.put_varint(kind);
  out.put_varint(context);
  out.put_varint(publisher);
  out.put_varint(generation);
  out.put_varint(issued_at_us);
  out.put_option_tag(ttl_secs.has_value());
  if (ttl_secs) out.put_varint(*ttl_secs);
  out.put_u8(flags);
}

Status<FoldError> check_fold_signature(const FoldRecordHeader& header, std::span<const uint8_t> signing_bytes,
                                       std::span<const uint8_t> signature, const identity::EntityId& sender,
                                       uint16_t expected_kind) {
  // The length is checked first, so the fixed-size first<> view below is valid.
  if (signature.size() != wire::kEd25519SignatureLen) {
    return FoldError{.kind = FoldError::Kind::BadSignatureLength, .len = signature.size()};
  }
  // A signature of all zero bytes is reported as an unsigned record, separately from a signature
  // that fails verification.
  if (std::all_of(signature.begin(), signature.end(), [](uint8_t b) { return b == 0; })) {
    return FoldError{.kind = FoldError::Kind::UnsignedRecord};
  }
  const auto key = sender.bytes();
  // The sender's id bytes serve as the Ed25519 public key. A key that does not decode as a point
  // is refused before verification.
  if (!wire::ed25519_point_decodes(key)) return FoldError{.kind = FoldError::Kind::BadPublicKey};
  if (!wire::ed25519_verify_strict(key, signing_bytes, signature.first<wire::kEd25519SignatureLen>())) {
    return FoldError{.kind = FoldError::Kind::BadSignature};
  }
  // The publisher binding is checked only after the signature verifies, so this error means a
  // validly signed record that claims another node's id.
  const uint64_t derived = identity::derive_node_id(sender);
  if (header.publisher != derived) {
    return FoldError{.kind = FoldError::Kind::PublisherMismatch, .claimed = header.publisher, .derived = derived};
  }
  if (header.kind != expected_kind) {
    return FoldError{.kind = FoldError::Kind::KindMismatch, .got = header.kind, .expected = expected_kind};
  }
  return Unit{};
}

}  // namespace qel::fold
