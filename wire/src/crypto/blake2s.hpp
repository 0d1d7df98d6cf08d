#pragma once
// BLAKE2s-256 (RFC 7693), keyed and unkeyed, one-shot and incremental; HMAC-BLAKE2s (RFC 2104 with
// BLAKE2s-256 as the hash, block 64 bytes) and the HKDF of the Noise protocol framework built on it.
//
// Keys of keyed BLAKE2s are 1 to 32 bytes; any other length is a broken invariant (`bug`). HMAC
// keys may have any length (longer than 64 bytes: hashed first, as RFC 2104 says). Hasher objects
// wipe their state, which holds key material, when released. Everything is thread-safe except
// that one hasher object must not be used by two threads at once.

#include "wire/src/crypto/secure_memory.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace qel::wire {

inline constexpr std::size_t kBlake2sLen = 32;
inline constexpr std::size_t kBlake2sBlockLen = 64;
inline constexpr std::size_t kBlake2sMaxKeyLen = 32;

using Blake2sDigest = std::array<uint8_t, kBlake2sLen>;

Blake2sDigest blake2s(std::span<const uint8_t> data);
Blake2sDigest blake2s_keyed(std::span<const uint8_t> key, std::span<const uint8_t> data);

class Blake2s {
 public:
  Blake2s();                                       // unkeyed
  explicit Blake2s(std::span<const uint8_t> key);  // keyed, 1..32 bytes
  Blake2s(const Blake2s&);
  Blake2s& operator=(const Blake2s&);
  ~Blake2s();

  Blake2s& update(std::span<const uint8_t> data);
  // Ends the hash; the object must not be updated or finalised again.
  Blake2sDigest finalize();

 private:
  alignas(64) std::array<uint8_t, 192> state_;  // libb2's blake2s_state, kept opaque here
};

// HMAC-BLAKE2s: H((K' ^ opad) || H((K' ^ ipad) || data)) with K' the key zero-padded to 64 bytes.
Blake2sDigest hmac_blake2s(std::span<const uint8_t> key, std::span<const uint8_t> data);

class HmacBlake2s {
 public:
  explicit HmacBlake2s(std::span<const uint8_t> key);
  HmacBlake2s& update(std::span<const uint8_t> data);
  Blake2sDigest finalize();

 private:
  Blake2s inner_;
  Blake2s outer_;
};

// HKDF as the Noise protocol framework defines it over HMAC-BLAKE2s:
//   temp = HMAC(chaining_key, input_key_material)
//   out[0] = HMAC(temp, 0x01); out[i] = HMAC(temp, out[i-1] || byte(i+1))
// Noise uses two or three outputs. The temporary key is wiped.
template <std::size_t N>
std::array<Secret<kBlake2sLen>, N> hkdf_blake2s(std::span<const uint8_t, kBlake2sLen> chaining_key,
                                                std::span<const uint8_t> input_key_material) {
  static_assert(N >= 1 && N <= 255, "HKDF yields 1 to 255 outputs");
  Secret<kBlake2sLen> temp;
  {
    Blake2sDigest t = hmac_blake2s(chaining_key, input_key_material);
    temp = Secret<kBlake2sLen>(std::span<const uint8_t, kBlake2sLen>(t));
    secure_wipe(t);
  }
  std::array<Secret<kBlake2sLen>, N> out;
  for (std::size_t i = 0; i < N; ++i) {
    HmacBlake2s mac(temp.span());
    if (i > 0) mac.update(out[i - 1].span());
    const uint8_t counter = static_cast<uint8_t>(i + 1);
    mac.update(std::span<const uint8_t>(&counter, 1));
    Blake2sDigest d = mac.finalize();
    out[i] = Secret<kBlake2sLen>(std::span<const uint8_t, kBlake2sLen>(d));
    secure_wipe(d);
  }
  return out;
}

}  // namespace qel::wire
