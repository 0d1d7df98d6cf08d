// Identity-proof events: any input decodes or is refused without a fault; whatever decodes
// encodes back to the same bytes; the verifier handles any event from a peer with a session.
#include "src/adapter/qel/identity/identity_proof.hpp"

#include <cstddef>
#include <cstdint>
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
struct Sink final : IdentityMessageSink {
  void send(uint64_t, std::vector<uint8_t> event) override {
    if (!decode_identity_message(event)) __builtin_trap();
  }
  void deliver(uint64_t, const IdentityMessage&) override {}
};

}  // namespace QEL_TEST_LOCAL

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  const auto decoded = decode_identity_message(input);
  if (decoded) {
    const auto encoded = encode_identity_message(*decoded);
    if (encoded.size() != size || !std::equal(encoded.begin(), encoded.end(), data)) __builtin_trap();
  }
  static qel::ManualClock clock;
  static PendingChallenges challenges;
  static Sessions sessions;
  static Strikes strikes;
  static IdentityBindingTable bindings;
  static Sink sink;
  static IdentityProofVerifier verifier(EntityId{}, clock, challenges, sessions, strikes, bindings, sink);
  verifier.handle_event(size, input);
  return 0;
}
