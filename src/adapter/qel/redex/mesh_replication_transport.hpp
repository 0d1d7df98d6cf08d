#pragma once
// The mesh node as a replication transport and as the source of a runtime's link latencies.
//
// A send looks the peer up in the node's peer table first: a peer without an entry, or one the
// liveness sweep declared dead, fails with the connection error "replication: peer {:#x} unknown"
// and nothing is sent. Otherwise the frame goes to the peer as one message of subprotocol 0x0E00
// (`MeshNode::send_subprotocol`), whose error is returned as it is. A response that does not fit
// one message (8,104 bytes) goes as its run of parts (`encode_response_parts`), one message each,
// in order: to a peer at a direct address all parts are sealed at once and handed to the kernel
// many per system call (`Transport::send_batch_now`), waiting only while the socket's send buffer
// is full, so a response costs no round trip per part; to a relayed peer one awaited message after
// the other. A send stops at the first failure (the parts already sent stay sent; the follower
// drops the incomplete response and asks again). Once the node is gone every send fails with
// `Shutdown`. Thread-safe.

#include "src/adapter/qel/mesh/node/mesh_node.hpp"
#include "src/adapter/qel/redex/replication_transport.hpp"

#include <memory>
#include <optional>

namespace qel::redex {

class MeshReplicationTransport final : public ReplicationTransport {
 public:
  explicit MeshReplicationTransport(std::weak_ptr<mesh::MeshNode> node) : node_(std::move(node)) {}

  std::size_t max_frame_bytes() const override;

  asio::awaitable<Status<adapter::AdapterError>> send_heartbeat(uint64_t peer, Heartbeat m) override;
  asio::awaitable<Status<adapter::AdapterError>> send_sync_request(uint64_t peer, SyncRequest m) override;
  asio::awaitable<Status<adapter::AdapterError>> send_sync_response(uint64_t peer, SyncResponse m) override;
  asio::awaitable<Status<adapter::AdapterError>> send_sync_refusal(uint64_t peer, SyncRefusal m) override;

 private:
  asio::awaitable<Status<adapter::AdapterError>> send(uint64_t peer, std::vector<uint8_t> frame);
  asio::awaitable<Status<adapter::AdapterError>> send_parts(uint64_t peer, std::vector<std::vector<uint8_t>> parts);

  std::weak_ptr<mesh::MeshNode> node_;
};

// The node's latency to `peer`: zero for itself, else the smallest measured latency of the link
// table's edges from or to the peer; nothing without one.
std::optional<Nanos> mesh_peer_rtt(const mesh::MeshNode& node, uint64_t peer);

// Whether `peer` announces the checked-replication tag (`behavior::kCheckedSyncFeatureTag`), by
// what the node has indexed of its announcements; nothing while none is known (an announcement
// always carries tags, its NAT tag at least).
std::optional<bool> mesh_peer_speaks_checked(const mesh::MeshNode& node, uint64_t peer);

}  // namespace qel::redex
