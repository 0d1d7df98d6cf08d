#pragma once
// Small byte helpers shared by the tests.

#include "wire/src/hex.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qel::wire::testing {

inline std::vector<uint8_t> unhex(std::string_view text) {
  auto r = hex_decode(text);
  if (!r) ADD_FAILURE() << "bad hex in test: " << r.error().text();
  return r ? *r : std::vector<uint8_t>{};
}

template <std::size_t N>
std::array<uint8_t, N> unhex_array(std::string_view text) {
  std::array<uint8_t, N> out{};
  auto r = hex_decode_into(text, out);
  if (!r) ADD_FAILURE() << "bad hex in test: " << r.error().text();
  return out;
}

inline std::vector<uint8_t> ascii(std::string_view text) { return {text.begin(), text.end()}; }

// 32 bytes, each `v`: keys, ids and digests that tests tell apart by one byte.
inline std::array<uint8_t, 32> filled(uint8_t v) {
  std::array<uint8_t, 32> out{};
  out.fill(v);
  return out;
}

// 0, 1, ..., 250, 0, 1, ...: the input pattern of the BLAKE3 test vectors.
inline std::vector<uint8_t> pattern(std::size_t n) {
  std::vector<uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i % 251);
  return out;
}

template <typename Bytes>
std::string hex(const Bytes& bytes) {
  return hex_encode(std::span<const uint8_t>(bytes.data(), bytes.size()));
}

}  // namespace qel::wire::testing
