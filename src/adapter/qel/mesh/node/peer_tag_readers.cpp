/*
 * Answers tag questions about peers through the capability tag cache over the index. The reader is
 * installed into the delivery tables' peer tag slot.
 */
#include "src/adapter/qel/mesh/node/peer_tag_readers.hpp"

#include <memory>

namespace qel::mesh {

bool CachedPeerTags::announces(uint64_t node_id, std::string_view tag) const {
  auto parsed = behavior::Tag::parse(tag);
  if (!parsed) return false;
  // Text that fails to parse as a tag returns false before the cache is consulted.
  return capabilities_.tag_cache->lookup(*capabilities_.index, node_id)->contains(*parsed);
}

behavior::TagSet CachedPeerTags::tags_of(uint64_t node_id) const {
  return *capabilities_.tag_cache->lookup(*capabilities_.index, node_id);
}

void install_peer_tag_readers(const behavior::CapabilityTables& capabilities, const DeliveryTables& delivery) {
  // Each call stores a new reader, replacing any reader already in the slot.
  delivery.peer_tags->store(std::make_shared<CachedPeerTags>(capabilities));
}

}  // namespace qel::mesh
