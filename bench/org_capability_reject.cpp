// The cost of refusing organisation capability events (0x0C04): malformed events, which must cost
// no signature check, events with a forged signature, and events correctly signed by a throwaway
// key without a valid organisation certificate, next to a bare strict Ed25519 verification of the
// same signed bytes in the same run. Counters report signature checks and payload openings per
// event.
#include "src/adapter/qel/behavior/org_capability_message.hpp"
#include "src/adapter/qel/identity/derivation.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <vector>

namespace {

using namespace qel;
using namespace qel::behavior;

// The fixed clock, in seconds, passed as "now" to every receive. The certificate's window (kNow −
// 3600 to kNow + 86400) and the record's expiry (kNow + 600) both contain it, so dates play no
// part in the refusal.
constexpr uint64_t kNow = 1'700'000'000;

// Seeds a key with 32 copies of `fill`, so the same fill always gives the same key and different
// fills give different ones.
wire::Ed25519SigningKey key(uint8_t fill) {
  std::array<uint8_t, 32> seed{};
  seed.fill(fill);
  return wire::Ed25519SigningKey::from_seed(seed);
}

// The authority names key(0x22) as its organisation, while the announcer's certificate is signed
// by key(0x99), so the certificate does not come from the authority's organisation.
struct World {
  identity::EntityKeypair announcer = identity::EntityKeypair::from_signing_key(key(0x11));
  std::shared_ptr<OrgCapabilityState> state = std::make_shared<OrgCapabilityState>();
  OrgScopedAnnouncement record;

  World() {
    auto a = std::make_shared<OrgCapabilityAuthority>();
    a->org = key(0x22).public_key();
    a->owner_audience.fill(0xA0);
    std::ranges::fill(a->owner_key.span(), uint8_t{0x0B});
    a->skew_secs = 60;
    state->authority = a;
    identity::OrgCert cert;
    cert.subject = announcer.entity_id();
    cert.not_before = kNow - 3600;
    cert.not_after = kNow + 86400;
    cert.sign(key(0x99));  // a throwaway organisation
    CapabilitySet set;
    set.tags.insert(*Tag::parse("sensor:temp"));
    record = *OrgScopedAnnouncement::seal(announcer, a->org, cert, a->owner_audience, GrantId{}, a->owner_key, 1,
                                          kNow + 600, org_capability_signing_bytes(set));
  }
  // The state getter hands out the shared state as const, and the second callable answers false
  // for every string.
  OrgCapabilitySource source() const {
    return {[s = state] { return std::shared_ptr<const OrgCapabilityState>(s); },
            [](const std::string&) { return false; }};
  }
};

// Store, flood, stats and cost are fresh for each benchmark but persist across its iterations. The
// cost counters are totals, divided by the iteration count to give per-event figures.
void run(benchmark::State& st, const std::vector<uint8_t>& event) {
  static World w;
  OrgCapabilityStore store;
  OrgCapabilityStats stats;
  OrgCapabilityFlood flood;
  OrgCapabilityCost cost;
  const OrgCapabilitySource source = w.source();
  const uint64_t sender = identity::derive_node_id(w.announcer.entity_id());
  for (auto _ : st) {
    benchmark::DoNotOptimize(
        receive_org_capability_event(event, sender, kNow, source, flood, store, stats, cost, nullptr));
  }
  // kIsRate turns the iteration count into iterations per second of elapsed time.
  st.counters["events/s"] = benchmark::Counter(static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
  st.counters["verifies/event"] = static_cast<double>(cost.signature_checks.load()) / static_cast<double>(st.iterations());
  st.counters["openings/event"] = static_cast<double>(cost.openings.load()) / static_cast<double>(st.iterations());
}

void BM_MalformedEvent(benchmark::State& st) {
  static World w;
  std::vector<uint8_t> e = encode_org_capability_event(w.record, 0);
  // The declared length no longer matches the bytes, which should be refused at parse, before any
  // signature check.
  e[OrgCapabilityEventLayout::ciphertext_len] ^= 1;  // length field off by one
  run(st, e);
}
BENCHMARK(BM_MalformedEvent);

void BM_ForgedSignature(benchmark::State& st) {
  static World w;
  std::vector<uint8_t> e = encode_org_capability_event(w.record, 0);
  e.back() ^= 1;
  run(st, e);
}
BENCHMARK(BM_ForgedSignature);

void BM_ThrowawayOrganisation(benchmark::State& st) {
  static World w;
  run(st, encode_org_capability_event(w.record, 0));
}
BENCHMARK(BM_ThrowawayOrganisation);

// The baseline is one strict Ed25519 verification of the record's signed message with no receive
// path around it. The message is built once outside the loop, so only the verification is timed.
void BM_RawStrictVerify(benchmark::State& st) {
  static World w;
  const std::vector<uint8_t> msg = w.record.signed_message();
  for (auto _ : st) {
    benchmark::DoNotOptimize(wire::ed25519_verify_strict(w.record.signer.bytes(), msg, w.record.signature));
  }
  st.counters["events/s"] = benchmark::Counter(static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RawStrictVerify);

}  // namespace
