#pragma once
// Hexadecimal text for bytes: two digits per byte, high nibble first.
//
// Encoding writes lowercase digits. Decoding accepts "0"-"9", "a"-"f" and "A"-"F", refuses an odd
// number of digits and any other character, and reports the offending character and its byte
// position. Pure functions, thread-safe.

#include "wire/src/result.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qel::wire {

struct HexError {
  enum class Kind {
    OddLength,         // "Odd number of digits"
    InvalidCharacter,  // "Invalid character {} at position {}"
    WrongLength,       // "Invalid string length" (decoding into a buffer of fixed size)
  };

  Kind kind;
  uint8_t character = 0;  // InvalidCharacter: the byte found
  std::size_t position = 0;  // InvalidCharacter: its offset in the text

  // The byte is shown as the character it stands for in Latin-1 (UTF-8 encoded).
  std::string text() const;
  friend bool operator==(const HexError&, const HexError&) = default;
};

std::string hex_encode(std::span<const uint8_t> bytes);

Result<std::vector<uint8_t>, HexError> hex_decode(std::string_view text);

// Decodes exactly `out.size()` bytes; any other decoded length is `WrongLength`. On an error `out`
// may be partly written.
Status<HexError> hex_decode_into(std::string_view text, std::span<uint8_t> out);

}  // namespace qel::wire
