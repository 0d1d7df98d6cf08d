/*
 * Builds the mesh's NKpsk0 handshake on noise::HandshakeState and turns a finished one into
 * session keys. NoiseHandshake owns the state through a unique_ptr. write_message and read_message
 * forward to that state and wrap each NoiseError text in a CryptoError. into_session_keys moves
 * the state out, so every later call reports a consumed handshake. The schedule runs session_kdf
 * once per role label, over the handshake hash and both split keys.
 */
#include "wire/src/crypto/noise_handshake.hpp"

#include "wire/src/bug.hpp"
#include "wire/src/crypto/blake2s.hpp"
#include "wire/src/labels.hpp"

#include <cstring>

namespace qel::wire {

StaticKeypair generate_static_keypair() {
  auto kp = X25519Keypair::generate();
  // An empty result from the generator ends the process, so callers never receive a missing
  // keypair.
  if (!kp) panic("keypair generation from valid pattern");
  return std::move(*kp);
}

Prologue handshake_prologue(uint64_t initiator_node_id, uint64_t responder_node_id) {
  Prologue p{};
  // The loop below puts the initiator id at bytes 16..23 and the responder id at 24..31, least
  // significant byte first; e.g. id 0x100000005 is masked to 5, giving 05 00 00 00 00 00 00 00.
  std::memcpy(p.data(), labels::kHandshakePrologue.data(), labels::kHandshakePrologue.size());
  const uint64_t ids[2] = {initiator_node_id & 0xFFFFFFFFu, responder_node_id & 0xFFFFFFFFu};
  for (int k = 0; k < 2; ++k) {
    for (int i = 0; i < 8; ++i) p[16 + 8 * k + i] = static_cast<uint8_t>(ids[k] >> (8 * i));
  }
  return p;
}

SessionKey session_kdf(std::span<const uint8_t, 32> handshake_hash, std::span<const uint8_t, 32> split_initiator,
                       std::span<const uint8_t, 32> split_responder, std::span<const uint8_t> role_label) {
  // The handshake hash is the key; k1 then k2 follow the label in a fixed order, which both sides
  // share because split returns initiator-to-responder first on either side.
  Blake2s first(handshake_hash);
  first.update(labels::bytes(labels::kSessionSchedule)).update(split_initiator).update(split_responder);
  Blake2sDigest t = first.finalize();
  Blake2sDigest key = blake2s_keyed(t, role_label);
  SessionKey out{std::span<const uint8_t, 32>(key)};
  secure_wipe(t);
  secure_wipe(key);
  return out;
}

Result<NoiseHandshake, CryptoError> NoiseHandshake::initiator(std::span<const uint8_t, kPskLen> psk,
                                                              std::span<const uint8_t, 32> responder_static_public,
                                                              std::span<const uint8_t, kPrologueLen> prologue) {
  auto state = std::make_unique<noise::HandshakeState>(noise::HandshakeState::initiator(
      noise::Pattern::NKpsk0, prologue, responder_static_public, std::optional<std::span<const uint8_t, 32>>(psk)));
  return NoiseHandshake(std::move(state), true);
}

Result<NoiseHandshake, CryptoError> NoiseHandshake::responder(std::span<const uint8_t, kPskLen> psk,
                                                              const StaticKeypair& own_static,
                                                              std::span<const uint8_t, kPrologueLen> prologue) {
  auto state = std::make_unique<noise::HandshakeState>(noise::HandshakeState::responder(
      noise::Pattern::NKpsk0, prologue, own_static, std::optional<std::span<const uint8_t, 32>>(psk)));
  return NoiseHandshake(std::move(state), false);
}

NoiseHandshake NoiseHandshake::clone() const {
  // A consumed handshake clones to another consumed one.
  return NoiseHandshake(state_ ? std::make_unique<noise::HandshakeState>(*state_) : nullptr, initiator_);
}

Result<std::vector<uint8_t>, CryptoError> NoiseHandshake::write_message(std::span<const uint8_t> payload) {
  if (!state_) return CryptoError::handshake("write_message failed: handshake already consumed");
  auto out = state_->write_message(payload);
  if (!out) return CryptoError::handshake("write_message failed: " + out.error().text());
  return std::move(*out);
}

Result<std::vector<uint8_t>, CryptoError> NoiseHandshake::read_message(std::span<const uint8_t> message) {
  if (!state_) return CryptoError::handshake("read_message failed: handshake already consumed");
  auto out = state_->read_message(message);
  if (!out) return CryptoError::handshake("read_message failed: " + out.error().text());
  return std::move(*out);
}

Result<SessionKeys, CryptoError> NoiseHandshake::into_session_keys() && {
  // The state is moved out before any check, so the handshake is consumed even when this call
  // fails.
  std::unique_ptr<noise::HandshakeState> state = std::move(state_);
  if (!state || !state->finished()) return CryptoError::handshake("handshake not finished");
  auto split = state->split();
  if (!split) return CryptoError::handshake("transport mode failed: " + split.error().text());

  SessionKeys keys;
  keys.handshake_hash = state->handshake_hash();
  // Only the initiator knows a remote static key; on the responder the field keeps its zero
  // default.
  if (auto rs = state->remote_static()) keys.remote_static = *rs;
  const auto& k1 = (*split)[0];
  const auto& k2 = (*split)[1];
  auto kdf = [&](std::string_view label) { return session_kdf(keys.handshake_hash, k1.span(), k2.span(), labels::bytes(label)); };
  // Labels are mirrored by role: the initiator's outgoing label is the responder's incoming one,
  // so one side's send_key equals the other's receive_key.
  const std::string_view packet_out =
      initiator_ ? labels::kPacketInitiatorToResponder : labels::kPacketResponderToInitiator;
  const std::string_view packet_in =
      initiator_ ? labels::kPacketResponderToInitiator : labels::kPacketInitiatorToResponder;
  const std::string_view hop_out =
      initiator_ ? labels::kRouteHopInitiatorToResponder : labels::kRouteHopResponderToInitiator;
  const std::string_view hop_in =
      initiator_ ? labels::kRouteHopResponderToInitiator : labels::kRouteHopInitiatorToResponder;
  keys.send_key = kdf(packet_out);
  keys.receive_key = kdf(packet_in);
  keys.route_hop_send_key = kdf(hop_out);
  keys.route_hop_receive_key = kdf(hop_in);
  uint64_t id = 0;
  // The first eight hash bytes are read little-endian: bytes 01 02 03 04 05 06 07 08 give
  // 0x0807060504030201.
  for (int i = 0; i < 8; ++i) id |= static_cast<uint64_t>(keys.handshake_hash[i]) << (8 * i);
  keys.session_id = id;
  return keys;
}

}  // namespace qel::wire
