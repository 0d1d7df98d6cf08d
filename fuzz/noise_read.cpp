// The mesh handshake, in two modes chosen by the first byte.
//
// Even: the rest is read by Noise read_message on both roles: as the first message a responder
// receives, and as the second message an initiator (which has sent its first) receives. Each must
// fail with an error or succeed, never crash.
//
// Odd: a whole handshake with fuzz-chosen payloads (and, when the input says so, one message
// altered in flight), then the two ends' sessions exchange a fuzz-chosen script of transport
// messages (fuzz/support/transport_script.hpp). An unaltered handshake completes with the
// payloads delivered and the two ends agreeing on the session; an altered one fails.

#include "fuzz/support/transport_script.hpp"
#include "wire/src/crypto/noise_handshake.hpp"
#include "wire/src/peer_session.hpp"

#include <cstddef>
#include <cstdint>

inline namespace QEL_TEST_LOCAL {

using namespace qel::wire;

const StaticKeypair& responder_static() {
  static const StaticKeypair kp = [] {
    std::array<uint8_t, 32> secret{};
    secret.fill(7);
    return X25519Keypair::from_secret(secret);
  }();
  return kp;
}

const std::array<uint8_t, 32>& psk() {
  static const std::array<uint8_t, 32> p = [] {
    std::array<uint8_t, 32> p{};
    p.fill(0x42);
    return p;
  }();
  return p;
}

void check_messages(std::span<const uint8_t> input) {
  const Prologue prologue = handshake_prologue(1, 2);
  auto responder = NoiseHandshake::responder(psk(), responder_static(), prologue);
  if (auto payload = responder->read_message(input)) {
    if (input.size() < 48 || payload->size() != input.size() - 48) __builtin_trap();
    if (!responder->write_message({})) __builtin_trap();
  }

  auto initiator = NoiseHandshake::initiator(psk(), responder_static().public_key, prologue);
  if (!initiator->write_message({})) __builtin_trap();
  if (initiator->read_message(input)) {
    if (!std::move(*initiator).into_session_keys()) __builtin_trap();
  }
}

// Flips one byte of `message` when the input asks for it; whether it did.
bool maybe_alter(qel::fuzzing::FuzzInput& in, std::vector<uint8_t>& message) {
  const uint8_t mask = in.u8();
  const uint16_t at = in.le<uint16_t>();
  if (mask == 0 || message.empty()) return false;
  message[at % message.size()] ^= mask;
  return true;
}

void check_handshake(std::span<const uint8_t> input) {
  qel::fuzzing::FuzzInput in(input);
  const Prologue prologue = handshake_prologue(1, 2);
  auto initiator = NoiseHandshake::initiator(psk(), responder_static().public_key, prologue);
  auto responder = NoiseHandshake::responder(psk(), responder_static(), prologue);
  if (!initiator || !responder) __builtin_trap();
  // Fixed ephemerals keep every run of an input the same.
  std::array<uint8_t, 32> ephemeral{};
  ephemeral.fill(0x21);
  initiator->use_ephemeral_for_testing(ephemeral);
  ephemeral.fill(0x43);
  responder->use_ephemeral_for_testing(ephemeral);

  const auto first_payload = in.piece();
  auto first = initiator->write_message(first_payload);
  if (!first) return;  // a payload over the message limit
  const bool first_altered = maybe_alter(in, *first);
  const auto first_read = responder->read_message(*first);
  if (first_altered) {
    if (first_read) __builtin_trap();
    return;
  }
  if (!first_read || !std::equal(first_read->begin(), first_read->end(), first_payload.begin(), first_payload.end())) {
    __builtin_trap();
  }

  const auto second_payload = in.piece();
  auto second = responder->write_message(second_payload);
  if (!second) return;
  const bool second_altered = maybe_alter(in, *second);
  const auto second_read = initiator->read_message(*second);
  if (second_altered) {
    if (second_read) __builtin_trap();
    return;
  }
  if (!second_read ||
      !std::equal(second_read->begin(), second_read->end(), second_payload.begin(), second_payload.end())) {
    __builtin_trap();
  }

  auto ik = std::move(*initiator).into_session_keys();
  auto rk = std::move(*responder).into_session_keys();
  if (!ik || !rk) __builtin_trap();
  if (ik->session_id != rk->session_id || ik->handshake_hash != rk->handshake_hash || !(ik->send_key == rk->receive_key) ||
      !(ik->receive_key == rk->send_key) || !(ik->route_hop_send_key == rk->route_hop_receive_key) ||
      ik->remote_static != responder_static().public_key) {
    __builtin_trap();
  }

  // Transport messages go the way the input's next byte says, sealed by hand under the sending
  // end's key (a pool made for one input would look like a leak, see transport_script.hpp).
  const bool to_responder = (in.u8() & 1) != 0;
  PeerSession receiver(to_responder ? *rk : *ik, PeerAddr::direct(SocketAddr::v4({127, 0, 0, 1}, 1)), 1, false, 1);
  qel::fuzzing::TransportScript(nullptr, receiver, to_responder ? ik->send_key : rk->send_key).run(in);
}

}  // namespace QEL_TEST_LOCAL

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> rest(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    check_messages(rest);
  } else {
    check_handshake(rest);
  }
  return 0;
}
