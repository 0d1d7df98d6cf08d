#pragma once
// Quoted literals for the debug form of error values: a character as 'c' and a text as "text",
// with controls and invisible formatting characters escaped (\n, \t, \0, \\, \u{200b}, ...) and the
// quote escaped. Bytes that are not UTF-8 show as U+FFFD. Pure, thread-safe.

#include <string>
#include <string_view>

namespace qel::wire {

std::string debug_char_literal(char32_t c);
std::string debug_string_literal(std::string_view text);

}  // namespace qel::wire
