#pragma once
// BLAKE3: plain hash, keyed hash and key derivation (context string + key material), one-shot and
// incremental, with extendable output. The official C implementation does the work.
//
// The derive-key context is a fixed, application-specific string (a domain label); it is hashed as
// its bytes, without a terminator. Thread-safe except that one hasher object must not be used by
// two threads at once. Hasher objects wipe their state when released.

#include "wire/src/crypto/secure_memory.hpp"

#include <blake3.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace qel::wire {

inline constexpr std::size_t kBlake3Len = 32;
inline constexpr std::size_t kBlake3KeyLen = 32;

using Blake3Digest = std::array<uint8_t, kBlake3Len>;

Blake3Digest blake3(std::span<const uint8_t> data);
Blake3Digest blake3_keyed(std::span<const uint8_t, kBlake3KeyLen> key, std::span<const uint8_t> data);
Blake3Digest blake3_derive_key(std::string_view context, std::span<const uint8_t> key_material);

class Blake3 {
 public:
  Blake3();  // plain hash
  static Blake3 keyed(std::span<const uint8_t, kBlake3KeyLen> key);
  static Blake3 derive_key(std::string_view context);

  Blake3(const Blake3&) = default;
  Blake3& operator=(const Blake3&) = default;
  ~Blake3();

  Blake3& update(std::span<const uint8_t> data);
  // May be called more than once and between updates; does not change the state.
  Blake3Digest finalize() const;
  void finalize(std::span<uint8_t> out) const;  // extendable output of any length

 private:
  blake3_hasher hasher_;  // about 1.9 KiB
};

}  // namespace qel::wire
