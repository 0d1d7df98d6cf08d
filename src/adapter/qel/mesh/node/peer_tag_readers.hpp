#pragma once
// The node's reader of peer capability tags, over its capability index through the peer tag
// cache: the stream control sender's question whether a peer announces a tag (selective
// acknowledgements) and the event path's tags of an event's origin node. `install_peer_tag_readers`
// puts it into the delivery tables' peer tag slot; node construction calls it. Thread-safe.

#include "src/adapter/qel/behavior/capability_tables.hpp"
#include "src/adapter/qel/mesh/delivery/delivery_tables.hpp"
#include "src/adapter/qel/mesh/core/peer_tag_lookup.hpp"

#include <cstdint>
#include <string_view>

namespace qel::mesh {

class CachedPeerTags final : public PeerTagLookup {
 public:
  explicit CachedPeerTags(behavior::CapabilityTables capabilities) : capabilities_(std::move(capabilities)) {}

  // Whether the node's tags hold `tag` (parsed as a tag; a text that does not parse is never held).
  bool announces(uint64_t node_id, std::string_view tag) const override;
  behavior::TagSet tags_of(uint64_t node_id) const override;

 private:
  behavior::CapabilityTables capabilities_;
};

void install_peer_tag_readers(const behavior::CapabilityTables& capabilities, const DeliveryTables& delivery);

}  // namespace qel::mesh
