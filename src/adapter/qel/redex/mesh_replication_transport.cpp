#include "src/adapter/qel/redex/mesh_replication_transport.hpp"
#include "src/runtime/coroutine_frames.hpp"

#include "src/adapter/qel/behavior/local_capability_set.hpp"
#include "src/adapter/qel/mesh/core/packet_limits.hpp"
#include "src/adapter/qel/mesh/core/subprotocol_ids.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "src/adapter/qel/mesh/streams/send_paths.hpp"
#include "src/adapter/qel/linux.hpp"
#include "src/adapter/qel/redex/replication_codec.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace qel::redex {

asio::awaitable<Status<adapter::AdapterError>> MeshReplicationTransport::send(uint64_t peer,
                                                                              std::vector<uint8_t> frame) {
  const auto node = node_.lock();
  if (!node) co_return adapter::AdapterError::shutdown();
  const auto entry = node->tables()->liveness.peers->get(peer);
  if (!entry || entry->state == mesh::PeerState::Dead) {
    co_return adapter::AdapterError::connection(fmt::format("replication: peer {:#x} unknown", peer));
  }
  co_return co_await node->send_subprotocol(peer, mesh::kReplicationSubprotocol, frame);
}

std::size_t MeshReplicationTransport::max_frame_bytes() const { return mesh::kMaxSingleEvent; }

asio::awaitable<Status<adapter::AdapterError>> MeshReplicationTransport::send_heartbeat(uint64_t peer, Heartbeat m) {
  co_return co_await send(peer, encode_heartbeat(m));
}

asio::awaitable<Status<adapter::AdapterError>> MeshReplicationTransport::send_sync_request(uint64_t peer,
                                                                                           SyncRequest m) {
  co_return co_await send(peer, encode_sync_request(m));
}

asio::awaitable<Status<adapter::AdapterError>> MeshReplicationTransport::send_sync_response(uint64_t peer,
                                                                                            SyncResponse m) {
  // The frame holds copies: the batch's payload buffers go when `m` does, here.
  std::vector<uint8_t> frame = encode_sync_response(m);
  m.entries.clear();
  if (frame.size() <= mesh::kMaxSingleEvent) co_return co_await send(peer, std::move(frame));
  auto parts = encode_response_parts(frame, m.request_id, mesh::kMaxSingleEvent);
  frame = {};
  co_return co_await send_parts(peer, std::move(parts));
}

asio::awaitable<Status<adapter::AdapterError>> MeshReplicationTransport::send_parts(
    uint64_t peer, std::vector<std::vector<uint8_t>> parts) {
  std::optional<wire::SocketAddr> to;
  {
    const auto node = node_.lock();
    if (!node) co_return adapter::AdapterError::shutdown();
    const auto entry = node->tables()->liveness.peers->get(peer);
    if (!entry || entry->state == mesh::PeerState::Dead) {
      co_return adapter::AdapterError::connection(fmt::format("replication: peer {:#x} unknown", peer));
    }
    // Sealed now, in order; a packet dropped unsent gives its sequence number back.
    std::vector<mesh::PreparedPacket> packets;
    packets.reserve(parts.size());
    const mesh::SendRefs refs = mesh::SendRefs::of(*node->tables());
    for (const auto& part : parts) {
      auto packet = mesh::build_packet_to_node(refs, peer, mesh::kReplicationSubprotocol,
                                               mesh::kReplicationSubprotocol, part);
      if (!packet || !packet->to.is_direct() || (to && !(packet->to.socket_addr() == *to))) {
        packets.clear();
        break;
      }
      to = packet->to.socket_addr();
      packets.push_back(std::move(*packet));
    }
    if (!packets.empty()) {
      auto transport = node->transport();
      std::vector<const wire::SharedBytes*> pointers;
      pointers.reserve(packets.size());
      for (const auto& p : packets) pointers.push_back(&p.datagram);
      adapter::BatchIo io(transport->native_handle(), false);
      std::size_t done = 0;
      while (done < packets.size()) {
        const std::size_t n = std::min(packets.size() - done, adapter::BatchIo::kBatch);
        const adapter::BatchOutcome out =
            transport->send_batch_now(io, std::span<const wire::SharedBytes* const>(pointers.data() + done, n), *to);
        for (std::size_t i = done; i < done + out.sent; ++i) packets[i].reservation.disarm();
        done += out.sent;
        if (done == packets.size()) break;
        if (out.last_error != EAGAIN && out.last_error != EWOULDBLOCK) {
          co_return adapter::AdapterError::connection(
              fmt::format("send failed: {}", adapter::IoError::os(out.last_error != 0 ? out.last_error : EIO).text()));
        }
        // The socket's send buffer is full: wait for room.
        if (auto waited = co_await transport->wait_writable(); !waited) {
          co_return adapter::AdapterError::connection(fmt::format("send failed: {}", waited.error().text()));
        }
      }
      co_return Unit{};
    }
  }
  // A relayed or routed peer: one awaited message after the other.
  for (auto& part : parts) {
    if (auto sent = co_await send(peer, std::move(part)); !sent) co_return sent;
  }
  co_return Unit{};
}

asio::awaitable<Status<adapter::AdapterError>> MeshReplicationTransport::send_sync_refusal(uint64_t peer,
                                                                                           SyncRefusal m) {
  co_return co_await send(peer, encode_sync_refusal(m));
}

std::optional<Nanos> mesh_peer_rtt(const mesh::MeshNode& node, uint64_t peer) {
  if (peer == node.node_id()) return Nanos::zero();
  const mesh::NodeKey key = mesh::NodeKey::from_node_id(peer);
  std::optional<uint64_t> best;
  node.tables()->routes.state->links().for_each([&](const mesh::LinkEntry& e) {
    if (e.latency_us == 0 || (!(e.from == key) && !(e.to == key))) return;
    best = std::min(best.value_or(e.latency_us), e.latency_us);
  });
  if (!best) return std::nullopt;
  return std::chrono::microseconds(*best);
}

}  // namespace qel::redex

namespace qel::redex {

std::optional<bool> mesh_peer_speaks_checked(const mesh::MeshNode& node, uint64_t peer) {
  const auto tag = behavior::Tag::parse(behavior::kCheckedSyncFeatureTag);
  const auto lookup = node.tables()->delivery.peer_tags->load();
  if (!lookup || !tag) return std::nullopt;
  const behavior::TagSet tags = lookup->tags_of(peer);
  if (tags.empty()) return std::nullopt;
  return tags.contains(*tag);
}

}  // namespace qel::redex
