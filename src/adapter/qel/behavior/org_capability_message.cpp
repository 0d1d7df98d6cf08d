/*
 * Runs the receive side of organisation capability messages: parse the event's shape, verify its
 * signature, the sender binding, its expiry and its organisation certificate, consult the flood
 * memory, forward a copy with the hop raised, then hand a new message to the handler. The handler
 * loads an immutable state snapshot and picks the owner-audience or granted-audience checks by
 * whether the grant id is all zero. It builds a row from the opened payload, reloads the snapshot
 * to see whether the state moved meanwhile, and applies the row to the store. `OrgCapabilityFlood`
 * remembers messages by signer, grant, audience and sequence, with a lapse index so a purge
 * touches only expired entries. A handler result of true makes the receive path forget the key, so
 * a later copy can be handled again.
 */
#include "src/adapter/qel/behavior/org_capability_message.hpp"

#include "src/adapter/qel/identity/derivation.hpp"
#include "wire/src/codec/fixed.hpp"
#include "wire/src/crypto/blake3.hpp"
#include "wire/src/labels.hpp"
#include "wire/src/mutex.hpp"
#include "wire/src/saturating.hpp"
#include "wire/src/validity_window.hpp"

#include <algorithm>
#include <utility>

namespace qel::behavior {

namespace {

using identity::OrgCertError;
using Kind = OrgCertError::Kind;

// Wraps a kind as a failing Status so each check can refuse in one expression.
Status<OrgCertError> refuse(Kind k) { return OrgCertError{k}; }

// A grant id whose bytes are all zero selects the owner-audience path, both in the handler and in
// certificate_known.
bool all_zero(const Bytes32& b) {
  return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
}

}  // namespace

// The text bytes are viewed as uint8_t without a copy and keyed under the digest label, so equal
// text always gives equal digests; verify_org_capability_signature compares this with a grant's
// commitment.
CapabilityDigest capability_digest(std::string_view tag_text) {
  const auto* p = reinterpret_cast<const uint8_t*>(tag_text.data());
  return wire::blake3_derive_key(wire::labels::kOrgCapabilityDigest, std::span<const uint8_t>(p, tag_text.size()));
}

// check_granted compares this with bytes 32 onward of a grant's discovery binding.
Bytes32 audience_commitment(const Bytes32& audience_key) {
  return wire::blake3_derive_key(wire::labels::kAudienceCommitment, audience_key);
}

// verify_org_capability_signature re-encodes a decoded set with this and demands byte equality
// with the received payload.
std::vector<uint8_t> org_capability_signing_bytes(const CapabilitySet& set) { return encode_capability_set_compact(set); }

// No entry means no revocation floor for that pair; callers treat a certificate generation below a
// present floor as revoked.
std::optional<uint32_t> OrgCapabilityAuthority::floor(const identity::OrgId& o, const identity::EntityId& subject) const {
  auto it = floors.find({o, subject});
  if (it == floors.end()) return std::nullopt;
  return it->second;
}

std::optional<OrgCapabilityEvent> parse_org_capability_event(std::span<const uint8_t> event) {
  using L = OrgCapabilityEventLayout;
  // Three bytes are enough to read the format byte and the header version at offset 2, and a wrong
  // format ends the parse before the size bounds are looked at.
  if (event.size() < 3 || event[L::format] != kOrgCapabilityFormat) return std::nullopt;
  if (event.size() < kOrgCapabilityEventOverhead || event.size() > kOrgCapabilityEventMax) return std::nullopt;
  if (event[L::header_version] != kScopedAnnouncementVersion) return std::nullopt;
  // The u16 length must equal what follows the 393 fixed bytes: a 409-byte event needs n = 16, the
  // smallest ciphertext allowed.
  const uint16_t n = wire::load_le<uint16_t>(event.data() + L::ciphertext_len);
  if (n != event.size() - kOrgCapabilityEventOverhead || n < kOrgCapabilityMinCiphertext) return std::nullopt;
  // The record starts after the format and hop bytes, so the hop is not part of what decode or the
  // signature sees.
  auto record = OrgScopedAnnouncement::decode(event.subspan(L::header));
  if (!record) return std::nullopt;
  return OrgCapabilityEvent{event[L::hop], std::move(*record)};
}

// The hop lies outside the record body, which is why the receive path can rewrite it in a
// forwarded copy without re-encoding the record.
std::vector<uint8_t> encode_org_capability_event(const OrgScopedAnnouncement& record, uint8_t hop) {
  std::vector<uint8_t> out{kOrgCapabilityFormat, hop};
  const std::vector<uint8_t> body = record.encode();
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Status<OrgCertError> verify_org_capability_cert(const OrgScopedAnnouncement& record, const identity::OrgId& expected_org,
                                                uint64_t skew, uint64_t now, const OrgCapabilityAuthority& floors) {
  const identity::OrgCert& cert = record.owner_cert;
  // Cheap identity comparisons run before any signature work; an org mismatch and a subject
  // mismatch both report InvalidOrgKey.
  if (cert.subject != record.signer || cert.org != expected_org) return refuse(Kind::InvalidOrgKey);
  if (skew > identity::MAX_TOKEN_CLOCK_SKEW_SECS) return refuse(Kind::SkewTooLarge);
  if (auto v = identity::verify_org_cert(cert); !v) return v;
  if (auto w = identity::check_cert_window(cert, skew, now); !w) return w;
  // A certificate generation below the floor for this org and subject is reported as Expired.
  if (auto f = floors.floor(expected_org, cert.subject); f && cert.generation < *f) return refuse(Kind::Expired);
  return Unit{};
}

Status<OrgCertError> check_cert_clock(const identity::CapabilityGrant& grant, uint64_t now, uint64_t skew) {
  if (skew > identity::MAX_TOKEN_CLOCK_SKEW_SECS) return refuse(Kind::SkewTooLarge);
  if (auto v = grant.validate(); !v) return v;
  // The skew bound and grant validation run before the clock, so a malformed grant reports
  // validate's code and never a window error.
  switch (wire::window_position(now, grant.not_before, grant.not_after, skew)) {
    case wire::WindowPosition::Before: return refuse(Kind::NotYetValid);
    case wire::WindowPosition::After: return refuse(Kind::Expired);
    case wire::WindowPosition::Inside: break;
  }
  return Unit{};
}

Status<OrgSignatureError> verify_org_capability_signature(std::span<const uint8_t> payload,
                                                          const CapabilityDigest& expected) {
  const auto set = CapabilitySet::decode(payload);
  if (!set) return OrgSignatureError::Undecodable;
  // Exactly one tag and no metadata, so the payload can match a single-tag commitment.
  if (set->tags.size() != 1 || !set->metadata.empty()) return OrgSignatureError::NotOneTag;
  const std::vector<uint8_t> canonical = org_capability_signing_bytes(*set);
  // Byte-for-byte comparison with the re-encoded set refuses every encoding other than the compact
  // one, even one that decodes to the same set.
  if (!std::equal(canonical.begin(), canonical.end(), payload.begin(), payload.end())) {
    return OrgSignatureError::NotCanonical;
  }
  if (capability_digest(set->tags.begin()->text()) != expected) return OrgSignatureError::DigestMismatch;
  return Unit{};
}

namespace {

// What the checks of one message decided: the row to apply, or why not.
struct Checked {
  // A default-constructed Checked is Rejected, which is what reject() returns; Silent marks a
  // message for a grant this node does not hold, and it is counted nowhere.
  enum class Verdict : uint8_t { Apply, Silent, Rejected } verdict = Verdict::Rejected;
  uint8_t kind = 0;
  Bytes32 scope{};
  std::size_t limit = 0;
  std::optional<std::vector<uint8_t>> payload;
  uint64_t until = 0;  // the row's expiry: the earliest of every bound that applies
};

Checked reject() { return {}; }

// Opening the payload is the costly step, so it is counted and attempted only after the org,
// audience and certificate checks pass.
Checked check_owner(const OrgCapabilityAuthority& a, const OrgScopedAnnouncement& r, uint64_t now,
                    OrgCapabilityCost* cost) {
  if (r.owner_org != a.org || r.audience != a.owner_audience) return reject();
  if (!verify_org_capability_cert(r, a.org, a.skew_secs, now, a)) return reject();
  const uint64_t until = std::min(r.owner_cert.not_after, r.expires_at);
  // The row must still be live with skew allowed: with until 1000 and skew 60, now 1059 passes and
  // now 1060 is rejected.
  if (wire::saturating_add(until, a.skew_secs) <= now) return reject();
  if (cost) cost->openings.fetch_add(1, std::memory_order_relaxed);
  auto opened = r.open(a.owner_key);
  if (!opened) return reject();
  // Owner rows are scoped by the organisation id and take the owner row limit.
  return {Checked::Verdict::Apply, kOwnerRowKind, a.org, kOwnerRowLimit, std::move(*opened), until};
}

Checked check_granted(const OrgCapabilityAuthority& a, const OrgCapabilityState& s, const OrgScopedAnnouncement& r,
                      uint64_t now, OrgCapabilityCost* cost) {
  auto it = s.grants.find(r.grant_id);
  // An unknown grant id, or one held for another audience, is Silent rather than Rejected.
  if (it == s.grants.end() || it->second.audience != r.audience) return {Checked::Verdict::Silent};
  const GrantedAudience& ga = it->second;
  const identity::CapabilityGrant& g = ga.grant;
  if (g.grant_id != it->first) return reject();
  // The grant's discovery binding names the audience and carries its commitment.
  if (!g.discovery_binding) return reject();
  if (!std::equal(ga.audience.begin(), ga.audience.end(), g.discovery_binding->begin())) return reject();
  const Bytes32 commitment = audience_commitment(ga.key);
  // The binding's bytes from 32 onward must equal the commitment of the held key, which ties the
  // payload key to what the grant named.
  if (!std::equal(commitment.begin(), commitment.end(), g.discovery_binding->begin() + 32)) return reject();
  if (r.audience != ga.audience || r.grant_id != it->first) return reject();
  if (!check_cert_clock(g, now, a.skew_secs)) return reject();
  // The grant must be issued to this organisation, carry the Discover right, and come from the
  // organisation that owns the message.
  if (g.grantee_org != a.org || (g.rights & identity::kRightDiscover) == 0 || r.owner_org != g.issuer_org) {
    return reject();
  }
  // A Node target must name the signer's key; any other target kind must name the issuing
  // organisation.
  const bool target_ok = g.target.kind == identity::GrantTarget::Kind::Node ? g.target.key == r.signer.bytes()
                                                                             : g.target.key == g.issuer_org;
  if (!target_ok) return reject();
  if (!verify_org_capability_cert(r, g.issuer_org, a.skew_secs, now, a)) return reject();
  // The row lapses at the earliest of the grant, the certificate and the message expiry.
  const uint64_t until = std::min({g.not_after, r.owner_cert.not_after, r.expires_at});
  if (wire::saturating_add(until, a.skew_secs) <= now) return reject();
  if (cost) cost->openings.fetch_add(1, std::memory_order_relaxed);
  auto opened = r.open(ga.key);
  if (!opened) return reject();
  // The opened payload must be exactly the single tag the grant commits to.
  if (!verify_org_capability_signature(*opened, g.capability_commitment)) return reject();
  return {Checked::Verdict::Apply, kGrantedRowKind, it->first, kGrantedRowLimit, std::move(*opened), until};
}

// An absent or undecodable payload yields no digests; the sort and unique collapse tags with equal
// text into one digest.
std::vector<CapabilityDigest> digests_of(const std::optional<std::vector<uint8_t>>& payload) {
  std::vector<CapabilityDigest> out;
  if (!payload) return out;
  const auto set = CapabilitySet::decode(*payload);
  if (!set) return out;
  for (const Tag& t : set->tags) out.push_back(capability_digest(t.text()));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

bool handle_org_capability_announcement(const OrgCapabilitySource& source, OrgCapabilityStore& store,
                                        OrgCapabilityStats& stats, const OrgScopedAnnouncement& record,
                                        uint64_t sender, uint64_t now, OrgCapabilityCost* cost) {
  (void)sender;  // bound to the signer by the receive path at hop 0
  // Without a load function, a state or an authority, the message is ignored and no counter moves.
  const std::shared_ptr<const OrgCapabilityState> state = source.load ? source.load() : nullptr;
  if (!state || !state->authority) return false;
  const OrgCapabilityAuthority& a = *state->authority;
  // A listed directory returns true, so the flood memory forgets the message without applying it.
  if (source.directory_listed && source.directory_listed(a.directory)) return true;

  // When this node's own certificate generation is below its floor, every message is rejected.
  if (auto f = a.floor(a.org, a.own_subject); f && *f > a.own_generation) {
    stats.bump(OrgCapabilityStats::kRejected);
    return false;
  }
  const Checked checked = all_zero(record.grant_id) ? check_owner(a, record, now, cost)
                                                    : check_granted(a, *state, record, now, cost);
  // Silent returns false, so the message stays remembered in the flood memory.
  if (checked.verdict == Checked::Verdict::Silent) return false;
  if (checked.verdict == Checked::Verdict::Rejected) {
    stats.bump(OrgCapabilityStats::kRejected);
    return false;
  }

  OrgCapabilityRow row;
  row.digests = digests_of(checked.payload);
  row.payload = checked.payload;
  // The store accepts a row over an existing one only when this sequence is strictly higher.
  row.issue = record.sequence;
  row.expiry = checked.until;
  row.cert_org = record.owner_cert.org;
  row.cert_generation = record.owner_cert.generation;

  // The organisation state may have moved while the checks ran.
  const std::shared_ptr<const OrgCapabilityState> again = source.load ? source.load() : nullptr;
  const bool listed = source.directory_listed && source.directory_listed(a.directory);
  const bool replaced = !again || again->authority != state->authority;
  if (listed || replaced) {
    stats.bump(OrgCapabilityStats::kStateChanged);
    return true;
  }

  // The signer is part of the key, so each announcer keeps its own row per scope and audience.
  const OrgRowKey key = org_row_key(checked.kind, checked.scope, record.audience, record.signer.bytes());
  const OrgApplyResult applied = store.apply(key, std::move(row), checked.limit, now, state->protected_grants);
  // The outcome's value is used as its counter index.
  stats.bump(static_cast<std::size_t>(applied.outcome));
  // Only NoRoom asks for the message to be forgotten; Stale, Refreshed and Inserted keep it
  // remembered.
  return applied.outcome == OrgCapabilityOutcome::NoRoom;
}

// The hop is not part of the key, so copies of one message at different hop counts share one
// entry.
OrgFloodKey org_flood_key(const OrgScopedAnnouncement& record) {
  return {record.signer.bytes(), record.grant_id, record.audience, record.sequence};
}

// Lapse order puts the earliest entry first, so the loop stops at the first live entry and every
// visit removes one.
std::size_t OrgCapabilityFlood::purge_locked(uint64_t now) {
  std::size_t n = 0;
  while (!by_lapse_.empty() && by_lapse_.begin()->first <= now) {
    erase_locked(entries_.find(by_lapse_.begin()->second));
    ++n;
  }
  purge_visits_ += n;
  return n;
}

// The per-peer count is erased at zero, so per_peer_ names only senders that still hold entries;
// the lapse index goes before the map entry because it reads it->first.
void OrgCapabilityFlood::erase_locked(std::map<OrgFloodKey, Entry>::iterator it) {
  auto p = per_peer_.find(it->second.sender);
  if (p != per_peer_.end() && --p->second == 0) per_peer_.erase(p);
  by_lapse_.erase({it->second.until, it->first});
  entries_.erase(it);
}

FloodVerdict OrgCapabilityFlood::admit(const OrgFloodKey& key, uint8_t hop, uint64_t sender, uint64_t now) {
  wire::MutexLock lock(mu_);
  purge_locked(now);
  if (auto it = entries_.find(key); it != entries_.end()) {
    // An equal or higher hop is a replay; a lower one only lowers the stored hop and keeps the
    // original lapse time and sender.
    if (hop >= it->second.hop) return FloodVerdict::Drop;
    it->second.hop = hop;
    return FloodVerdict::Improved;
  }
  if (entries_.size() >= kOrgCapabilityFloodLimit) return FloodVerdict::Drop;
  // operator[] may create a zero count, and zero never reaches the per-peer limit, so this Drop
  // only follows an existing count.
  std::size_t& count = per_peer_[sender];
  if (count >= kOrgCapabilityFloodPerPeer) return FloodVerdict::Drop;
  ++count;
  // Saturating addition keeps a now near the top of uint64 from wrapping to an early lapse.
  const uint64_t until = wire::saturating_add(now, kOrgCapabilityFloodSecs);
  entries_.emplace(key, Entry{until, sender, hop});
  by_lapse_.emplace(until, key);
  return FloodVerdict::New;
}

void OrgCapabilityFlood::forget(const OrgFloodKey& key) {
  wire::MutexLock lock(mu_);
  if (auto it = entries_.find(key); it != entries_.end()) erase_locked(it);
}

std::size_t OrgCapabilityFlood::purge(uint64_t now) {
  wire::MutexLock lock(mu_);
  return purge_locked(now);
}

std::size_t OrgCapabilityFlood::size() const {
  wire::MutexLock lock(mu_);
  return entries_.size();
}

uint64_t OrgCapabilityFlood::purge_visits() const {
  wire::MutexLock lock(mu_);
  return purge_visits_;
}

std::size_t OrgCapabilityFlood::count_of(uint64_t sender) const {
  wire::MutexLock lock(mu_);
  auto it = per_peer_.find(sender);
  return it == per_peer_.end() ? 0 : it->second;
}

namespace {

// Whether the message's organisation certificate verifies against an organisation this node
// knows: the installed one for the owner audience, a held grant's issuer otherwise.
bool certificate_known(const OrgCapabilitySource& source, const OrgScopedAnnouncement& r, uint64_t now) {
  const std::shared_ptr<const OrgCapabilityState> state = source.load ? source.load() : nullptr;
  if (!state || !state->authority) return false;
  const OrgCapabilityAuthority& a = *state->authority;
  // Owner-audience messages need the installed organisation; grant messages need a held grant
  // whose issuer owns the message.
  if (all_zero(r.grant_id)) return r.owner_org == a.org && verify_org_capability_cert(r, a.org, a.skew_secs, now, a).ok();
  auto it = state->grants.find(r.grant_id);
  if (it == state->grants.end() || r.owner_org != it->second.grant.issuer_org) return false;
  return verify_org_capability_cert(r, it->second.grant.issuer_org, a.skew_secs, now, a).ok();
}

}  // namespace

OrgEventReport receive_org_capability_event(std::span<const uint8_t> event, uint64_t sender, uint64_t now,
                                            const OrgCapabilitySource& source, OrgCapabilityFlood& flood,
                                            OrgCapabilityStore& store, OrgCapabilityStats& stats,
                                            OrgCapabilityCost& cost, const OrgForward& forward) {
  OrgEventReport report;
  // A sender of zero marks an unknown peer, and the event is dropped before any work.
  if (sender == 0) return report;
  auto parsed = parse_org_capability_event(event);
  if (!parsed) return report;
  const OrgScopedAnnouncement& r = parsed->record;
  // Counted only after the shape check, so a malformed event costs no signature check.
  cost.signature_checks.fetch_add(1, std::memory_order_relaxed);
  if (!r.verify_signature()) return report;
  // At hop 0 the delivering peer must be the signer's own node; later hops arrive through
  // forwarders.
  if (parsed->hop == 0 && identity::derive_node_id(r.signer) != sender) return report;
  // Grace of 300 s: expires_at 1000 is still accepted at now 1299 and dropped at now 1300.
  if (wire::saturating_add(r.expires_at, kOrgCapabilityExpiryGraceSecs) <= now) return report;
  // The certificate is checked before the flood memory, so unverifiable messages take no flood
  // slots and are never forwarded.
  if (!certificate_known(source, r, now)) return report;

  const OrgFloodKey key = org_flood_key(r);
  const FloodVerdict verdict = flood.admit(key, parsed->hop, sender, now);
  if (verdict == FloodVerdict::Drop) {
    report.result = OrgEventResult::Replayed;
    return report;
  }
  // An Improved copy is also forwarded, carrying its lower hop count plus one; the delivering peer
  // is excluded from the send.
  if (parsed->hop < kOrgCapabilityMaxHop && forward) {
    std::vector<uint8_t> copy(event.begin(), event.end());
    copy[OrgCapabilityEventLayout::hop] = static_cast<uint8_t>(parsed->hop + 1);
    forward(std::move(copy), sender);
    report.forwarded = true;
  }
  // An Improved message was already handled under its first copy, so it only travels on.
  if (verdict == FloodVerdict::Improved) {
    report.result = OrgEventResult::Forwarded;
    return report;
  }
  // True means the message was not applied, and forgetting it lets a later copy be handled again.
  if (handle_org_capability_announcement(source, store, stats, r, sender, now, &cost)) {
    flood.forget(key);
    report.result = OrgEventResult::Forgotten;
    return report;
  }
  report.result = OrgEventResult::Applied;
  return report;
}

}  // namespace qel::behavior
