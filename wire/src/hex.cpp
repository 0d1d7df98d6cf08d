/*
 * Converts bytes to and from hexadecimal text. Both decoding entries check the length first, then
 * share decode_digits, which walks the text two characters at a time and stops at the first bad
 * digit with its offset. HexError::text renders that byte as a Latin-1 character encoded in UTF-8.
 */
#include "wire/src/hex.hpp"

#include <fmt/format.h>

namespace qel::wire {
namespace {

// Digit value 0 to 15 in either case; -1 marks any other character as an error.
int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes `text` (even length, checked by the caller) into `out` (text.size() / 2 bytes).
Status<HexError> decode_digits(std::string_view text, uint8_t* out) {
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = nibble(text[i]);
    // The reported position is the byte offset in the text, so "0g" reports 'g' at 1.
    if (hi < 0) return HexError{HexError::Kind::InvalidCharacter, static_cast<uint8_t>(text[i]), i};
    const int lo = nibble(text[i + 1]);
    if (lo < 0) return HexError{HexError::Kind::InvalidCharacter, static_cast<uint8_t>(text[i + 1]), i + 1};
    // "a7" gives hi 10 and lo 7, so the byte is 0xa7.
    out[i / 2] = static_cast<uint8_t>((hi << 4) | lo);
  }
  return Unit{};
}

}  // namespace

std::string HexError::text() const {
  switch (kind) {
    case Kind::OddLength: return "Odd number of digits";
    case Kind::InvalidCharacter: {
      std::string ch;
      if (character < 0x80) {
        ch.push_back(static_cast<char>(character));
      } else {
        // Bytes 0x80 and above take two UTF-8 bytes: 0xE9 becomes 0xC3 0xA9, the encoding of
        // U+00E9.
        ch.push_back(static_cast<char>(0xc0 | (character >> 6)));
        ch.push_back(static_cast<char>(0x80 | (character & 0x3f)));
      }
      return fmt::format("Invalid character {} at position {}", ch, position);
    }
    case Kind::WrongLength: return "Invalid string length";
  }
  // Reached only for a kind outside the three enumerators.
  return "invalid hex";
}

std::string hex_encode(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

Result<std::vector<uint8_t>, HexError> hex_decode(std::string_view text) {
  // Rejecting odd lengths first is what lets decode_digits read text[i + 1] without a bounds
  // check.
  if (text.size() % 2 != 0) return HexError{HexError::Kind::OddLength};
  std::vector<uint8_t> out(text.size() / 2);
  auto decoded = decode_digits(text, out.data());
  if (!decoded) return decoded.error();
  return out;
}

Status<HexError> hex_decode_into(std::string_view text, std::span<uint8_t> out) {
  if (text.size() % 2 != 0) return HexError{HexError::Kind::OddLength};
  // WrongLength is found before any byte is written, so only an invalid character leaves `out`
  // partly filled.
  if (text.size() / 2 != out.size()) return HexError{HexError::Kind::WrongLength};
  return decode_digits(text, out.data());
}

}  // namespace qel::wire
