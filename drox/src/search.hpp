#pragma once
// The console's search rule: the search text is lowered to ASCII lower case once, then tested as
// a plain substring with ASCII letters compared without regard to case. An empty needle matches
// everything. Pure functions.

#include <string>
#include <string_view>

namespace qel::drox {

// `text` with its ASCII letters lowered; every other byte as it is.
std::string ascii_lower(std::string_view text);

// Whether `lowered_needle` (already lowered) occurs in `haystack`, ignoring ASCII case.
bool contains_ignoring_case(std::string_view haystack, std::string_view lowered_needle);

}  // namespace qel::drox
