#pragma once
// ChaCha20-Poly1305 (RFC 8439, IETF: 96-bit nonce) and XChaCha20-Poly1305 (192-bit nonce), in
// place (or from one buffer into another) with a detached 16-byte tag.
//
// `*_seal` encrypts `data` in place and writes the tag. `*_open` checks the tag over the
// ciphertext first (compared in constant time) and only then decrypts in place; on a mismatch it
// returns `CryptoError` Decryption "decryption failed" and leaves `data` untouched, so a caller may
// try another key. Thread-safe; nothing allocates.

#include "wire/src/crypto/crypto_error.hpp"
#include "wire/src/result.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

namespace qel::wire {

inline constexpr std::size_t kAeadKeyLen = 32;
inline constexpr std::size_t kAeadTagLen = 16;
inline constexpr std::size_t kChaChaNonceLen = 12;
inline constexpr std::size_t kXChaChaNonceLen = 24;

void chacha20poly1305_seal(std::span<const uint8_t, kAeadKeyLen> key, std::span<const uint8_t, kChaChaNonceLen> nonce,
                           std::span<const uint8_t> aad, std::span<uint8_t> data,
                           std::span<uint8_t, kAeadTagLen> tag_out);

// The same from `plaintext` into `out` (of the same length; the two may be the same bytes or apart,
// never partly overlapping), leaving `plaintext` as it was.
void chacha20poly1305_seal_to(std::span<const uint8_t, kAeadKeyLen> key,
                              std::span<const uint8_t, kChaChaNonceLen> nonce, std::span<const uint8_t> aad,
                              std::span<const uint8_t> plaintext, std::span<uint8_t> out,
                              std::span<uint8_t, kAeadTagLen> tag_out);

Status<CryptoError> chacha20poly1305_open(std::span<const uint8_t, kAeadKeyLen> key,
                                          std::span<const uint8_t, kChaChaNonceLen> nonce,
                                          std::span<const uint8_t> aad, std::span<uint8_t> data,
                                          std::span<const uint8_t, kAeadTagLen> tag);

void xchacha20poly1305_seal(std::span<const uint8_t, kAeadKeyLen> key,
                            std::span<const uint8_t, kXChaChaNonceLen> nonce, std::span<const uint8_t> aad,
                            std::span<uint8_t> data, std::span<uint8_t, kAeadTagLen> tag_out);

Status<CryptoError> xchacha20poly1305_open(std::span<const uint8_t, kAeadKeyLen> key,
                                           std::span<const uint8_t, kXChaChaNonceLen> nonce,
                                           std::span<const uint8_t> aad, std::span<uint8_t> data,
                                           std::span<const uint8_t, kAeadTagLen> tag);

}  // namespace qel::wire
