/*
 * Scores the holders of chains the local node leads and turns cold holders into eviction requests.
 * `sample_heat` refreshes a chain's stored scores when its version digest changes or is unknown,
 * or when the last sample is stale, and it prunes chains it no longer visits. `heat_evictions`
 * picks each eligible chain's coldest stored holder and confirms it with a fresh score. It
 * requests eviction only when the best target's gain beats the weighted move cost.
 */
#include "src/adapter/qel/grivix/heat.hpp"

#include "src/adapter/qel/grivix/instant.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qel::grivix {
namespace {

constexpr uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr uint64_t kFnvPrime = 0x100000001b3ULL;

// True only when the chain has a leader entry and that entry is the local node.
bool leads(const GrivixState& state, uint64_t chain, uint64_t local_node) {
  const auto it = state.chain_leaders.find(chain);
  return it != state.chain_leaders.end() && it->second == local_node;
}

float seconds_f32(wire::Duration d) {
  return static_cast<float>(d.secs()) + static_cast<float>(d.subsec_nanos()) / 1e9f;
}

// Whether moving the chain to `target` pays for a gain of `gain`.
bool move_pays(HeatProvider& provider, const GrivixConfig& config, uint64_t chain, uint64_t target, float gain) {
  // Without a cost, the move pays. A weight that is zero, negative, infinite or NaN counts as 1.
  // For example, weight 2, `heat_cost_weight` 0.5 and durations of 1 s and 3 s give a penalty of
  // 4, so a gain of 5 pays and a gain of 4 does not.
  const auto cost = provider.move_cost(chain, target);
  if (!cost) return true;
  const float w = cost->weight;
  const float weight = (w > 0.0f && w < std::numeric_limits<float>::infinity()) ? w : 1.0f;
  const float penalty = weight * (config.heat_cost_weight * (seconds_f32(cost->first) + seconds_f32(cost->second)));
  return gain - penalty > 0.0f;
}

}  // namespace

std::optional<uint64_t> heat_probe_digest(HeatProvider& provider, const std::set<uint64_t>& holders) {
  uint64_t digest = kFnvOffset;
  for (const uint64_t h : holders) {
    const auto v = provider.holder_version(h);
    if (!v) return std::nullopt;
    // Folds each holder id and its version into the digest in ascending holder order; one holder
    // without a version makes the whole digest unknown.
    digest = ((digest ^ h) * kFnvPrime ^ *v) * kFnvPrime;
  }
  return digest;
}

void sample_heat(HeatTracker& tracker, const GrivixState& state, const GrivixConfig& config, MonoTime now,
                 HeatProvider& provider) {
  std::set<uint64_t> visited;
  for (const auto& [chain, holders] : state.chain_holders) {
    if (holders.empty() || !leads(state, chain, config.local_node)) continue;
    visited.insert(chain);
    const auto digest = heat_probe_digest(provider, holders);
    const auto last = tracker.last_sampled.find(chain);
    const bool stale = last == tracker.last_sampled.end() ||
                       elapsed_between(last->second, now) >= config.heat_resample_interval;
    const auto known = tracker.probe_digest.find(chain);
    // Stored scores are reused only when the digest is known, matches the stored one and the
    // sample is not stale.
    if (digest && known != tracker.probe_digest.end() && known->second == *digest && !stale) continue;

    std::map<uint64_t, float> scores;
    for (const uint64_t h : holders) {
      const auto s = provider.score(chain, h);
      // NaN scores are left out, so that holder has no stored score.
      if (s && !std::isnan(*s)) scores.emplace(h, *s);
    }
    tracker.holder_scores[chain] = std::move(scores);
    if (digest) {
      tracker.probe_digest[chain] = *digest;
    } else {
      tracker.probe_digest.erase(chain);
    }
    tracker.last_sampled[chain] = now;
  }
  // After the loop every visited chain has a `last_sampled` entry, so a size mismatch means some
  // entries belong to chains no longer led or held.
  if (visited.size() != tracker.last_sampled.size()) {
    const auto prune = [&visited](auto& table) {
      std::erase_if(table, [&visited](const auto& entry) { return !visited.contains(entry.first); });
    };
    prune(tracker.holder_scores);
    prune(tracker.probe_digest);
    prune(tracker.last_sampled);
  }
}

void heat_evictions(const HeatTracker& tracker, const GrivixState& state, const GrivixConfig& config, MonoTime now,
                    HeatProvider& provider, const std::set<uint64_t>& evicted_this_tick,
                    std::vector<GrivixAction>& out) {
  std::vector<std::pair<uint64_t, uint64_t>> candidates;  // (chain, victim)
  for (const auto& [chain, holders] : state.chain_holders) {
    if (evicted_this_tick.contains(chain) || !leads(state, chain, config.local_node)) continue;
    if (const auto last = state.chain_last_eviction.find(chain); last != state.chain_last_eviction.end() &&
                                                                 elapsed_between(last->second, now) < config.eviction_cooldown) {
      continue;
    }
    const auto scored = tracker.holder_scores.find(chain);
    if (scored == tracker.holder_scores.end()) continue;
    std::optional<std::pair<uint64_t, float>> coldest;
    for (const uint64_t h : holders) {  // ascending: on equal scores the lower id stays
      const auto s = scored->second.find(h);
      if (s == scored->second.end() || std::isnan(s->second)) continue;
      if (!coldest || s->second < coldest->second) coldest.emplace(h, s->second);
    }
    if (!coldest || !(coldest->second < config.heat_threshold)) continue;
    const uint64_t victim = coldest->first;
    const auto fresh = provider.score(chain, victim);
    // The fresh score must confirm that the victim is still below the threshold; the negated
    // comparison also rejects NaN.
    if (!fresh || std::isnan(*fresh) || !(*fresh < config.heat_threshold)) continue;
    const auto target = provider.best_target(chain, std::vector<uint64_t>(holders.begin(), holders.end()));
    if (!target) continue;
    // For example, a fresh score of 0.2 and a target scoring 0.9 give a gain of 0.7, which must
    // exceed `heat_min_gain` and the move cost.
    const float gain = target->second - *fresh;
    if (!(gain > config.heat_min_gain)) continue;
    if (!move_pays(provider, config, chain, target->first, gain)) continue;
    candidates.emplace_back(chain, victim);
  }
  // Each chain yields at most one candidate; sorting by (chain, victim) fixes the output order
  // whatever order `chain_holders` iterates in.
  std::sort(candidates.begin(), candidates.end());
  for (const auto& [chain, victim] : candidates) {
    out.emplace_back().body.emplace<GrivixAction::RequestEviction>(GrivixAction::RequestEviction{chain, victim});
  }
}

}  // namespace qel::grivix
