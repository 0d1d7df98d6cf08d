// Session crypto: sealing and opening packets through the pooled builder and the receive checks,
// next to the bare libsodium AEAD on a buffer of the same size; full handshakes next to the
// X25519 work they cannot avoid, both the bare Noise exchange and the session layer's (between two
// nodes' tables in one process: the dial, the responder's checks, answer and install, the
// initiator's finish and install; the datagrams are handed across without a socket, and each round
// replaces the session of the round before on both sides).
#include "src/adapter/qel/mesh/sessions/handshake_completion.hpp"
#include "src/adapter/qel/mesh/sessions/handshake_datagram.hpp"
#include "src/adapter/qel/mesh/sessions/inbound_install.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "src/runtime/oneshot.hpp"
#include "wire/src/crypto/noise_handshake.hpp"
#include "wire/src/crypto/sodium.hpp"
#include "wire/src/packet_builder.hpp"
#include "wire/src/packet_receive.hpp"
#include "wire/src/peer_session.hpp"
#include "wire/src/route.hpp"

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

namespace nodes {

using namespace qel;
using namespace qel::mesh;

constexpr uint64_t kInitiator = 0x1111'0000'0000'0001ull;
constexpr uint64_t kResponder = 0x2222'0000'0000'0002ull;

MeshNodeConfig config(const std::array<uint8_t, 32>& psk) {
  MeshNodeConfig c = console_config(psk);
  c.packet_pool_size = 4;
  return c;
}

struct Side {
  Side(uint64_t id, const std::array<uint8_t, 32>& psk, ManualClock& clock)
      : tables(NodeTables::create(config(psk), id, clock).value()),
        keypair(std::make_shared<const qel::wire::StaticKeypair>(qel::wire::generate_static_keypair())),
        handshakes(HandshakeTables::of(*tables, id, keypair)) {}
  std::shared_ptr<NodeTables> tables;
  std::shared_ptr<const qel::wire::StaticKeypair> keypair;
  HandshakeTables handshakes;
};

void BM_HandshakeAndInstallBothSides(benchmark::State& state) {
  ManualClock clock;
  const std::array<uint8_t, 32> psk{9};
  Side a(kInitiator, psk, clock);
  Side b(kResponder, psk, clock);
  const qel::wire::PeerAddr a_addr = qel::wire::PeerAddr::direct(qel::wire::SocketAddr::v4({127, 0, 0, 2}, 9000));
  const qel::wire::PeerAddr b_addr = qel::wire::PeerAddr::direct(qel::wire::SocketAddr::v4({127, 0, 0, 3}, 9000));
  const InstallTables a_install = InstallTables::of(*a.tables, 1);

  for (auto _ : state) {
    // Dial.
    auto init = qel::wire::NoiseHandshake::initiator(psk, b.keypair->public_key, qel::wire::handshake_prologue(kInitiator, kResponder));
    auto m1 = init->write_message(handshake_payload(kInitiator));
    auto [tx, rx] = runtime::oneshot::channel<HandshakeReply>();
    const auto attempt = a.tables->connect.in_flight->register_dial(kResponder, std::move(*init), std::move(tx));
    qel::wire::SharedBytes d1 = handshake_datagram(kInitiator, kResponder, *m1);
    // Answer.
    const auto r1 = *qel::wire::RouteHeader::parse(d1.span());
    auto answer = answer_handshake(d1.span().subspan(kHandshakeDatagramOverhead), r1, a_addr, b.handshakes);
    if (!answer || !attempt) {
      state.SkipWithError("the responder did not answer");
      break;
    }
    answer->guard.disarm();
    // Finish and install.
    const auto r2 = *qel::wire::RouteHeader::parse(answer->reply.span());
    if (!finish_dial(answer->reply.span().subspan(kHandshakeDatagramOverhead), r2, *a.tables->connect.in_flight)) {
      state.SkipWithError("the reply did not read");
      break;
    }
    auto outcome = rx.try_recv();
    if (!outcome || !*outcome) {
      state.SkipWithError("no outcome");
      break;
    }
    const HandshakeOutcome* finished = std::get_if<HandshakeOutcome>(&**outcome);
    if (finished == nullptr) {
      state.SkipWithError("the dial did not finish");
      break;
    }
    auto installed = install_session(a_install, kResponder, b_addr, 0, finished->keys, std::nullopt);
    if (!installed) {
      state.SkipWithError("the initiator kept its session");
      break;
    }
    installed->disarm();
    benchmark::DoNotOptimize(installed->session_id());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_HandshakeAndInstallBothSides);

}  // namespace nodes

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
