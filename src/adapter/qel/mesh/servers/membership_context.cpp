/*
 * Builds membership settings and the membership context from a node's tables. The settings are
 * copied out of the config and its derived values once, so later changes to the tables' config are
 * not seen by a context already built. The context shares the node's table handles and carries the
 * reply sink and capability seam.
 */
#include "src/adapter/qel/mesh/servers/membership_context.hpp"

#include "src/adapter/qel/mesh/node/node_tables.hpp"

namespace qel::mesh {

MembershipSettings MembershipSettings::of(const NodeTables& tables) {
  const MeshNodeConfig& c = tables.config;
  return MembershipSettings{
      .limits = MembershipLimits{c.membership_rate_limit, c.membership_rate_window, c.membership_rate_penalty},
      .cache_lifetime = tables.derived.membership_cache_lifetime,
      .max_channels_per_peer = c.max_channels_per_peer,
      .unconfigured_channel_policy = c.unconfigured_channel_policy,
      .own_subnet = tables.derived.effective_subnet,
  };
}

MembershipContext MembershipContext::of(const NodeTables& tables, std::shared_ptr<MembershipReplies> replies,
                                        std::shared_ptr<const SubscriberCapabilities> capabilities) {
  // A null capability seam falls back to a fresh `AnnouncedCapabilities`.
  if (!capabilities) capabilities = std::make_shared<AnnouncedCapabilities>();
  return MembershipContext{
      .clock = tables.clock,
      .sessions = tables.sessions,
      .identity = tables.identity,
      .channels = tables.channels,
      .subnets = tables.subnets,
      .requests = tables.requests,
      .capabilities = std::move(capabilities),
      .replies = std::move(replies),
      .settings = MembershipSettings::of(tables),
  };
}

}  // namespace qel::mesh
