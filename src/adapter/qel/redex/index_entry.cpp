/*
 * Builds the 28-bit checksum word and encodes and decodes the 20-byte "idx" record. It also packs
 * an 8-byte payload into an entry's offset and length fields, in place of heap bytes.
 */
#include "src/adapter/qel/redex/index_entry.hpp"

#include "wire/src/crypto/xxh3.hpp"

namespace qel::redex {

using wire::load_le;
using wire::store_le;

uint32_t payload_checksum(std::span<const uint8_t> payload) {
  return static_cast<uint32_t>(wire::xxh3_64(payload)) & kChecksumMask;
}

// This is the inverse of inline_entry: writing the two 32-bit fields back little-endian gives the
// original eight bytes.
std::array<uint8_t, 8> IndexEntry::inline_payload() const {
  std::array<uint8_t, 8> out;
  store_le<uint32_t>(out.data(), offset);
  store_le<uint32_t>(out.data() + 4, len);
  return out;
}

IndexEntry inline_entry(uint64_t seq, std::span<const uint8_t, 8> payload) {
  // The check word carries the inline bit plus the masked hash, so is_inline and matches both work
  // on the same word.
  return {seq, load_le<uint32_t>(payload.data()), load_le<uint32_t>(payload.data() + 4),
          kInlineBit | payload_checksum(payload)};
}

void encode_index_record(const IndexEntry& entry, uint8_t* out) {
  store_le<uint64_t>(out + kIdxSeqAt, entry.seq);
  store_le<uint32_t>(out + kIdxOffsetAt, entry.offset);
  store_le<uint32_t>(out + kIdxLenAt, entry.len);
  store_le<uint32_t>(out + kIdxCheckAt, entry.checksum);
}

IndexEntry decode_index_record(const uint8_t* record) {
  return {load_le<uint64_t>(record + kIdxSeqAt), load_le<uint32_t>(record + kIdxOffsetAt),
          load_le<uint32_t>(record + kIdxLenAt), load_le<uint32_t>(record + kIdxCheckAt)};
}

}  // namespace qel::redex
