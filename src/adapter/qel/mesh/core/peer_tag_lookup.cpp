/*
 * Default `announces`: tag text that fails to parse is never announced; otherwise the node's whole
 * tag set is built and searched.
 */
#include "src/adapter/qel/mesh/core/peer_tag_lookup.hpp"

namespace qel::mesh {

bool PeerTagLookup::announces(uint64_t node_id, std::string_view tag) const {
  const auto parsed = behavior::Tag::parse(tag);
  return parsed.ok() && tags_of(node_id).contains(*parsed);
}

}  // namespace qel::mesh
