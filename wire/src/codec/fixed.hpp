#pragma once
// Little-endian integers at fixed offsets of fixed-layout records.
//
// The caller has checked the record's length; these read and write exactly sizeof(T) bytes at the
// pointer given. Pure, thread-safe.

#include <concepts>
#include <cstddef>
#include <cstdint>

namespace qel::wire {

template <std::unsigned_integral T>
constexpr T load_le(const uint8_t* p) {
  T v = 0;
  for (std::size_t i = sizeof(T); i-- > 0;) v = static_cast<T>((v << 8) | p[i]);
  return v;
}

template <std::unsigned_integral T>
constexpr void store_le(uint8_t* p, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace qel::wire
