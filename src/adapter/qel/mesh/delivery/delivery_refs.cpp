/*
 * Copies the node id, clock pointer, table handles, fold registry, floor store and settings out of
 * a receive context; the copy shares every table with it.
 */
#include "src/adapter/qel/mesh/delivery/delivery_refs.hpp"

namespace qel::mesh {

DeliveryRefs DeliveryRefs::of(const ReceiveContext& ctx) {
  return DeliveryRefs{
      .node_id = ctx.node_id,
      .clock = ctx.clock,
      .sessions = ctx.sessions,
      .addresses = ctx.addresses,
      .delivery = ctx.delivery,
      .identity = ctx.identity,
      .subnets = ctx.subnets,
      .fold_registry = ctx.fold_registry,
      .floor_store = ctx.floor_store,
      .settings = ctx.settings,
  };
}

}  // namespace qel::mesh
