#pragma once
// SipHash with a 128-bit key, for hash maps whose keys an outside party can choose.
//
// `siphash13` (1 compression round, 3 finalisation rounds) is the map hash; `siphash24` is the
// variant of the SipHash paper, kept for checking the shared code against the published vectors.
// `SipHasher` is the hash functor for std::unordered_map and the sharded maps: every
// default-constructed hasher (so every map) takes its own key from `SipKey::next_for_thread`. It hashes integers and enums (their little-endian bytes), contiguous ranges of bytes or
// chars (std::string, std::string_view, std::vector<uint8_t>, std::array<uint8_t, N>, ...), and
// types with a `bytes()` or `key_bytes()` member that returns such a range.
//
// If the random source fails when a thread builds its first map the process ends with a "FATAL:" line: a
// predictable map key would let a peer flood one bucket. Thread-safe.

#include <array>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ranges>
#include <span>
#include <type_traits>

namespace qel::wire {

struct SipKey {
  uint64_t k0 = 0;
  uint64_t k1 = 0;

  // The key as 16 bytes: k0 then k1, each little-endian.
  static SipKey from_bytes(std::span<const uint8_t, 16> bytes);
  // A fresh key from the operating system's random source; fatal on failure.
  static SipKey random();
  // The calling thread's next map key: the thread draws one random key the first time it asks,
  // then hands that key out and adds one to its first word (wrapping) after each call, so no two
  // maps built on one thread share a key.
  static SipKey next_for_thread();

  friend bool operator==(const SipKey&, const SipKey&) = default;
};

uint64_t siphash13(const SipKey& key, std::span<const uint8_t> data);
uint64_t siphash24(const SipKey& key, std::span<const uint8_t> data);

template <typename T>
concept ByteRange = std::ranges::contiguous_range<T> && std::ranges::sized_range<T> &&
                    (sizeof(std::ranges::range_value_t<T>) == 1) &&
                    std::is_trivially_copyable_v<std::ranges::range_value_t<T>>;

template <typename T>
concept HasBytes = requires(const T& t) {
  { t.bytes() } -> ByteRange;
};

template <typename T>
concept HasKeyBytes = requires(const T& t) {
  { t.key_bytes() } -> ByteRange;
};

class SipHasher {
 public:
  SipHasher() : key_(SipKey::next_for_thread()) {}
  explicit SipHasher(const SipKey& key) : key_(key) {}

  const SipKey& key() const { return key_; }

  template <typename T>
    requires((std::integral<T> && !std::same_as<T, bool>) || std::is_enum_v<T>)
  std::size_t operator()(T value) const {
    if constexpr (std::is_enum_v<T>) {
      return (*this)(static_cast<std::underlying_type_t<T>>(value));
    } else {
      const auto raw = static_cast<uint64_t>(static_cast<std::make_unsigned_t<T>>(value));
      std::array<uint8_t, sizeof(T)> le{};
      for (std::size_t i = 0; i < le.size(); ++i) le[i] = static_cast<uint8_t>(raw >> (8 * i));
      return static_cast<std::size_t>(siphash13(key_, le));
    }
  }

  template <ByteRange R>
  std::size_t operator()(const R& range) const {
    const auto* p = reinterpret_cast<const uint8_t*>(std::ranges::data(range));
    return static_cast<std::size_t>(siphash13(key_, std::span<const uint8_t>(p, std::ranges::size(range))));
  }

  template <HasBytes T>
    requires(!ByteRange<T>)
  std::size_t operator()(const T& value) const {
    return (*this)(value.bytes());
  }

  template <HasKeyBytes T>
    requires(!ByteRange<T> && !HasBytes<T>)
  std::size_t operator()(const T& value) const {
    return (*this)(value.key_bytes());
  }

 private:
  SipKey key_;
};

}  // namespace qel::wire
