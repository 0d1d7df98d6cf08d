/*
 * AdmissionReplayConfig holds four limits for a replay cache: a global entry cap, a per-caller
 * cap, a reserve for the owner, and a cap per external organisation. check() reports the first
 * broken rule as a Kind with its text. try_validate() returns that error or a cache, while
 * validate() builds the cache or ends the process with the rule's text. A new cache starts empty,
 * and its caller and organisation tables get hash keys of their own.
 */
#include "src/adapter/qel/behavior/org_admission_replay.hpp"

#include "wire/src/error_text.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace qel::behavior {
inline namespace QEL_TEST_LOCAL {

using K = AdmissionReplayConfigError::Kind;

// The arguments follow the field order: max_entries, max_entries_per_caller,
// owner_reserved_entries, max_entries_per_external_org.
AdmissionReplayConfig config(uint64_t max, uint64_t per_caller, uint64_t reserve, uint64_t per_org) {
  return AdmissionReplayConfig{max, per_caller, reserve, per_org};
}

TEST(AdmissionReplayConfig, DefaultsAndSmallestValidConfig) {
  const AdmissionReplayConfig defaults;
  EXPECT_EQ(defaults, config(65536, 4096, 16384, 4096));
  // The external pool is max_entries minus the reserve: 65536 − 16384 = 49152.
  EXPECT_EQ(defaults.external_pool(), 49152u);
  EXPECT_TRUE(defaults.check().ok());
  // Here per-caller 1 < 2, reserve 1 < 2, and per-organisation 1 ≤ the pool of 2 − 1 = 1.
  EXPECT_TRUE(config(2, 1, 1, 1).check().ok());
}

TEST(AdmissionReplayConfig, FirstBrokenRuleWithItsText) {
  struct Case {
    AdmissionReplayConfig cfg;
    std::optional<K> want;
    const char* text;
  };
  // The rules are checked in order: max nonzero, per-caller nonzero, per-caller below max,
  // per-organisation nonzero, reserve below max, per-organisation within the pool. Each case
  // satisfies the earlier rules so that the intended rule is the first one broken.
  const Case cases[] = {
      // Every field 0: the rules apply in order.
      {config(0, 0, 0, 0), K::ZeroMaxEntries, "replay max_entries must be > 0"},
      {config(10, 0, 0, 0), K::ZeroPerCaller, "replay max_entries_per_caller must be > 0"},
      {config(10, 10, 0, 0), K::PerCallerNotBelowMax, "replay max_entries_per_caller (10) must be < max_entries (10)"},
      {config(10, 11, 0, 0), K::PerCallerNotBelowMax, "replay max_entries_per_caller (11) must be < max_entries (10)"},
      {config(10, 9, 0, 0), K::ZeroPerExternalOrg, "replay max_entries_per_external_org must be > 0"},
      {config(10, 9, 10, 1), K::OwnerReserveNotBelowMax,
       "replay owner_reserved_entries (10) must be < max_entries (10); a reserve at or above the global cap leaves "
       "external callers nothing"},
      {config(10, 9, 9, 2), K::PerExternalOrgAboveExternalPool,
       "replay max_entries_per_external_org (2) must be <= the external pool (1 = max_entries - "
       "owner_reserved_entries)"},
      {config(10, 9, 9, 1), std::nullopt, ""},
      {config(65536, 4096, 16384, 49153), K::PerExternalOrgAboveExternalPool,
       "replay max_entries_per_external_org (49153) must be <= the external pool (49152 = max_entries - "
       "owner_reserved_entries)"},
      {config(65536, 4096, 16384, 49152), std::nullopt, ""},
  };
  for (const Case& c : cases) {
    const auto r = c.cfg.check();
    if (!c.want) {
      EXPECT_TRUE(r.ok()) << c.cfg.max_entries;
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().kind, *c.want) << c.text;
    EXPECT_EQ(r.error().text(), c.text);
    // Formatting through fmt gives the same text as text().
    EXPECT_EQ(fmt::format("{}", r.error()), c.text);
    EXPECT_FALSE(c.cfg.try_validate().ok());
  }
}

TEST(AdmissionReplayConfig, ValidateBuildsAnEmptyCache) {
  const auto cache = AdmissionReplayConfig{}.validate();
  ASSERT_NE(cache, nullptr);
  EXPECT_EQ(cache->limits(), AdmissionReplayConfig{});
  EXPECT_EQ(cache->caller_entries(), 0u);
  EXPECT_EQ(cache->org_entries(), 0u);
  // All six bookkeeping counters start at zero.
  EXPECT_EQ(cache->bookkeeping(), (std::array<uint64_t, 6>{}));
  // Each table has its own hash key, and each cache draws fresh keys.
  EXPECT_NE(cache->caller_table_key(), cache->org_table_key());
  const auto other = config(2, 1, 1, 1).try_validate();
  ASSERT_TRUE(other.ok());
  EXPECT_NE((*other)->caller_table_key(), cache->caller_table_key());
}

// validate() ends the process on a bad config, so the death test matches the message text, with
// the parentheses escaped for the regex.
TEST(AdmissionReplayConfigDeathTest, InvalidConfigIsFatal) {
  EXPECT_DEATH((void)config(10, 10, 0, 1).validate(),
               "invalid AdmissionReplayConfig: replay max_entries_per_caller \\(10\\) must be < max_entries \\(10\\)");
}

}  // namespace
}  // namespace qel::behavior
