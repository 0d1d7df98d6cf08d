#pragma once
// Strict UTF-8 decoding of untrusted text: overlong forms, surrogates and code points above
// U+10FFFF are invalid.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qel::wire {

// Decodes the character that starts at `pos` and advances `pos` past it. Returns nothing (and
// leaves `pos` unchanged) when the bytes there are not a valid UTF-8 sequence or `pos` is at the
// end.
std::optional<char32_t> next_utf8_char(std::string_view text, size_t& pos) noexcept;

bool is_valid_utf8(std::string_view text) noexcept;

// Appends `c` (a Unicode scalar value) encoded as UTF-8.
void append_utf8(std::string& out, char32_t c);

}  // namespace qel::wire
