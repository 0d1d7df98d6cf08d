/*
 * Encodes and ages the seen pairs, runs the route state's sweep and record-sequence counter, and
 * answers latency and path queries from the link table. `sweep` computes one cutoff and applies it
 * to routes, seen pairs and links, so all three age together. `estimate_latency` tries the two
 * direct edges between the own key and the peer first and falls back to `find_path`. `find_path`
 * walks edges backwards from the target and adds its work to the state's search counters, which
 * are mutable so a const state can still count.
 */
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
  // The sequence follows the 32 key bytes little-endian, byte i holding bits 8i..8i+7; e.g.
  // sequence 0x0102 puts 0x02 at byte 32, 0x01 at byte 33 and zeros after.
  for (size_t i = 0; i < 8; ++i) k[NodeKey::kLen + i] = static_cast<uint8_t>(sequence >> (8 * i));
  return k;
}

// insert_or_assign refreshes the instant of a pair seen again, so a pair that keeps arriving is
// not swept.
void SeenTable::record(const Key& key, MonoTime now) { map_.insert_or_assign(key, now); }

size_t SeenTable::remove_before(MonoTime cutoff) {
  size_t removed = 0;
  // Each shard is erased under its own write access and the per-shard counts are summed.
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
  // A negative staleness, or a clock that has not yet run that long, would put the cutoff before
  // the clock's epoch, so nothing is removed; e.g. now 10 s since epoch with stale_after 30 s
  // returns an empty sweep.
  if (stale_after < Nanos::zero() || now.time_since_epoch() < stale_after) return {};
  // Only entries strictly older than the cutoff go; one updated exactly at the cutoff stays.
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
  // fetch_add returns the value before the increment, so the first call yields 0 and each call
  // gets a distinct value.
  const uint64_t v = next_sequence_.fetch_add(1, std::memory_order_relaxed);
  // 2^64 - 1 is never handed out: the next increment would wrap the counter to 0 and repeat
  // sequences already used.
  if (v == std::numeric_limits<uint64_t>::max()) bug("route record sequence overflowed u64");
  return v;
}

Nanos latency_from_us(uint64_t us) noexcept {
  // The largest microsecond count whose nanosecond value still fits in Nanos::rep; larger counts
  // saturate instead of overflowing the multiply.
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
  // A stored latency of 0 is an edge without a measurement: it is left out of the minimum but
  // still shows that a direct edge exists.
  const bool out_measured = out && *out != 0;
  const bool in_measured = in && *in != 0;
  // The faster direction wins; e.g. out 800 us and in 1200 us give 800,000 ns.
  if (out_measured && in_measured) return latency_from_us(std::min(*out, *in));
  if (out_measured) return latency_from_us(*out);
  if (in_measured) return latency_from_us(*in);
  if (out || in) return kPerHopLatency;
  const auto path = find_path(state, k);
  // A path shorter than two nodes has no hop to count, so it is treated like no path.
  if (!path || path->size() < 2) return kUnknownLatency;
  const uint64_t hops = path->size() - 1;
  const uint64_t per_hop = static_cast<uint64_t>(kPerHopLatency.count());
  // Saturates when hops times 50,000,000 ns would not fit in the rep.
  if (hops > static_cast<uint64_t>(Nanos::max().count()) / per_hop) return Nanos::max();
  // E.g. the path own, a, b, target has 4 nodes, so 3 hops and 150 ms.
  return Nanos(static_cast<Nanos::rep>(hops * per_hop));
}

std::optional<std::vector<NodeKey>> find_path(const RouteState& state, const NodeKey& target,
                                              const std::optional<LinkEdge>& excluded) {
  const NodeKey& own = state.own_key();
  if (target == own) return std::vector<NodeKey>{own};
  const LinkTable& links = state.links();
  // Refuses only the one excluded directed edge; with no exclusion every edge is usable.
  const auto usable = [&](const NodeKey& from, const NodeKey& to) {
    return !(excluded && from == excluded->from && to == excluded->to);
  };

  // Breadth-first from the target back over the edges into each node, so that only the nodes that
  // lead to the target are ever looked at (never the edges that leave a node for elsewhere). A
  // node's entry names the node after it on the way to the target; the first node taken from the
  // queue that the own key has an edge to ends the search, with the shortest way there.
  struct KeyHash {
    wire::SipHasher h;
    size_t operator()(const NodeKey& k) const { return h(k.bytes()); }
  };
  // Maps each reached node to its successor towards the target; the target maps to itself, which
  // marks it reached and ends the walk that rebuilds the path.
  std::unordered_map<NodeKey, NodeKey, KeyHash> onward;
  std::deque<NodeKey> queue{target};
  onward.emplace(target, target);
  std::vector<NodeKey> into;
  uint64_t visited = 0;
  std::optional<NodeKey> first_hop;
  while (!queue.empty()) {
    const NodeKey at = queue.front();
    queue.pop_front();
    ++visited;
    // Tested when a node is taken, not when queued: nodes leave the queue in order of distance
    // from the target, so the first one the own key reaches directly gives a shortest path.
    if (usable(own, at) && links.get(own, at)) {
      first_hop = at;
      break;
    }
    into.clear();
    // Adds the count that for_each_into returns, so the visits counter covers the edges read as
    // well as the nodes taken.
    visited += links.for_each_into(at, [&](const LinkEntry& e) {
      // Edges from the own key are skipped so the own key is never queued; reaching it is handled
      // by the direct-edge test instead.
      if (!(e.from == own) && usable(e.from, at)) into.push_back(e.from);
    });
    for (const NodeKey& from : into) {
      // try_emplace keeps the first successor found, so each node is queued once and keeps the
      // nearest onward node.
      if (onward.try_emplace(from, at).second) queue.push_back(from);
    }
  }
  // Counted whether or not a path was found.
  PathSearchCounters& counters = state.search_counters();
  counters.searches.fetch_add(1, std::memory_order_relaxed);
  counters.visits.fetch_add(visited, std::memory_order_relaxed);
  if (!first_hop) return std::nullopt;
  std::vector<NodeKey> path{own};
  // Each step follows onward one node closer to the target; every node reached has an entry, so
  // at() finds one each time and the loop stops at the target.
  for (NodeKey at = *first_hop;; at = onward.at(at)) {
    path.push_back(at);
    if (at == target) break;
  }
  return path;
}

}  // namespace qel::mesh
