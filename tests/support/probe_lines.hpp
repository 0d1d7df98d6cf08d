#pragma once
// What the line-driven probe programs (tests/mesh/probes, tests/redex/probes) share: an answer
// line written and flushed at once, and a Noise static key read from a command's hex word.

#include "wire/src/hex.hpp"

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace qel::test {

// One answer line on stdout, flushed so the driver reads it now.
inline void answer(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// A 32-byte key from 64 hex digits; nothing for any other text.
inline std::optional<std::array<uint8_t, 32>> key_of(const std::string& text) {
  std::array<uint8_t, 32> key{};
  if (!wire::hex_decode_into(text, key)) return std::nullopt;
  return key;
}

}  // namespace qel::test
