#include "src/adapter/qel/mesh/upkeep/binding_checks.hpp"

#include "src/adapter/qel/mesh/core/entity_sources.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

namespace qel::mesh {

namespace {

// Nodes looked at under one hold of the rebuild lock: installs wait at most one batch, and the
// entity and record indexes are refreshed once per batch.
constexpr size_t kCheckBatch = 256;

bool holds_entry(const behavior::CapabilityIndex& capabilities, uint64_t node) {
  return capabilities.first_of_node(node, [](const behavior::CapabilityEntry&) { return std::optional<bool>(true); })
      .has_value();
}

}  // namespace

void BindingChecks::note(uint64_t node) {
  wire::MutexLock lock(mu_);
  waiting_.insert(node);
}

std::vector<uint64_t> BindingChecks::take() {
  std::unordered_set<uint64_t, wire::SipHasher> due;
  {
    wire::MutexLock lock(mu_);
    due.swap(waiting_);
  }
  return std::vector<uint64_t>(due.begin(), due.end());
}

size_t BindingChecks::waiting() const {
  wire::MutexLock lock(mu_);
  return waiting_.size();
}

void note_nodes_leaving_bound(behavior::CapabilityIndex& index,
                              const std::shared_ptr<const identity::IdentityBindingTable>& bindings,
                              const std::shared_ptr<BindingChecks>& checks) {
  index.set_node_left_hook([bindings = std::weak_ptr<const identity::IdentityBindingTable>(bindings),
                            checks = std::weak_ptr<BindingChecks>(checks)](uint64_t node) {
    const std::shared_ptr<const identity::IdentityBindingTable> bound = bindings.lock();
    const std::shared_ptr<BindingChecks> noted = checks.lock();
    if (bound && noted && bound->entity_of(node)) noted->note(node);
  });
}

size_t unbind_left_nodes(BindingChecks& checks, const SessionTables& sessions, const identity::IdentityTables& identity,
                         const OrgRoutingTables& org_routing, const behavior::CapabilityIndex& capabilities,
                         const std::function<void(uint64_t)>& forget_announcements) {
  const std::vector<uint64_t> noted = checks.take();
  size_t unbound_total = 0;
  std::vector<uint64_t> unbound;
  for (size_t from = 0; from < noted.size(); from += kCheckBatch) {
    const auto batch = std::span(noted).subspan(from, std::min(kCheckBatch, noted.size() - from));
    std::unique_lock rebuild_lock(org_routing.entity_index->rebuild_lock());
    unbound.clear();
    for (const uint64_t node : batch) {
      bool has_session = false;
      {
        wire::MutexLock stripe(sessions.stripes->for_peer(node));
        has_session = sessions.table->with_read(node, [](const SessionTableEntry&) {});
      }
      // A node with a session keeps its binding: its departure, or its session's removal, looks
      // again. One the index took again meanwhile is noted again when that entry goes.
      if (has_session || holds_entry(capabilities, node)) continue;
      // Unbinding also drops the origin entry for the node's key when it names the node.
      if (!identity.bindings->unbind(node)) continue;
      if (forget_announcements) forget_announcements(node);
      unbound.push_back(node);
    }
    if (unbound.empty()) continue;  // the lock goes with its guard
    refresh_entity_index(std::move(rebuild_lock), *org_routing.entity_index, *org_routing.record_index,
                         *sessions.table, *identity.bindings, unbound);
    unbound_total += unbound.size();
  }
  return unbound_total;
}

}  // namespace qel::mesh
