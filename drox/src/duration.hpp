#pragma once
// The operator's durations: the parser of a typed duration ("90m", "1h30m10s", a bare number of
// seconds) and the text a duration of whole seconds is shown as. Pure functions.
//
// `parse_duration` trims Unicode white space at both ends, then reads components of ASCII digits
// each followed by a unit h, m or s (either case), larger units first; a number with no unit at
// the end counts as seconds unless seconds were already given. The result is whole seconds;
// multiplying by a unit saturates at the u64 maximum, adding past it is an error. Every failure is
// the text the parameter box shows.

#include "wire/src/duration.hpp"
#include "wire/src/result.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace qel::drox {

Result<wire::Duration, std::string> parse_duration(std::string_view text);

// "value overflows u64 seconds"
std::string overflow_message();

// "{}s" below a minute, "{}m {}s" below an hour, else "{}h {}m {}s" (no leading zeros).
std::string duration_text(uint64_t seconds);

}  // namespace qel::drox
