#pragma once
// What the channel membership server runs on: the node's tables it reads and changes (sessions,
// identity bindings, channels, subnets, the request tables), the capability seam, where its Acks
// go, and a copy of its settings taken when the context is built.
//
// Thread-safe as its tables are; the reply sink and the capability seam must be thread-safe.

#include "src/adapter/qel/channel/channel_tables.hpp"
#include "src/adapter/qel/identity/identity_tables.hpp"
#include "src/adapter/qel/mesh/servers/membership_rate_limiter.hpp"
#include "src/adapter/qel/mesh/servers/request_tables.hpp"
#include "src/adapter/qel/mesh/core/session_tables.hpp"
#include "src/adapter/qel/mesh/servers/subscriber_capabilities.hpp"
#include "src/adapter/qel/subnet/subnet_id.hpp"
#include "src/adapter/qel/subnet/subnet_tables.hpp"
#include "wire/src/channel/membership.hpp"
#include "wire/src/clock.hpp"
#include "wire/src/duration.hpp"

#include <cstdint>
#include <memory>
#include <optional>

namespace qel::mesh {

struct DerivedConfig;
struct MeshNodeConfig;
struct NodeTables;
struct ServerTables;

// Where the membership server's Acks go.
class MembershipReplies {
 public:
  virtual ~MembershipReplies() = default;
  // Sends the peer an Ack of `request_id` (no reason when accepted) over its current session;
  // dropped when the peer has no session or its address is blocked. Never waits.
  virtual void send_ack(uint64_t peer, uint64_t request_id, bool accepted,
                        std::optional<wire::MembershipRejectReason> reason) = 0;
};

struct MembershipSettings {
  MembershipLimits limits;
  wire::Duration cache_lifetime = wire::Duration::from_secs(10);  // 2 x membership_cache_base
  uint64_t max_channels_per_peer = 1'024;
  uint8_t unconfigured_channel_policy = 0;  // 0 admit and raise the flag, 1 admit, else refuse
  subnet::SubnetId own_subnet;

  // From the node's option record and the values derived from it.
  static MembershipSettings of(const MeshNodeConfig& config, const DerivedConfig& derived);
};

struct MembershipContext {
  const Clock* clock = nullptr;
  SessionTables sessions;
  identity::IdentityTables identity;
  channel::ChannelTables channels;
  subnet::SubnetTables subnets;
  RequestTables requests;
  std::shared_ptr<const SubscriberCapabilities> capabilities;
  std::shared_ptr<MembershipReplies> replies;
  MembershipSettings settings;

  // Over a node's tables; `capabilities` null takes `AnnouncedCapabilities`.
  static MembershipContext of(const NodeTables& tables, std::shared_ptr<MembershipReplies> replies,
                              std::shared_ptr<const SubscriberCapabilities> capabilities = nullptr);  // Over the groups the servers take and the channel tables.
  static MembershipContext of(const ServerTables& tables, channel::ChannelTables channels,
                              std::shared_ptr<MembershipReplies> replies,
                              std::shared_ptr<const SubscriberCapabilities> capabilities);
};

}  // namespace qel::mesh
