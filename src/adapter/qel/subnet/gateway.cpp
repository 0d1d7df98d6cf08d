/*
 * Implements the subnet gateway. Channel names are hashed with XXH3-64 over their raw bytes to key
 * the export table. The local subnet and the peer list are read and written under the shared state
 * lock, while export rules live in a sharded map with per-shard locks. The forwarded and dropped
 * counters are relaxed atomics that need no lock.
 */
#include "src/adapter/qel/subnet/gateway.hpp"

#include "wire/src/crypto/xxh3.hpp"
#include "wire/src/mutex.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

namespace qel::subnet {

uint64_t gateway_channel_hash(std::string_view channel_name) {
  return wire::xxh3_64({reinterpret_cast<const uint8_t*>(channel_name.data()), channel_name.size()});
}

SubnetGateway::SubnetGateway(SubnetId local, std::vector<uint32_t> peers) : peers_(std::move(peers)), local_(local) {}

SubnetGateway::State SubnetGateway::state() const {
  wire::ReaderLock lock(mu_);
  // The counters are relaxed atomic loads taken while the read lock is held. The lock does not
  // stop them changing, so they are only as current as the moment each is read.
  return State{peers_, local_, forwarded(), dropped()};
}

void SubnetGateway::set_peers(std::vector<uint32_t> peers) {
  wire::MutexLock lock(mu_);
  peers_ = std::move(peers);
}

void SubnetGateway::set_local(SubnetId local) {
  wire::MutexLock lock(mu_);
  local_ = local;
}

void SubnetGateway::set_export(uint64_t channel_hash, std::vector<SubnetId> targets) {
  // The target list is replaced as a whole. An empty list still counts as a rule in `rule_count`
  // and `export_rules`.
  exports_.update(channel_hash, [&](std::vector<SubnetId>* existing, std::optional<std::vector<SubnetId>>& insert) {
    if (existing) {
      *existing = std::move(targets);
    } else {
      insert = std::move(targets);
    }
    return 0;
  });
}

void SubnetGateway::remove_export(uint64_t channel_hash) {
  // The key is removed from its shard under that shard's write lock.
  exports_.with_write(channel_hash, [](auto& map, const auto& k) { map.erase(k); });
}

std::optional<std::vector<SubnetId>> SubnetGateway::export_targets(uint64_t channel_hash) const {
  return exports_.get(channel_hash);
}

std::vector<GatewayExportRule> SubnetGateway::export_rules() const {
  std::vector<GatewayExportRule> out;
  exports_.for_each([&](const auto& k, const std::vector<SubnetId>& targets) { out.push_back({k.id, targets}); });
  // Shards are visited in their own order, so the result is sorted to give the ascending-hash
  // order that `export_rules` promises.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.channel_hash < b.channel_hash; });
  return out;
}

}  // namespace qel::subnet
