#pragma once
// Whether a peer may subscribe to a channel: the configuration, visibility, origin-scope, token,
// identity, queue-group and capability rules of a Subscribe, in this order.
//
//  1. No registry installed: `unconfigured_channel_policy` 0 admits and raises the unconfigured
//     flag, 1 admits, anything else refuses (Unauthorized). Installed: a channel without a config
//     (exact name, else longest prefix) is refused UnknownChannel.
//  2. Visibility, with own = this node's subnet and p = the peer's recorded subnet:
//     SubnetLocal admits p = own (an unrecorded p counts as global); ParentVisible admits, with p
//     unrecorded, only when own is global, else when p is global or p contains own; Exported needs
//     a gateway and an export entry for the channel and admits a recorded p that lies within a
//     listed subnet; Global and above admit. An installed gateway counts every decision of this
//     step (forwarded or dropped), and a missing export entry as dropped.
//  3. Origin scope: the peer's bound entity key's origin hash, as 16 lowercase hex digits, must
//     follow the config's registered prefix exactly (an exact-name config refuses everyone).
//  4. A channel that needs a token (`require_token`, or token issuers listed) needs token settings.
//  5. Token and identity: a malformed chain counts as none. Without filters, token needs and a
//     restricted queue group the request is admitted here. Otherwise the identity must be
//     established (the peer's proof session is its current session and its key is bound); without
//     it a well-formed chain gets IdentityNotEstablished where a token or a scoped queue group is
//     needed, and a subscribe filter alone is checked against the peer's tags. With it, a token
//     chain is verified (right 2, the channel hash or for a queue group the hash of
//     "{channel}#{group}", the bound key as subject, the config's issuers, the floors and skew
//     installed) and the subscribe filter matched. Every refusal of steps 2 to 5 is Unauthorized
//     unless said otherwise.
//
// A chain that admitted a subscription on the established path is handed back with the scope it
// was verified against, for the caller to keep.
//
// Reads the context's tables and the clock; changes nothing but the gateway's counters and the
// unconfigured flag. Thread-safe.

#include "src/adapter/qel/channel/accepted_chains.hpp"
#include "src/adapter/qel/mesh/servers/membership_context.hpp"
#include "wire/src/channel/membership.hpp"
#include "wire/src/channel/name.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace qel::mesh {

struct SubscribeRequest {
  uint64_t sender = 0;
  const wire::ChannelName& channel;
  std::span<const uint8_t> token;                // empty: none
  std::optional<std::string_view> queue_group;
};

struct SubscribeDecision {
  std::optional<wire::MembershipRejectReason> refusal;  // none: admitted
  std::optional<channel::AcceptedChain> chain;          // admitted on a token chain: keep it

  bool admitted() const { return !refusal.has_value(); }
};

SubscribeDecision decide_subscribe(const MembershipContext& ctx, const SubscribeRequest& request);

}  // namespace qel::mesh
