#pragma once
// The Noise protocol framework's state objects for the patterns this system speaks:
// Noise_NK_25519_ChaChaPoly_BLAKE2s and Noise_NKpsk0_25519_ChaChaPoly_BLAKE2s.
//
//   NK:      <- s  ...  -> e, es            <- e, ee
//   NKpsk0:  <- s  ...  -> psk, e, es       <- e, ee
//
// `CipherState`, `SymmetricState` and `HandshakeState` follow the framework's definitions step by
// step: X25519 for DH, ChaCha20-Poly1305 (IETF, nonce = 4 zero bytes then the u64 counter
// little-endian) for the cipher, BLAKE2s-256 with its HMAC and HKDF for the hash.
//
// Secrets (keys, chaining key, ephemeral scalar) live in `Secret` buffers that wipe themselves;
// no step branches on secret bytes. A handshake object is used by one thread at a time; a failed
// step leaves it unusable (every later step fails).

#include "wire/src/crypto/secure_memory.hpp"
#include "wire/src/crypto/x25519.hpp"
#include "wire/src/result.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qel::wire::noise {

inline constexpr std::size_t kDhLen = 32;
inline constexpr std::size_t kHashLen = 32;
inline constexpr std::size_t kKeyLen = 32;
inline constexpr std::size_t kTagLen = 16;
inline constexpr std::size_t kMaxMessageLen = 65535;

using Key = Secret<kKeyLen>;
using Hash = std::array<uint8_t, kHashLen>;

// A failure inside the framework; `text()` fills the placeholder of the handshake errors.
struct NoiseError {
  enum class Kind {
    MessageTooLong,    // "message longer than 65535 bytes"
    MessageTooShort,   // "message too short"
    DecryptFailed,     // "decryption failed"
    NonceExhausted,    // "nonce exhausted"
    WrongTurn,         // "not this side's turn"
    AlreadyFinished,   // "handshake already finished"
    NotFinished,       // "handshake not finished"
    Failed,            // "handshake failed earlier"
    BadKey,            // "invalid key: ..." (a DH result of zero)
    Random,            // "random source: ..."
  };
  Kind kind;
  std::string detail;

  std::string text() const;
  friend bool operator==(const NoiseError&, const NoiseError&) = default;
};

class CipherState {
 public:
  void initialize_key(std::span<const uint8_t, kKeyLen> key);
  bool has_key() const { return has_key_; }
  uint64_t nonce() const { return n_; }
  void set_nonce(uint64_t n) { n_ = n; }

  // Appends the ciphertext (plaintext + 16-byte tag, or the plaintext itself without a key).
  Status<NoiseError> encrypt_with_ad(std::span<const uint8_t> ad, std::span<const uint8_t> plaintext,
                                     std::vector<uint8_t>& out);
  // Appends the plaintext. Nothing is appended when the tag does not verify.
  Status<NoiseError> decrypt_with_ad(std::span<const uint8_t> ad, std::span<const uint8_t> ciphertext,
                                     std::vector<uint8_t>& out);

 private:
  Key k_;
  bool has_key_ = false;
  uint64_t n_ = 0;
};

class SymmetricState {
 public:
  explicit SymmetricState(std::string_view protocol_name);

  void mix_key(std::span<const uint8_t> input_key_material);
  void mix_hash(std::span<const uint8_t> data);
  void mix_key_and_hash(std::span<const uint8_t> input_key_material);
  Status<NoiseError> encrypt_and_hash(std::span<const uint8_t> plaintext, std::vector<uint8_t>& out);
  Status<NoiseError> decrypt_and_hash(std::span<const uint8_t> ciphertext, std::vector<uint8_t>& out);
  // The two transport keys: initiator-to-responder first.
  std::array<Key, 2> split() const;

  const Hash& handshake_hash() const { return h_; }
  bool has_key() const { return cipher_.has_key(); }

 private:
  Key ck_;
  Hash h_{};
  CipherState cipher_;
};

enum class Pattern { NK, NKpsk0 };

class HandshakeState {
 public:
  // `remote_static`: the responder's static public key, known in advance (the "<- s" pre-message).
  // `psk` is required for NKpsk0 and ignored for NK.
  static HandshakeState initiator(Pattern pattern, std::span<const uint8_t> prologue,
                                  std::span<const uint8_t, kDhLen> remote_static,
                                  std::optional<std::span<const uint8_t, kKeyLen>> psk);
  static HandshakeState responder(Pattern pattern, std::span<const uint8_t> prologue,
                                  const X25519Keypair& static_keypair,
                                  std::optional<std::span<const uint8_t, kKeyLen>> psk);

  // Use this scalar as the next ephemeral key instead of drawing one (known-answer tests only).
  void use_ephemeral(std::span<const uint8_t, kDhLen> secret);

  Result<std::vector<uint8_t>, NoiseError> write_message(std::span<const uint8_t> payload);
  Result<std::vector<uint8_t>, NoiseError> read_message(std::span<const uint8_t> message);

  bool is_initiator() const { return initiator_; }
  // Both messages have been processed successfully.
  bool finished() const { return !failed_ && message_index_ == 2; }
  const Hash& handshake_hash() const { return symmetric_.handshake_hash(); }
  // The peer's static key as the pattern knows it: the responder's on the initiator; none on the
  // responder (the initiator of NK has no static key).
  std::optional<X25519PublicKey> remote_static() const;

  // Split into transport keys: initiator-to-responder first. Fails before the handshake finished.
  Result<std::array<Key, 2>, NoiseError> split() const;

 private:
  HandshakeState(Pattern pattern, bool initiator, std::span<const uint8_t> prologue,
                 std::span<const uint8_t, kDhLen> responder_static,
                 std::optional<std::span<const uint8_t, kKeyLen>> psk);

  Status<NoiseError> check_turn(bool writing) const;
  Status<NoiseError> make_ephemeral();
  Status<NoiseError> mix_dh(std::span<const uint8_t, kDhLen> secret, std::span<const uint8_t, kDhLen> peer);

  Pattern pattern_;
  bool initiator_;
  int message_index_ = 0;
  bool failed_ = false;
  SymmetricState symmetric_;
  Key psk_;
  std::optional<X25519Keypair> s_;
  X25519Keypair e_;
  bool have_e_ = false;
  std::optional<Key> fixed_e_;
  X25519PublicKey rs_{};
  bool have_rs_ = false;
  X25519PublicKey re_{};
};

}  // namespace qel::wire::noise
