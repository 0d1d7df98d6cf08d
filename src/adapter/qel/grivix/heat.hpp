#pragma once
// Heat: a provider's scores of the holders of the chains this node leads, sampled each tick, and
// the eviction of a chain's coldest holder when a clearly better target exists and the gain
// outweighs the estimated cost of the move.
//
// Sampling re-asks a chain's scores only when the provider's view of its holders changed (the
// probe digest of their versions) or the last sample is `heat_resample_interval` old; a holder
// whose version is unknown makes the digest incomplete, so that chain is sampled at every tick.
// Thresholds are strict: a coldest score equal to `heat_threshold` is no candidate, a gain equal
// to `heat_min_gain` is not enough.
//
// Pure decisions over the state, the configuration and the tick's time; the tracker belongs to the
// event loop's task. The provider is called with no lock held and must not wait.

#include "src/adapter/qel/grivix/action.hpp"
#include "src/adapter/qel/grivix/config.hpp"
#include "src/adapter/qel/grivix/state.hpp"
#include "wire/src/clock.hpp"
#include "wire/src/duration.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace qel::grivix {

// Two estimates of the time a move takes, and the weight to give them.
struct MoveCost {
  wire::Duration first;
  wire::Duration second;
  float weight = 1.0f;
};

// Scores the holders of a chain; higher is better. Every answer may be absent. Registered by the
// runtime's owner and shared with the event loop.
class HeatProvider {
 public:
  virtual ~HeatProvider() = default;
  virtual std::optional<float> score(uint64_t chain, uint64_t holder) = 0;
  // The best place for the chain among `holders` (ascending) or elsewhere, with its score.
  virtual std::optional<std::pair<uint64_t, float>> best_target(uint64_t chain,
                                                                const std::vector<uint64_t>& holders) = 0;
  // Changes whenever the provider's data about `holder` changes.
  virtual std::optional<uint64_t> holder_version(uint64_t holder) = 0;
  virtual std::optional<MoveCost> move_cost(uint64_t chain, uint64_t target) = 0;
};

// What the last samples found, per chain.
struct HeatTracker {
  U64Map<std::map<uint64_t, float>> holder_scores;  // holder -> score, NaN and absent left out
  U64Map<uint64_t> probe_digest;                     // complete digests only
  U64Map<MonoTime> last_sampled;
};

// FNV-1a (64-bit) over the holders in ascending order, folding each holder id and its version as
// whole words; nothing when a holder has no version.
std::optional<uint64_t> heat_probe_digest(HeatProvider& provider, const std::set<uint64_t>& holders);

// Samples the chains this node leads (see the file comment), then forgets chains no longer led or
// held once the visited count differs from the tracked count.
void sample_heat(HeatTracker& tracker, const GrivixState& state, const GrivixConfig& config, MonoTime now,
                 HeatProvider& provider);

// Appends one request_eviction per accepted chain, in ascending chain order. Skips chains in
// `evicted_this_tick`, chains not led here and chains evicted less than `eviction_cooldown` ago.
void heat_evictions(const HeatTracker& tracker, const GrivixState& state, const GrivixConfig& config, MonoTime now,
                    HeatProvider& provider, const std::set<uint64_t>& evicted_this_tick,
                    std::vector<GrivixAction>& out);

}  // namespace qel::grivix
