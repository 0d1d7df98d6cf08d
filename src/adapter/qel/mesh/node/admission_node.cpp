/*
 * Builds the admission context that a subnet admission task runs with, over a node's table groups.
 * A node-side adapter answers the task's session lookups from the session table, and it turns
 * admissions into identity bindings, and back, through the proven-entity binding calls. The
 * NodeTables overload converts to ServerTables and forwards, so both overloads build the same
 * context.
 */
#include "src/adapter/qel/mesh/node/admission_node.hpp"

#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "src/adapter/qel/mesh/org/origin_binding.hpp"

namespace qel::mesh {
namespace {

class TablesAdmissionNode final : public subnet::AdmissionNode {
 public:
  explicit TablesAdmissionNode(const ServerTables& tables)
      : sessions_(tables.sessions), identity_(tables.identity), org_routing_(tables.org_routing) {}

  // Empty when the session table has no entry for `peer`. The id is read inside the table's read
  // access and copied out as a plain number.
  std::optional<uint64_t> session_id(uint64_t peer) const override {
    std::optional<uint64_t> id;
    sessions_.table->with_read(peer, [&](const SessionTableEntry& e) { id = e.session->session_id(); });
    return id;
  }

  // The entity index, record index, session table and binding table of the node's groups go along
  // with the requester, subject and session. The result goes back to the admission task unchanged.
  bool bind_requester(uint64_t requester, const identity::EntityId& subject, uint64_t session) override {
    return bind_proven_entity(*org_routing_.entity_index, *org_routing_.record_index, *sessions_.table,
                              *identity_.bindings, requester, subject, session);
  }

  // The unbind outcome is discarded, so the admission task cannot tell whether anything was bound.
  void unbind_requester(uint64_t requester, uint64_t session) override {
    (void)unbind_proven_entity(*org_routing_.entity_index, *org_routing_.record_index, *sessions_.table,
                               *identity_.bindings, requester, session);
  }

 private:
  // The groups are held by value, copied once from the ServerTables given to the constructor.
  const SessionTables sessions_;
  const identity::IdentityTables identity_;
  const OrgRoutingTables org_routing_;
};

}  // namespace

std::shared_ptr<const subnet::AdmissionContext> admission_context(
    const NodeTables& tables, identity::EntityId self, std::shared_ptr<const std::atomic<uint32_t>> topology_epoch,
    std::shared_ptr<subnet::AdmissionMessageSink> sink) {
  return admission_context(ServerTables::of(tables), self, std::move(topology_epoch), std::move(sink));
}

std::shared_ptr<const subnet::AdmissionContext> admission_context(
    const ServerTables& tables, identity::EntityId self, std::shared_ptr<const std::atomic<uint32_t>> topology_epoch,
    std::shared_ptr<subnet::AdmissionMessageSink> sink) {
  auto ctx = std::make_shared<subnet::AdmissionContext>();
  ctx->self = self;
  ctx->clock = tables.clock;
  ctx->node = std::make_shared<TablesAdmissionNode>(tables);
  ctx->topology_epoch = std::move(topology_epoch);
  ctx->subnets = tables.subnets;
  ctx->sink = std::move(sink);
  return ctx;
}

}  // namespace qel::mesh
