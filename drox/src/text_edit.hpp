#pragma once
// Editing typed text one character (UTF-8 sequence) at a time.

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace qel::drox {

inline size_t char_count(std::string_view text) {
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// Removes the last character, if any.
inline void erase_last_char(std::string& text) {
  size_t end = text.size();
  while (end > 0 && (text[end - 1] & 0xC0) == 0x80) --end;
  text.erase(end > 0 ? end - 1 : 0);
}

}  // namespace qel::drox
