#pragma once
// Why the bytes of an admin command, an ICE action or a blast radius did not decode.
//
// `Record` wraps a malformed compact record (truncation, an overlong or too-large varint, a length
// past the end, a bad option byte, text that is not UTF-8, trailing bytes); the other kinds are
// values the encoding can carry but no record holds.

#include "wire/src/codec/record.hpp"
#include "wire/src/error_text.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qel::grivix {

struct CommandRecordError {
  enum class Kind {
    Record,          // the record error's own text
    UnknownVariant,  // "unknown {what} {value} at offset {offset}"
    NanosOutOfRange, // "duration nanoseconds {value} at offset {offset} are not below 1000000000"
  };

  Kind kind = Kind::Record;
  wire::RecordError record{wire::RecordError::Kind::Truncated};  // Record only
  std::string_view what;   // UnknownVariant: "admin event tag", "ICE action tag", ...
  uint64_t value = 0;      // UnknownVariant: the tag or kind; NanosOutOfRange: the nanoseconds
  std::size_t offset = 0;  // where the offending item starts

  static CommandRecordError from(const wire::RecordError& e) {
    CommandRecordError out;
    out.record = e;
    out.offset = e.offset;
    return out;
  }
  static CommandRecordError unknown_variant(std::string_view what, uint64_t value, std::size_t offset) {
    return CommandRecordError{Kind::UnknownVariant, {wire::RecordError::Kind::Truncated}, what, value, offset};
  }
  static CommandRecordError nanos_out_of_range(uint64_t nanos, std::size_t offset) {
    return CommandRecordError{Kind::NanosOutOfRange, {wire::RecordError::Kind::Truncated}, {}, nanos, offset};
  }

  std::string text() const;
  friend bool operator==(const CommandRecordError&, const CommandRecordError&) = default;
};

}  // namespace qel::grivix
