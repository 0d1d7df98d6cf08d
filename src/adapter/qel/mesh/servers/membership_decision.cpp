/*
 * Decides whether one Subscribe is admitted, and returns either a refusal reason or an admission
 * that may carry the token chain it parsed. `decide_subscribe` runs the checks in a fixed order
 * and returns at the first refusal. The helpers above it each read one part of the context: the
 * subnet table for `visible`, the identity bindings for `origin_matches`, the session table for
 * `established_identity`, and the token verifier and clock for `chain_verifies`. Only `visible`
 * and the unconfigured branch change shared state, namely the gateway's counters and the
 * unconfigured flag.
 */
#include "src/adapter/qel/mesh/servers/membership_decision.hpp"

#include "src/adapter/qel/identity/derivation.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace qel::mesh {
namespace {

using channel::ChannelConfig;
using channel::ChannelVisibility;
using channel::PermissionToken;
using subnet::SubnetId;
using wire::MembershipRejectReason;

constexpr auto kUnauthorized = MembershipRejectReason::Unauthorized;

// A default `SubscribeDecision` has no refusal and no chain, so `admitted()` is true and the
// caller has nothing to keep.
SubscribeDecision refuse(MembershipRejectReason reason) { return SubscribeDecision{reason, std::nullopt}; }
SubscribeDecision admit() { return SubscribeDecision{}; }

// An unrecorded peer yields nullopt. Each visibility rule treats that differently: SubnetLocal
// counts it as global, ParentVisible admits only a global own subnet, and Exported refuses it.
std::optional<SubnetId> peer_subnet(const MembershipContext& ctx, uint64_t peer) {
  auto p = ctx.subnets.peer_subnets->get(peer);
  if (!p) return std::nullopt;
  return SubnetId(*p);
}

// `s` contains `t`: t lies within s (global contains every subnet).
bool contains(SubnetId s, SubnetId t) { return t.within(s); }

// Computes `ok` for the channel's visibility and then counts it on the gateway. In the Exported
// case, a missing gateway returns before any counting. A missing export entry is counted as
// dropped in place, and the return skips the shared counting block, so it is counted once.
bool visible(const MembershipContext& ctx, const ChannelConfig& config, uint64_t channel_hash, uint64_t sender) {
  const SubnetId own = ctx.settings.own_subnet;
  const std::optional<SubnetId> p = peer_subnet(ctx, sender);
  const auto gateway = ctx.subnets.gateway->load();
  bool ok = false;
  // The switch is on the raw byte, so any value not listed, including one outside the named
  // enumerators, reaches `default` and admits.
  switch (static_cast<uint8_t>(config.visibility)) {
    case static_cast<uint8_t>(ChannelVisibility::SubnetLocal):
      // Example: own is S and the peer is unrecorded, so S is compared with global. The result
      // admits only when this node is itself global.
      ok = own == p.value_or(SubnetId::global());
      break;
    case static_cast<uint8_t>(ChannelVisibility::ParentVisible):
      if (!p) {
        ok = own.is_global();
      } else {
        // `contains(*p, own)` holds when this node's subnet lies within the peer's subnet.
        ok = p->is_global() || contains(*p, own);
      }
      break;
    case static_cast<uint8_t>(ChannelVisibility::Exported): {
      if (!gateway) return false;
      const auto targets = gateway->export_targets(channel_hash);
      if (!targets) {
        gateway->count_dropped();
        return false;
      }
      // A global target admits every recorded peer. Otherwise the peer's subnet must lie within
      // one of the listed targets.
      ok = p && std::any_of(targets->begin(), targets->end(),
                            [&](SubnetId r) { return r.is_global() || contains(r, *p); });
      break;
    }
    default:
      ok = true;
      break;
  }
  // Reached by every case except the Exported early returns, so each decision is counted once.
  if (gateway) {
    if (ok) {
      gateway->count_forwarded();
    } else {
      gateway->count_dropped();
    }
  }
  return ok;
}

// Refuses a sender with no bound entity, and a config matched by exact name, which has no prefix.
// Example: prefix "jobs." (5 characters) needs a name of exactly 21 characters whose last 16 are
// the origin hash as zero-padded lowercase hex.
bool origin_matches(const MembershipContext& ctx, const std::optional<std::string>& prefix,
                    std::string_view name, uint64_t sender) {
  const auto entity = ctx.identity.bindings->entity_of(sender);
  if (!entity || !prefix) return false;
  const uint64_t origin = identity::derive_origin_hash(*entity);
  // The length check first ensures that `substr` below yields exactly the 16 trailing characters.
  if (name.size() != prefix->size() + 16 || !name.starts_with(*prefix)) return false;
  return name.substr(prefix->size()) == fmt::format("{:016x}", origin);
}

// The peer's entity key when its identity is established: its proof session is its current
// session, and its key is bound.
std::optional<identity::EntityId> established_identity(const MembershipContext& ctx, uint64_t sender) {
  std::optional<uint64_t> session;
  // The current session id is read under the session table's read lock. A sender absent from the
  // table leaves `session` unset and is treated as unestablished.
  ctx.sessions.table->with_read(sender, [&](const SessionTableEntry& e) { session = e.session->session_id(); });
  // Any proof session that differs from the current one, such as one from an earlier session,
  // refuses the identity.
  if (!session || ctx.identity.bindings->proof_session(sender) != session) return std::nullopt;
  return ctx.identity.bindings->entity_of(sender);
}

// Only `ok()` of the verification is used, and the reason for a failed chain is dropped. Without
// token settings the check has no floors and zero skew.
bool chain_verifies(const MembershipContext& ctx, const ChannelConfig& config, const std::vector<PermissionToken>& chain,
                    uint64_t scope, const identity::EntityId& subject, const channel::TokenSettings* tokens) {
  channel::TokenChainCheck check;
  check.required_rights = channel::kRightSubscribe;
  check.scope = scope;
  check.expected_subject = subject.bytes();
  check.trusted_issuers = config.token_issuers;
  check.floors = tokens ? tokens->floors.get() : nullptr;
  check.skew_secs = tokens ? tokens->skew_secs : 0;
  return channel::verify_token_chain(chain, check, *ctx.clock).ok();
}

}  // namespace

SubscribeDecision decide_subscribe(const MembershipContext& ctx, const SubscribeRequest& request) {
  channel::ChannelAuthState& auth = *ctx.channels.auth;
  const std::string_view name = request.channel.view();

  // Configuration.
  if (!auth.registry_installed()) {
    switch (ctx.settings.unconfigured_channel_policy) {
      case 0:
        auth.raise_unconfigured();
        return admit();
      case 1: return admit();
      default: return refuse(kUnauthorized);
    }
  }
  // The match carries the prefix it was found under, which `origin_matches` needs for
  // origin-scoped channels.
  const auto match = channel::channel_config_for(*ctx.channels.configs, name);
  if (!match) return refuse(MembershipRejectReason::UnknownChannel);
  const ChannelConfig& config = match->config;
  // The hash is both the export-table key and the default token scope.
  const uint64_t h = channel::channel_hash(name);

  if (!visible(ctx, config, h, request.sender)) return refuse(kUnauthorized);
  if (config.origin_scoped && !origin_matches(ctx, match->prefix, name, request.sender)) return refuse(kUnauthorized);

  const bool token_needed = config.require_token || !config.token_issuers.empty();
  const auto tokens = auth.tokens();
  // Checked before the chain is parsed, so a token channel without token settings refuses even a
  // valid chain.
  if (token_needed && !tokens) return refuse(kUnauthorized);

  // Token and identity.
  std::optional<std::vector<PermissionToken>> chain;
  if (!request.token.empty()) {
    // A chain that fails to parse leaves `chain` empty, exactly as if no token was sent.
    if (auto parsed = channel::parse_token_chain(request.token)) chain = std::move(*parsed);
  }
  // Only a request that names a queue group on a channel whose policy is not open counts as
  // restricted.
  const bool group_restricted = request.queue_group && config.queue_group_policy != channel::kQueueGroupsOpen;
  // Fast path: no tags are built and no identity is read. `admit()` attaches no chain here, even
  // when one was parsed.
  if (!config.capability_filter && !config.subscribe_filter && !token_needed && !group_restricted) return admit();

  // Tags are built once per request and reused by `filter_passes`, which only consults them when a
  // subscribe filter is set.
  const behavior::TagSet tags = ctx.capabilities->build_uncached(request.sender);
  const auto filter_passes = [&] {
    return !config.subscribe_filter || ctx.capabilities->matches(*config.subscribe_filter, tags);
  };
  const auto entity = established_identity(ctx, request.sender);

  if (!entity) {
    // Example: on a token channel with an unestablished peer, a well-formed chain gets
    // IdentityNotEstablished, while no chain or a malformed one gets Unauthorized.
    if (token_needed) return refuse(chain ? MembershipRejectReason::IdentityNotEstablished : kUnauthorized);
    if (group_restricted) {
      // Under the refused policy even a well-formed chain gets Unauthorized.
      const bool scoped = config.queue_group_policy != channel::kQueueGroupsRefused;
      return refuse(chain && scoped ? MembershipRejectReason::IdentityNotEstablished : kUnauthorized);
    }
    return filter_passes() ? admit() : refuse(kUnauthorized);
  }

  uint64_t scope = h;
  if (group_restricted) {
    if (config.queue_group_policy == channel::kQueueGroupsRefused) return refuse(kUnauthorized);
    // Group tokens are verified against the channel-and-group scope, so a token for the plain
    // channel hash does not authorize a group.
    scope = channel::channel_scope_hash(name, *request.queue_group);
    // In a restricted group a verified chain is required even when the channel itself needs no
    // token. A channel without listed issuers therefore never authorizes a group.
    const bool authorized =
        chain && !config.token_issuers.empty() && chain_verifies(ctx, config, *chain, scope, *entity, tokens.get());
    if (!authorized || !filter_passes()) return refuse(kUnauthorized);
  } else {
    if (!filter_passes()) return refuse(kUnauthorized);
    // A `require_token` channel with no issuers refuses every established peer here.
    if (token_needed && !(chain && !config.token_issuers.empty() &&
                          chain_verifies(ctx, config, *chain, scope, *entity, tokens.get()))) {
      return refuse(kUnauthorized);
    }
  }

  SubscribeDecision decision;
  // Any parsed chain is attached with the scope chosen above. On the non-group path it was
  // verified only when a token was needed.
  if (chain) decision.chain = channel::AcceptedChain{std::move(*chain), scope};
  return decision;
}

}  // namespace qel::mesh
