/*
 * Implements the replication transport over a mesh node. A frame that fits one message goes
 * straight to the node's subprotocol send. A larger sync response is wrapped in a shared
 * `ResponseParts` and handed to a detached task. That task uses the replication stream when the
 * peer announces its feature tag, and otherwise sends paced datagram bursts. The transport and its
 * tasks share one `Shared` block through a shared_ptr: its mutex guards the busy set and the pace
 * map, while the counters are atomics outside the lock. Tasks hold the node only weakly, and the
 * datagram path locks it again for each burst.
 */
#include "src/adapter/qel/redex/mesh_replication_transport.hpp"
#include "src/runtime/coroutine_frames.hpp"

#include "src/adapter/qel/behavior/local_capability_set.hpp"
#include "src/adapter/qel/linux.hpp"
#include "src/adapter/qel/mesh/core/packet_limits.hpp"
#include "src/adapter/qel/mesh/core/subprotocol_ids.hpp"
#include "src/adapter/qel/mesh/delivery/replication_stream.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "src/adapter/qel/mesh/streams/send_paths.hpp"
#include "src/adapter/qel/redex/replication_codec.hpp"
#include "src/runtime/runtime.hpp"
#include "src/runtime/time.hpp"
#include "wire/src/mutex.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <span>

namespace qel::redex {
namespace {

using Shared = MeshReplicationTransport::Shared;

// Retries of one stream send on backpressure: the stream's own wait for credit (30 s without any)
// ends a send that cannot go on.
constexpr uint64_t kStreamSendRetries = 64;
// Cap on the pace map. At the cap, a key not yet present evicts the map's first (smallest) key,
// whatever its age, so the map never grows past 4096 entries.
constexpr std::size_t kMaxPaces = 4096;

adapter::AdapterError unknown_peer(uint64_t peer) {
  return adapter::AdapterError::connection(fmt::format("replication: peer {:#x} unknown", peer));
}

// A peer with no liveness entry counts as unusable, the same as one marked Dead.
bool usable(const mesh::MeshNode& node, uint64_t peer) {
  const auto entry = node.tables()->liveness.peers->get(peer);
  return entry && entry->state != mesh::PeerState::Dead;
}

// False when no tag index is loaded. Only a loaded index that records the stream feature tag for
// `peer` sends the parts on the stream.
bool takes_parts_on_stream(const mesh::MeshNode& node, uint64_t peer) {
  const auto tags = node.tables()->delivery.peer_tags->load();
  return tags && tags->announces(peer, behavior::kReplicationStreamFeatureTag);
}

// The datagram pace for a response to `key` from `start`: halved when the peer asks again for
// what the last one carried, doubled back when it asks for anything else.
double datagram_pace(Shared& shared, const Shared::Key& key, uint64_t start) {
  wire::MutexLock lock(shared.mu);
  // One entry per peer and channel ever paced, a few bytes each; bounded all the same.
  if (shared.paces.size() >= kMaxPaces && !shared.paces.contains(key)) shared.paces.erase(shared.paces.begin());
  // A new key keeps Pace's default of kDatagramPaceStart and is not adjusted. For an existing key:
  // 64 MiB/s asked again from seq 100 becomes 32 MiB/s, and a later ask from seq 200 doubles it
  // back to 64 MiB/s. The pace never goes above the start or below the floor.
  auto [it, added] = shared.paces.try_emplace(key);
  Shared::Pace& pace = it->second;
  if (!added) {
    pace.bytes_per_second = start == pace.last_start ? std::max(pace.bytes_per_second / 2, kDatagramPaceFloor)
                                                     : std::min(pace.bytes_per_second * 2, kDatagramPaceStart);
  }
  // Recorded on every call, so the next response is compared against this one's start.
  pace.last_start = start;
  return pace.bytes_per_second;
}

// The parts [first, first + n) of `parts`.
std::vector<std::vector<uint8_t>> make_parts(const ResponseParts& parts, std::size_t first, std::size_t n) {
  // Parts are built by `ResponseParts::part` only here, so at most one burst of them exists in
  // memory at a time.
  std::vector<std::vector<uint8_t>> out;
  out.reserve(n);
  for (std::size_t i = first; i < first + n; ++i) out.push_back(parts.part(i));
  return out;
}

// The stream sends hold the node's tables, not the node: a node shut down meanwhile has no session
// left to send on.
asio::awaitable<bool> stream_parts(mesh::StreamSendContext ctx, uint64_t own_id, uint64_t peer,
                                   const ResponseParts& parts, Shared& shared) {
  // The stream id is derived from both node ids. If the stream cannot be opened, the task ends
  // without falling back to datagrams.
  auto stream =
      mesh::open_stream(ctx, peer, mesh::replication_stream_id(own_id, peer), mesh::replication_stream_config());
  if (!stream) co_return false;
  // Bursts of kPartBurst: 40 parts go as 16, 16 and 8. A failed send ends the task; the failing
  // burst is not counted.
  for (std::size_t i = 0; i < parts.count(); i += kPartBurst) {
    const std::size_t n = std::min(kPartBurst, parts.count() - i);
    const auto burst = make_parts(parts, i, n);
    std::vector<std::span<const uint8_t>> events(burst.begin(), burst.end());
    auto sent = co_await mesh::send_on_stream(ctx, *stream, wire::EventList(events), kStreamSendRetries);
    if (!sent) co_return false;
    shared.counters.parts_on_stream.fetch_add(n, std::memory_order_relaxed);
  }
  co_return true;
}

// One burst as datagrams to a peer at a direct address, many per system call; false when the
// peer has no direct session address (the caller sends one by one) or the send failed.
asio::awaitable<std::optional<bool>> send_burst_direct(mesh::MeshNode& node, uint64_t peer,
                                                       const std::vector<std::vector<uint8_t>>& burst) {
  // `to` takes the first packet's direct address. Every later packet in the burst must resolve to
  // that same address.
  std::optional<wire::SocketAddr> to;
  // Sealed now, in order; a packet dropped unsent gives its sequence number back.
  std::vector<mesh::PreparedPacket> packets;
  packets.reserve(burst.size());
  const mesh::SendRefs refs = mesh::SendRefs::of(*node.tables());
  for (const auto& part : burst) {
    auto packet = mesh::build_packet_to_node(refs, peer, mesh::kReplicationSubprotocol, mesh::kReplicationSubprotocol, part);
    // Any packet that fails to build, is not direct or goes elsewhere makes the whole burst return
    // nullopt, and the caller then sends it message by message.
    if (!packet || !packet->to.is_direct() || (to && !(packet->to.socket_addr() == *to))) co_return std::nullopt;
    to = packet->to.socket_addr();
    packets.push_back(std::move(*packet));
  }
  const auto transport = node.transport();
  std::vector<const wire::SharedBytes*> pointers;
  pointers.reserve(packets.size());
  for (const auto& p : packets) pointers.push_back(&p.datagram);
  adapter::BatchIo io(transport->native_handle(), false);
  std::size_t done = 0;
  while (done < packets.size()) {
    // A partial send resumes at the first packet the kernel did not take, in batches of at most
    // `BatchIo::kBatch`.
    const std::size_t n = std::min(packets.size() - done, adapter::BatchIo::kBatch);
    const adapter::BatchOutcome out =
        transport->send_batch_now(io, std::span<const wire::SharedBytes* const>(pointers.data() + done, n), *to);
    // Only the packets the kernel took are disarmed. Packets left unsent keep their reservation
    // when the burst ends early.
    for (std::size_t i = done; i < done + out.sent; ++i) packets[i].reservation.disarm();
    done += out.sent;
    if (out.sent == n) continue;  // the kernel took the whole batch: the next one
    // Any error other than a full send buffer fails the burst.
    if (out.last_error != EAGAIN && out.last_error != EWOULDBLOCK) co_return false;
    // The socket's send buffer is full: wait for room.
    if (auto waited = co_await transport->wait_writable(); !waited) co_return false;
  }
  co_return true;
}

asio::awaitable<bool> send_as_datagrams(std::weak_ptr<mesh::MeshNode> weak, uint64_t peer, const ResponseParts& parts,
                                        uint64_t start, Shared& shared) {
  // The pace is fetched once, before the first burst, so all bursts of one response share it.
  // Between bursts the task sleeps bytes / pace seconds: 16 parts of 8,000 bytes at 64 MiB/s wait
  // about 1.9 ms. No sleep follows the last burst.
  double pace = 0;
  for (std::size_t i = 0; i < parts.count(); i += kPartBurst) {
    const std::size_t n = std::min(kPartBurst, parts.count() - i);
    const auto burst = make_parts(parts, i, n);
    std::size_t bytes = 0;
    {
      // The node is held only for this burst's sends, not across the sleep. A node that is gone,
      // or a peer gone dead, ends the task.
      const auto node = weak.lock();
      if (!node || !usable(*node, peer)) co_return false;
      if (pace == 0) pace = datagram_pace(shared, {peer, parts.channel()}, start);
      auto direct = co_await send_burst_direct(*node, peer, burst);
      // nullopt only means there is no single direct address; false is a real send failure.
      if (direct && !*direct) co_return false;
      if (!direct) {
        // A relayed or routed peer: one awaited message after the other.
        for (const auto& part : burst) {
          if (!co_await node->send_subprotocol(peer, mesh::kReplicationSubprotocol, part)) co_return false;
        }
      }
    }
    // Counted only once every part of the burst has been sent.
    shared.counters.parts_as_datagrams.fetch_add(n, std::memory_order_relaxed);
    for (const auto& part : burst) bytes += part.size();
    if (i + n < parts.count()) {
      co_await runtime::sleep(std::chrono::duration_cast<Nanos>(std::chrono::duration<double>(bytes / pace)));
    }
  }
  co_return true;
}

asio::awaitable<void> send_parts_task(std::weak_ptr<mesh::MeshNode> weak, std::shared_ptr<Shared> shared,
                                      uint64_t peer, std::shared_ptr<const ResponseParts> parts, uint64_t start) {
  // The destructor clears this (peer, channel) busy mark on every exit, including the early return
  // when the node is gone. That is what lets the next response in parts be admitted.
  struct Done {
    Shared& shared;
    Shared::Key key;
    ~Done() {
      wire::MutexLock lock(shared.mu);
      shared.busy.erase(key);
    }
  } done{*shared, {peer, parts->channel()}};
  std::optional<mesh::StreamSendContext> stream;
  uint64_t own_id = 0;
  {
    const auto node = weak.lock();
    if (!node) co_return;
    // The path is chosen once, before any part is sent. The stream context and own id are copied
    // out so the node reference is dropped before streaming.
    if (takes_parts_on_stream(*node, peer)) {
      stream = node->stream_context();
      own_id = node->node_id();
    }
  }
  if (stream) {
    (void)co_await stream_parts(std::move(*stream), own_id, peer, *parts, *shared);
  } else {
    (void)co_await send_as_datagrams(std::move(weak), peer, *parts, start, *shared);
  }
}

}  // namespace

MeshReplicationTransport::MeshReplicationTransport(std::weak_ptr<mesh::MeshNode> node)
    : node_(std::move(node)), shared_(std::make_shared<Shared>()) {}

asio::awaitable<Status<adapter::AdapterError>> MeshReplicationTransport::send(uint64_t peer,
                                                                              std::vector<uint8_t> frame) {
  const auto node = node_.lock();
  if (!node) co_return adapter::AdapterError::shutdown();
  if (!usable(*node, peer)) co_return unknown_peer(peer);
  co_return co_await node->send_subprotocol(peer, mesh::kReplicationSubprotocol, frame);
}

// The same limit `send_sync_response` compares encoded lengths against.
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
  // A response exactly at the limit still goes as one message; only strictly larger ones are
  // split.
  if (encoded_response_len(m) <= mesh::kMaxSingleEvent) {
    // The frame holds copies: the batch's payload buffers go when `m` does, here.
    std::vector<uint8_t> frame = encode_sync_response(m);
    m.entries.clear();
    co_return co_await send(peer, std::move(frame));
  }
  {
    // Checked before spawning, so a gone node or dead peer fails this call rather than leaving a
    // task that sends nothing.
    const auto node = node_.lock();
    if (!node) co_return adapter::AdapterError::shutdown();
    if (!usable(*node, peer)) co_return unknown_peer(peer);
  }
  {
    wire::MutexLock lock(shared_->mu);
    // The insert is the admission check. A second response for the same peer and channel fails
    // while the first holds its mark; another channel to the same peer goes ahead.
    if (!shared_->busy.insert({peer, m.channel}).second) {
      co_return adapter::AdapterError::connection(
          fmt::format("replication: a response to {:#x} is still on its way", peer));
    }
  }
  shared_->counters.responses_in_parts.fetch_add(1, std::memory_order_relaxed);
  // Read before `m` is moved into the parts.
  const uint64_t start = m.start_seq;
  auto parts = std::make_shared<const ResponseParts>(std::move(m), mesh::kMaxSingleEvent);
  // The task owns a shared_ptr to `Shared`, so the busy set and counters outlive this transport
  // while parts are still travelling.
  runtime::spawn_detached(send_parts_task(node_, shared_, peer, std::move(parts), start));
  co_return Unit{};
}

bool MeshReplicationTransport::sending_parts_to(uint64_t peer, const wire::ChannelId& channel) const {
  wire::MutexLock lock(shared_->mu);
  return shared_->busy.contains({peer, channel});
}

asio::awaitable<Status<adapter::AdapterError>> MeshReplicationTransport::send_sync_refusal(uint64_t peer,
                                                                                           SyncRefusal m) {
  co_return co_await send(peer, encode_sync_refusal(m));
}

// Scans every link edge that touches the peer in either direction and keeps the smallest nonzero
// latency; a zero latency is skipped as unmeasured. For example, edges of 1,200 µs and 800 µs give
// 800 µs.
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

// Returns nothing when the tag string fails to parse, no index is loaded, or the peer has no tags
// indexed. Otherwise it says whether the peer's tags include the checked-sync tag.
std::optional<bool> mesh_peer_speaks_checked(const mesh::MeshNode& node, uint64_t peer) {
  const auto tag = behavior::Tag::parse(behavior::kCheckedSyncFeatureTag);
  const auto lookup = node.tables()->delivery.peer_tags->load();
  if (!lookup || !tag) return std::nullopt;
  const behavior::TagSet tags = lookup->tags_of(peer);
  if (tags.empty()) return std::nullopt;
  return tags.contains(*tag);
}

}  // namespace qel::redex
