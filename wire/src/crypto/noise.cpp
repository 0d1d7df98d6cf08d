/*
 * Implements the Noise NK and NKpsk0 handshakes over X25519, ChaCha20-Poly1305 and BLAKE2s as
 * three layered states. `CipherState` holds a key and a 64-bit counter nonce. `SymmetricState`
 * keeps the chaining key and the handshake hash: it derives cipher keys with HKDF and binds every
 * sent or received ciphertext into the hash. `HandshakeState` drives two messages, initiator
 * first, each an ephemeral public key followed by an encrypted payload. An error after the turn
 * check marks the handshake failed for good; once both messages are done, `split` yields the two
 * transport keys.
 */
#include "wire/src/crypto/noise.hpp"

#include "wire/src/crypto/aead.hpp"
#include "wire/src/crypto/blake2s.hpp"

#include <cstring>

namespace qel::wire::noise {

namespace {

std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// ChaChaPoly nonce layout: 4 zero bytes, then the counter little-endian. Example: n = 1 gives
// bytes 0..3 zero, byte 4 = 01 and bytes 5..11 zero.
std::array<uint8_t, kChaChaNonceLen> cipher_nonce(uint64_t n) {
  std::array<uint8_t, kChaChaNonceLen> nonce{};
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(n >> (8 * i));
  return nonce;
}

NoiseError err(NoiseError::Kind kind, std::string detail = {}) { return {kind, std::move(detail)}; }

}  // namespace

std::string NoiseError::text() const {
  switch (kind) {
    case Kind::MessageTooLong: return "message longer than 65535 bytes";
    case Kind::MessageTooShort: return "message too short";
    case Kind::DecryptFailed: return "decryption failed";
    case Kind::NonceExhausted: return "nonce exhausted";
    case Kind::WrongTurn: return "not this side's turn";
    case Kind::AlreadyFinished: return "handshake already finished";
    case Kind::NotFinished: return "handshake not finished";
    case Kind::Failed: return "handshake failed earlier";
    case Kind::BadKey: return "invalid key: " + detail;
    case Kind::Random: return "random source: " + detail;
  }
  return "unknown noise error";
}

// --- CipherState -------------------------------------------------------------------------------

void CipherState::initialize_key(std::span<const uint8_t, kKeyLen> key) {
  // A new key restarts the counter at zero, so each key derived by `mix_key` has its own nonce
  // sequence.
  k_ = Key(key);
  has_key_ = true;
  n_ = 0;
}

Status<NoiseError> CipherState::encrypt_with_ad(std::span<const uint8_t> ad, std::span<const uint8_t> plaintext,
                                                std::vector<uint8_t>& out) {
  const std::size_t start = out.size();
  // The plaintext is appended as it is; when there is no key yet, that copy is the whole output.
  out.insert(out.end(), plaintext.begin(), plaintext.end());
  if (!has_key_) return Unit{};
  // The framework reserves the largest nonce value.
  if (n_ == UINT64_MAX) {
    // Removes the appended plaintext, so `out` is left as it was on entry.
    out.resize(start);
    return err(NoiseError::Kind::NonceExhausted);
  }
  // The resize may reallocate, so the spans below are taken only after it; the body is encrypted
  // in place and the tag is written right after it.
  out.resize(start + plaintext.size() + kTagLen);
  const auto nonce = cipher_nonce(n_);
  chacha20poly1305_seal(k_.span(), nonce, ad, std::span<uint8_t>(out.data() + start, plaintext.size()),
                        std::span<uint8_t, kTagLen>(out.data() + start + plaintext.size(), kTagLen));
  // The counter advances only after a successful seal.
  ++n_;
  return Unit{};
}

Status<NoiseError> CipherState::decrypt_with_ad(std::span<const uint8_t> ad, std::span<const uint8_t> ciphertext,
                                                std::vector<uint8_t>& out) {
  if (!has_key_) {
    out.insert(out.end(), ciphertext.begin(), ciphertext.end());
    return Unit{};
  }
  if (n_ == UINT64_MAX) return err(NoiseError::Kind::NonceExhausted);
  // A keyed message must hold at least the 16-byte tag; a message with an empty payload is exactly
  // 16 bytes.
  if (ciphertext.size() < kTagLen) return err(NoiseError::Kind::MessageTooShort);
  const std::size_t body = ciphertext.size() - kTagLen;
  const std::size_t start = out.size();
  // Only the body is copied into `out` and decrypted there; the caller's ciphertext is never
  // modified.
  out.insert(out.end(), ciphertext.begin(), ciphertext.begin() + static_cast<std::ptrdiff_t>(body));
  const auto nonce = cipher_nonce(n_);
  auto opened = chacha20poly1305_open(k_.span(), nonce, ad, std::span<uint8_t>(out.data() + start, body),
                                      std::span<const uint8_t, kTagLen>(ciphertext.data() + body, kTagLen));
  if (!opened) {
    // On a mismatch the copied bytes are wiped and removed, so `out` is back to its entry size,
    // and `n_` does not advance.
    secure_wipe(out.data() + start, body);
    out.resize(start);
    return err(NoiseError::Kind::DecryptFailed);
  }
  ++n_;
  return Unit{};
}

// --- SymmetricState ----------------------------------------------------------------------------

SymmetricState::SymmetricState(std::string_view protocol_name) {
  const auto name = bytes_of(protocol_name);
  // Both protocol names used here are longer than 32 bytes (the NK one is 33), so they take the
  // hashing branch.
  if (name.size() <= kHashLen) {
    std::memcpy(h_.data(), name.data(), name.size());
  } else {
    h_ = blake2s(name);
  }
  // The chaining key starts equal to the initial hash.
  ck_ = Key(std::span<const uint8_t, kHashLen>(h_));
}

void SymmetricState::mix_key(std::span<const uint8_t> input_key_material) {
  // Two outputs: the new chaining key and a new cipher key, whose nonce restarts at zero.
  auto out = hkdf_blake2s<2>(ck_.span(), input_key_material);
  ck_ = out[0];
  cipher_.initialize_key(out[1].span());
}

void SymmetricState::mix_hash(std::span<const uint8_t> data) {
  Blake2s hasher;
  // h = BLAKE2s(h || data).
  hasher.update(h_).update(data);
  h_ = hasher.finalize();
}

void SymmetricState::mix_key_and_hash(std::span<const uint8_t> input_key_material) {
  // Three outputs: the chaining key, a value hashed into `h_`, and the cipher key. Only the psk
  // token uses this.
  auto out = hkdf_blake2s<3>(ck_.span(), input_key_material);
  ck_ = out[0];
  mix_hash(out[1].span());
  cipher_.initialize_key(out[2].span());
}

Status<NoiseError> SymmetricState::encrypt_and_hash(std::span<const uint8_t> plaintext, std::vector<uint8_t>& out) {
  const std::size_t start = out.size();
  // The current hash is the associated data, which binds the ciphertext to everything exchanged so
  // far.
  auto sealed = cipher_.encrypt_with_ad(h_, plaintext, out);
  if (!sealed) return sealed;
  // The hash absorbs the ciphertext and tag as appended, not the plaintext. `decrypt_and_hash`
  // hashes the same bytes as received, so both sides' hashes stay equal.
  mix_hash(std::span<const uint8_t>(out.data() + start, out.size() - start));
  return Unit{};
}

Status<NoiseError> SymmetricState::decrypt_and_hash(std::span<const uint8_t> ciphertext, std::vector<uint8_t>& out) {
  auto opened = cipher_.decrypt_with_ad(h_, ciphertext, out);
  // On failure `h_` is not updated.
  if (!opened) return opened;
  mix_hash(ciphertext);
  return Unit{};
}

std::array<Key, 2> SymmetricState::split() const {
  // Empty input key material. Per the framework, the first key is the initiator's sending key.
  return hkdf_blake2s<2>(ck_.span(), std::span<const uint8_t>());
}

// --- HandshakeState ----------------------------------------------------------------------------

namespace {

std::string_view protocol_name(Pattern pattern) {
  // Any pattern other than NK gets the psk0 name.
  return pattern == Pattern::NK ? "Noise_NK_25519_ChaChaPoly_BLAKE2s" : "Noise_NKpsk0_25519_ChaChaPoly_BLAKE2s";
}

}  // namespace

HandshakeState::HandshakeState(Pattern pattern, bool initiator, std::span<const uint8_t> prologue,
                               std::span<const uint8_t, kDhLen> responder_static,
                               std::optional<std::span<const uint8_t, kKeyLen>> psk)
    : pattern_(pattern), initiator_(initiator), symmetric_(protocol_name(pattern)) {
  if (psk) psk_ = Key(*psk);
  // The prologue is hashed first and the responder's static key second. Both sides must do this in
  // the same order, or their hashes differ and the first decryption fails.
  symmetric_.mix_hash(prologue);
  // Pre-message "<- s": both sides hash the responder's static public key.
  symmetric_.mix_hash(responder_static);
}

HandshakeState HandshakeState::initiator(Pattern pattern, std::span<const uint8_t> prologue,
                                         std::span<const uint8_t, kDhLen> remote_static,
                                         std::optional<std::span<const uint8_t, kKeyLen>> psk) {
  HandshakeState hs(pattern, true, prologue, remote_static, psk);
  // Only the initiator stores the remote static key; the responder keeps its own keypair in `s_`
  // instead.
  std::memcpy(hs.rs_.data(), remote_static.data(), kDhLen);
  hs.have_rs_ = true;
  return hs;
}

HandshakeState HandshakeState::responder(Pattern pattern, std::span<const uint8_t> prologue,
                                         const X25519Keypair& static_keypair,
                                         std::optional<std::span<const uint8_t, kKeyLen>> psk) {
  HandshakeState hs(pattern, false, prologue, static_keypair.public_key, psk);
  // Needed for the `es` DH when the responder reads message 0.
  hs.s_ = static_keypair;
  return hs;
}

// Consumed by the next `make_ephemeral` and then dropped, so it serves one message only.
void HandshakeState::use_ephemeral(std::span<const uint8_t, kDhLen> secret) { fixed_e_ = Key(secret); }

std::optional<X25519PublicKey> HandshakeState::remote_static() const {
  if (!have_rs_) return std::nullopt;
  return rs_;
}

Status<NoiseError> HandshakeState::check_turn(bool writing) const {
  if (failed_) return err(NoiseError::Kind::Failed);
  // There are exactly two messages, so index 2 means the handshake is finished.
  if (message_index_ >= 2) return err(NoiseError::Kind::AlreadyFinished);
  // Message 0 is the initiator's, message 1 the responder's.
  const bool initiators_turn = message_index_ == 0;
  // Example: the responder writing at index 0 compares `writing` true with false and gets
  // WrongTurn. Turn errors leave `failed_` unset, so the caller can still make the right call.
  if (writing != (initiators_turn == initiator_)) return err(NoiseError::Kind::WrongTurn);
  return Unit{};
}

Status<NoiseError> HandshakeState::make_ephemeral() {
  if (fixed_e_) {
    e_ = X25519Keypair::from_secret(fixed_e_->span());
    fixed_e_.reset();
  } else {
    auto kp = X25519Keypair::generate();
    if (!kp) return err(NoiseError::Kind::Random, kp.error().text());
    e_ = std::move(*kp);
  }
  have_e_ = true;
  return Unit{};
}

Status<NoiseError> HandshakeState::mix_dh(std::span<const uint8_t, kDhLen> secret,
                                          std::span<const uint8_t, kDhLen> peer) {
  auto shared = x25519(secret, peer);
  // When the DH fails nothing is mixed in, and the X25519 error's detail is carried as BadKey.
  if (!shared) return err(NoiseError::Kind::BadKey, shared.error().detail);
  symmetric_.mix_key(shared->span());
  return Unit{};
}

Result<std::vector<uint8_t>, NoiseError> HandshakeState::write_message(std::span<const uint8_t> payload) {
  if (auto turn = check_turn(true); !turn) return turn.error();
  std::vector<uint8_t> out;
  out.reserve(kDhLen + payload.size() + kTagLen);
  const bool psk = pattern_ == Pattern::NKpsk0;
  auto fail = [&](NoiseError e) -> Result<std::vector<uint8_t>, NoiseError> {
    failed_ = true;
    return Err{std::move(e)};
  };
  // The payload may be at most kMaxMessageLen - 48 bytes (32-byte key plus 16-byte tag). Going
  // over this limit changes no state, yet still marks the handshake failed.
  if (kDhLen + payload.size() + kTagLen > kMaxMessageLen) return fail(err(NoiseError::Kind::MessageTooLong));

  // psk0: the psk is mixed in before the first `e` token, so it feeds every key derived after it.
  if (message_index_ == 0 && psk) symmetric_.mix_key_and_hash(psk_.span());  // psk
  // e
  if (auto made = make_ephemeral(); !made) return fail(made.error());
  out.insert(out.end(), e_.public_key.begin(), e_.public_key.end());
  symmetric_.mix_hash(e_.public_key);
  // In the psk pattern the ephemeral public key also goes through `mix_key`, as the framework
  // requires once a psk is in use.
  if (psk) symmetric_.mix_key(e_.public_key);
  // Index 0 is always the initiator's message and index 1 the responder's, so the index picks the
  // DH token.
  if (message_index_ == 0) {
    // es: the initiator's ephemeral with the responder's static key.
    if (auto dh = mix_dh(e_.secret.span(), rs_); !dh) return fail(dh.error());
  } else {
    // ee
    if (auto dh = mix_dh(e_.secret.span(), re_); !dh) return fail(dh.error());
  }
  // The payload's ciphertext and tag follow the 32-byte ephemeral key, encrypted under the key
  // from the last DH.
  if (auto sealed = symmetric_.encrypt_and_hash(payload, out); !sealed) return fail(sealed.error());
  ++message_index_;
  // After the second message both DH results are mixed in, so the ephemeral secret is wiped.
  if (message_index_ == 2) e_.secret.wipe();
  return out;
}

Result<std::vector<uint8_t>, NoiseError> HandshakeState::read_message(std::span<const uint8_t> message) {
  if (auto turn = check_turn(false); !turn) return turn.error();
  auto fail = [&](NoiseError e) -> Result<std::vector<uint8_t>, NoiseError> {
    failed_ = true;
    return Err{std::move(e)};
  };
  // The minimum is 48 bytes: the 32-byte ephemeral key plus the tag of an empty payload.
  if (message.size() > kMaxMessageLen) return fail(err(NoiseError::Kind::MessageTooLong));
  if (message.size() < kDhLen + kTagLen) return fail(err(NoiseError::Kind::MessageTooShort));
  const bool psk = pattern_ == Pattern::NKpsk0;

  if (message_index_ == 0 && psk) symmetric_.mix_key_and_hash(psk_.span());  // psk
  // e
  std::memcpy(re_.data(), message.data(), kDhLen);
  symmetric_.mix_hash(re_);
  if (psk) symmetric_.mix_key(re_);
  if (message_index_ == 0) {
    // es: the responder's static key with the initiator's ephemeral.
    if (auto dh = mix_dh(s_->secret.span(), re_); !dh) return fail(dh.error());
  } else {
    // ee
    if (auto dh = mix_dh(e_.secret.span(), re_); !dh) return fail(dh.error());
  }
  std::vector<uint8_t> payload;
  payload.reserve(message.size() - kDhLen);
  // Decrypts everything after the ephemeral key. A failure here marks the handshake failed, so it
  // cannot be retried.
  if (auto opened = symmetric_.decrypt_and_hash(message.subspan(kDhLen), payload); !opened) {
    return fail(opened.error());
  }
  ++message_index_;
  if (message_index_ == 2) {
    // The ephemeral scalar is no longer needed once both DH results are mixed in.
    e_.secret.wipe();
  }
  return payload;
}

Result<std::array<Key, 2>, NoiseError> HandshakeState::split() const {
  // Calling this before both messages are done gives NotFinished without marking the handshake
  // failed.
  if (!finished()) return err(NoiseError::Kind::NotFinished);
  return symmetric_.split();
}

}  // namespace qel::wire::noise
