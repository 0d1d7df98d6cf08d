/*
 * Opens one replication runtime per channel of a mesh node and routes each replication message the
 * node receives to the channel it names. `open` builds a runtime's options from the node (its id,
 * clock, start-up grace, whether it speaks only the plain forms) and adds probes that read peer
 * latency and announcements through a weak reference to the node. It then replaces any channel
 * already open under the same id. `handle` marks the sender heard first, joins response parts
 * through the channel's assembler, and queues each decoded message on the channel. Channels and
 * per-name stats share one lock, which is released before any channel is shut down.
 */
#include "src/adapter/qel/redex/replication_service.hpp"
#include "src/runtime/coroutine_frames.hpp"

#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "src/adapter/qel/redex/mesh_replication_transport.hpp"
#include "src/adapter/qel/redex/node_capabilities.hpp"
#include "src/adapter/qel/redex/replication_codec.hpp"
#include "wire/src/mutex.hpp"

#include <algorithm>
#include <variant>

namespace qel::redex {

// A null announcer is replaced by one built from the node, and the causal tags read whichever
// announcer was chosen here.
ReplicationService::ReplicationService(std::shared_ptr<mesh::MeshNode> node,
                                       std::shared_ptr<CapabilityAnnouncer> announcer)
    : node_(node),
      node_id_(node->node_id()),
      clock_(node->tables()->clock),
      plain_only_(!node->config().use_checked_sync),
      announcer_(announcer ? std::move(announcer) : std::make_shared<NodeCapabilities>(node)),
      transport_(std::make_shared<MeshReplicationTransport>(node)),
      tags_(std::make_shared<CausalTagNode>(announcer_)) {}

void ReplicationService::install() {
  // Does nothing once the node is gone.
  if (auto node = node_.lock()) node->tables()->delivery.replication->install(shared_from_this());
}

std::shared_ptr<ReplicationChannel> ReplicationService::open(std::shared_ptr<RedexFile> file,
                                                            const ReplicationConfig& config,
                                                            std::shared_ptr<ReplicationStats> stats) {
  if (!stats) stats = std::make_shared<ReplicationStats>();
  // The id comes from the file's name alone, so a second file with the same name takes the first
  // one's slot.
  const wire::ChannelId id = wire::channel_id_for(file->name());
  ReplicationRuntimeOptions o;
  o.channel = id;
  o.own_id = node_id_;
  o.config = config;
  o.file = std::move(file);
  o.coordinator = std::make_shared<ReplicationCoordinator>(config, node_id_, tags_, stats, *clock_);
  o.transport = transport_;
  o.stats = stats;
  o.clock = clock_;
  // With the node gone, the grace stays unset (the runtime's default of three periods applies) and
  // the plain-only flag stays false.
  if (const auto node = node_.lock()) {
    o.startup_grace = startup_grace(node->config(), config.heartbeat_ms);
    o.plain_only = !node->config().use_checked_sync;
  }
  // The probes hold the node weakly, so a channel does not keep it alive, and they answer nothing
  // once it is gone.
  o.probes.peer_rtt = [node = node_](uint64_t peer) -> std::optional<Nanos> {
    const auto n = node.lock();
    if (!n) return std::nullopt;
    return mesh_peer_rtt(*n, peer);
  };
  o.probes.speaks_checked = [node = node_](uint64_t peer) -> std::optional<bool> {
    const auto n = node.lock();
    if (!n) return std::nullopt;
    return mesh_peer_speaks_checked(*n, peer);
  };
  auto channel = ReplicationChannel::spawn(std::move(o));
  std::shared_ptr<ReplicationChannel> replaced;
  {
    wire::MutexLock lock(mu_);
    auto& slot = channels_[id];
    replaced = std::move(slot);
    slot = channel;
  }
  // The replaced channel is shut down only after the lock is released.
  if (replaced) replaced->shutdown();
  return channel;
}

// Example: a 2 s handshake timeout with 3 retries gives 6 s of dialing; add one mesh heartbeat
// period (1 s, say) and three 500 ms replication periods for 8.5 s in all. Zero retries count as
// one attempt, and the sums saturate rather than overflow.
Nanos startup_grace(const mesh::MeshNodeConfig& mesh, uint64_t heartbeat_ms) {
  const uint64_t attempts = std::max<uint64_t>(mesh.handshake_retries, 1);
  const wire::Duration dial = mesh.handshake_timeout.saturating_mul(attempts);
  return dial.saturating_add(mesh::period_or_one_second(mesh.heartbeat_interval))
      .saturating_add(wire::Duration::from_millis(heartbeat_ms).saturating_mul(3))
      .to_nanos();
}

std::shared_ptr<ReplicationStats> ReplicationService::stats_for(const std::string& name) {
  wire::MutexLock lock(mu_);
  if (auto it = stats_.find(name); it != stats_.end()) return it->second;
  // Once the limit is reached, every new name shares the single overflow entry, so the count can
  // be one past the limit.
  if (stats_.size() >= kMaxStatsNames) {
    auto& shared = stats_[std::string(kOverflowStatsName)];
    if (!shared) shared = std::make_shared<ReplicationStats>();
    return shared;
  }
  return stats_[name] = std::make_shared<ReplicationStats>();
}

std::size_t ReplicationService::stats_names() const {
  wire::MutexLock lock(mu_);
  return stats_.size();
}

void ReplicationService::close(const wire::ChannelId& channel) {
  std::shared_ptr<ReplicationChannel> gone;
  {
    wire::MutexLock lock(mu_);
    auto it = channels_.find(channel);
    if (it == channels_.end()) return;
    gone = std::move(it->second);
    channels_.erase(it);
  }
  gone->shutdown();
}

std::shared_ptr<ReplicationChannel> ReplicationService::channel(const wire::ChannelId& channel) const {
  wire::MutexLock lock(mu_);
  auto it = channels_.find(channel);
  return it == channels_.end() ? nullptr : it->second;
}

void ReplicationService::handle(const mesh::ReplicationChannelId& channel, const mesh::ReplicationMessage& message) {
  auto target = this->channel(wire::ChannelId(channel));
  if (!target) return;
  // Heard now, whenever the runtime gets to the message: a runtime busy applying a large batch, or
  // a receive path working through one, does not take its leader's silence for a loss.
  target->runtime()->note_heard(message.sender);
  // A part is kept only from the runtime's current leader, and only for a request still pending to
  // it.
  if (message.type == mesh::ReplicationType::ResponsePart) {
    if (plain_only_) return;  // a node of the plain forms has no form for a part
    const auto part = parse_response_part(message.event.span());
    if (!part) return;
    const auto& runtime = target->runtime();
    auto added = target->assembler().add(message.sender, *part, [&](uint64_t from, uint64_t request_id) {
      return runtime->leader() == from && runtime->pending().contains(from, request_id);
    });
    if (added.taken) runtime->note_response_progress(message.sender);
    if (!added.whole) return;
    // The payloads are views of the joined bytes, not copies.
    auto response = parse_sync_response(*added.whole);
    added.whole.reset();
    // A whole response that names a channel other than its parts' is dropped.
    if (!response || response->channel != part->channel) return;
    // Joined and parsed, which takes a while for a large one: it is still the answer under way.
    runtime->note_response_progress(message.sender);
    (void)target->deliver(ReplicationCommand{message.sender, std::move(*response)});
    return;
  }
  auto decoded = parse_replication_event(message.event.span());
  if (!decoded) return;
  ReplicationCommand command{message.sender, {}};
  // Moves whichever message was decoded into the command's variant.
  std::visit([&](auto&& m) { command.message = std::move(m); }, std::move(*decoded));
  (void)target->deliver(std::move(command));
}

}  // namespace qel::redex
