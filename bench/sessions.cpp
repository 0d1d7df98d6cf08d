// Session crypto: sealing and opening packets through the pooled builder and the receive checks,
// next to the bare libsodium AEAD on a buffer of the same size; full handshakes next to the
// X25519 work they cannot avoid.
#include "wire/src/crypto/noise_handshake.hpp"
#include "wire/src/crypto/sodium.hpp"
#include "wire/src/packet_builder.hpp"
#include "wire/src/packet_receive.hpp"
#include "wire/src/peer_session.hpp"

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <cstring>
#include <vector>

namespace {

using namespace qel::wire;

Secret<32> key_from(uint8_t first) {
  std::array<uint8_t, 32> k{};
  for (int i = 0; i < 32; ++i) k[i] = static_cast<uint8_t>(first + i);
  return Secret<32>(std::span<const uint8_t, 32>(k));
}

SessionKeys keys(bool side_b) {
  SessionKeys k;
  k.send_key = key_from(side_b ? 0x40 : 0x00);
  k.receive_key = key_from(side_b ? 0x00 : 0x40);
  k.route_hop_send_key = key_from(0x20);
  k.route_hop_receive_key = key_from(0x20);
  k.session_id = 0x0123456789ABCDEFULL;
  return k;
}

const PeerAddr kPeer = PeerAddr::direct(SocketAddr::v4({127, 0, 0, 1}, 9));

// Payload sizes: 64 B, 1 KB and the largest, 8108 B (one event of size - 4 bytes).
void sizes(benchmark::internal::Benchmark* b) { b->Arg(64)->Arg(1024)->Arg(8108); }

// Build (copy the event in, seal), then receive it as a datagram would arrive: a fresh receive
// buffer, parse, open in place, replay check.
void BM_BuilderSealOpen(benchmark::State& state) {
  const auto payload = static_cast<std::size_t>(state.range(0));
  PeerSession a(keys(false), kPeer, 8, false, 0);
  PeerSession b(keys(true), kPeer, 8, false, 0);
  std::vector<uint8_t> event(payload - 4, 0x5A);
  const std::span<const uint8_t> events[] = {event};
  uint64_t seq = 0;
  for (auto _ : state) {
    SharedBytes rx = SharedBytes::allocate(kMaxPacketLen);
    {
      auto builder = a.pool().acquire();
      SharedBytes packet = PacketBuilder::build(builder, 1, seq++, events, 0);
      std::memcpy(rx.mutable_span().data(), packet.data(), packet.size());
      rx.truncate(packet.size());
    }
    auto parsed = PacketHeader::parse(std::move(rx), kPeer);
    auto plain = accept_data_packet(b, std::move(*parsed), seq);
    if (!plain) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(plain->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload));
}
BENCHMARK(BM_BuilderSealOpen)->Apply(sizes);

// The bare libsodium seal and open, detached, in place on one buffer with the same 56-byte AAD.
void BM_BareAeadSealOpen(benchmark::State& state) {
  ensure_sodium();
  const auto payload = static_cast<std::size_t>(state.range(0));
  const auto key = key_from(0);
  std::vector<uint8_t> buf(payload, 0x5A);
  std::array<uint8_t, 56> aad{};
  std::array<uint8_t, 12> nonce{};
  std::array<uint8_t, 16> tag{};
  uint64_t counter = 0;
  for (auto _ : state) {
    std::memcpy(nonce.data() + 4, &counter, 8);
    ++counter;
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(buf.data(), tag.data(), nullptr, buf.data(), buf.size(),
                                                       aad.data(), aad.size(), nullptr, nonce.data(), key.data());
    if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(buf.data(), nullptr, buf.data(), buf.size(), tag.data(),
                                                           aad.data(), aad.size(), nonce.data(), key.data()) != 0) {
      state.SkipWithError("open failed");
    }
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload));
}
BENCHMARK(BM_BareAeadSealOpen)->Apply(sizes);

// One complete handshake, both sides: two messages and both key schedules.
void BM_Handshake(benchmark::State& state) {
  std::array<uint8_t, 32> psk{};
  const StaticKeypair responder_static = generate_static_keypair();
  const Prologue prologue = handshake_prologue(1, 2);
  const uint8_t id[8] = {1, 0, 0, 0, 0, 0, 0, 0};
  for (auto _ : state) {
    auto init = NoiseHandshake::initiator(psk, responder_static.public_key, prologue);
    auto resp = NoiseHandshake::responder(psk, responder_static, prologue);
    auto m1 = init->write_message(id);
    (void)resp->read_message(*m1);
    auto m2 = resp->write_message({});
    (void)init->read_message(*m2);
    auto a = std::move(*init).into_session_keys();
    auto b = std::move(*resp).into_session_keys();
    if (!a || !b) state.SkipWithError("handshake failed");
    benchmark::DoNotOptimize(a->session_id);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_Handshake);

// The floor under a handshake: three X25519 multiplications per side (one ephemeral key
// generation and two DH), six in all.
void BM_X25519Bound(benchmark::State& state) {
  ensure_sodium();
  std::array<uint8_t, 32> s1{}, s2{}, p{}, out{};
  randombytes_buf(s1.data(), s1.size());
  randombytes_buf(s2.data(), s2.size());
  crypto_scalarmult_base(p.data(), s2.data());
  for (auto _ : state) {
    for (int side = 0; side < 2; ++side) {
      crypto_scalarmult_base(out.data(), s1.data());
      int failed = crypto_scalarmult(out.data(), s1.data(), p.data());
      failed |= crypto_scalarmult(out.data(), s2.data(), p.data());
      if (failed != 0) state.SkipWithError("scalar multiplication failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_X25519Bound);

}  // namespace
