/*
 * ASCII-only case folding and a substring test built on it.
 */
#include "drox/src/search.hpp"

namespace qel::drox {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Only A to Z are shifted; bytes of multi-byte UTF-8 characters are left as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool contains_ignoring_case(std::string_view haystack, std::string_view lowered_needle) {
  // Only the haystack is lowered, on every call; a needle with capitals never matches a lowered
  // letter.
  return ascii_lower(haystack).find(lowered_needle) != std::string::npos;
}

}  // namespace qel::drox
