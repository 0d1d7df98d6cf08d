#pragma once
// The token chains of accepted subscriptions: for each (subscriber node id, channel hash) the
// chain the subscriber presented and the scope it was checked against, kept so that the chain
// can be verified again later. The channel hash is `channel_hash` of the channel name. Each
// subscriber's channel hashes are kept beside them, so that a departed subscriber's removal
// touches its own chains only. Thread-safe: each step locks one shard at a time. An insert lists
// the hash after storing the chain, and a removal unlists it before taking the chain, so a chain an
// insert leaves behind a racing removal is listed once both are done, and the subscriber's next
// removal takes it.

#include "src/adapter/qel/channel/permission_token.hpp"
#include "wire/src/sharded_map.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <vector>

namespace qel::channel {

struct AcceptedChain {
  std::vector<PermissionToken> tokens;
  uint64_t scope = 0;
};

class AcceptedChainTable {
 public:
  // `between` (a test seam: what another thread may do meanwhile) runs between the two steps of
  // each: the chain stored and the hash listed for an insert, the hash unlisted and the chain
  // taken for a removal.
  void insert(uint64_t peer, uint64_t channel_hash, AcceptedChain chain, const std::function<void()>& between = {});
  void remove(uint64_t peer, uint64_t channel_hash, const std::function<void()>& between = {});
  // Removes every chain of a departed peer; returns how many went.
  size_t remove_peer(uint64_t peer);
  std::optional<AcceptedChain> get(uint64_t peer, uint64_t channel_hash) const;
  size_t size() const { return map_.size(); }

 private:
  static std::array<uint8_t, 16> key(uint64_t peer, uint64_t channel_hash);
  wire::ShardedMap<std::array<uint8_t, 16>, AcceptedChain> map_;
  wire::ShardedMap<uint64_t, std::set<uint64_t>> hashes_;  // peer -> the channel hashes of its chains
};

}  // namespace qel::channel
