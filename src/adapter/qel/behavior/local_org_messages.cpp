/*
 * Seals the node's organisation capability messages. seal wraps the scoped-announcement seal with
 * the node's keypair, certificate, organisation and announce version, and encodes the result.
 * grant_applies filters rows of the grant table. The builder makes the owner-audience message
 * first, then walks the grants. It records in the result which authority and which state the
 * messages were built from.
 */
#include "src/adapter/qel/behavior/local_org_messages.hpp"

#include "wire/src/saturating.hpp"
#include "wire/src/validity_window.hpp"

#include <algorithm>
#include <utility>

namespace qel::behavior {

std::string service_tag_text(const std::string& service) { return "qrpc:" + service; }

namespace {

std::optional<std::vector<uint8_t>> seal(const LocalOrgInputs& in, const OrgCapabilityAuthority& a,
                                         const AudienceId& audience, const GrantId& grant_id,
                                         std::span<const uint8_t, 32> key,
                                         uint64_t expiry, const CapabilitySet& set) {
  auto sealed = OrgScopedAnnouncement::seal(*in.keypair, a.org, *in.cert, audience, grant_id, key, in.version, expiry,
                                            org_capability_signing_bytes(set));
  // A failed seal yields nullopt, and the callers simply omit that message.
  if (!sealed) return std::nullopt;
  return sealed->encode();
}

bool grant_applies(const identity::CapabilityGrant& g, const OrgCapabilityAuthority& a,
                   const identity::EntityKeypair& keypair, uint64_t now) {
  if (!g.validate()) return false;
  if (!wire::within_window(now, g.not_before, g.not_after, a.skew_secs)) return false;
  if (g.issuer_org != a.org) return false;
  // An organisation target matches only when its key is the organisation itself. Any other target
  // must name this node's entity id.
  if (g.target.kind == identity::GrantTarget::Kind::AnyNodeOwnedBy) return g.target.key == a.org;
  return g.target.key == keypair.entity_id().bytes();
}

}  // namespace

LocalOrgMessages build_local_org_messages(const LocalOrgInputs& in) {
  LocalOrgMessages out;
  // Any missing input yields the empty result, with both authority and grants null.
  if (!in.keypair || !in.cert || !in.state || !in.state->authority) return out;
  const OrgCapabilityAuthority& a = *in.state->authority;
  // The addition saturates, so now + ttl near the u64 maximum stays at the maximum instead of
  // wrapping to an expiry in the past.
  const uint64_t base_expiry = wire::saturating_add(in.now, in.ttl_secs);

  if (!in.owner_services.empty()) {
    CapabilitySet set;
    for (const std::string& name : in.owner_services) collect_user_tag(set.tags, service_tag_text(name));
    if (auto m = seal(in, a, a.owner_audience, GrantId{}, a.owner_key, base_expiry, set)) {
      out.messages.push_back(std::move(*m));
      // The authority is recorded only when the owner message actually sealed.
      out.authority = in.state->authority;
    }
  }

  if (in.grant_services.empty()) return out;
  std::vector<std::pair<std::string, CapabilityDigest>> offered;
  for (const std::string& name : in.grant_services) {
    std::string text = service_tag_text(name);
    // Digests are computed once per offered service, not once per grant.
    const CapabilityDigest d = capability_digest(text);
    offered.emplace_back(std::move(text), d);
  }
  // This is recorded as soon as grant services exist, even when the skew check or every grant
  // below produces no message.
  out.grants = in.state;
  // An over-large skew suppresses all grant messages but keeps the owner message already made.
  if (a.skew_secs > identity::MAX_TOKEN_CLOCK_SKEW_SECS) return out;
  for (const auto& [id, held] : in.state->grants) {
    const identity::CapabilityGrant& g = held.grant;
    if (!grant_applies(g, a, *in.keypair, in.now)) continue;
    CapabilitySet set;
    for (const auto& [text, digest] : offered) {
      if (digest == g.capability_commitment) collect_user_tag(set.tags, text);
    }
    if (set.tags.empty()) continue;
    // With not_after 2000, now 1000, ttl 600 (base 1600) and certificate not_after 1500, the
    // expiry is 1500. A certificate not_after of 900 gives 900, which is at most now, so that
    // grant is skipped.
    const uint64_t expiry = std::min({g.not_after, base_expiry, in.cert->not_after});
    if (expiry <= in.now) continue;
    // A zero grant id is the id the owner-audience message uses, so a zero-id grant gives no
    // message.
    if (std::all_of(g.grant_id.begin(), g.grant_id.end(), [](uint8_t b) { return b == 0; })) continue;
    if (auto m = seal(in, a, held.audience, g.grant_id, held.key, expiry, set)) out.messages.push_back(std::move(*m));
  }
  return out;
}

}  // namespace qel::behavior
