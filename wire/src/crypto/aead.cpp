/*
 * Wraps libsodium's IETF ChaCha20-Poly1305 and XChaCha20-Poly1305 in detached form, with the tag
 * kept apart from the message. Sealing encrypts in place, or into a separate buffer of the same
 * size for seal_to, and writes the tag; opening first checks the tag without writing anything,
 * then decrypts the buffer in place with the raw stream cipher. Oversized messages and failed
 * encryption go to bug; only a tag mismatch comes back as a CryptoError.
 */
#include "wire/src/crypto/aead.hpp"

#include "wire/src/bug.hpp"
#include "wire/src/crypto/sodium.hpp"

#include <sodium.h>

namespace qel::wire {
namespace {

// One fixed message for every nonzero result of a tag check.
CryptoError tag_mismatch() { return CryptoError::decryption("decryption failed"); }

// libsodium declares the message pointers non-null even for empty messages.
uint8_t* nonnull(std::span<uint8_t> data) {
  // A single static byte stands in for the pointer of an empty span; with a length of 0 it is
  // never read or written.
  static uint8_t empty;
  return data.empty() ? &empty : data.data();
}

void check_length(std::size_t length, std::size_t max) {
  // The limit is libsodium's maximum message length for the cipher, passed in by each caller.
  if (length > max) bug("AEAD message of {} bytes exceeds the cipher's limit", length);
}

}  // namespace

void chacha20poly1305_seal(std::span<const uint8_t, kAeadKeyLen> key, std::span<const uint8_t, kChaChaNonceLen> nonce,
                           std::span<const uint8_t> aad, std::span<uint8_t> data,
                           std::span<uint8_t, kAeadTagLen> tag_out) {
  ensure_sodium();
  check_length(data.size(), crypto_aead_chacha20poly1305_ietf_MESSAGEBYTES_MAX);
  // Input and output are the same buffer, so the plaintext is overwritten by ciphertext; the
  // tag-length output and the secret-nonce argument are unused and passed as null.
  if (crypto_aead_chacha20poly1305_ietf_encrypt_detached(nonnull(data), tag_out.data(), nullptr, nonnull(data),
                                                         data.size(), aad.data(), aad.size(), nullptr,
                                                         nonce.data(), key.data()) != 0) {
    bug("ChaCha20-Poly1305 encryption failed");
  }
}

void chacha20poly1305_seal_to(std::span<const uint8_t, kAeadKeyLen> key,
                              std::span<const uint8_t, kChaChaNonceLen> nonce, std::span<const uint8_t> aad,
                              std::span<const uint8_t> plaintext, std::span<uint8_t> out,
                              std::span<uint8_t, kAeadTagLen> tag_out) {
  ensure_sodium();
  // The ciphertext is exactly as long as the plaintext, so any other output size is treated as a
  // bug.
  if (out.size() != plaintext.size()) {
    bug("ChaCha20-Poly1305 output of {} bytes for a {}-byte message", out.size(), plaintext.size());
  }
  check_length(plaintext.size(), crypto_aead_chacha20poly1305_ietf_MESSAGEBYTES_MAX);
  // A const counterpart of nonnull, since the plaintext span is read-only.
  static const uint8_t empty = 0;
  const uint8_t* in = plaintext.empty() ? &empty : plaintext.data();
  if (crypto_aead_chacha20poly1305_ietf_encrypt_detached(nonnull(out), tag_out.data(), nullptr, in, plaintext.size(),
                                                         aad.data(), aad.size(), nullptr, nonce.data(),
                                                         key.data()) != 0) {
    bug("ChaCha20-Poly1305 encryption failed");
  }
}

Status<CryptoError> chacha20poly1305_open(std::span<const uint8_t, kAeadKeyLen> key,
                                          std::span<const uint8_t, kChaChaNonceLen> nonce,
                                          std::span<const uint8_t> aad, std::span<uint8_t> data,
                                          std::span<const uint8_t, kAeadTagLen> tag) {
  ensure_sodium();
  // Checked before the tag, so an oversized buffer is never handed to libsodium.
  check_length(data.size(), crypto_aead_chacha20poly1305_ietf_MESSAGEBYTES_MAX);
  // With no output buffer libsodium only computes the tag and compares it in constant time; a
  // failed check therefore leaves the ciphertext as it was.
  if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(nullptr, nullptr, nonnull(data), data.size(), tag.data(),
                                                         aad.data(), aad.size(), nonce.data(), key.data()) != 0) {
    return tag_mismatch();
  }
  // The payload's keystream starts at block 1 (block 0 keyed the Poly1305 tag).
  if (!data.empty()) {
    // XORing the same keystream that sealing applied turns the ciphertext back into plaintext in
    // place.
    crypto_stream_chacha20_ietf_xor_ic(data.data(), data.data(), data.size(), nonce.data(), 1, key.data());
  }
  return Unit{};
}

void xchacha20poly1305_seal(std::span<const uint8_t, kAeadKeyLen> key,
                            std::span<const uint8_t, kXChaChaNonceLen> nonce, std::span<const uint8_t> aad,
                            std::span<uint8_t> data, std::span<uint8_t, kAeadTagLen> tag_out) {
  ensure_sodium();
  check_length(data.size(), crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX);
  // The same in-place pattern as the ChaCha20 seal, with the extended nonce.
  if (crypto_aead_xchacha20poly1305_ietf_encrypt_detached(nonnull(data), tag_out.data(), nullptr, nonnull(data),
                                                          data.size(), aad.data(), aad.size(), nullptr,
                                                          nonce.data(), key.data()) != 0) {
    bug("XChaCha20-Poly1305 encryption failed");
  }
}

Status<CryptoError> xchacha20poly1305_open(std::span<const uint8_t, kAeadKeyLen> key,
                                           std::span<const uint8_t, kXChaChaNonceLen> nonce,
                                           std::span<const uint8_t> aad, std::span<uint8_t> data,
                                           std::span<const uint8_t, kAeadTagLen> tag) {
  ensure_sodium();
  check_length(data.size(), crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX);
  // Tag check only, as in the ChaCha20 open; nothing is written on failure.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(nullptr, nullptr, nonnull(data), data.size(), tag.data(),
                                                          aad.data(), aad.size(), nonce.data(), key.data()) != 0) {
    return tag_mismatch();
  }
  // XChaCha20 is ChaCha20 under the HChaCha20 subkey with the nonce's last 8 bytes; the payload's
  // keystream starts at block 1.
  if (!data.empty()) crypto_stream_xchacha20_xor_ic(data.data(), data.data(), data.size(), nonce.data(), 1, key.data());
  return Unit{};
}

}  // namespace qel::wire
