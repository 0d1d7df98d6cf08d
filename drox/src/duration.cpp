/*
 * Parses operator-typed durations into whole seconds and formats seconds back as text.
 * parse_duration trims white space using the UTF-8 helpers. It then walks digit runs, each closed
 * by a unit or by the end of input, checks unit order through each unit's rank, and guards every
 * multiply and add against u64 overflow.
 */
#include "drox/src/duration.hpp"

#include "wire/src/utf8.hpp"

#include <fmt/format.h>

#include <limits>
#include <optional>

namespace qel::drox {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t pos = start;
    auto c = wire::next_utf8_char(text, pos);
    // Stops at the first byte that is not valid UTF-8 or is not white space.
    if (!c || !is_white_space(*c)) break;
    start = pos;
  }
  text.remove_prefix(start);
  // From the end: find the last character that is not white space.
  size_t end = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    auto c = wire::next_utf8_char(text, pos);
    if (!c) {
      ++pos;  // not UTF-8: a character of its own, never white space
      end = pos;
      continue;
    }
    // end marks the byte after the last non-white-space character, so "  90m \t" trims to "90m".
    if (!is_white_space(*c)) end = pos;
  }
  return text.substr(0, end);
}

// The character at `pos` as typed (one UTF-8 sequence, or the lone byte when not UTF-8).
std::string_view char_at(std::string_view text, size_t pos) {
  size_t next = pos;
  if (!wire::next_utf8_char(text, next)) next = pos + 1;
  return text.substr(pos, next - pos);
}

struct Unit {
  uint64_t seconds;
  // Higher for larger units. Each unit must rank strictly below the one before it, so "30m1h" and
  // "1m1m" are rejected.
  int rank;
};

std::optional<Unit> unit_of(char c) {
  switch (c) {
    case 'h':
    case 'H': return Unit{3600, 3};
    case 'm':
    case 'M': return Unit{60, 2};
    case 's':
    case 'S': return Unit{1, 1};
    default: return std::nullopt;
  }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string overflow_message() { return "value overflows u64 seconds"; }

Result<wire::Duration, std::string> parse_duration(std::string_view input) {
  const std::string_view text = trim(input);
  if (text.empty()) return Err{std::string("empty input")};
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t total = 0;
  int last_rank = 0;  // 0: no unit yet
  size_t pos = 0;
  while (pos < text.size()) {
    if (!is_digit(text[pos])) return Err{fmt::format("expected digit before '{}'", char_at(text, pos))};
    uint64_t value = 0;
    while (pos < text.size() && is_digit(text[pos])) {
      const auto digit = static_cast<uint64_t>(text[pos] - '0');
      // Checked before the multiply, so value * 10 + digit stays at or below the u64 maximum.
      if (value > (kMax - digit) / 10) return Err{overflow_message()};
      value = value * 10 + digit;
      ++pos;
    }
    if (pos == text.size()) {
      // "10s5" fails here, while "1h30" reads the trailing 30 as seconds and gives 3630.
      if (last_rank == 1) return Err{std::string("trailing seconds value duplicates an earlier 's'")};
      if (total > kMax - value) return Err{std::string("duration overflows")};
      total += value;
      break;
    }
    const auto unit = unit_of(text[pos]);
    if (!unit) return Err{fmt::format("unknown unit '{}'; use s / m / h", char_at(text, pos))};
    if (last_rank != 0 && unit->rank >= last_rank) {
      return Err{fmt::format("unit '{}' must come after a larger unit (use h then m then s)", text[pos])};
    }
    // Saturates at the u64 maximum; the add below then fails unless the total so far is 0.
    const uint64_t scaled = value > kMax / unit->seconds ? kMax : value * unit->seconds;
    if (total > kMax - scaled) return Err{std::string("duration overflows")};
    total += scaled;
    last_rank = unit->rank;
    ++pos;
  }
  // "1h30m10s" sums 3600 + 1800 + 10 = 5410 seconds.
  return wire::Duration::from_secs(total);
}

std::string duration_text(uint64_t s) {
  if (s < 60) return fmt::format("{}s", s);
  // 125 shows as "2m 5s" and 3725 as "1h 2m 5s".
  if (s < 3600) return fmt::format("{}m {}s", s / 60, s % 60);
  return fmt::format("{}h {}m {}s", s / 3600, (s / 60) % 60, s % 60);
}

}  // namespace qel::drox
