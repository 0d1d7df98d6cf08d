/*
 * Exercises heat sampling and the heat-driven evictions that reconcile emits for chains the local
 * node leads. FakeHeat answers scores, the best target, holder versions and move costs from its
 * fields. It also records how often scores were asked for and which holders were offered. The
 * fixture makes node 0x10 leader of chain 0xC1 with holders 4, 7 and 9, all at version 1. `tick`
 * samples into the loop's HeatTracker and then reconciles against the same provider; tests can
 * also call the two steps separately.
 */
#include "src/adapter/qel/grivix/heat.hpp"

#include "src/adapter/qel/grivix/reconcile.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace qel::grivix {
inline namespace QEL_TEST_LOCAL {

using std::chrono::seconds;
using wire::Duration;
using A = GrivixAction;

constexpr uint64_t kLocal = 0x10;
constexpr uint64_t kChain = 0xC1;
const MonoTime kStart{seconds(5000)};

class FakeHeat final : public HeatProvider {
 public:
  std::optional<float> score(uint64_t, uint64_t holder) override {
    ++score_calls;
    const auto it = scores.find(holder);
    // Holders without an entry give no score, and sampling leaves them out.
    if (it == scores.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::pair<uint64_t, float>> best_target(uint64_t, const std::vector<uint64_t>& holders) override {
    asked_holders = holders;
    return target;
  }
  std::optional<uint64_t> holder_version(uint64_t holder) override {
    const auto it = versions.find(holder);
    if (it == versions.end()) return std::nullopt;
    return it->second;
  }
  std::optional<MoveCost> move_cost(uint64_t, uint64_t) override { return cost; }

  std::map<uint64_t, float> scores;
  std::map<uint64_t, uint64_t> versions;
  std::optional<std::pair<uint64_t, float>> target;
  std::optional<MoveCost> cost;
  std::vector<uint64_t> asked_holders;
  int score_calls = 0;
};

class HeatTest : public ::testing::Test {
 protected:
  HeatTest() : clock_(kStart, WallTime(seconds(1'767'225'600))), loop_(GrivixConfig::defaults(kLocal), clock_, 7) {
    loop_.state.chain_leaders[kChain] = kLocal;
    loop_.state.chain_holders[kChain] = {4, 7, 9};
    heat_.versions = {{4, 1}, {7, 1}, {9, 1}};
  }

  void sample(MonoTime now) { sample_heat(loop_.heat, loop_.state, *loop_.config, now, heat_); }
  std::vector<A> tick(MonoTime now) {
    sample(now);
    return reconcile(loop_, now, &heat_);
  }
  // Scores victim 4 at `victim`, the others high, and offers node 11 at `target`.
  void scores(float victim, float target) {
    heat_.scores = {{4, victim}, {7, 0.9f}, {9, 0.9f}};
    heat_.target = std::pair<uint64_t, float>{11, target};
  }

  ManualClock clock_;
  GrivixEventLoop loop_;
  FakeHeat heat_;
};

TEST_F(HeatTest, ProbeDigestFoldsWholeWordsAndIsIncompleteWithoutAVersion) {
  FakeHeat p;
  p.versions = {{1, 2}};
  // The digest starts at kBasis. For each holder it xors in the whole 64-bit id and multiplies by
  // kPrime, then does the same with the version, so {1} at version 2 gives ((basis ^ 1) * prime ^
  // 2) * prime. Holder 3 has no version, so {1, 3} has no digest.
  constexpr uint64_t kBasis = 0xcbf29ce484222325ULL;
  constexpr uint64_t kPrime = 0x100000001b3ULL;
  EXPECT_EQ(heat_probe_digest(p, {}), kBasis);
  EXPECT_EQ(heat_probe_digest(p, {1}), ((kBasis ^ 1) * kPrime ^ 2) * kPrime);
  EXPECT_EQ(heat_probe_digest(p, {1, 3}), std::nullopt);
}

TEST_F(HeatTest, UnchangedChainIsResampledEveryThirtySeconds) {
  sample(kStart);
  // Sampling makes one score call per holder. With the digest unchanged, nothing is re-scored
  // until 30 s have passed.
  EXPECT_EQ(heat_.score_calls, 3);
  sample(kStart + seconds(29));
  EXPECT_EQ(heat_.score_calls, 3);
  sample(kStart + seconds(30));
  EXPECT_EQ(heat_.score_calls, 6);
  // A changed version resamples at once.
  heat_.versions[7] = 2;
  sample(kStart + seconds(31));
  EXPECT_EQ(heat_.score_calls, 9);
}

TEST_F(HeatTest, MissingVersionSamplesEveryTickAndKeepsNoDigest) {
  heat_.versions.erase(9);
  // Holder 9 has no version, so the chain keeps no digest and is scored on every sample, three
  // calls each time.
  heat_.scores = {{4, 0.7f}, {7, std::nanf("")}};
  sample(kStart);
  sample(kStart + seconds(1));
  EXPECT_EQ(heat_.score_calls, 6);
  EXPECT_FALSE(loop_.heat.probe_digest.contains(kChain));
  EXPECT_EQ(loop_.heat.holder_scores.at(kChain), (std::map<uint64_t, float>{{4, 0.7f}}));  // NaN and absent left out
}

TEST_F(HeatTest, ChainsNoLongerLedArePruned) {
  sample(kStart);
  // After leadership moves to another node, the next sample empties both tracker maps for the
  // chain.
  loop_.state.chain_leaders[kChain] = 0x99;
  sample(kStart + seconds(1));
  EXPECT_TRUE(loop_.heat.holder_scores.empty());
  EXPECT_TRUE(loop_.heat.last_sampled.empty());
}

TEST_F(HeatTest, VictimIsTheLowestScoreWithTiesToTheLowerNode) {
  // Holders 4 and 7 tie at 0.3, and the lower id, 4, is the victim. best_target is offered all
  // three holders in order, and the eviction time becomes the chain's last eviction.
  heat_.scores = {{4, 0.3f}, {7, 0.3f}, {9, 0.9f}};
  heat_.target = std::pair<uint64_t, float>{11, 0.9f};
  EXPECT_EQ(tick(kStart), (std::vector<A>{A{A::RequestEviction{kChain, 4}}}));
  EXPECT_EQ(heat_.asked_holders, (std::vector<uint64_t>{4, 7, 9}));
  EXPECT_EQ(loop_.state.chain_last_eviction.at(kChain), kStart);
}

TEST_F(HeatTest, ThresholdAndGainAreStrict) {
  struct Case {
    float victim;
    float target;
    bool evicts;
  };
  // Victim 0.5 with a 0.9 target is not evicted. Victim 0.25 is evicted for a target 0.25 higher
  // but not for one 0.15 higher.
  for (const auto& c : {Case{0.5f, 0.9f, false}, Case{0.25f, 0.5f, true}, Case{0.25f, 0.4f, false}}) {
    // Both resets are needed per case. A kept eviction time would block later cases through the
    // cooldown, and a kept sample would stop new scores from being read for 30 s.
    loop_.heat = HeatTracker{};
    loop_.state.chain_last_eviction.clear();
    scores(c.victim, c.target);
    EXPECT_EQ(tick(kStart).size(), c.evicts ? 1u : 0u) << c.victim << " -> " << c.target;
  }
}

TEST_F(HeatTest, MoveCostPenaltyWeighsAgainstTheGain) {
  struct Case {
    float weight;
    bool evicts;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Gain 0.3; (2 s + 0.5 s) x 0.1 = 0.25 per unit weight.
  for (const auto& c : {Case{1.0f, true}, Case{2.0f, false}, Case{0.0f, true}, Case{nan, true}, Case{inf, true},
                        Case{-1.0f, true}}) {
    loop_.heat = HeatTracker{};
    loop_.state.chain_last_eviction.clear();
    scores(0.2f, 0.5f);
    heat_.cost = MoveCost{Duration::from_secs(2), Duration::from_millis(500), c.weight};
    EXPECT_EQ(tick(kStart).size(), c.evicts ? 1u : 0u) << "weight " << c.weight;
  }
}

TEST_F(HeatTest, FreshScoreAndMissingTargetSkipTheChain) {
  scores(0.2f, 0.9f);
  sample(kStart);
  heat_.scores[4] = 0.6f;  // warmed up since the sample
  // Reconcile re-reads the victim's current score instead of using the sample, so the warmed
  // holder is kept.
  EXPECT_TRUE(reconcile(loop_, kStart, &heat_).empty());
  heat_.scores[4] = 0.2f;
  // With no target offered, the chain is skipped as well.
  heat_.target.reset();
  EXPECT_TRUE(reconcile(loop_, kStart, &heat_).empty());
}

TEST_F(HeatTest, EvictionCooldownAndSameTickEvictionsSkipTheChain) {
  scores(0.2f, 0.9f);
  // The cooldown is 300 s: an eviction 299 s ago blocks the chain, and one 300 s ago allows it.
  loop_.state.chain_last_eviction[kChain] = kStart - seconds(299);
  EXPECT_TRUE(tick(kStart).empty());
  loop_.state.chain_last_eviction[kChain] = kStart - seconds(300);
  EXPECT_EQ(tick(kStart), (std::vector<A>{A{A::RequestEviction{kChain, 4}}}));

  // A forced eviction of the chain this tick takes its place.
  loop_.state.chain_last_eviction.clear();
  // A pending forced eviction of holder 9 is the chain's only eviction this tick, even though
  // holder 4 scores lowest.
  loop_.state.pending_evictions = {{kChain, 9}};
  EXPECT_EQ(tick(kStart), (std::vector<A>{A{A::RequestEviction{kChain, 9}}}));
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::grivix
