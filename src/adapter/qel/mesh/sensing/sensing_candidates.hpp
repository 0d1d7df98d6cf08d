#pragma once
// The sensing candidates of a capability name: one per node whose announcements offer it, as this
// node sees that node.
//
// A node offers the name when one of its index entries does (`matches_tool_tags`), whether or not
// the entry's lifetime has run out while it is still indexed; its candidate then carries the tags
// of all its entries (split at the first '=', carried under this node's sensing root when the
// node's entity key is known, none otherwise), the highest version of its matching entries,
// whether it counts in this node's sensing fleet (its entity key is known: this node cannot learn
// another node's fleet root), whether this node can address it (itself; a peer; a live
// address-book candidate) and its estimated latency (zero for itself). For a "qrpc:" name whose service this node
// registers for a restricted audience, this node is never a candidate. The list is sorted by node
// id.
//
// Reads only: the capability index under its read lock (released before anything else is looked
// up), then the node's sharded tables one lookup at a time. Of the index it reads the posting sets
// of the name (as a tag text and as the derived key "tool:{name}") and the entries of the nodes
// they name, nothing else; the entries read are added to `stats->candidate_entries_read` when
// given. Thread-safe.

#include "src/adapter/qel/behavior/capability_index.hpp"
#include "src/adapter/qel/behavior/sensing/controller.hpp"
#include "src/adapter/qel/behavior/sensing/sensing_stats.hpp"
#include "src/adapter/qel/behavior/service_registry.hpp"
#include "src/adapter/qel/identity/identity_proof.hpp"
#include "src/adapter/qel/mesh/core/address_book.hpp"
#include "src/adapter/qel/mesh/core/peer_table.hpp"
#include "src/adapter/qel/mesh/routing/route_state.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qel::mesh {

// What the builder reads of the node besides its id, entity key and sensing root. A null (or
// released) table reads as empty. The peer table is held weakly: its own hooks hold sensing
// contexts, and with them these tables.
struct CandidateTables {
  std::shared_ptr<behavior::CapabilityIndex> index;
  std::shared_ptr<behavior::ServiceRegistry> services;
  std::shared_ptr<identity::IdentityBindingTable> bindings;
  std::weak_ptr<PeerTable> peers;
  std::shared_ptr<AddressBook> book;
  std::shared_ptr<RouteState> routes;
};

struct SensingLocalView {
  uint64_t self = 0;
  sensing::Key32 self_entity{};
  sensing::Key32 sensing_root{};
  CandidateTables tables;
};

// Whether the tag texts offer the capability `name`: a text equal to it, or a "software" tag
// "tool.X.tool_id" (X without '.') whose value is it.
bool matches_tool_tags(std::span<const std::string> tags, std::string_view name);

std::vector<sensing::SensingCandidate> build_sensing_candidates(const std::string& name, const SensingLocalView& view,
                                                                sensing::SensingStats* stats = nullptr);

}  // namespace qel::mesh
