// Identity-proof events: any input decodes or is refused without a fault; whatever decodes
// encodes back to the same bytes; the verifier handles any event from a peer with a session, and
// a proof that answers the verifier's own challenge with the key behind the peer's node id is
// accepted.
//
// Input: a script of up to 64 steps. A step's op byte picks the action (op % 4) and the sender
// (bit 2: the prover's node, else another peer):
//   0  a raw event (a piece)
//   1  a challenge request (request id u64); the verifier's challenge is kept
//   2  a proof of the kept challenge, signed here by the prover's key; bit 3 signs with another
//      key, bit 4 flips a byte of the challenge, bit 5 flips a byte of the signature
//   3  time passes (u8 seconds)
// The challenge is fresh on every run, so a seed cannot carry the proof itself; step 2 builds it.
#include "fuzz/support/fuzz_input.hpp"
#include "src/adapter/qel/identity/derivation.hpp"
#include "src/adapter/qel/identity/identity_proof.hpp"
#include "tests/support/test_keys.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

inline namespace QEL_TEST_LOCAL {

using namespace qel::identity;

struct Sessions final : IdentitySessions {
  std::optional<uint64_t> session_id(uint64_t) const override { return 7; }
};
struct Strikes final : MembershipStrikes {
  bool blocked(uint64_t) override { return false; }
  void strike(uint64_t) override {}
};
// Keeps the last challenge the verifier sent (with its peer and time) and the last result.
struct Sink final : IdentityMessageSink {
  explicit Sink(const qel::Clock& c) : clock(c) {}
  void send(uint64_t peer, std::vector<uint8_t> event) override {
    const auto decoded = decode_identity_message(event);
    if (!decoded) __builtin_trap();
    if (const auto* c = std::get_if<ChallengeMessage>(&*decoded)) {
      challenge = *c;
      challenged_peer = peer;
      challenged_at = clock.now();
    }
    if (const auto* r = std::get_if<ResultMessage>(&*decoded)) result = *r;
  }
  void deliver(uint64_t, const IdentityMessage&) override {}
  const qel::Clock& clock;
  std::optional<ChallengeMessage> challenge;
  uint64_t challenged_peer = 0;
  qel::MonoTime challenged_at{};
  std::optional<ResultMessage> result;
};

const EntityKeypair& prover() {
  static const EntityKeypair k = EntityKeypair::from_signing_key(qel::testing::key_of(5));
  return k;
}
const EntityKeypair& stranger() {
  static const EntityKeypair k = EntityKeypair::from_signing_key(qel::testing::key_of(6));
  return k;
}

void round_trip(std::span<const uint8_t> event) {
  const auto decoded = decode_identity_message(event);
  if (!decoded) return;
  const auto encoded = encode_identity_message(*decoded);
  if (encoded.size() != event.size() || !std::equal(encoded.begin(), encoded.end(), event.begin())) __builtin_trap();
}

}  // namespace QEL_TEST_LOCAL

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static qel::ManualClock clock;
  static PendingChallenges challenges;
  static Sessions sessions;
  static Strikes strikes;
  static IdentityBindingTable bindings;
  static Sink sink(clock);
  static IdentityProofVerifier verifier(EntityId{}, clock, challenges, sessions, strikes, bindings, sink);
  const uint64_t prover_node = derive_node_id(prover().entity_id());
  qel::fuzzing::FuzzInput in(data, size);
  sink.challenge.reset();
  for (int step = 0; step < 64 && !in.empty(); ++step) {
    const uint8_t op = in.u8();
    const uint64_t peer = (op & 4) ? prover_node : 0x1234;
    switch (op % 4) {
      case 0: {
        const auto event = in.piece();
        round_trip(event);
        verifier.handle_event(peer, event);
        break;
      }
      case 1:
        sink.challenge.reset();
        verifier.handle_event(peer, encode_identity_message(ChallengeRequest{in.le<uint64_t>()}));
        if (!sink.challenge) __builtin_trap();  // no peer is blocked and the table never fills here
        break;
      case 2: {
        if (!sink.challenge) break;
        const EntityKeypair& key = (op & 8) ? stranger() : prover();
        ProofMessage proof{sink.challenge->request_id, key.entity_id(), sink.challenge->challenge, {}};
        proof.signature = sign_identity_proof(key, EntityId{}, 7, proof.challenge);
        if (op & 16) proof.challenge[op % 32] ^= 1;
        if (op & 32) proof.signature[op % 64] ^= 1;
        const bool sound = (op & (8 | 16 | 32)) == 0 && peer == prover_node && sink.challenged_peer == peer &&
                           clock.now() - sink.challenged_at < kChallengeLifetime;
        sink.result.reset();
        verifier.handle_event(peer, encode_identity_message(proof));
        if (!sink.result) __builtin_trap();
        if (sound != sink.result->established) __builtin_trap();
        sink.challenge.reset();  // used once, accepted or not
        break;
      }
      default: clock.advance(std::chrono::seconds(in.u8())); break;
    }
  }
  return 0;
}
