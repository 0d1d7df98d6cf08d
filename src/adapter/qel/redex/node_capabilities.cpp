/*
 * Connects the capability announcer to a weakly held mesh node. `current` reads the node's base
 * set and `announce` forwards to the node's coordinator announce; once the node is gone they give
 * the empty set or a shutdown error.
 */
#include "src/adapter/qel/redex/node_capabilities.hpp"

#include "src/adapter/qel/mesh/node/mesh_node.hpp"

#include <utility>

namespace qel::redex {

behavior::CapabilitySet NodeCapabilities::current() const {
  const std::shared_ptr<mesh::MeshNode> node = node_.lock();
  return node ? node->base_capabilities() : behavior::CapabilitySet{};
}

asio::awaitable<Status<adapter::AdapterError>> NodeCapabilities::announce(behavior::CapabilitySet set) {
  const std::shared_ptr<mesh::MeshNode> node = node_.lock();
  if (!node) co_return Status<adapter::AdapterError>(Err{adapter::AdapterError::shutdown()});
  auto announced = node->announce_from_coordinator(std::move(set));
  co_return co_await std::move(announced);
}

}  // namespace qel::redex
