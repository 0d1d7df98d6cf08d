/*
 * Assembles the context the receive path works from. ReceiveSettings::of gathers plain values from
 * the node configuration and its derived settings. from_tables copies table handles and wraps the
 * transport in a sink. from_node builds on from_tables and adds the node's fold registry and floor
 * store.
 */
#include "src/adapter/qel/mesh/receive_context.hpp"

#include "src/adapter/qel/mesh/mesh_node.hpp"

#include <algorithm>

namespace qel::mesh {

// max_streams_per_session comes from maintenance_limit. sensing_owner_root_configured only records
// whether the config set a root; the root actually stored is the owner_root argument.
ReceiveSettings ReceiveSettings::of(const NodeTables& tables, const std::array<uint8_t, 32>& owner_root) {
  const MeshNodeConfig& c = tables.config;
  return ReceiveSettings{
      .mesh_psk = c.mesh_psk,
      .liveness_interval = c.liveness_interval,
      .liveness_window = tables.derived.receive_liveness_window,
      .membership_rate_window = c.membership_rate_window,
      .membership_rate_penalty = c.membership_rate_penalty,
      .membership_cache_lifetime = tables.derived.membership_cache_lifetime,
      .sensing_interval_cap = c.sensing_interval_cap,
      .packet_pool_size = c.packet_pool_size,
      .max_channels_per_peer = c.max_channels_per_peer,
      .max_streams_per_session = c.maintenance_limit,
      .label_key = tables.derived.label_key,
      .subnet_control_stream = c.subnet_control_stream,
      .sensing_owner_root = owner_root,
      .continuity_multiplier = c.continuity_multiplier,
      .membership_rate_limit = c.membership_rate_limit,
      .shard_count = c.shard_count,
      .unconfigured_channel_policy = c.unconfigured_channel_policy,
      .reliable_streams_default = c.reliable_streams_default,
      .accept_adjacency_reports = c.accept_adjacency_reports,
      .sensing_enabled = c.sensing_enabled,
      .require_signed_announcements = c.require_signed_announcements,
      .sensing_owner_root_configured = c.sensing_owner_root.has_value(),
  };
}

ReceiveContext ReceiveContext::from_tables(const NodeTables& t, std::shared_ptr<adapter::Transport> transport,
                                           const std::array<uint8_t, 32>& sensing_owner_root, ReceiveIdentity who) {
  // The sink is built from the transport before the transport is moved into the context, so both
  // refer to the same transport.
  auto sink = std::make_shared<TransportSink>(transport);
  // handlers is fetched once, through t.receive.handlers, when the context is built.
  return ReceiveContext{
      .node_id = t.node_id,
      .instance = who.instance,
      .clock = t.clock,
      .sessions = t.sessions,
      .addresses = t.addresses,
      .routes = t.routes,
      .liveness = t.liveness,
      .capabilities = t.capabilities,
      .receive = t.receive,
      .delivery = t.delivery,
      .streams = t.streams,
      .identity = t.identity,
      .subnets = t.subnets,
      .org_routing = t.org_routing,
      .connect = t.connect,
      .sends = t.sends,
      .upkeep = t.upkeep,
      .handlers = t.receive.handlers->get(),
      .transport = std::move(transport),
      .sink = std::move(sink),
      .self_reference = t.loops.self_reference,
      .noise_static = std::move(who.noise_static),
      .settings = ReceiveSettings::of(t, sensing_owner_root),
  };
}

ReceiveContext ReceiveContext::from_node(const MeshNode& node) {
  ReceiveContext ctx = from_tables(*node.tables(), node.transport(), node.sensing_owner_root(),
                                 ReceiveIdentity{node.instance(), node.noise_static_ptr()});
  // from_tables does not set these two fields; only a context built from a node gets them.
  ctx.fold_registry = node.fold_registry();
  ctx.floor_store = node.floor_store();
  return ctx;
}

}  // namespace qel::mesh
