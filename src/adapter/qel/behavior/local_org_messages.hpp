#pragma once
// The node's own organisation capability messages: what an announce seals for the members of its
// organisation and for the holders of its capability grants, so that services hidden from the
// public announcement still reach them.
//
// - One owner-audience message, when the node offers `OwnerAudience` services: their "qrpc:" tags
//   in one set, sealed under the owner audience's identifier and key, grant id zero, expiring at
//   now + ttl (saturating).
// - One message per held grant, in the grant table's key order, for the `GrantHolders` service
//   whose "qrpc:" tag digest the grant names: only a grant that validates, lies inside its window
//   (with the authority's skew, at most 300 s), was issued by the node's organisation, targets the
//   node (or, for an organisation target, the organisation itself) and has a non-zero id; it
//   expires at the earliest of the grant's not_after, now + ttl and the certificate's not_after,
//   and a grant already expired at that gives none.
// Each message is the sealed record followed by its signature: the 0x0C04 event after its format
// and hop bytes. Nothing is made without the node's owner certificate or an installed authority.
// A seal that fails (a payload too large) drops that one message.
//
// Pure but for the seal's random nonce; thread-safe.

#include "src/adapter/qel/behavior/org_capability_message.hpp"
#include "src/adapter/qel/identity/entity_keypair.hpp"
#include "src/adapter/qel/identity/org_cert.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qel::behavior {

struct LocalOrgMessages {
  std::vector<std::vector<uint8_t>> messages;  // owner-audience message first, then one per grant
  // The authority the owner-audience message was made under, when it was.
  std::shared_ptr<const OrgCapabilityAuthority> authority;
  // The organisation state whose grant table was read, when grant messages were asked for.
  std::shared_ptr<const OrgCapabilityState> grants;
};

struct LocalOrgInputs {
  const identity::EntityKeypair* keypair = nullptr;
  std::optional<identity::OrgCert> cert;             // the node's owner certificate, when it may be emitted
  std::shared_ptr<const OrgCapabilityState> state;  // authority and grant table
  std::vector<std::string> owner_services;          // names of the `OwnerAudience` services, in order
  std::vector<std::string> grant_services;          // names of the `GrantHolders` services, in order
  uint64_t version = 0;                             // the announcement version: every message's issue value
  uint64_t ttl_secs = 0;
  uint64_t now = 0;  // wall-clock seconds
};

// The "qrpc:" tag text of a service and its capability digest.
std::string service_tag_text(const std::string& service);

LocalOrgMessages build_local_org_messages(const LocalOrgInputs& in);

}  // namespace qel::behavior
