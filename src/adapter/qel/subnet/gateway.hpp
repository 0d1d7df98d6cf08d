#pragma once
// A node's subnet gateway: what the node forwards between subnets. It holds the gateway's local
// subnet and its peer list behind a reader/writer lock, an export table from a channel's hash
// (XXH3-64, seed 0, of the channel name) to the subnets the channel is exported to, and two
// counters of the membership decisions it took part in (forwarded, dropped).
//
// A node has at most one gateway, installed in its `SubnetGatewaySlot`; absent by default.
// Thread-safe: the state lock and the export table's shard locks are never held together; the
// counters are atomic.

#include "src/adapter/qel/subnet/subnet_id.hpp"
#include "src/runtime/swap_slot.hpp"
#include "wire/src/mutex.hpp"
#include "wire/src/sharded_map.hpp"
#include "wire/src/thread_annotations.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <vector>

namespace qel::subnet {

// The export-table key of a channel name.
uint64_t gateway_channel_hash(std::string_view channel_name);

struct GatewayExportRule {
  uint64_t channel_hash = 0;
  std::vector<SubnetId> targets;
  friend bool operator==(const GatewayExportRule&, const GatewayExportRule&) = default;
};

class SubnetGateway {
 public:
  // What the state lock guards, copied out together with both counters.
  struct State {
    std::vector<uint32_t> peers;
    SubnetId local;
    uint64_t forwarded = 0;
    uint64_t dropped = 0;
  };

  explicit SubnetGateway(SubnetId local, std::vector<uint32_t> peers = {});
  SubnetGateway(const SubnetGateway&) = delete;
  SubnetGateway& operator=(const SubnetGateway&) = delete;

  // Under the state lock's read side: the peer list, the local subnet and the two counters.
  State state() const;
  void set_peers(std::vector<uint32_t> peers);
  void set_local(SubnetId local);

  // Sets the subnets a channel is exported to (an empty list exports it nowhere).
  void set_export(uint64_t channel_hash, std::vector<SubnetId> targets);
  void remove_export(uint64_t channel_hash);
  std::optional<std::vector<SubnetId>> export_targets(uint64_t channel_hash) const;
  // The number of export rules.
  uint64_t rule_count() const { return exports_.size(); }
  // Every export rule, in ascending hash order.
  std::vector<GatewayExportRule> export_rules() const;

  void count_forwarded() { forwarded_.fetch_add(1, std::memory_order_relaxed); }
  void count_dropped() { dropped_.fetch_add(1, std::memory_order_relaxed); }
  uint64_t forwarded() const { return forwarded_.load(std::memory_order_relaxed); }
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  mutable wire::SharedMutex mu_;  // the state lock
  std::vector<uint32_t> peers_ QEL_GUARDED_BY(mu_);
  SubnetId local_ QEL_GUARDED_BY(mu_);
  std::atomic<uint64_t> forwarded_{0};
  std::atomic<uint64_t> dropped_{0};
  wire::ShardedMap<uint64_t, std::vector<SubnetId>> exports_;
};

// The node's optional gateway, swapped as a whole and read without locking.
using SubnetGatewaySlot = runtime::SwapSlot<SubnetGateway>;

}  // namespace qel::subnet
