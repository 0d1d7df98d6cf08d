#pragma once
// The one error of every event-log store operation.
//
// Variants keep their declaration order (0 to 10). `text()` is the display form, `debug()` the
// structured form that the apply path passes on as text: the variant name, then for a struct
// variant "{ field: value, ... }", for a text variant the quoted text in parentheses, and nothing
// for a unit variant (`SeqMismatch { expected: 3, actual: 5 }`, `Io("...")`, `Closed`).

#include "wire/src/error_text.hpp"

#include <cstdint>
#include <string>

namespace qel::redex {

struct RedexError {
  enum class Kind : uint8_t {
    PayloadTooLarge = 0,        // size, max
    SegmentOffsetOverflow = 1,  // offset
    SeqOutOfRange = 2,          // seq, lo, hi
    SeqMismatch = 3,            // expected, actual
    Channel = 4,                // text
    Encode = 5,                 // text
    Decode = 6,                 // text
    Unauthorized = 7,
    Io = 8,                     // text
    Closed = 9,
    Lagged = 10,
  };

  Kind kind = Kind::Closed;
  uint64_t a = 0;  // size, offset, seq or expected
  uint64_t b = 0;  // max, lo or actual
  uint64_t c = 0;  // hi
  std::string detail;  // the text of Channel, Encode, Decode and Io

  static RedexError payload_too_large(uint64_t size, uint64_t max) { return {Kind::PayloadTooLarge, size, max, 0, {}}; }
  static RedexError segment_offset_overflow(uint64_t offset) { return {Kind::SegmentOffsetOverflow, offset, 0, 0, {}}; }
  static RedexError seq_out_of_range(uint64_t seq, uint64_t lo, uint64_t hi) { return {Kind::SeqOutOfRange, seq, lo, hi, {}}; }
  static RedexError seq_mismatch(uint64_t expected, uint64_t actual) { return {Kind::SeqMismatch, expected, actual, 0, {}}; }
  static RedexError channel(std::string text) { return {Kind::Channel, 0, 0, 0, std::move(text)}; }
  static RedexError encode(std::string text) { return {Kind::Encode, 0, 0, 0, std::move(text)}; }
  static RedexError decode(std::string text) { return {Kind::Decode, 0, 0, 0, std::move(text)}; }
  static RedexError unauthorized() { return {Kind::Unauthorized, 0, 0, 0, {}}; }
  static RedexError io(std::string text) { return {Kind::Io, 0, 0, 0, std::move(text)}; }
  static RedexError closed() { return {Kind::Closed, 0, 0, 0, {}}; }
  static RedexError lagged() { return {Kind::Lagged, 0, 0, 0, {}}; }

  uint8_t code() const { return static_cast<uint8_t>(kind); }
  std::string text() const;
  std::string debug() const;
  friend bool operator==(const RedexError&, const RedexError&) = default;
};

// `Io` carrying the display text of the operating-system error `err` (an errno value).
RedexError io_error_to_redex(int err);

}  // namespace qel::redex
