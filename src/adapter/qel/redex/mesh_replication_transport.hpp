#pragma once
// The mesh node as a replication transport and as the source of a runtime's link latencies.
//
// A send looks the peer up in the node's peer table first: a peer without an entry, or one the
// liveness sweep declared dead, fails with the connection error "replication: peer {:#x} unknown"
// and nothing is sent. Otherwise the frame goes to the peer as one message of subprotocol 0x0E00
// (`MeshNode::send_subprotocol`), whose error is returned as it is.
//
// A response that does not fit one message (8,104 bytes) goes as its run of parts
// (`ResponseParts`), made one at a time as they leave, from a task of its own: the call returns
// once the task is started, so the runtime that answered goes on with its ticks and heartbeats
// while the parts travel, and the batch's payload buffers are released when the task ends. One
// such response of a channel at a time goes to a peer: while one is on its way, another fails
// with the connection error "replication: a response to {:#x} is still on its way" (the follower,
// which is joining the first, does not need it). The parts travel
//   - on the replication stream to the peer (mesh/delivery/replication_stream.hpp), when the peer
//     announces the feature tag for it: reliable, in order, paced by the follower's credit;
//   - otherwise as datagrams of subprotocol 0x0E00, in bursts of `kPartBurst` parts, paced: to a
//     peer at a direct address many per system call (`Transport::send_batch_now`), waiting while
//     the socket's send buffer is full, to a relayed peer one awaited message after the other.
//     Between bursts the task waits for the burst's bytes at the pace of the peer and channel,
//     which starts at `kDatagramPaceStart`; a response asked for again from the same sequence (one
//     that did not arrive) halves it, down to `kDatagramPaceFloor`, and one from another sequence
//     doubles it again, up to `kDatagramPaceStart`. A lost part loses the response (the follower
//     asks again).
// A task stops at the first failure (the parts already sent stay sent) and once the node is gone.
// Once the node is gone every send fails with `Shutdown`. Thread-safe.

#include "src/adapter/qel/mesh/node/mesh_node.hpp"
#include "src/adapter/qel/redex/replication_transport.hpp"
#include "wire/src/mutex.hpp"
#include "wire/src/thread_annotations.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>

namespace qel::redex {

class ResponseParts;

// Parts per burst of the datagram path, and its pace in bytes per second.
inline constexpr std::size_t kPartBurst = 16;
inline constexpr double kDatagramPaceStart = 64.0 * 1024 * 1024;
inline constexpr double kDatagramPaceFloor = 1.0 * 1024 * 1024;

class MeshReplicationTransport final : public ReplicationTransport {
 public:
  explicit MeshReplicationTransport(std::weak_ptr<mesh::MeshNode> node);

  std::size_t max_frame_bytes() const override;

  asio::awaitable<Status<adapter::AdapterError>> send_heartbeat(uint64_t peer, Heartbeat m) override;
  asio::awaitable<Status<adapter::AdapterError>> send_sync_request(uint64_t peer, SyncRequest m) override;
  asio::awaitable<Status<adapter::AdapterError>> send_sync_response(uint64_t peer, SyncResponse m) override;
  asio::awaitable<Status<adapter::AdapterError>> send_sync_refusal(uint64_t peer, SyncRefusal m) override;

  // What left, for callers and tests: responses sent in parts, and their parts by each path.
  struct Counters {
    std::atomic<uint64_t> responses_in_parts{0};
    std::atomic<uint64_t> parts_on_stream{0};
    std::atomic<uint64_t> parts_as_datagrams{0};
  };
  const Counters& counters() const noexcept { return shared_->counters; }
  // Whether a response of `channel` in parts is still on its way to `peer`.
  bool sending_parts_to(uint64_t peer, const wire::ChannelId& channel) const;

  // What the part-sending tasks share with the transport.
  struct Shared {
    using Key = std::pair<uint64_t, wire::ChannelId>;  // peer, channel
    Counters counters;
    mutable wire::Mutex mu;
    std::set<Key> busy QEL_GUARDED_BY(mu);  // where a response in parts is going
    struct Pace {
      double bytes_per_second = kDatagramPaceStart;
      uint64_t last_start = 0;  // the first sequence of the last response paced
    };
    std::map<Key, Pace> paces QEL_GUARDED_BY(mu);  // the datagram path's
  };

 private:
  asio::awaitable<Status<adapter::AdapterError>> send(uint64_t peer, std::vector<uint8_t> frame);

  std::weak_ptr<mesh::MeshNode> node_;
  std::shared_ptr<Shared> shared_;
};

// The node's latency to `peer`: zero for itself, else the smallest measured latency of the link
// table's edges from or to the peer; nothing without one.
std::optional<Nanos> mesh_peer_rtt(const mesh::MeshNode& node, uint64_t peer);

// Whether `peer` announces the checked-replication tag (`behavior::kCheckedSyncFeatureTag`), by
// what the node has indexed of its announcements; nothing while none is known (an announcement
// always carries tags, its NAT tag at least).
std::optional<bool> mesh_peer_speaks_checked(const mesh::MeshNode& node, uint64_t peer);

}  // namespace qel::redex
