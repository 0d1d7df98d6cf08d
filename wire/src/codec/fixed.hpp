#pragma once
// Fixed-layout records: little-endian integers and byte runs at fixed offsets.
//
// A format names each field's offset once, in a table of field constants that its encoder and
// decoder share, and reads and writes the record only through them:
//
//   namespace token_field {
//   inline constexpr FixedBytes<32> issuer{0};
//   inline constexpr FixedInt<uint32_t> rights{issuer.end()};
//   inline constexpr FixedBytes<64> signature{rights.end()};
//   }
//   static_assert(token_field::signature.end() == kTokenLen);
//
//   token_field::rights.store(out, t.rights);      // encoder
//   t.rights = token_field::rights.load(in);       // decoder
//
// The caller has checked the record's length (a field's `end()` is the least length that holds
// it); every access reads or writes exactly the field's bytes at `record + offset`. Pure,
// thread-safe.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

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

// Appends `v` little-endian, for records built front to back.
template <std::unsigned_integral T>
void append_le(std::vector<uint8_t>& out, T v) {
  const std::size_t at = out.size();
  out.resize(at + sizeof(T));
  store_le<T>(out.data() + at, v);
}

// A little-endian unsigned integer field (a single byte for `uint8_t`).
template <std::unsigned_integral T>
struct FixedInt {
  std::size_t offset;

  static constexpr std::size_t size = sizeof(T);
  constexpr std::size_t end() const { return offset + size; }

  constexpr T load(const uint8_t* record) const { return load_le<T>(record + offset); }
  constexpr void store(uint8_t* record, T value) const { store_le<T>(record + offset, value); }
};

// A run of `N` bytes (a key, a digest, a signature) copied as it is.
template <std::size_t N>
struct FixedBytes {
  std::size_t offset;

  static constexpr std::size_t size = N;
  constexpr std::size_t end() const { return offset + N; }

  std::span<const uint8_t, N> view(const uint8_t* record) const {
    return std::span<const uint8_t, N>(record + offset, N);
  }
  std::span<uint8_t, N> view(uint8_t* record) const { return std::span<uint8_t, N>(record + offset, N); }

  std::array<uint8_t, N> load(const uint8_t* record) const {
    std::array<uint8_t, N> out;
    std::memcpy(out.data(), record + offset, N);
    return out;
  }
  void store(uint8_t* record, std::span<const uint8_t, N> value) const {
    std::memcpy(record + offset, value.data(), N);
  }
};

}  // namespace qel::wire
