#pragma once
// The compact record encoding.
//
//   unsigned integers wider than a byte   LEB128 varint: 7 bits per byte, low group first, the top
//                                         bit set on every byte but the last; minimal length, at
//                                         most 10 bytes for 64 bits
//   u8                                    one byte
//   bool, option tag                      one byte: 0 (false / absent) or 1 (true / present, the
//                                         value follows)
//   byte string, text, sequence           varint length (bytes, or items), then the items
//   fixed-size byte array                 its bytes, no length
//   enum                                  varint variant index, then that variant's fields
//   struct                                its fields in declaration order, nothing between them
//
// `RecordWriter` appends to a byte vector and cannot fail. `RecordReader` reads a span it does not
// own and returns error values for every malformed input: truncation, an overlong varint or one
// above 64 bits, a non-minimal varint, a varint too large for its field, a length that runs past
// the end, a tag other than 0 or 1, text that is not UTF-8, trailing bytes. The reader never
// allocates: byte strings and text come back as views into the input, and a sequence length is
// accepted only when that many items of the caller's minimum size fit in what is left, so a
// decoder may reserve that many items without trusting the sender. Not thread-safe per object.

#include "wire/src/result.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qel::wire {

struct RecordError {
  enum class Kind {
    Truncated,         // "record truncated at offset {}: {} more bytes needed"
    VarintOverlong,    // "varint at offset {} is longer than 64 bits"
    VarintNonMinimal,  // "varint at offset {} is not minimally encoded"
    VarintTooLarge,    // "varint at offset {} does not fit in {} bits"
    LengthPastEnd,     // "length {} at offset {} runs past the end ({} bytes left)"
    InvalidTag,        // "invalid tag {} at offset {} (expected 0 or 1)"
    InvalidUtf8,       // "text at offset {} is not valid UTF-8"
    TrailingBytes,     // "{} trailing bytes after the record at offset {}"
  };

  Kind kind;
  std::size_t offset = 0;  // where the offending item starts
  uint64_t value = 0;      // Truncated: bytes missing; VarintTooLarge: bits; LengthPastEnd: the length;
                           // InvalidTag: the tag; TrailingBytes: the number of bytes
  std::size_t left = 0;    // LengthPastEnd: bytes left after the length

  std::string text() const;
  friend bool operator==(const RecordError&, const RecordError&) = default;
};

class RecordWriter {
 public:
  explicit RecordWriter(std::vector<uint8_t>& out) : out_(out) {}

  void put_u8(uint8_t v) { out_.push_back(v); }
  void put_bool(bool v) { out_.push_back(v ? 1 : 0); }
  void put_varint(uint64_t v);
  void put_option_tag(bool present) { put_bool(present); }
  void put_variant(uint32_t index) { put_varint(index); }
  void put_length(std::size_t n) { put_varint(n); }
  void put_bytes(std::span<const uint8_t> bytes);  // length, then the bytes
  void put_string(std::string_view text);          // length, then the bytes
  void put_raw(std::span<const uint8_t> bytes);    // the bytes alone (fixed-size arrays)

  std::vector<uint8_t>& out() { return out_; }

 private:
  std::vector<uint8_t>& out_;
};

class RecordReader {
 public:
  explicit RecordReader(std::span<const uint8_t> in) : in_(in) {}

  Result<uint8_t, RecordError> read_u8();
  Result<bool, RecordError> read_bool();
  Result<uint64_t, RecordError> read_varint();
  Result<uint32_t, RecordError> read_varint_u32();
  Result<uint16_t, RecordError> read_varint_u16();
  Result<bool, RecordError> read_option_tag() { return read_bool(); }
  Result<uint32_t, RecordError> read_variant() { return read_varint_u32(); }

  // A sequence's item count; refused when `count * min_item_len` bytes are not left.
  Result<std::size_t, RecordError> read_length(std::size_t min_item_len = 1);
  Result<std::span<const uint8_t>, RecordError> read_bytes();
  Result<std::string_view, RecordError> read_string();
  Result<std::span<const uint8_t>, RecordError> read_raw(std::size_t n);

  std::size_t offset() const { return pos_; }
  std::size_t remaining() const { return in_.size() - pos_; }
  bool at_end() const { return pos_ == in_.size(); }
  // TrailingBytes unless every byte was read.
  Status<RecordError> finish() const;

 private:
  std::span<const uint8_t> in_;
  std::size_t pos_ = 0;
};

}  // namespace qel::wire
