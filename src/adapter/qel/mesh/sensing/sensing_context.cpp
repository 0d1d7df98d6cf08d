/*
 * Builds a node's sensing tables and its sensing context from the node configuration and table
 * groups, and advances the capability generation signal. `sensing_tables_for` and
 * `SensingContext::of` read the same configuration fields, so the tables and the context agree on
 * whether sensing is on and on the interval cap. The context takes shared handles out of the
 * groups, so the groups need only live while `of` runs.
 */
#include "src/adapter/qel/mesh/sensing/sensing_context.hpp"

#include "src/adapter/qel/behavior/capability_tables.hpp"
#include "src/adapter/qel/identity/identity_tables.hpp"
#include "src/adapter/qel/mesh/core/address_tables.hpp"
#include "src/adapter/qel/mesh/core/config.hpp"
#include "src/adapter/qel/mesh/core/liveness_tables.hpp"
#include "src/adapter/qel/mesh/org/org_routing_tables.hpp"
#include "src/adapter/qel/mesh/routing/route_tables.hpp"
#include "src/adapter/qel/mesh/servers/request_tables.hpp"

#include <limits>
#include <utility>

namespace qel::mesh {

sensing::SensingTables sensing_tables_for(const MeshNodeConfig& config, uint64_t node_id,
                                          std::shared_ptr<std::atomic<uint64_t>> announcement_version) {
  return sensing::SensingTables::create(
      config.sensing_peer_limit,
      sensing::SensingWindow::from_options(config.sensing_enabled, config.sensing_delivery_limit, node_id,
                                           config.sensing_delivery_interval, config.sensing_interval_cap),
      std::move(announcement_version));
}

SensingContext SensingContext::of(uint64_t node_id, const Clock& clock, const MeshNodeConfig& config,
                                  const SensingGroups& groups, std::shared_ptr<const identity::EntityKeypair> keypair,
                                  SensingSendFn send) {
  // `keypair` is dereferenced here, so it must be non-null; the fleet root comes from the
  // configuration and this node's entity id.
  const sensing::Key32 root = sensing_owner_root(config, keypair->entity_id());
  // The one binding table fills both the context's `bindings` and the candidates' `bindings`, so
  // both read the same table. The peer table is stored weakly in the candidates. `queue` and
  // `hold_node` stay empty, so sends go through `send` and the audience sweeper holds no node.
  return SensingContext{
      .node_id = node_id,
      .clock = &clock,
      .settings = SensingSettings{.enabled = config.sensing_enabled,
                                  .max_interval = config.sensing_interval_cap,
                                  .multiplier = config.continuity_multiplier,
                                  .root = root,
                                  .limits = MembershipLimits{config.membership_rate_limit, config.membership_rate_window,
                                                             config.membership_rate_penalty}},
      .sensing = groups.sensing,
      .keypair = std::move(keypair),
      .bindings = groups.identity.bindings,
      .limiter = groups.requests.limiter,
      .authority = groups.authority,
      .generation = groups.capabilities.generation,
      .send = std::move(send),
      .candidates = CandidateTables{.index = groups.capabilities.index,
                                    .services = groups.capabilities.local.services,
                                    .bindings = groups.identity.bindings,
                                    .peers = groups.liveness.peers,
                                    .book = groups.addresses.book,
                                    .routes = groups.routes.state},
      .audience_notifier = groups.org_routing.registration_notifier,
  };
}

void SensingContext::bump_generation() const {
  if (!generation) return;
  // Returning true notifies watchers on every call, even when the counter is already at its
  // maximum and does not change.
  generation->send_if_modified([](uint64_t& value) {
    // Stops at the maximum instead of wrapping to zero, so the value never goes backwards.
    if (value != std::numeric_limits<uint64_t>::max()) ++value;
    return true;
  });
}

}  // namespace qel::mesh
