#include "src/adapter/qel/mesh/routing/route_state.hpp"

#include "wire/src/bug.hpp"
#include "wire/src/crypto/siphash.hpp"

#include <algorithm>
#include <deque>
#include <limits>
#include <unordered_map>

namespace qel::mesh {

SeenTable::Key SeenTable::key_of(const NodeKey& origin, uint64_t sequence) noexcept {
  Key k{};
  std::copy(origin.bytes().begin(), origin.bytes().end(), k.begin());
  for (size_t i = 0; i < 8; ++i) k[NodeKey::kLen + i] = static_cast<uint8_t>(sequence >> (8 * i));
  return k;
}

void SeenTable::record(const Key& key, MonoTime now) { map_.insert_or_assign(key, now); }

size_t SeenTable::remove_before(MonoTime cutoff) {
  size_t removed = 0;
  map_.for_each_shard_write([&](auto& shard) {
    removed += std::erase_if(shard, [&](const auto& kv) { return kv.second < cutoff; });
  });
  return removed;
}

RouteState::RouteState(const NodeKey& own_key, const Clock& clock, RouteConfig config,
                       std::shared_ptr<behavior::CapabilityStatus> capability)
    : own_key_(own_key),
      clock_(&clock),
      config_(config),
      links_(clock, config.link_limit),
      seen_(config.seen_capacity),
      capability_(std::move(capability)) {}

RouteSweep RouteState::sweep(Nanos stale_after) {
  const MonoTime now = clock_->now();
  if (stale_after < Nanos::zero() || now.time_since_epoch() < stale_after) return {};
  const MonoTime cutoff = now - stale_after;
  RouteSweep out;
  routes_.for_each_shard_write([&](auto& shard) {
    out.routes_removed += std::erase_if(shard, [&](const auto& kv) { return kv.second.updated < cutoff; });
  });
  out.seen_removed = seen_.remove_before(cutoff);
  out.links_removed = links_.remove_older_than(cutoff);
  return out;
}

uint64_t RouteState::take_record_sequence() {
  const uint64_t v = next_sequence_.fetch_add(1, std::memory_order_relaxed);
  if (v == std::numeric_limits<uint64_t>::max()) bug("route record sequence overflowed u64");
  return v;
}

Nanos latency_from_us(uint64_t us) noexcept {
  constexpr uint64_t kMaxUs = static_cast<uint64_t>(std::numeric_limits<Nanos::rep>::max()) / 1000;
  if (us > kMaxUs) return Nanos::max();
  return Nanos(static_cast<Nanos::rep>(us * 1000));
}

Nanos estimate_latency(const RouteState& state, uint64_t peer) {
  const NodeKey k = NodeKey::from_node_id(peer);
  const NodeKey& own = state.own_key();
  if (k == own) return Nanos(0);
  const auto out = state.links().latency(own, k);
  const auto in = state.links().latency(k, own);
  const bool out_measured = out && *out != 0;
  const bool in_measured = in && *in != 0;
  if (out_measured && in_measured) return latency_from_us(std::min(*out, *in));
  if (out_measured) return latency_from_us(*out);
  if (in_measured) return latency_from_us(*in);
  if (out || in) return kPerHopLatency;
  const auto path = find_path(state, k);
  if (!path || path->size() < 2) return kUnknownLatency;
  const uint64_t hops = path->size() - 1;
  const uint64_t per_hop = static_cast<uint64_t>(kPerHopLatency.count());
  if (hops > static_cast<uint64_t>(Nanos::max().count()) / per_hop) return Nanos::max();
  return Nanos(static_cast<Nanos::rep>(hops * per_hop));
}

std::optional<std::vector<NodeKey>> find_path(const RouteState& state, const NodeKey& target,
                                              const std::optional<LinkEdge>& excluded) {
  const NodeKey& own = state.own_key();
  if (target == own) return std::vector<NodeKey>{own};

  // Node keys become indices; each adjacency list keeps the order its edges were visited in.
  // Keys come from the network, so the index map hashes under a key of its own.
  struct KeyHash {
    wire::SipHasher h;
    size_t operator()(const NodeKey& k) const { return h(k.bytes()); }
  };
  std::unordered_map<NodeKey, uint32_t, KeyHash> index;
  std::vector<NodeKey> keys;
  std::vector<std::vector<uint32_t>> adjacent;
  index.reserve(static_cast<size_t>(std::min<uint64_t>(state.links().count(), 1u << 20)));
  const auto intern = [&](const NodeKey& k) -> uint32_t {
    const auto [it, fresh] = index.try_emplace(k, static_cast<uint32_t>(keys.size()));
    if (fresh) {
      keys.push_back(k);
      adjacent.emplace_back();
    }
    return it->second;
  };
  const uint32_t own_index = intern(own);
  state.links().for_each([&](const LinkEntry& e) {
    if (excluded && e.from == excluded->from && e.to == excluded->to) return;
    const uint32_t from = intern(e.from);
    const uint32_t to = intern(e.to);
    adjacent[from].push_back(to);
  });
  const auto target_it = index.find(target);
  if (target_it == index.end()) return std::nullopt;
  const uint32_t target_index = target_it->second;

  constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
  std::vector<uint32_t> parent(keys.size(), kNone);
  std::vector<bool> visited(keys.size(), false);
  std::deque<uint32_t> queue{own_index};
  visited[own_index] = true;
  bool reached = false;
  while (!queue.empty()) {
    const uint32_t at = queue.front();
    queue.pop_front();
    if (at == target_index) {
      reached = true;
      break;
    }
    for (const uint32_t next : adjacent[at]) {
      if (visited[next]) continue;
      visited[next] = true;
      parent[next] = at;
      queue.push_back(next);
    }
  }
  if (!reached) return std::nullopt;
  std::vector<NodeKey> path{keys[target_index]};
  uint32_t at = target_index;
  while (at != own_index) {
    at = parent[at];
    if (at == kNone) return std::nullopt;
    path.push_back(keys[at]);
  }
  std::reverse(path.begin(), path.end());
  return path;
}

}  // namespace qel::mesh
