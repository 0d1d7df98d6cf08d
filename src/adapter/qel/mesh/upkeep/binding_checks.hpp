#pragma once
// The key bindings of nodes that hold no session last no longer than their capability-index
// entries. A node keeps its binding while it holds a session (its departure, and the removal of
// its session, decide then), and one that lives on through others keeps it while the index holds
// an entry of it. So every node whose last entry left the index (pushed out, or expired) while
// it held a binding is noted here (`note`), and the next teardown pass unbinds each noted node
// that by then holds no session and no entry (`unbind_left_nodes`): its binding goes, with what
// the entity index holds of it, and the announcements seen of it are forgotten, so its next
// announcement is taken again (a relayed copy binds nothing: the node is bound again by a signed
// announcement it sends this node itself).
//
// The index notes a node on the receive path and in its sweeper: one lookup in the binding table
// and one insert into a set, whatever either holds. Only a node bound when noted is kept, and the
// set is emptied at every pass, so it holds at most the nodes bound since the last pass.
// Thread-safe: one mutex, held for one call.

#include "src/adapter/qel/behavior/capability_index.hpp"
#include "src/adapter/qel/identity/identity_tables.hpp"
#include "src/adapter/qel/mesh/core/session_tables.hpp"
#include "src/adapter/qel/mesh/org/org_routing_tables.hpp"
#include "wire/src/crypto/siphash.hpp"
#include "wire/src/mutex.hpp"
#include "wire/src/thread_annotations.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_set>
#include <vector>

namespace qel::mesh {

class BindingChecks {
 public:
  // Notes `node` for the next pass (once, however often it is noted).
  void note(uint64_t node);
  // Every node noted since the last call, in no particular order; the set is left empty.
  std::vector<uint64_t> take();
  size_t waiting() const;

 private:
  mutable wire::Mutex mu_;
  std::unordered_set<uint64_t, wire::SipHasher> waiting_ QEL_GUARDED_BY(mu_);
};

// Has `index` note in `checks` every node whose last entry it pushed out or found expired while
// `bindings` held a binding of it. Called when the tables are made; the hook holds both tables
// weakly.
void note_nodes_leaving_bound(behavior::CapabilityIndex& index,
                              const std::shared_ptr<const identity::IdentityBindingTable>& bindings,
                              const std::shared_ptr<BindingChecks>& checks);

// Unbinds each node `checks` noted that holds no session and no entry of `capabilities` by now,
// and has the node forget the announcements it saw of it (`forget_announcements`, may be empty).
// The nodes are looked at in batches of up to 256, each under the entity index's rebuild lock,
// each node also under its install stripe while its session is looked up (as a session install
// takes them), and each batch that unbound any ends with one refresh of the entity index (for the
// nodes unbound) and one purge of the record index, with the rebuild lock released first. Returns
// how many were unbound. Call it with no lock held.
size_t unbind_left_nodes(BindingChecks& checks, const SessionTables& sessions, const identity::IdentityTables& identity,
                         const OrgRoutingTables& org_routing, const behavior::CapabilityIndex& capabilities,
                         const std::function<void(uint64_t)>& forget_announcements);

}  // namespace qel::mesh
