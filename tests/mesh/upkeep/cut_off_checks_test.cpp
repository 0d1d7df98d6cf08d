// Departures whose cut-off check waits: they are checked together at the next run, or at once
// when a whole batch waits, each exactly once.
#include "src/adapter/qel/mesh/upkeep/cut_off_checks.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

struct Recorder {
  std::vector<std::vector<uint64_t>> calls;  // the departed nodes of each call of the check

  CutOffChecks::Check check() {
    return [this](std::span<const Departure> d) {
      std::vector<uint64_t> nodes;
      for (const Departure& x : d) nodes.push_back(x.node);
      calls.push_back(std::move(nodes));
    };
  }
};

TEST(CutOffChecks, WaitingDeparturesAreCheckedOnceTogetherAtTheNextRun) {
  CutOffChecks checks;
  Recorder r;
  checks.install(r.check());
  checks.run();
  EXPECT_TRUE(r.calls.empty()) << "nothing waits: no call";

  checks.defer(Departure{.node = 1});
  checks.defer(Departure{.node = 2});
  EXPECT_TRUE(r.calls.empty()) << "a departure waits for the run";
  EXPECT_EQ(checks.waiting(), 2u);
  checks.run();
  ASSERT_EQ(r.calls.size(), 1u);
  EXPECT_EQ(r.calls[0], (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(checks.waiting(), 0u);
  checks.run();
  EXPECT_EQ(r.calls.size(), 1u) << "a departure is checked once";
}

TEST(CutOffChecks, AWholeBatchIsCheckedAtOnce) {
  CutOffChecks checks;
  Recorder r;
  checks.install(r.check());
  for (uint64_t n = 0; n + 1 < CutOffChecks::kBatch; ++n) checks.defer(Departure{.node = n});
  EXPECT_TRUE(r.calls.empty());
  checks.defer(Departure{.node = CutOffChecks::kBatch - 1});
  ASSERT_EQ(r.calls.size(), 1u) << "the departure that fills the batch checks it";
  EXPECT_EQ(r.calls[0].size(), CutOffChecks::kBatch);
  EXPECT_EQ(r.calls[0].back(), CutOffChecks::kBatch - 1);
  EXPECT_EQ(checks.waiting(), 0u);
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::mesh
