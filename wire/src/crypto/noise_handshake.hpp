#pragma once
// The mesh handshake (Noise_NKpsk0_25519_ChaChaPoly_BLAKE2s) and the session key schedule.
//
// The initiator knows the responder's static public key in advance; both sides mix the mesh's
// pre-shared key in before the first message and bind the 32-byte prologue (label and both node id
// prefixes). Two messages, then `into_session_keys` derives the session:
//
//   (k1, k2) = the handshake's Split (initiator-to-responder, responder-to-initiator)
//   T        = BLAKE2s-256 keyed with the handshake hash over (schedule label || k1 || k2)
//   key      = BLAKE2s-256 keyed with T over the key's role label
//   session id = the first 8 bytes of the handshake hash, little-endian
//
// Feeding the split keys in makes the session keys depend on the handshake's DH secrets: the hash
// alone (public values and the mesh key) does not give them. One side's send key is the other's
// receive key, for packets and for route-hop frames.
//
// Every failure of a step is `CryptoError` Handshake; the caller drops the attempt. A failed step
// leaves the handshake unusable. Secrets are wiped when the objects holding them go away.
// A handshake is used by one thread at a time; `StaticKeypair` is immutable and shareable.

#include "wire/src/crypto/crypto_error.hpp"
#include "wire/src/crypto/noise.hpp"
#include "wire/src/crypto/secure_memory.hpp"
#include "wire/src/crypto/x25519.hpp"
#include "wire/src/result.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace qel::wire {

inline constexpr std::size_t kSessionKeyLen = 32;
inline constexpr std::size_t kPrologueLen = 32;
inline constexpr std::size_t kPskLen = 32;

using SessionKey = Secret<kSessionKeyLen>;
using Prologue = std::array<uint8_t, kPrologueLen>;

// The node's Noise static keypair; made once per node.
using StaticKeypair = X25519Keypair;

// A fresh static keypair from the operating system's random source. A failure of that source is
// the fatal error "keypair generation from valid pattern".
StaticKeypair generate_static_keypair();

// The handshake label, then the low 32 bits of each node id as a u64 little-endian.
Prologue handshake_prologue(uint64_t initiator_node_id, uint64_t responder_node_id);

struct SessionKeys {
  SessionKey send_key;
  SessionKey receive_key;
  std::array<uint8_t, 32> remote_static{};  // all zero on the responder
  SessionKey route_hop_send_key;
  SessionKey route_hop_receive_key;
  uint64_t session_id = 0;
  std::array<uint8_t, 32> handshake_hash{};
};

// One key of the schedule: `role_label` is one of the four packet / route-hop labels.
SessionKey session_kdf(std::span<const uint8_t, 32> handshake_hash, std::span<const uint8_t, 32> split_initiator,
                       std::span<const uint8_t, 32> split_responder, std::span<const uint8_t> role_label);

class NoiseHandshake {
 public:
  // Errors: "failed to build initiator: {}" / "failed to build responder: {}".
  static Result<NoiseHandshake, CryptoError> initiator(std::span<const uint8_t, kPskLen> psk,
                                                       std::span<const uint8_t, 32> responder_static_public,
                                                       std::span<const uint8_t, kPrologueLen> prologue);
  static Result<NoiseHandshake, CryptoError> responder(std::span<const uint8_t, kPskLen> psk,
                                                       const StaticKeypair& own_static,
                                                       std::span<const uint8_t, kPrologueLen> prologue);

  // "write_message failed: {}". Payloads and messages are limited to 65535 bytes.
  Result<std::vector<uint8_t>, CryptoError> write_message(std::span<const uint8_t> payload);
  // "read_message failed: {}". A wrong pre-shared key, prologue or responder key fails here: on
  // the responder's first message, or (for a forged reply) on the initiator's second.
  Result<std::vector<uint8_t>, CryptoError> read_message(std::span<const uint8_t> message);

  // Consumes the handshake (`std::move(hs).into_session_keys()`): "handshake not finished" before
  // both messages went through, "transport mode failed: {}" when the split is refused.
  Result<SessionKeys, CryptoError> into_session_keys() &&;

  bool is_initiator() const { return initiator_; }

  // An independent copy of this state, secrets included (wiped when it goes away). For trying a
  // message without spending the state: read it on the copy and keep whichever succeeds. Never
  // write with both: the two would reuse the same ephemeral key and nonces.
  NoiseHandshake clone() const;

  // Known-answer tests only: the next ephemeral key is this scalar instead of a random one.
  void use_ephemeral_for_testing(std::span<const uint8_t, 32> secret) { state_->use_ephemeral(secret); }

 private:
  NoiseHandshake(std::unique_ptr<noise::HandshakeState> state, bool initiator)
      : state_(std::move(state)), initiator_(initiator) {}

  std::unique_ptr<noise::HandshakeState> state_;
  bool initiator_;
};

}  // namespace qel::wire
