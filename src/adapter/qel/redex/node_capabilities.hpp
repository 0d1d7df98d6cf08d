#pragma once
// The node's own capability announcer for its replication coordinators: the current set is the
// node's base capability set, and announcing a set makes it the node's base set and runs the
// node's signed announce for 300 s (`MeshNode::announce_from_coordinator`), whose result comes
// back. A node that is gone has the empty set and refuses with the shutdown error.
//
// Holds the node weakly. Thread-safe.

#include "src/adapter/qel/redex/causal_tag_node.hpp"

#include <memory>

namespace qel::mesh {
class MeshNode;
}

namespace qel::redex {

class NodeCapabilities final : public CapabilityAnnouncer {
 public:
  explicit NodeCapabilities(std::weak_ptr<mesh::MeshNode> node) : node_(std::move(node)) {}

  behavior::CapabilitySet current() const override;
  asio::awaitable<Status<adapter::AdapterError>> announce(behavior::CapabilitySet set) override;

 private:
  std::weak_ptr<mesh::MeshNode> node_;
};

}  // namespace qel::redex
