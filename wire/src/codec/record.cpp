/*
 * Implements the record codec: RecordWriter appends LEB128 varints and length-prefixed bytes to
 * the caller's vector, and RecordReader walks a span with a cursor, returning a RecordError that
 * names where the bad item starts. Every failing read leaves the cursor where it was before the
 * call, because the checking readers rewind to the item's start. Text is checked as UTF-8 before a
 * view of it is returned.
 */
#include "wire/src/codec/record.hpp"

#include <fmt/format.h>

namespace qel::wire {
namespace {

// Ten 7-bit groups cover 64 bits: nine give 63 bits and the tenth carries bit 63.
constexpr std::size_t kMaxVarintLen = 10;

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::span<const uint8_t> s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t n;
    uint8_t lo = 0x80, hi = 0xbf;  // allowed range of the second byte
    if (c >= 0xc2 && c <= 0xdf) {
      n = 1;
    } else if (c >= 0xe0 && c <= 0xef) {
      n = 2;
      // E0 needs a second byte of at least A0 to exclude overlong three-byte forms, and ED at most
      // 9F to exclude the surrogates U+D800..U+DFFF.
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      n = 3;
      // F0 with a second byte below 90 would be overlong, and F4 with one above 8F would exceed
      // U+10FFFF.
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    } else {
      return false;
    }
    // At least n bytes must follow the lead byte; E2 82 at the end of input fails here.
    if (s.size() - i - 1 < n) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (std::size_t k = 2; k <= n; ++k) {
      if ((s[i + k] & 0xc0) != 0x80) return false;
    }
    i += n + 1;
  }
  return true;
}

}  // namespace

std::string RecordError::text() const {
  switch (kind) {
    case Kind::Truncated: return fmt::format("record truncated at offset {}: {} more bytes needed", offset, value);
    case Kind::VarintOverlong: return fmt::format("varint at offset {} is longer than 64 bits", offset);
    case Kind::VarintNonMinimal: return fmt::format("varint at offset {} is not minimally encoded", offset);
    case Kind::VarintTooLarge: return fmt::format("varint at offset {} does not fit in {} bits", offset, value);
    case Kind::LengthPastEnd:
      return fmt::format("length {} at offset {} runs past the end ({} bytes left)", value, offset, left);
    case Kind::InvalidTag: return fmt::format("invalid tag {} at offset {} (expected 0 or 1)", value, offset);
    case Kind::InvalidUtf8: return fmt::format("text at offset {} is not valid UTF-8", offset);
    case Kind::TrailingBytes: return fmt::format("{} trailing bytes after the record at offset {}", value, offset);
  }
  return "malformed record";
}

void RecordWriter::put_varint(uint64_t v) {
  // Example: 300 is written AC 02, the low seven bits 0x2C with the top bit set, then 300 >> 7 = 2
  // as the last byte.
  while (v >= 0x80) {
    out_.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out_.push_back(static_cast<uint8_t>(v));
}

void RecordWriter::put_bytes(std::span<const uint8_t> bytes) {
  put_length(bytes.size());
  put_raw(bytes);
}

void RecordWriter::put_string(std::string_view text) {
  put_bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

void RecordWriter::put_raw(std::span<const uint8_t> bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }

Result<uint8_t, RecordError> RecordReader::read_u8() {
  if (at_end()) return RecordError{RecordError::Kind::Truncated, pos_, 1};
  return in_[pos_++];
}

Result<bool, RecordError> RecordReader::read_bool() {
  const std::size_t start = pos_;
  if (at_end()) return RecordError{RecordError::Kind::Truncated, start, 1};
  const uint8_t tag = in_[pos_];
  if (tag > 1) return RecordError{RecordError::Kind::InvalidTag, start, tag};
  ++pos_;
  return tag == 1;
}

Result<uint64_t, RecordError> RecordReader::read_varint() {
  const std::size_t start = pos_;
  uint64_t value = 0;
  for (std::size_t i = 0; i < kMaxVarintLen; ++i) {
    // Input ending inside a varint, such as a lone 80, reports one more byte needed at the
    // varint's start.
    if (start + i >= in_.size()) return RecordError{RecordError::Kind::Truncated, start, 1};
    const uint8_t byte = in_[start + i];
    if (i == kMaxVarintLen - 1 && byte > 1) {
      // The tenth byte carries bit 63 alone; anything more is past 64 bits or longer still.
      return RecordError{RecordError::Kind::VarintOverlong, start};
    }
    value |= static_cast<uint64_t>(byte & 0x7f) << (7 * i);
    if ((byte & 0x80) == 0) {
      // A final zero byte after others adds nothing, as in 80 00 for 0, so only the shortest form
      // is accepted.
      if (byte == 0 && i > 0) return RecordError{RecordError::Kind::VarintNonMinimal, start};
      // The cursor moves only here, so every error above leaves it at `start`.
      pos_ = start + i + 1;
      return value;
    }
  }
  return RecordError{RecordError::Kind::VarintOverlong, start};  // not reached: the tenth byte ends it
}

Result<uint32_t, RecordError> RecordReader::read_varint_u32() {
  const std::size_t start = pos_;
  auto v = read_varint();
  if (!v) return v.error();
  if (*v > UINT32_MAX) {
    pos_ = start;
    return RecordError{RecordError::Kind::VarintTooLarge, start, 32};
  }
  return static_cast<uint32_t>(*v);
}

Result<uint16_t, RecordError> RecordReader::read_varint_u16() {
  const std::size_t start = pos_;
  auto v = read_varint();
  if (!v) return v.error();
  if (*v > UINT16_MAX) {
    pos_ = start;
    return RecordError{RecordError::Kind::VarintTooLarge, start, 16};
  }
  return static_cast<uint16_t>(*v);
}

Result<std::size_t, RecordError> RecordReader::read_length(std::size_t min_item_len) {
  const std::size_t start = pos_;
  auto n = read_varint();
  if (!n) return n.error();
  const std::size_t left = remaining();
  // count * min_item_len <= left, without overflowing the multiplication.
  if (min_item_len != 0 && *n > left / min_item_len) {
    pos_ = start;
    return RecordError{RecordError::Kind::LengthPastEnd, start, *n, left};
  }
  if constexpr (sizeof(std::size_t) < sizeof(uint64_t)) {
    // Compiled only where size_t is narrower than 64 bits, where a count with a zero item minimum
    // could otherwise be truncated.
    if (*n > SIZE_MAX) {
      pos_ = start;
      return RecordError{RecordError::Kind::LengthPastEnd, start, *n, left};
    }
  }
  return static_cast<std::size_t>(*n);
}

Result<std::span<const uint8_t>, RecordError> RecordReader::read_bytes() {
  auto n = read_length(1);
  if (!n) return n.error();
  // read_length(1) has already ensured the length fits in what is left, so this subspan stays in
  // bounds.
  auto bytes = in_.subspan(pos_, *n);
  pos_ += *n;
  return bytes;
}

Result<std::string_view, RecordError> RecordReader::read_string() {
  const std::size_t start = pos_;
  auto bytes = read_bytes();
  if (!bytes) return bytes.error();
  if (!is_valid_utf8(*bytes)) {
    // Rewound past the length prefix too, to where the string began.
    pos_ = start;
    return RecordError{RecordError::Kind::InvalidUtf8, start};
  }
  return std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

Result<std::span<const uint8_t>, RecordError> RecordReader::read_raw(std::size_t n) {
  // The error counts the missing bytes: 8 asked for with 5 left reports 3.
  if (n > remaining()) return RecordError{RecordError::Kind::Truncated, pos_, n - remaining()};
  auto bytes = in_.subspan(pos_, n);
  pos_ += n;
  return bytes;
}

Status<RecordError> RecordReader::finish() const {
  if (!at_end()) return RecordError{RecordError::Kind::TrailingBytes, pos_, remaining()};
  return Unit{};
}

}  // namespace qel::wire
