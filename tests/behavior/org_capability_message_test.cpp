// Organisation capability messages: the shape checks that run before any signature, sender
// binding, expiry, the flood memory and its forgetting, forwarding only behind a verified
// organisation certificate, and the owner- and granted-audience checks of the handler.
#include "src/adapter/qel/behavior/org_capability_message.hpp"
#include "src/adapter/qel/identity/derivation.hpp"
#include "tests/support/test_keys.hpp"
#include "wire/src/codec/fixed.hpp"
#include "wire/src/hex.hpp"
#include "tests/support/test_bytes.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qel::behavior {
inline namespace QEL_TEST_LOCAL {

using ::qel::testing::key_of;
using identity::EntityKeypair;
using identity::OrgCert;

constexpr uint64_t kNow = 1'700'000'000;

using ::qel::wire::testing::filled;

// Encodes a tag set and optional metadata into the bytes a message carries as its payload. Each
// tag text goes through Tag::parse.
std::vector<uint8_t> payload_of(std::vector<std::string> tags, std::map<std::string, std::string> meta = {}) {
  CapabilitySet set;
  for (const auto& t : tags) set.tags.insert(*Tag::parse(t));
  set.metadata = std::move(meta);
  return org_capability_signing_bytes(set);
}

// World is one receiving node, self. Its authority holds the owner audience and key, and its state
// holds a single grant, issued by issuer_key to this organisation for sensor:temp and targeting
// the announcer. That grant lets the announcer's granted messages apply. Results land in store,
// stats, flood and cost, and every forward is recorded in forwarded.
struct World {
  wire::Ed25519SigningKey org_key = key_of(0x22);
  identity::OrgId org = org_key.public_key();
  EntityKeypair announcer = EntityKeypair::from_signing_key(key_of(0x11));
  // The node id a hop-zero event must come from, derived from the announcer's entity id.
  uint64_t announcer_node = identity::derive_node_id(announcer.entity_id());
  EntityKeypair self = EntityKeypair::from_signing_key(key_of(0x33));
  AudienceId owner_audience = filled(0xA0);
  Bytes32 owner_key = filled(0x0B);
  AudienceId granted_audience = filled(0xA7);
  Bytes32 granted_key = filled(0x0C);
  GrantId grant_id = filled(0xC0);
  wire::Ed25519SigningKey issuer_key = key_of(0x44);  // the organisation that grants
  // Tests change this 60 s tolerance through authority->skew_secs, raising it to 300 or 301 to
  // probe the limits.
  uint64_t skew = 60;

  std::shared_ptr<OrgCapabilityAuthority> authority = std::make_shared<OrgCapabilityAuthority>();
  std::shared_ptr<OrgCapabilityState> state = std::make_shared<OrgCapabilityState>();
  // This is the answer the listing callback returns. In
  // HandlerRefusalsForgetOnlyWhatCanLaterApply, true makes the dispatcher report Forgotten and
  // clear the flood entry.
  bool listed = false;
  OrgCapabilityStore store;
  OrgCapabilityStats stats;
  OrgCapabilityFlood flood;
  OrgCapabilityCost cost;
  std::vector<std::pair<std::vector<uint8_t>, uint64_t>> forwarded;

  World() {
    authority->org = org;
    authority->owner_audience = owner_audience;
    authority->owner_key = wire::Secret<32>(owner_key);
    authority->own_subject = self.entity_id();
    authority->own_generation = 1;
    authority->skew_secs = skew;
    authority->directory = "authority";
    state->authority = authority;
    // grantee_org is the receiver's own organisation, while the issuer is a separate key. The
    // binding holds the granted audience followed by the key's commitment, the same layout as in
    // the local organisation message tests.
    identity::CapabilityGrant& g = state->grants[grant_id].grant;
    g.grant_id = grant_id;
    g.grantee_org = org;
    g.capability_commitment = capability_digest("sensor:temp");
    g.rights = identity::kRightDiscover;
    g.target = {identity::GrantTarget::Kind::Node, announcer.entity_id().bytes()};
    std::array<uint8_t, 64> binding{};
    std::copy(granted_audience.begin(), granted_audience.end(), binding.begin());
    const Bytes32 c = audience_commitment(granted_key);
    std::copy(c.begin(), c.end(), binding.begin() + 32);
    g.discovery_binding = binding;
    g.not_before = kNow - 1000;
    g.not_after = kNow + 86400;
    g.sign(issuer_key);
    state->grants[grant_id].audience = granted_audience;
    state->grants[grant_id].key = granted_key;
  }

  // The state is read each time the source is loaded, so edits to w.state or w.authority made
  // after construction are seen.
  OrgCapabilitySource source() {
    return {[this] { return std::shared_ptr<const OrgCapabilityState>(state); },
            [this](const std::string&) { return listed; }};
  }

  // The window runs from an hour before kNow to a day after it. The signing key decides which
  // organisation the certificate vouches for.
  OrgCert cert(const wire::Ed25519SigningKey& by, uint32_t generation = 1) const {
    OrgCert c;
    c.subject = announcer.entity_id();
    c.not_before = kNow - 3600;
    c.not_after = kNow + 86400;
    c.generation = generation;
    c.sign(by);
    return c;
  }

  // An owner message has a zero grant id, this world's organisation, and the owner audience and
  // key. issue orders messages from the same announcer: in OwnerRowsAndOutcomes a repeated 5 is
  // stale and a 6 refreshes.
  OrgScopedAnnouncement owner(std::vector<uint8_t> payload, uint64_t issue = 1, uint64_t expiry = kNow + 600) const {
    return *OrgScopedAnnouncement::seal(announcer, org, cert(org_key), owner_audience, GrantId{}, owner_key, issue,
                                        expiry, payload);
  }
  // A granted message names the issuer's organisation, carries a certificate signed by the issuer,
  // and uses the granted audience, key and grant id.
  OrgScopedAnnouncement granted(std::vector<uint8_t> payload, uint64_t issue = 1) const {
    return *OrgScopedAnnouncement::seal(announcer, issuer_key.public_key(), cert(issuer_key), granted_audience,
                                        grant_id, granted_key, issue, kNow + 600, payload);
  }

  // Runs the dispatcher path: shape, signature, sender binding, flood memory and handler. Forwards
  // are recorded together with the peer the event came from, which FloodMemoryHopRules shows as 5.
  OrgEventReport receive(const std::vector<uint8_t>& event, uint64_t sender, uint64_t now = kNow) {
    return receive_org_capability_event(event, sender, now, source(), flood, store, stats, cost,
                                        [this](std::vector<uint8_t> e, uint64_t ex) { forwarded.emplace_back(std::move(e), ex); });
  }
  // Calls the handler directly, skipping the dispatcher. The result is false both for stored and
  // for rejected messages in these tests; only the replaced-snapshot test gets true.
  bool handle(const OrgScopedAnnouncement& r, uint64_t now = kNow) {
    return handle_org_capability_announcement(source(), store, stats, r, announcer_node, now);
  }
  std::size_t rows() {
    std::lock_guard lock(store.mutex());
    return store.size_locked();
  }
};

// A 393 + n byte event of the right shape but no valid content.
std::vector<uint8_t> shaped(std::size_t n) {
  // Byte 0 is the format (1), byte 2 the header version (1), and the length field equals n, so
  // everything but the content has the right shape.
  std::vector<uint8_t> e(kOrgCapabilityEventOverhead + n, 0);
  e[0] = 1;
  e[2] = 1;
  wire::store_le<uint16_t>(e.data() + OrgCapabilityEventLayout::ciphertext_len, static_cast<uint16_t>(n));
  return e;
}

// Every malformed event is dropped before any signature check: wrong total length, a length field
// that disagrees with the ciphertext, a ciphertext under 16 bytes, a wrong format byte or header
// version, or a truncated header. Ciphertexts of 16 to 5753 bytes pass the shape; 5754 does not.
TEST(OrgCapabilityEvent, MalformedShapesCostNoSignatureCheck) {
  struct Case {
    const char* name;
    std::function<std::vector<uint8_t>()> make;
  };
  const std::vector<Case> cases = {
      {"392 bytes", [] { auto e = shaped(16); e.pop_back(); return e; }},
      {"6147 bytes", [] { auto e = shaped(5754); return e; }},
      {"length field + 1", [] { auto e = shaped(16); e[OrgCapabilityEventLayout::ciphertext_len] = 17; return e; }},
      {"length field - 1", [] { auto e = shaped(16); e[OrgCapabilityEventLayout::ciphertext_len] = 15; return e; }},
      {"ciphertext below 16", [] { return shaped(15); }},
      {"format byte 2", [] { auto e = shaped(16); e[0] = 2; return e; }},
      {"header version 0", [] { auto e = shaped(16); e[2] = 0; return e; }},
      {"two bytes", [] { return std::vector<uint8_t>{1, 0}; }},
  };
  for (const Case& c : cases) {
    World w;
    EXPECT_EQ(w.receive(c.make(), 7).result, OrgEventResult::Dropped) << c.name;
    // cost counts signature checks, so a count of 0 shows the event was refused on its shape
    // alone.
    EXPECT_EQ(w.cost.signature_checks.load(), 0u) << c.name;
  }
  for (std::size_t n : {std::size_t{16}, std::size_t{5753}}) {  // 409 and 6146 bytes pass the shape
    World w;
    EXPECT_TRUE(parse_org_capability_event(shaped(n)).has_value()) << n;
    w.receive(shaped(n), 7);
    // An all-zero event of valid shape costs exactly one signature check, which fails, so openings
    // stays at 0.
    EXPECT_EQ(w.cost.signature_checks.load(), 1u) << n;
    EXPECT_EQ(w.cost.openings.load(), 0u);
  }
}

// At hop 0 the sender must be the announcer's own node, so peer 999 is dropped. From hop 1 on, the
// event counts as relayed and any peer is accepted.
TEST(OrgCapabilityEvent, SenderBindingAtHopZeroOnly) {
  World w;
  const auto event0 = encode_org_capability_event(w.owner(payload_of({"sensor:temp"})), 0);
  EXPECT_EQ(w.receive(event0, 999).result, OrgEventResult::Dropped);
  const auto event1 = encode_org_capability_event(w.owner(payload_of({"sensor:temp"})), 1);
  EXPECT_EQ(w.receive(event1, 999).result, OrgEventResult::Applied);
  World v;
  EXPECT_EQ(v.receive(event0, v.announcer_node).result, OrgEventResult::Applied);
  EXPECT_EQ(v.rows(), 1u);
}

// The dispatcher's grace is 300 s whatever the authority's skew. An expiry 299 s in the past
// passes and one 300 s past is dropped. The handler then applies its own skew on top.
TEST(OrgCapabilityEvent, ExpiryGraceIs300Seconds) {
  World w;
  const uint64_t expiry = kNow - 299;
  w.authority->skew_secs = 300;  // the tolerance covers the 299 s
  const auto e = encode_org_capability_event(w.owner(payload_of({"a"}), 1, expiry), 0);
  EXPECT_EQ(w.receive(e, w.announcer_node).result, OrgEventResult::Applied);
  EXPECT_EQ(w.rows(), 1u);
  World v;
  EXPECT_EQ(v.receive(e, v.announcer_node, kNow + 1).result, OrgEventResult::Dropped);
  World u;  // 299 s past with a 60 s tolerance: through the dispatcher, refused by the handler
  EXPECT_EQ(u.receive(e, u.announcer_node).result, OrgEventResult::Applied);
  EXPECT_EQ(u.rows(), 0u);
  EXPECT_EQ(u.stats.get(OrgCapabilityStats::kRejected), 1u);
}

// The first receipt, at hop 3, is applied and forwarded at hop 4 with peer 5 recorded. The same or
// a higher hop count is a replay. A lower hop count is forwarded again without being applied
// again.
TEST(OrgCapabilityEvent, FloodMemoryHopRules) {
  World w;
  const auto r = w.owner(payload_of({"a"}));
  EXPECT_EQ(w.receive(encode_org_capability_event(r, 3), 5).result, OrgEventResult::Applied);
  ASSERT_EQ(w.forwarded.size(), 1u);
  EXPECT_EQ(w.forwarded[0].first[1], 4);
  EXPECT_EQ(w.forwarded[0].second, 5u);
  EXPECT_EQ(w.receive(encode_org_capability_event(r, 3), 6).result, OrgEventResult::Replayed);
  EXPECT_EQ(w.receive(encode_org_capability_event(r, 4), 6).result, OrgEventResult::Replayed);
  const OrgEventReport lower = w.receive(encode_org_capability_event(r, 2), 6);
  EXPECT_EQ(lower.result, OrgEventResult::Forwarded);
  EXPECT_TRUE(lower.forwarded);
  EXPECT_EQ(w.stats.of(OrgCapabilityOutcome::Inserted), 1u);  // not applied again
  EXPECT_EQ(w.forwarded.size(), 2u);

  // At hop 15 the event is applied but not forwarded, while at hop 14 it is forwarded at 15. Issue
  // 2 is a different message, so it applies as new.
  World h;
  EXPECT_EQ(h.receive(encode_org_capability_event(h.owner(payload_of({"a"})), 15), 5).result,
            OrgEventResult::Applied);
  EXPECT_TRUE(h.forwarded.empty());
  EXPECT_EQ(h.rows(), 1u);
  EXPECT_EQ(h.receive(encode_org_capability_event(h.owner(payload_of({"a"}), 2), 14), 5).result,
            OrgEventResult::Applied);
  ASSERT_EQ(h.forwarded.size(), 1u);
  EXPECT_EQ(h.forwarded[0].first[1], 15);
}

TEST(OrgCapabilityEvent, ThrowawayKeysAreNeitherForwardedNorRemembered) {
  World w;
  // Signs the certificate with a key unrelated to the world's organisation, while the message
  // still claims w.org.
  const auto rogue_org = key_of(0x99);
  auto r = *OrgScopedAnnouncement::seal(w.announcer, w.org, w.cert(rogue_org), w.owner_audience, GrantId{},
                                        w.owner_key, 1, kNow + 600, payload_of({"a"}));
  EXPECT_EQ(w.receive(encode_org_capability_event(r, 1), 5).result, OrgEventResult::Dropped);
  EXPECT_TRUE(w.forwarded.empty());
  // The certificate fails the organisation check, so the event leaves no flood entry.
  EXPECT_EQ(w.flood.size(), 0u);
  // No authority installed: nothing is forwarded either.
  World v;
  // Without an authority there is no organisation to check the certificate against.
  v.state->authority = nullptr;
  EXPECT_EQ(v.receive(encode_org_capability_event(v.owner(payload_of({"a"})), 1), 5).result, OrgEventResult::Dropped);
  EXPECT_TRUE(v.forwarded.empty());
}

// A refusal caused by the listing removes the flood entry, so the same message applies once listed
// turns false. A refusal on the message itself, such as a wrong owner key, keeps its entry, so a
// replay is not handled again. In both cases the dispatcher reports the hand-off, not the
// handler's verdict.
TEST(OrgCapabilityEvent, HandlerRefusalsForgetOnlyWhatCanLaterApply) {
  World w;
  w.listed = true;
  const auto r = w.owner(payload_of({"a"}));
  EXPECT_EQ(w.receive(encode_org_capability_event(r, 1), 5).result, OrgEventResult::Forgotten);
  EXPECT_EQ(w.flood.size(), 0u);
  w.listed = false;
  EXPECT_EQ(w.receive(encode_org_capability_event(r, 1), 5).result, OrgEventResult::Applied);
  EXPECT_EQ(w.rows(), 1u);
  EXPECT_EQ(w.flood.size(), 1u);

  World m;  // refused on its merits: stays remembered
  m.authority->owner_key = wire::Secret<32>(filled(0xEE));
  EXPECT_EQ(m.receive(encode_org_capability_event(m.owner(payload_of({"a"})), 1), 5).result, OrgEventResult::Applied);
  EXPECT_EQ(m.flood.size(), 1u);
  EXPECT_EQ(m.stats.get(OrgCapabilityStats::kRejected), 1u);
}

// On its second load the source swaps w.state for a copy with a copied authority, so the handler
// sees two different snapshots. It counts kStateChanged, stores nothing and returns true.
TEST(OrgCapabilityEvent, ReplacedSnapshotDuringApplyForgets) {
  World w;
  int loads = 0;
  OrgCapabilitySource src{[&] {
                            // The comma operator keeps both assignments inside the if, so they run
                            // only on the second load.
                            if (++loads == 2) w.state = std::make_shared<OrgCapabilityState>(*w.state),
                                             w.state->authority = std::make_shared<OrgCapabilityAuthority>(*w.authority);
                            return std::shared_ptr<const OrgCapabilityState>(w.state);
                          },
                          [](const std::string&) { return false; }};
  EXPECT_TRUE(handle_org_capability_announcement(src, w.store, w.stats, w.owner(payload_of({"a"})), 1, kNow));
  EXPECT_EQ(w.stats.get(OrgCapabilityStats::kStateChanged), 1u);
  EXPECT_EQ(w.rows(), 0u);
}

// Peer 1 fills its kOrgCapabilityFloodPerPeer share; its next key is dropped while peer 2 is
// admitted with that same key. The memory is then filled to kOrgCapabilityFloodLimit from peers
// 100 onward, 1000 keys each, below the per-peer cap.
TEST(OrgCapabilityFlood, LimitsInAllAndPerPeer) {
  OrgCapabilityFlood f;
  auto key = [](uint64_t n) { return OrgFloodKey{Bytes32{}, Bytes32{}, Bytes32{}, n}; };
  for (uint64_t i = 0; i < kOrgCapabilityFloodPerPeer; ++i) ASSERT_EQ(f.admit(key(i), 0, 1, kNow), FloodVerdict::New);
  EXPECT_EQ(f.admit(key(5000), 0, 1, kNow), FloodVerdict::Drop);  // the 1,025th from one peer
  EXPECT_EQ(f.admit(key(5000), 0, 2, kNow), FloodVerdict::New);   // others still accepted
  for (uint64_t i = 0; f.size() < kOrgCapabilityFloodLimit; ++i) {
    ASSERT_EQ(f.admit(key(10000 + i), 0, 100 + i / 1000, kNow), FloodVerdict::New);
  }
  EXPECT_EQ(f.admit(key(99999), 0, 77, kNow), FloodVerdict::Drop);  // full at 8,192
  // forget frees one slot and lowers peer 1's count by one, which lets the next admit succeed.
  f.forget(key(0));
  EXPECT_EQ(f.count_of(1), kOrgCapabilityFloodPerPeer - 1);
  EXPECT_EQ(f.admit(key(99999), 0, 77, kNow), FloodVerdict::New);
  EXPECT_EQ(f.admit(key(123456), 0, 77, kNow + kOrgCapabilityFloodSecs), FloodVerdict::New);  // all lapsed
  // Admitting at kNow + kOrgCapabilityFloodSecs first lapses every older entry, so only the new
  // key remains and peer 1's count drops to 0.
  EXPECT_EQ(f.size(), 1u);
  EXPECT_EQ(f.count_of(1), 0u);
}

// A full memory of live messages: a replay, an improved copy and a refused newcomer look at no
// remembered entry; once the entries lapse, the purge looks at each once, as it removes it.
TEST(OrgCapabilityFlood, AFullMemoryLooksOnlyAtTheEntriesThatLapse) {
  OrgCapabilityFlood f;
  auto key = [](uint64_t n) { return OrgFloodKey{Bytes32{}, Bytes32{}, Bytes32{}, n}; };
  // Even keys are stamped kNow and odd keys kNow + 1. Each of the eight peers from 100 gets
  // exactly kOrgCapabilityFloodPerPeer keys.
  for (uint64_t i = 0; i < kOrgCapabilityFloodLimit; ++i) {
    ASSERT_EQ(f.admit(key(i), 3, 100 + i / kOrgCapabilityFloodPerPeer, kNow + i % 2), FloodVerdict::New);
  }
  // The same key at the same hop from another peer is a Drop, even 599 s later.
  for (uint64_t i = 0; i < 1000; ++i) ASSERT_EQ(f.admit(key(i), 3, 9, kNow + 599), FloodVerdict::Drop);
  EXPECT_EQ(f.admit(key(7), 2, 9, kNow + 599), FloodVerdict::Improved);
  // The memory is full of live entries, so an unseen key is refused. purge_visits stays at 0,
  // showing none of these checks scanned the entries.
  EXPECT_EQ(f.admit(key(99999), 0, 9, kNow + 599), FloodVerdict::Drop) << "full";
  EXPECT_EQ(f.purge_visits(), 0u);

  // At kOrgCapabilityFloodSecs only the kNow entries have lapsed, so the purge visits and removes
  // exactly half before admitting the newcomer.
  EXPECT_EQ(f.admit(key(99999), 0, 9, kNow + kOrgCapabilityFloodSecs), FloodVerdict::New);
  EXPECT_EQ(f.purge_visits(), kOrgCapabilityFloodLimit / 2) << "the entries of the first second lapsed";
  EXPECT_EQ(f.size(), kOrgCapabilityFloodLimit / 2 + 1);
  // One second later the kNow + 1 half lapses too. The purge visits each of those entries once,
  // bringing the total to kOrgCapabilityFloodLimit visits.
  EXPECT_EQ(f.purge(kNow + kOrgCapabilityFloodSecs + 1), kOrgCapabilityFloodLimit / 2);
  EXPECT_EQ(f.purge_visits(), kOrgCapabilityFloodLimit);
  EXPECT_EQ(f.size(), 1u);
  EXPECT_EQ(f.count_of(100), 0u);
}

// Each case breaks one condition of an owner-audience message. It must be refused, counted once
// under kRejected, and leave the store empty.
TEST(OrgCapabilityHandler, OwnerAudienceRejections) {
  struct Case {
    const char* name;
    std::function<void(World&)> setup;
    std::function<OrgScopedAnnouncement(World&)> make;
  };
  auto plain = [](World& w) { return w.owner(payload_of({"a"})); };
  auto none = [](World&) {};
  const std::vector<Case> cases = {
      {"wrong organisation", [](World& w) { w.authority->org = filled(0x01); }, plain},
      {"wrong audience id", [](World& w) { w.authority->owner_audience = filled(0x02); }, plain},
      {"subject mismatch", none,
       [](World& w) {
         // The subject is set to the receiver's own entity and re-signed, so the signature holds
         // but the certificate does not name the announcer.
         OrgCert c = w.cert(w.org_key);
         c.subject = w.self.entity_id();
         c.sign(w.org_key);
         return *OrgScopedAnnouncement::seal(w.announcer, w.org, c, w.owner_audience, GrantId{}, w.owner_key, 1,
                                             kNow + 600, payload_of({"a"}));
       }},
      {"tolerance 301", [](World& w) { w.authority->skew_secs = 301; }, plain},
      {"window + 1 s", none,
       [](World& w) {
         OrgCert c = w.cert(w.org_key);
         c.not_before = kNow - 1000;
         // The window is one second longer than MAX_ORG_CERT_TTL_SECS, although kNow lies inside
         // it.
         c.not_after = c.not_before + identity::MAX_ORG_CERT_TTL_SECS + 1;
         c.sign(w.org_key);
         return *OrgScopedAnnouncement::seal(w.announcer, w.org, c, w.owner_audience, GrantId{}, w.owner_key, 1,
                                             kNow + 600, payload_of({"a"}));
       }},
      {"revoked generation", [](World& w) { w.authority->floors[{w.org, w.announcer.entity_id()}] = 2; }, plain},
      {"own membership revoked", [](World& w) { w.authority->floors[{w.org, w.self.entity_id()}] = 2; }, plain},
      {"expiry + tolerance", none, [](World& w) { return w.owner(payload_of({"a"}), 1, kNow - 60); }},
      {"wrong key", [](World& w) { w.authority->owner_key = wire::Secret<32>(filled(0x03)); }, plain},
  };
  // Each case gets a fresh World, so its setup does not leak into the next case.
  for (const Case& c : cases) {
    World w;
    c.setup(w);
    EXPECT_FALSE(w.handle(c.make(w))) << c.name;
    EXPECT_EQ(w.stats.get(OrgCapabilityStats::kRejected), 1u) << c.name;
    EXPECT_EQ(w.rows(), 0u) << c.name;
  }
  // A window of exactly two years is accepted.
  World w;
  OrgCert c = w.cert(w.org_key);
  c.not_before = kNow - 1000;
  // At exactly MAX_ORG_CERT_TTL_SECS the certificate is accepted and a row is stored.
  c.not_after = c.not_before + identity::MAX_ORG_CERT_TTL_SECS;
  c.sign(w.org_key);
  EXPECT_FALSE(w.handle(*OrgScopedAnnouncement::seal(w.announcer, w.org, c, w.owner_audience, GrantId{}, w.owner_key,
                                                     1, kNow + 600, payload_of({"a"}))));
  EXPECT_EQ(w.rows(), 1u);
}

TEST(OrgCapabilityHandler, OwnerRowsAndOutcomes) {
  World w;
  // Issue 5 inserts a row. Issue 5 again is stale and is not applied. Issue 6 refreshes the row
  // and replaces its digests with those of "a" alone.
  EXPECT_FALSE(w.handle(w.owner(payload_of({"a", "b"}), 5)));
  EXPECT_FALSE(w.handle(w.owner(payload_of({"a"}), 5)));
  EXPECT_FALSE(w.handle(w.owner(payload_of({"a"}), 6)));
  EXPECT_EQ(w.stats.of(OrgCapabilityOutcome::Inserted), 1u);
  EXPECT_EQ(w.stats.of(OrgCapabilityOutcome::Stale), 1u);
  EXPECT_EQ(w.stats.of(OrgCapabilityOutcome::Refreshed), 1u);
  const OrgRowKey key = org_row_key(kOwnerRowKind, w.org, w.owner_audience, w.announcer.entity_id().bytes());
  {
    std::lock_guard lock(w.store.mutex());
    ASSERT_NE(w.store.row_locked(key), nullptr);
    EXPECT_EQ(w.store.row_locked(key)->digests, std::vector<CapabilityDigest>{capability_digest("a")});
  }
  // An undecodable payload still makes a row, without digests.
  World u;
  // The payload bytes are not a valid encoding, yet the row is still created, with no digests.
  EXPECT_FALSE(u.handle(u.owner({0xFF, 0x01})));
  std::lock_guard lock(u.store.mutex());
  ASSERT_NE(u.store.row_locked(key), nullptr);
  EXPECT_TRUE(u.store.row_locked(key)->digests.empty());
  // 65 distinct tags: TooManyTags, store unchanged.
  World t;
  std::vector<std::string> tags;
  // 65 distinct tags exceed the handler's tag limit, so the outcome is TooManyTags and no row is
  // written.
  for (int i = 0; i < 65; ++i) tags.push_back("t" + std::to_string(i));
  EXPECT_FALSE(t.handle(t.owner(payload_of(tags))));
  EXPECT_EQ(t.stats.of(OrgCapabilityOutcome::TooManyTags), 1u);
  EXPECT_EQ(t.rows(), 0u);
}

// Each case breaks one condition of a granted-audience message. An unknown grant or another
// audience leaves kRejected at 0, while every other refusal counts once.
TEST(OrgCapabilityHandler, GrantedAudienceRejections) {
  struct Case {
    const char* name;
    std::function<void(World&)> setup;
    std::vector<uint8_t> payload;
    bool counted = true;
  };
  // Returns a reference into the world's grant table, so edits apply to the stored grant.
  auto grant = [](World& w) -> identity::CapabilityGrant& { return w.state->grants[w.grant_id].grant; };
  // Re-signs with the world's current issuer_key. After "issuer mismatch" swaps that key, the
  // grant is signed by a different organisation than the certificate's.
  auto resign = [](World& w, identity::CapabilityGrant& g) { g.sign(w.issuer_key); };
  const auto one = payload_of({"sensor:temp"});
  const std::vector<Case> cases = {
      {"unknown grant", [](World& w) { w.state->grants.clear(); }, one, false},
      {"other audience", [](World& w) { w.state->grants[w.grant_id].audience = filled(0x55); }, one, false},
      {"binding absent", [&](World& w) { grant(w).discovery_binding.reset(); grant(w).rights = 0x2; resign(w, grant(w)); }, one},
      {"binding mismatched", [&](World& w) { (*grant(w).discovery_binding)[0] ^= 1; resign(w, grant(w)); }, one},
      {"commitment mismatch", [](World& w) { w.state->grants[w.grant_id].key = filled(0x66); }, one},
      {"validate: reversed window", [&](World& w) { grant(w).not_before = grant(w).not_after; resign(w, grant(w)); }, one},
      {"not yet valid", [&](World& w) { grant(w).not_before = kNow + 1000; grant(w).not_after = kNow + 2000; resign(w, grant(w)); }, one},
      {"bad grant signature", [&](World& w) { grant(w).aux = 9; }, one},
      {"grantee not our organisation", [&](World& w) { grant(w).grantee_org = filled(0x12); resign(w, grant(w)); }, one},
      {"issuer mismatch", [&](World& w) { w.issuer_key = key_of(0x45); resign(w, grant(w)); }, one},
      {"target mismatch", [&](World& w) { grant(w).target.key = filled(0x13); resign(w, grant(w)); }, one},
      {"two tags", [](World&) {}, payload_of({"sensor:temp", "b"})},
      {"one tag and metadata", [](World&) {}, payload_of({"sensor:temp"}, {{"k", "v"}})},
      {"digest mismatch", [](World&) {}, payload_of({"sensor:hum"})},
  };
  for (const Case& c : cases) {
    World w;
    const auto record = w.granted(c.payload);  // sealed before the setup changes anything
    c.setup(w);
    EXPECT_FALSE(w.handle(record)) << c.name;
    EXPECT_EQ(w.stats.get(OrgCapabilityStats::kRejected), c.counted ? 1u : 0u) << c.name;
    EXPECT_EQ(w.rows(), 0u) << c.name;
  }
  // An unchanged grant and a payload with the single matching tag store one row, keyed by the
  // grant id and the granted audience.
  World w;
  EXPECT_FALSE(w.handle(w.granted(one)));
  EXPECT_EQ(w.stats.of(OrgCapabilityOutcome::Inserted), 1u);
  std::lock_guard lock(w.store.mutex());
  EXPECT_NE(w.store.row_locked(org_row_key(kGrantedRowKind, w.grant_id, w.granted_audience,
                                           w.announcer.entity_id().bytes())),
            nullptr);
}

// A row expires at the earliest of the message's expiry, the certificate's not_after and, for a
// granted row, the grant's not_after. The row also keeps the certificate's organisation and
// generation.
TEST(OrgCapabilityHandler, ARowExpiresAtTheEarliestBoundAndKeepsItsCertificate) {
  World w;
  // The message outlives the certificate (not_after kNow + 86400): the row ends with it.
  EXPECT_FALSE(w.handle(w.owner(payload_of({"a"}), 1, kNow + 100000)));
  {
    std::lock_guard lock(w.store.mutex());
    const OrgCapabilityRow* row =
        w.store.row_locked(org_row_key(kOwnerRowKind, w.org, w.owner_audience, w.announcer.entity_id().bytes()));
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->expiry, kNow + 86400);
    EXPECT_EQ(row->cert_org, w.org);
    EXPECT_EQ(row->cert_generation, 1u);
  }
  // A grant that ends first bounds a granted row.
  w.state->grants[w.grant_id].grant.not_after = kNow + 500;
  // Re-signed after the change to not_after, because the handler checks the grant's signature.
  w.state->grants[w.grant_id].grant.sign(w.issuer_key);
  EXPECT_FALSE(w.handle(w.granted(payload_of({"sensor:temp"}))));
  std::lock_guard lock(w.store.mutex());
  const OrgCapabilityRow* row =
      w.store.row_locked(org_row_key(kGrantedRowKind, w.grant_id, w.granted_audience, w.announcer.entity_id().bytes()));
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->expiry, kNow + 500);
}

// The payload must decode, re-encode to the same bytes, hold exactly one tag, and that tag's
// digest must equal the commitment. A trailing byte makes it NotCanonical, and a lone byte 7 is
// Undecodable.
TEST(OrgCapabilitySignature, PayloadMustBeOneCanonicalTag) {
  const CapabilityDigest d = capability_digest("x");
  EXPECT_TRUE(verify_org_capability_signature(payload_of({"x"}), d).ok());
  EXPECT_EQ(verify_org_capability_signature(payload_of({"y"}), d).error(), OrgSignatureError::DigestMismatch);
  EXPECT_EQ(verify_org_capability_signature(payload_of({"x", "y"}), d).error(), OrgSignatureError::NotOneTag);
  auto trailing = payload_of({"x"});
  trailing.push_back(0);
  EXPECT_EQ(verify_org_capability_signature(trailing, d).error(), OrgSignatureError::NotCanonical);
  EXPECT_EQ(verify_org_capability_signature(std::vector<uint8_t>{7}, d).error(), OrgSignatureError::Undecodable);
}

TEST(OrgCapabilityDigest, ContextsAreFixed) {
  // Pinned (b3sum --derive-key), so every node derives the same digests.
  EXPECT_EQ(wire::hex_encode(capability_digest("a")),
            "cfc7526a9e1785d0a87be61d682cce2c32bcfc2b71a63c5004a0c55360cb6e3a");
  EXPECT_EQ(wire::hex_encode(audience_commitment(Bytes32{})),
            "00df4dbab79f4d7e3c6daf9275d551ec1a9d95c8e11368e64f53c8f7d066a157");
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::behavior
