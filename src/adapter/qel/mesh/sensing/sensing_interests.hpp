#pragma once
// The receive path of sensing interests (subprotocol 0x0C02).
//
// Only packets from a known sender reach it, and only while sensing is on. Per event, in order:
// a sender blocked by the membership rate limiter, an empty event, one over 4096 bytes or one that
// does not decode is refused (`messages_rejected`); a sender without a bound entity key is ignored.
// Then by kind:
//   1  the interest is opened, its interval (non-zero, at most the node's longest) and lease
//      (non-zero) tested, its owner root checked against this node's sensing root, and it becomes
//      a subscription (`handle_sensing_interest`);
//   4  the same scoped to the node's organisation: the organisation block is validated against
//      the authority captured now (a failure is a rate-limit strike for the sender, a success
//      clears its strikes) and the subscription is scoped under the organisation's audience key;
//   2  the sender's subscriptions to the named interest end; a stream left without subscribers is
//      forgotten and withdrawn upstream, or taken out of the window when this node serves it;
//   0  an interest for this node to plan as a relay (only while a relay state is installed): the
//      controller chooses its serving nodes among the candidates of its name when it is new, the
//      sender becomes a downstream subscriber of each chosen stream (receiving the last delivery
//      held for it at once), and this node subscribes to each stream as its relay, serving it here
//      or asking its serving node (at most once per forward window);
//   3  changes nothing.
// Nothing is answered on a failure; failures move the sensing statistics.
//
// Runs on the receive task; takes the node's sensing locks one at a time in their order.

#include "src/adapter/qel/behavior/sensing/commitment.hpp"
#include "src/adapter/qel/mesh/core/inbound_branches.hpp"
#include "src/adapter/qel/mesh/org/authority_stamp.hpp"
#include "src/adapter/qel/mesh/sensing/sensing_context.hpp"
#include "wire/src/result.hpp"
#include "wire/src/shared_bytes.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace qel::mesh {

// The refusal codes of `validate_org_scoped_interest`.
enum class OrgScopeOutcome : uint8_t {
  NodeNotSender = 13,
  SubjectMismatch = 14,
  NoAuthority = 15,
  WrongOrganisation = 16,
  CertificateInvalid = 17,
  Revoked = 18,
  AudienceMismatch = 19,
};

struct OrgScopeRefusal {
  OrgScopeOutcome outcome;
  uint8_t cert_error = 0;  // CertificateInvalid: the certificate error's code (6, 7, 8 or the check's)
  friend bool operator==(const OrgScopeRefusal&, const OrgScopeRefusal&) = default;
};

// What the authority captured for the check says of this node's organisation.
struct AuthorityIdentity {
  bool present = false;
  identity::OrgId org{};
  uint64_t skew_secs = 0;
};

struct ValidatedOrgInterest {
  bool scoped = false;
  uint64_t node = 0;
  identity::OrgId org{};
  identity::EntityId subject;
  sensing::SensingInterest interest;
  Duration duration_c;
  Duration duration_d;
  sensing::OwnerCertBytes org_block{};
};

// Checks, in this order: the certificate's subject is the sender's entity key (14); a kind-3
// message is addressed by the sender (13); an authority is present (15); the certificate names
// this node's organisation (16); the skew is at most 300 s (17/6), the certificate itself checks
// (17 with its code), now is inside its window widened by the skew (17/7, 17/8); its generation is
// not below the revocation floor of (organisation, subject) (18); the organisation's audience key
// is the interest's owner root (19). Each refusal counts its own statistic.
Result<ValidatedOrgInterest, OrgScopeRefusal> validate_org_scoped_interest(
    const sensing::ScopedInterest& scoped, uint64_t sender, const identity::EntityId& entity,
    const AuthorityIdentity& authority, const identity::FloorMap* floors, uint64_t now_unix_secs,
    sensing::SensingStats& stats);

// Follows one stream that lost subscribers (a withdrawal, a departed peer): at a new interval its
// upstream lease is re-timed; left without live subscribers it is forgotten and withdrawn where it
// was asked for, or, when this node serves it, deactivated in the window unless admitted again
// after `window_generation` (noted, while the window was enabled, before the subscribers went).
void settle_drained_stream(const SensingContext& ctx, const sensing::StreamChange& drained,
                           std::optional<uint64_t> window_generation, MonoTime now);

// Handles the events of one 0x0C02 packet from `sender` (0: unattributed, ignored).
void receive_sensing_interests(const SensingContext& ctx, uint64_t sender,
                               std::span<const wire::SharedBytes> events, MonoTime now);

// The 0x0C02 branch's handler over the node's sensing context.
std::shared_ptr<InboundHandler> sensing_interest_handler(SensingContext ctx);

}  // namespace qel::mesh
