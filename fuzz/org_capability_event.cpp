// The 0x0C04 receive path on hostile events: arbitrary bytes, and edits of one valid sealed
// message from a member of the installed organisation. A malformed event costs no signature check,
// nothing is forwarded or stored without a verified signature, and the flood memory and the store
// stay within their limits.
//
// Input: a mode byte. Mode 0: the sender (u64), then the rest is one event. Mode 1: the sender's
// choice (u8: 0 the announcer, else another node), then edits to the valid event: u16 offset and a
// byte to XOR there, until the input ends.

#include "fuzz/support/fuzz_input.hpp"
#include "src/adapter/qel/behavior/org_capability_message.hpp"
#include "src/adapter/qel/identity/derivation.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

inline namespace QEL_TEST_LOCAL {

using namespace qel;

constexpr uint64_t kNow = 1'700'000'000;

wire::Ed25519SigningKey seeded(uint8_t fill) {
  std::array<uint8_t, wire::kEd25519SeedLen> seed{};
  seed.fill(fill);
  return wire::Ed25519SigningKey::from_seed(seed);
}

struct World {
  wire::Ed25519SigningKey org_key = seeded(0x22);
  identity::EntityKeypair announcer = identity::EntityKeypair::from_signing_key(seeded(0x11));
  std::shared_ptr<behavior::OrgCapabilityState> state = std::make_shared<behavior::OrgCapabilityState>();
  std::vector<uint8_t> valid;

  World() {
    auto a = std::make_shared<behavior::OrgCapabilityAuthority>();
    a->org = org_key.public_key();
    a->owner_audience.fill(0xA0);
    std::ranges::fill(a->owner_key.span(), uint8_t{0x0B});
    a->skew_secs = 60;
    state->authority = a;
    identity::OrgCert cert;
    cert.subject = announcer.entity_id();
    cert.not_before = kNow - 3600;
    cert.not_after = kNow + 86400;
    cert.generation = 1;
    cert.sign(org_key);
    behavior::CapabilitySet set;
    set.tags.insert(*behavior::Tag::parse("sensor:temp"));
    const auto sealed = behavior::OrgScopedAnnouncement::seal(announcer, a->org, cert, a->owner_audience,
                                                              behavior::GrantId{}, a->owner_key, 1, kNow + 600,
                                                              behavior::org_capability_signing_bytes(set));
    if (!sealed) __builtin_trap();
    valid = behavior::encode_org_capability_event(*sealed, 0);
  }
};

}  // namespace QEL_TEST_LOCAL

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace qel;
  static World world;
  fuzzing::FuzzInput in(data, size);
  const uint8_t mode = in.u8();
  uint64_t sender = 0;
  std::vector<uint8_t> event;
  if (mode % 2 == 0) {
    sender = in.le<uint64_t>();
    const auto rest = in.rest();
    event.assign(rest.begin(), rest.end());
  } else {
    sender = in.u8() == 0 ? identity::derive_node_id(world.announcer.entity_id()) : 42;
    event = world.valid;
    while (!in.empty()) {
      const uint16_t at = in.le<uint16_t>();
      const uint8_t x = in.u8();
      event[at % event.size()] ^= x;
    }
  }

  behavior::OrgCapabilityStore store;
  behavior::OrgCapabilityStats stats;
  behavior::OrgCapabilityFlood flood;
  behavior::OrgCapabilityCost cost;
  std::size_t forwards = 0;
  const behavior::OrgCapabilitySource source{
      [] { return std::shared_ptr<const behavior::OrgCapabilityState>(world.state); },
      [](const std::string&) { return false; }};
  const auto report = behavior::receive_org_capability_event(
      event, sender, kNow, source, flood, store, stats, cost, [&](std::vector<uint8_t> copy, uint64_t exclude) {
        if (copy.size() != event.size() || exclude != sender) __builtin_trap();
        ++forwards;
      });
  const bool shaped = behavior::parse_org_capability_event(event).has_value();
  if (!shaped && (cost.signature_checks != 0 || cost.openings != 0)) __builtin_trap();
  if (!shaped && (forwards != 0 || report.result != behavior::OrgEventResult::Dropped)) __builtin_trap();
  std::lock_guard lock(store.mutex());
  if (store.size_locked() > 1 || flood.size() > 1 || forwards > 1) __builtin_trap();
  if (store.size_locked() == 1 && report.result != behavior::OrgEventResult::Applied) __builtin_trap();
  return 0;
}
