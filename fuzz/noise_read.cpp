// Noise read_message on both roles of the mesh handshake: the input is the first message as a
// responder receives it, and the second message as an initiator (which has sent its first)
// receives it. Each must fail with an error or succeed, never crash.

#include "wire/src/crypto/noise_handshake.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace qel::wire;
  static const StaticKeypair responder_static = [] {
    std::array<uint8_t, 32> secret{};
    secret.fill(7);
    return X25519Keypair::from_secret(secret);
  }();
  static const std::array<uint8_t, 32> psk = [] {
    std::array<uint8_t, 32> p{};
    p.fill(0x42);
    return p;
  }();
  const Prologue prologue = handshake_prologue(1, 2);
  const std::span<const uint8_t> input(data, size);

  auto responder = NoiseHandshake::responder(psk, responder_static, prologue);
  if (auto payload = responder->read_message(input)) {
    if (size < 48 || payload->size() != size - 48) __builtin_trap();
    if (!responder->write_message({})) __builtin_trap();
  }

  auto initiator = NoiseHandshake::initiator(psk, responder_static.public_key, prologue);
  if (!initiator->write_message({})) __builtin_trap();
  if (initiator->read_message(input)) {
    if (!std::move(*initiator).into_session_keys()) __builtin_trap();
  }
  return 0;
}
