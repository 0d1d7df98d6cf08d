#pragma once
// Channel configurations, registered by the embedding program under a full channel name or a
// name prefix, and found for a channel by its exact name, else by the longest registered prefix.
//
// Prefixes are plain byte prefixes, not whole segments: a key "a/b" covers "a/bx" as well as
// "a/b/c"; an empty key covers every name. A lookup copies the config out whole. Thread-safe.

#include "src/adapter/qel/channel/capability_filter.hpp"
#include "src/adapter/qel/channel/permission_token.hpp"
#include "wire/src/sharded_map.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel::channel {

// Which peers may see a channel, by their subnet. Stored as the byte it travels as; values above
// `Global` admit like it.
enum class ChannelVisibility : uint8_t {
  SubnetLocal = 0,    // peers of the node's own subnet
  ParentVisible = 1,  // peers of the node's subnet or one of its ancestors
  Exported = 2,       // peers of the subnets the gateway's export table lists for the channel
  Global = 3,         // every peer
};

// How a channel treats a Subscribe that names a queue group (values 2 and above alike).
inline constexpr uint8_t kQueueGroupsOpen = 0;     // any group
inline constexpr uint8_t kQueueGroupsRefused = 1;  // no group
inline constexpr uint8_t kQueueGroupsScoped = 2;   // a token scoped to the channel and the group

struct ChannelConfig {
  // Keys a token chain may start from; a non-empty list makes a token mandatory.
  std::vector<PublicKey> token_issuers;
  // Never evaluated on Subscribe: its presence only sends a Subscribe through the full check.
  std::optional<CapabilityFilter> capability_filter;
  // Must match the subscriber's capability tags.
  std::optional<CapabilityFilter> subscribe_filter;
  // A token chain is mandatory; accepted subscriptions are re-verified periodically.
  bool require_token = false;
  // The channel name must end in the subscriber's origin hash (a config registered under a prefix).
  bool origin_scoped = false;
  uint8_t queue_group_policy = kQueueGroupsOpen;
  ChannelVisibility visibility = ChannelVisibility::SubnetLocal;

  friend bool operator==(const ChannelConfig&, const ChannelConfig&) = default;
};

struct ChannelConfigMatch {
  ChannelConfig config;
  std::optional<std::string> prefix;  // the registered key that matched; absent for an exact name
};

class ChannelConfigRegistry {
 public:
  // Registers or replaces the config under `key` (a full name or a prefix).
  void set(std::string_view key, ChannelConfig config);
  // Removes the config under `key`; nothing when absent.
  void remove(std::string_view key);
  std::optional<ChannelConfig> get(std::string_view key) const;
  size_t size() const { return map_.size(); }
  // A copy of every (registered key, config) entry, in no particular order; one shard's read lock
  // at a time.
  std::vector<std::pair<std::string, ChannelConfig>> entries() const;

  // The longest registered key that is a byte prefix of `name` (of two equal lengths, the one
  // visited last), or absent.
  std::optional<std::string> longest_prefix_match(std::string_view name) const;

 private:
  wire::ShardedMap<std::string, ChannelConfig> map_;
};

// The config of `name` itself, else of its longest registered prefix (with that prefix); absent
// when neither exists, or when the prefix was removed between the two lookups.
std::optional<ChannelConfigMatch> channel_config_for(const ChannelConfigRegistry& registry, std::string_view name);

}  // namespace qel::channel
