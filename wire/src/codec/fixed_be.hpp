#pragma once
// Big-endian fields for the few fixed-layout formats that put the high byte first (the
// address-exchange messages); used like `FixedInt` (fixed.hpp). Pure, thread-safe.

#include <concepts>
#include <cstddef>
#include <cstdint>

namespace qel::wire {

template <std::unsigned_integral T>
constexpr T load_be(const uint8_t* p) {
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>((v << 8) | p[i]);
  return v;
}

template <std::unsigned_integral T>
constexpr void store_be(uint8_t* p, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<uint8_t>(v >> (8 * (sizeof(T) - 1 - i)));
}

template <std::unsigned_integral T>
struct FixedBeInt {
  std::size_t offset;

  static constexpr std::size_t size = sizeof(T);
  constexpr std::size_t end() const { return offset + size; }

  constexpr T load(const uint8_t* record) const { return load_be<T>(record + offset); }
  constexpr void store(uint8_t* record, T value) const { store_be<T>(record + offset, value); }
};

}  // namespace qel::wire
