// The 0x0C04 receive path on hostile events. Two modes, by the first byte's low bit.
//
// Raw (0): the sender (u64), then the rest is one event. A malformed event costs no signature
// check, nothing is forwarded or stored, and the report says Dropped.
//
// Built (1): up to 16 events into one flood memory and store, each sealed inside the target by an
// announcer of the installed organisation (two members with valid certificates, a member whose
// certificate generation lies below its revocation floor, an announcer certified by another
// organisation), so replays, better hop counts, listed directories and the store's rules are
// reached. Per event, 6 bytes:
//   u8 op      bits 0-1 the announcer; bit 2 sent by a relay (else the announcer's own node);
//              bit 3 the directory is listed while it is handled; bits 4-7 the hop count
//   u8 issue   the issue value (sequence)
//   u8 expiry  expires at now + (expiry - 32) * 60 s
//   u8 payload bits 0-1: one tag of three, or two tags; bit 7 the clock moves 700 s first
//   u8 at, u8 x  unless x is 0, byte `at * 16 + x % 16` of the event is XORed with x
//
// Always: nothing is forwarded or stored without a verified signature and certificate (never for
// the revoked member nor the outsider); a forwarded copy is the event with the hop raised by one,
// sent on only below hop 15 and never back to its sender; a message is applied at most once while
// the flood memory holds it, and an Improved verdict only comes with a lower hop than remembered;
// the store holds at most one row per announcer.

#include "fuzz/support/fuzz_input.hpp"
#include "src/adapter/qel/behavior/org_capability_message.hpp"
#include "src/adapter/qel/identity/derivation.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

inline namespace QEL_TEST_LOCAL {

using namespace qel;

constexpr uint64_t kNow = 1'700'000'000;
constexpr uint64_t kRelay = 42;
constexpr size_t kMaxEvents = 16;

wire::Ed25519SigningKey seeded(uint8_t fill) {
  std::array<uint8_t, wire::kEd25519SeedLen> seed{};
  seed.fill(fill);
  return wire::Ed25519SigningKey::from_seed(seed);
}

struct Announcer {
  identity::EntityKeypair keys;
  identity::OrgCert cert;
  bool trusted = false;  // its certificate holds at the installed organisation
};

struct World {
  wire::Ed25519SigningKey org_key = seeded(0x22);
  std::shared_ptr<behavior::OrgCapabilityAuthority> authority = std::make_shared<behavior::OrgCapabilityAuthority>();
  std::shared_ptr<behavior::OrgCapabilityState> state = std::make_shared<behavior::OrgCapabilityState>();
  std::vector<Announcer> announcers;
  std::array<std::vector<uint8_t>, 4> payloads;
  bool listed = false;
  // Sealed events by (announcer, issue, expiry, payload), kept for the inputs that follow.
  std::map<std::tuple<uint8_t, uint8_t, uint8_t, uint8_t>, std::vector<uint8_t>> sealed;

  World() {
    authority->org = org_key.public_key();
    authority->owner_audience.fill(0xA0);
    std::ranges::fill(authority->owner_key.span(), uint8_t{0x0B});
    authority->skew_secs = 60;
    state->authority = authority;
    const auto announcer = [&](uint8_t key, const wire::Ed25519SigningKey& issuer, uint32_t generation, bool trusted) {
      Announcer a{identity::EntityKeypair::from_signing_key(seeded(key)), {}, trusted};
      a.cert.subject = a.keys.entity_id();
      a.cert.not_before = kNow - 3600;
      a.cert.not_after = kNow + 86400;
      a.cert.generation = generation;
      a.cert.sign(issuer);
      announcers.push_back(std::move(a));
    };
    announcer(0x11, org_key, 1, true);
    announcer(0x12, org_key, 7, true);
    announcer(0x13, org_key, 2, false);
    announcer(0x14, seeded(0x23), 1, false);
    authority->floors[{authority->org, announcers[2].keys.entity_id()}] = 3;
    const auto set_of = [](std::initializer_list<const char*> tags) {
      behavior::CapabilitySet set;
      for (const char* t : tags) set.tags.insert(*behavior::Tag::parse(t));
      return behavior::org_capability_signing_bytes(set);
    };
    payloads = {set_of({"sensor:temp"}), set_of({"sensor:hum"}), set_of({"gpu:a100"}),
                set_of({"sensor:temp", "sensor:hum"})};
  }

  const std::vector<uint8_t>& event(uint8_t who, uint8_t issue, uint8_t expiry, uint8_t payload) {
    const auto key = std::make_tuple(who, issue, expiry, payload);
    if (auto it = sealed.find(key); it != sealed.end()) return it->second;
    if (sealed.size() >= 4096) sealed.clear();
    const Announcer& a = announcers[who];
    const uint64_t expires_at = kNow + static_cast<uint64_t>(expiry) * 60 - 32 * 60;
    const auto record =
        behavior::OrgScopedAnnouncement::seal(a.keys, authority->org, a.cert, authority->owner_audience,
                                              behavior::GrantId{}, authority->owner_key, issue, expires_at, payloads[payload]);
    if (!record) __builtin_trap();
    return sealed[key] = behavior::encode_org_capability_event(*record, 0);
  }

  behavior::OrgCapabilitySource source() {
    return behavior::OrgCapabilitySource{
        [this] { return std::shared_ptr<const behavior::OrgCapabilityState>(state); },
        [this](const std::string&) { return listed; }};
  }
};

World& world() {
  static World* w = new World();
  return *w;
}

struct OrgReceiver {
  behavior::OrgCapabilityStore store;
  behavior::OrgCapabilityStats stats;
  behavior::OrgCapabilityFlood flood;
  behavior::OrgCapabilityCost cost;
};

void raw_event(fuzzing::FuzzInput& in) {
  World& w = world();
  w.listed = false;
  const uint64_t sender = in.le<uint64_t>();
  const auto rest = in.rest();
  const std::vector<uint8_t> event(rest.begin(), rest.end());
  OrgReceiver r;
  std::size_t forwards = 0;
  const auto report = behavior::receive_org_capability_event(
      event, sender, kNow, w.source(), r.flood, r.store, r.stats, r.cost, [&](std::vector<uint8_t> copy, uint64_t exclude) {
        if (copy.size() != event.size() || exclude != sender) __builtin_trap();
        ++forwards;
      });
  const bool shaped = behavior::parse_org_capability_event(event).has_value();
  if (!shaped && (r.cost.signature_checks != 0 || r.cost.openings != 0)) __builtin_trap();
  if (!shaped && (forwards != 0 || report.result != behavior::OrgEventResult::Dropped)) __builtin_trap();
  std::lock_guard lock(r.store.mutex());
  if (r.store.size_locked() > 1 || r.flood.size() > 1 || forwards > 1) __builtin_trap();
  if (r.store.size_locked() == 1 && report.result != behavior::OrgEventResult::Applied) __builtin_trap();
}

void built_events(fuzzing::FuzzInput& in) {
  using behavior::OrgEventResult;
  World& w = world();
  OrgReceiver r;
  uint64_t now = kNow;
  // What this target expects the flood memory to hold: hop and end of each applied message.
  std::map<behavior::OrgFloodKey, std::pair<uint8_t, uint64_t>> remembered;
  for (size_t n = 0; n < kMaxEvents && !in.empty(); ++n) {
    const uint8_t op = in.u8();
    const uint8_t issue = in.u8();
    const uint8_t expiry = in.u8();
    const uint8_t payload = in.u8();
    const uint8_t at = in.u8();
    const uint8_t x = in.u8();
    if (payload & 0x80) now += 700;
    const uint8_t who = op & 3;
    const uint8_t hop = op >> 4;
    std::vector<uint8_t> event = w.event(who, issue, expiry, payload & 3);
    event[behavior::OrgCapabilityEventLayout::hop] = hop;
    if (x != 0) event[(size_t{at} * 16 + x % 16) % event.size()] ^= x;
    const Announcer& a = w.announcers[who];
    const uint64_t sender = (op & 4) ? kRelay : identity::derive_node_id(a.keys.entity_id());
    w.listed = (op & 8) != 0;

    std::size_t forwards = 0;
    const auto report = behavior::receive_org_capability_event(
        event, sender, now, w.source(), r.flood, r.store, r.stats, r.cost,
        [&](std::vector<uint8_t> copy, uint64_t exclude) {
          if (exclude != sender || copy.size() != event.size()) __builtin_trap();
          if (event[behavior::OrgCapabilityEventLayout::hop] >= behavior::kOrgCapabilityMaxHop) __builtin_trap();
          if (copy[behavior::OrgCapabilityEventLayout::hop] != event[behavior::OrgCapabilityEventLayout::hop] + 1) {
            __builtin_trap();
          }
          copy[behavior::OrgCapabilityEventLayout::hop] = event[behavior::OrgCapabilityEventLayout::hop];
          if (copy != event) __builtin_trap();
          ++forwards;
        });
    if (forwards != (report.forwarded ? 1u : 0u)) __builtin_trap();
    const bool reached_flood = report.result != OrgEventResult::Dropped;
    if (!a.trusted && (reached_flood || forwards != 0)) __builtin_trap();
    if (!reached_flood) continue;
    // Past the certificate check, the event parses and its signature holds.
    const auto parsed = behavior::parse_org_capability_event(event);
    if (!parsed || !parsed->record.verify_signature()) __builtin_trap();
    const auto key = behavior::org_flood_key(parsed->record);
    auto it = remembered.find(key);
    if (it != remembered.end() && it->second.second <= now) {
      remembered.erase(it);
      it = remembered.end();
    }
    switch (report.result) {
      case OrgEventResult::Applied:
      case OrgEventResult::Forgotten:
        if (it != remembered.end()) __builtin_trap();  // a message remembered is never handled again
        if (report.result == OrgEventResult::Applied) remembered[key] = {parsed->hop, now + behavior::kOrgCapabilityFloodSecs};
        break;
      case OrgEventResult::Forwarded:
        if (it == remembered.end() || parsed->hop >= it->second.first) __builtin_trap();
        it->second.first = parsed->hop;
        break;
      case OrgEventResult::Replayed:
      case OrgEventResult::Dropped:
        break;
    }
  }
  std::lock_guard lock(r.store.mutex());
  if (r.store.size_locked() > 2) __builtin_trap();
}

}  // namespace QEL_TEST_LOCAL

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  qel::fuzzing::FuzzInput in(data, size);
  if (in.u8() & 1) {
    built_events(in);
  } else {
    raw_event(in);
  }
  return 0;
}
