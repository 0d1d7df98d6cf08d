/*
 * Builds the node's peer liveness table and socket drain from the node configuration and clock,
 * handing the peer down and up hooks to the peer table.
 */
#include "src/adapter/qel/mesh/core/liveness_tables.hpp"

#include "src/adapter/qel/mesh/core/socket_drain.hpp"

#include <chrono>
#include <utility>

namespace qel::mesh {

LivenessTables LivenessTables::create(const MeshNodeConfig& config, const Clock& clock, PeerHook on_peer_down,
                                      PeerHook on_peer_up) {
  // Only the liveness interval comes from the configuration; the other three settings are fixed
  // here.
  const PeerTableSettings settings{.liveness_interval = config.liveness_interval.to_nanos(),
                                   .second_duration = std::chrono::seconds(60),
                                   .dead_after = 3,
                                   .suspect_after = 2};
  return LivenessTables{
      .peers = std::make_shared<PeerTable>(settings, clock, std::move(on_peer_down), std::move(on_peer_up)),
      .socket = std::make_shared<SocketDrain>(),
  };
}

}  // namespace qel::mesh
