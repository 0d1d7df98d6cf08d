#pragma once
// A node's replication: the channels it replicates and the inbound handler that hands each
// received 0x0E00 message to its channel's runtime.
//
// `open` wires one channel file into replication: a coordinator (over `CausalTagNode` and the
// service's announcer), a runtime that sends through the node (`MeshReplicationTransport`) and
// reads the node's link latencies, and its task; the channel is registered under its id, in place
// of (and shutting down) an earlier registration. `install` makes the service the node's inbound
// replication handler; messages for channels not registered are dropped, as are those that do not
// decode or find the channel's queue full. On a node whose `use_checked_sync` is off the channels
// speak only the plain forms (`ReplicationRuntimeOptions::plain_only`) and response parts are
// dropped as a type such a node has no form for. `start` and `set_leader` are the channel's own (see
// replication_channel.hpp). Must run on a thread of the node's runtime; thread-safe.

#include "src/adapter/qel/mesh/delivery/storage_delivery.hpp"
#include "src/adapter/qel/mesh/node/mesh_node.hpp"
#include "src/adapter/qel/redex/causal_tag_node.hpp"
#include "src/adapter/qel/redex/mesh_replication_transport.hpp"
#include "src/adapter/qel/redex/replication_channel.hpp"
#include "wire/src/mutex.hpp"
#include "wire/src/thread_annotations.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace qel::redex {

// How long a member that has just joined a channel waits to hear every other member before it
// stands for election (`ReplicationRuntimeOptions::startup_grace`): what a session with a member
// may take before it carries replication messages both ways, that is a dial with all its attempts
// (`handshake_retries` × `handshake_timeout`), the first mesh heartbeat on the new session (a node
// sends replication messages only to a peer whose heartbeat it has heard; one
// `heartbeat_interval`), then three of the channel's periods: 20.3 s at the default mesh settings
// and a 100 ms period.
Nanos startup_grace(const mesh::MeshNodeConfig& mesh, uint64_t heartbeat_ms);

// The most channel names with counters of their own, and the entry the rest share.
inline constexpr std::size_t kMaxStatsNames = 1024;
inline constexpr std::string_view kOverflowStatsName = "__overflow__";

class ReplicationService final : public mesh::ReplicationHandler,
                                 public std::enable_shared_from_this<ReplicationService> {
 public:
  // A null `announcer` stands for the node's own (`NodeCapabilities`).
  ReplicationService(std::shared_ptr<mesh::MeshNode> node, std::shared_ptr<CapabilityAnnouncer> announcer);

  // Becomes the node's inbound replication handler.
  void install();
  // Replicates `file` under `config` (already validated). `tag_id` names the node in its causal
  // tag (the node id by default).
  std::shared_ptr<ReplicationChannel> open(std::shared_ptr<RedexFile> file, const ReplicationConfig& config,
                                           std::shared_ptr<ReplicationStats> stats = nullptr);
  // Shuts the channel down and forgets it.
  void close(const wire::ChannelId& channel);
  std::shared_ptr<ReplicationChannel> channel(const wire::ChannelId& channel) const;

  const std::shared_ptr<CapabilityAnnouncer>& announcer() const noexcept { return announcer_; }
  // What the channels send through.
  const MeshReplicationTransport& transport() const noexcept { return *transport_; }

  // The counters of the channel named `name`, made on first use; past 1,024 names every further
  // name shares the entry "__overflow__".
  std::shared_ptr<ReplicationStats> stats_for(const std::string& name);
  std::size_t stats_names() const;

  void handle(const mesh::ReplicationChannelId& channel, const mesh::ReplicationMessage& message) override;

 private:
  std::weak_ptr<mesh::MeshNode> node_;
  const uint64_t node_id_;
  const Clock* const clock_;
  const bool plain_only_;
  std::shared_ptr<CapabilityAnnouncer> announcer_;
  std::shared_ptr<MeshReplicationTransport> transport_;
  std::shared_ptr<CausalTagNode> tags_;

  mutable wire::Mutex mu_;
  std::map<wire::ChannelId, std::shared_ptr<ReplicationChannel>> channels_ QEL_GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<ReplicationStats>> stats_ QEL_GUARDED_BY(mu_);
};

}  // namespace qel::redex
