#pragma once
// The error of the wire crypto layer. The variant order is fixed; `text()` is the Display form.

#include <string>

namespace qel::wire {

struct CryptoError {
  enum class Kind {
    Handshake,     // "handshake error: {}"
    Encryption,    // "encryption error: {}"
    Decryption,    // "decryption error: {}"
    InvalidKey,    // "invalid key: {}"
    InvalidNonce,  // "invalid nonce"
  };

  Kind kind;
  std::string detail;  // the placeholder's text; empty for InvalidNonce

  static CryptoError handshake(std::string detail) { return {Kind::Handshake, std::move(detail)}; }
  static CryptoError encryption(std::string detail) { return {Kind::Encryption, std::move(detail)}; }
  static CryptoError decryption(std::string detail) { return {Kind::Decryption, std::move(detail)}; }
  static CryptoError invalid_key(std::string detail) { return {Kind::InvalidKey, std::move(detail)}; }
  static CryptoError invalid_nonce() { return {Kind::InvalidNonce, {}}; }

  std::string text() const;
  friend bool operator==(const CryptoError&, const CryptoError&) = default;
};

}  // namespace qel::wire
