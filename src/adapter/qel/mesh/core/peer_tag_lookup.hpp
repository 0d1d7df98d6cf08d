#pragma once
// What peers announce, as the node's receive and stream paths ask it: the capability tags of a
// node's announcements. The capability layer installs one in the node's delivery tables
// (`peer_tags`); while none is installed, no node announces anything.
//
// Thread-safety: implementations accept concurrent calls from every receive and control task.

#include "src/adapter/qel/behavior/tag.hpp"

#include <cstdint>
#include <string_view>

namespace qel::mesh {

class PeerTagLookup {
 public:
  virtual ~PeerTagLookup() = default;

  // The tags node `node_id` announced; empty for a node that announced none or is unknown.
  virtual behavior::TagSet tags_of(uint64_t node_id) const = 0;

  // Whether node `node_id` announced `tag` (its text form). By default: `tag` parses and
  // `tags_of(node_id)` holds it; an implementation may answer without building the set.
  virtual bool announces(uint64_t node_id, std::string_view tag) const;
};

}  // namespace qel::mesh
