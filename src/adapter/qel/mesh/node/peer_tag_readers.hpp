#pragma once
// The node's readers of peer capability tags, over its capability index through the peer tag
// cache: the stream tables' question whether a peer announces a tag (selective acknowledgements)
// and the event path's tags of an event's origin node. `install_peer_tag_readers` puts one reader
// into both slots of a node's tables; node construction calls it. Thread-safe.

#include "src/adapter/qel/behavior/capability_tables.hpp"
#include "src/adapter/qel/mesh/core/delivery_tables.hpp"
#include "src/adapter/qel/mesh/streams/stream_tables.hpp"

#include <cstdint>
#include <string_view>

namespace qel::mesh {

class CachedPeerTags final : public PeerTagSource, public PeerTagLookup {
 public:
  explicit CachedPeerTags(behavior::CapabilityTables capabilities) : capabilities_(std::move(capabilities)) {}

  // Whether the node's tags hold `tag` (parsed as a tag; a text that does not parse is never held).
  bool announces(uint64_t node_id, std::string_view tag) const override;
  behavior::TagSet tags_of(uint64_t node_id) const override;

 private:
  behavior::CapabilityTables capabilities_;
};

void install_peer_tag_readers(const behavior::CapabilityTables& capabilities, const StreamTables& streams,
                              const DeliveryTables& delivery);

}  // namespace qel::mesh
