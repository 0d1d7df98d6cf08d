/*
 * Renders a store error as display text or as a structured debug string, using whichever of a, b,
 * c or detail each kind fills. io_error_to_redex turns an errno into an Io error.
 */
#include "src/adapter/qel/redex/redex_error.hpp"

#include "wire/src/debug_text.hpp"
#include "wire/src/os_error.hpp"

#include <fmt/format.h>

namespace qel::redex {

std::string RedexError::text() const {
  switch (kind) {
    case Kind::PayloadTooLarge: return fmt::format("payload too large: {} bytes (max {})", a, b);
    case Kind::SegmentOffsetOverflow: return fmt::format("segment offset overflow: offset {} exceeds u32::MAX", a);
    // For seq 7, lo 0 and hi 5 this reads "sequence 7 is outside the retained range [0, 5)", with
    // hi exclusive.
    case Kind::SeqOutOfRange: return fmt::format("sequence {} is outside the retained range [{}, {})", a, b, c);
    case Kind::SeqMismatch: return fmt::format("seq guard failed: expected next_seq {}, found {}", a, b);
    case Kind::Channel: return fmt::format("channel error: {}", detail);
    case Kind::Encode: return fmt::format("encode failed: {}", detail);
    case Kind::Decode: return fmt::format("decode failed: {}", detail);
    case Kind::Unauthorized: return "unauthorized";
    case Kind::Io: return fmt::format("io: {}", detail);
    case Kind::Closed: return "file closed";
    case Kind::Lagged: return "tail subscriber lagged; stream disconnected";
  }
  // Reached only when kind holds a value outside the enumerators, for example one cast from a raw
  // byte.
  return "redex error";
}

std::string RedexError::debug() const {
  // detail is written as a string literal inside the parentheses, as in Io("...").
  const auto quoted = [&](std::string_view name) { return fmt::format("{}({})", name, wire::debug_string_literal(detail)); };
  switch (kind) {
    case Kind::PayloadTooLarge: return fmt::format("PayloadTooLarge {{ size: {}, max: {} }}", a, b);
    case Kind::SegmentOffsetOverflow: return fmt::format("SegmentOffsetOverflow {{ offset: {} }}", a);
    case Kind::SeqOutOfRange: return fmt::format("SeqOutOfRange {{ seq: {}, lo: {}, hi: {} }}", a, b, c);
    case Kind::SeqMismatch: return fmt::format("SeqMismatch {{ expected: {}, actual: {} }}", a, b);
    case Kind::Channel: return quoted("Channel");
    case Kind::Encode: return quoted("Encode");
    case Kind::Decode: return quoted("Decode");
    case Kind::Unauthorized: return "Unauthorized";
    case Kind::Io: return quoted("Io");
    case Kind::Closed: return "Closed";
    case Kind::Lagged: return "Lagged";
  }
  return "Unknown";
}

// err is an errno value, and its operating-system text becomes the Io detail.
RedexError io_error_to_redex(int err) { return RedexError::io(wire::os_error_text(err)); }

}  // namespace qel::redex
