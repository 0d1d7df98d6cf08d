// The release of an audience registration set: what it counts, what it removes from the audience
// state, what it leaves to other registrations, and that it takes no two locks together.
#include "src/adapter/qel/mesh/delivery/audience_registration.hpp"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <vector>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using sensing::AudienceEntry;
using sensing::AudienceInterest;
using sensing::AudienceKey;
using sensing::AudienceRegistrationEntry;
using sensing::AudienceScopeRecord;

// Keys built here differ only in their first byte, so set_key(1) < set_key(2) < set_key(3) in
// whatever order the set compares keys.
AudienceRegistrationSet::Key set_key(uint8_t b) {
  AudienceRegistrationSet::Key k{};
  k[0] = b;
  return k;
}

// Each b gives a distinct key: form 1, scope 40 + b (b = 2 gives 42), first key byte b. Entries
// made for different b never collide in the table or the state.
AudienceKey audience(uint8_t b) {
  AudienceKey k{.form = 1, .scope = 40u + b};
  k.key[0] = b;
  return k;
}

// Each fixture owns a fresh state, table and counters, so cases in a loop share nothing. The hooks
// log every call into `refreshed` and `expired`.
struct AudienceFixture {
  AudienceRegistrationParts parts{std::make_shared<sensing::OrgAudienceState>(),
                                  std::make_shared<sensing::AudienceRegistrationTable>(),
                                  std::make_shared<sensing::AudienceReleaseCounters>()};
  std::vector<std::vector<uint8_t>> refreshed;  // scopes, in call order
  std::vector<std::pair<std::vector<uint8_t>, uint8_t>> expired;  // (scope, flag), in call order

  // Interest `b`: audience key `b`, scope {b, outcome}, token `token`.
  static AudienceInterest interest(uint8_t b, uint64_t token, uint8_t outcome = 0) {
    // The scope's first byte is what the installed refresh hook matches against `serving`. Its
    // second byte is what expire_due returns, so `outcome` picks the counter a served interest
    // lands in.
    return AudienceInterest{.key = audience(b), .scope = AudienceScopeRecord{{b, outcome}}, .token = token};
  }

  // refresh yields a value for the scopes in `serving`; expire_due answers the scope's second byte.
  void install_hooks(std::vector<uint8_t> serving) {
    parts.state->install_release_hooks(
        {.refresh =
             [this, serving](const AudienceScopeRecord& s) -> std::optional<uint32_t> {
               refreshed.push_back(s.bytes);
               for (uint8_t b : serving) {
                 // A served scope yields b itself; any non-empty value takes the served path.
                 if (b == s.bytes[0]) return b;
               }
               return std::nullopt;
             },
         .expire_due =
             [this](const AudienceScopeRecord& s, uint8_t flag) {
               expired.emplace_back(s.bytes, flag);
               // interest(3, 7, 2) has scope {3, 2}, so this returns 2 and the release should bump
               // by_outcome[2].
               return s.bytes[1];
             }});
  }

  void put_table(uint8_t b, uint64_t token) {
    std::lock_guard lock(parts.table->mu);
    parts.table->entries[audience(b)] = AudienceRegistrationEntry{.token = token};
  }
  void put_state(uint8_t b, uint64_t token, uint64_t deadline = 500) {
    std::lock_guard lock(parts.state->mu);
    // Every entry gets holders 1 and, by default, deadline 500. Several entries therefore share
    // one deadline, which lets a test check that only the right deadline row goes.
    parts.state->entries[audience(b)] = AudienceEntry{.deadline = deadline, .holders = 1, .token = token};
    parts.state->deadlines.emplace(deadline, audience(b));
  }
  bool in_state(uint8_t b) const {
    std::lock_guard lock(parts.state->mu);
    return parts.state->entries.count(audience(b)) == 1;
  }
  // The deadline rows are keyed by deadline, not by audience, so finding an audience's row needs a
  // full scan.
  bool deadline_row(uint8_t b) const {
    std::lock_guard lock(parts.state->mu);
    for (const auto& [deadline, key] : parts.state->deadlines) {
      if (key == audience(b)) return true;
    }
    return false;
  }
  bool in_table(uint8_t b) const {
    std::lock_guard lock(parts.table->mu);
    return parts.table->entries.count(audience(b)) == 1;
  }

  // The handle shares the fixture's parts. Its release runs when the last reference to it goes, as
  // the ordering test shows.
  std::shared_ptr<const AudienceRegistrationHandle> registration(std::vector<AudienceInterest> interests) {
    return std::make_shared<const AudienceRegistrationHandle>(parts, std::move(interests));
  }
  // Releases a set holding one registration with `interests`.
  void release(std::vector<AudienceInterest> interests) {
    // The set is local, so returning destroys it along with the only reference to the handle,
    // which runs the release before `release` returns. A failed ASSERT returns early with the same
    // effect.
    AudienceRegistrationSet set;
    ASSERT_TRUE(set.insert(set_key(1), registration(std::move(interests))));
  }

  // Array order: by_outcome[0], by_outcome[1], by_outcome[2], then refresh_none.
  std::array<uint64_t, 4> counters() const {
    const auto& c = *parts.counters;
    return {c.by_outcome[0].load(), c.by_outcome[1].load(), c.by_outcome[2].load(), c.refresh_none.load()};
  }
};

TEST(AudienceRelease, ServedInterestsGoThroughExpireDueAndCountByOutcome) {
  struct Case {
    std::string name;
    std::vector<uint8_t> outcomes;
    std::array<uint64_t, 4> counted;
  };
  // Counts come from the outcome bytes. For example, {2, 0, 2, 2} gives by_outcome[0] = 1 and
  // by_outcome[2] = 3, with no refresh_none.
  const std::vector<Case> cases = {
      {"one of each", {0, 1, 2}, {1, 1, 1, 0}},
      {"repeated outcome", {2, 0, 2, 2}, {1, 0, 3, 0}},
      {"only zeros", {0, 0}, {2, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AudienceFixture f;
    std::vector<AudienceInterest> interests;
    std::vector<uint8_t> serving;
    for (size_t i = 0; i < c.outcomes.size(); ++i) {
      const auto b = static_cast<uint8_t>(i + 1);
      interests.push_back(AudienceFixture::interest(b, 7, c.outcomes[i]));
      serving.push_back(b);
      // Entries the served path must not look at.
      f.put_table(b, 7);
      // Table and state entries carry the interest's own token 7. The served path must leave them
      // in place even though the tokens match.
      f.put_state(b, 7);
    }
    f.install_hooks(serving);
    f.release(interests);

    EXPECT_EQ(f.counters(), c.counted);
    ASSERT_EQ(f.expired.size(), c.outcomes.size());
    for (size_t i = 0; i < c.outcomes.size(); ++i) {
      EXPECT_EQ(f.expired[i].first, interests[i].scope.bytes);  // interest order
      EXPECT_EQ(f.expired[i].second, 0);                        // always flag 0
      EXPECT_TRUE(f.in_table(interests[i].key.key[0]));
      EXPECT_TRUE(f.in_state(interests[i].key.key[0]));
    }
  }
}

TEST(AudienceRelease, UnservedInterestsRemoveOnlyTheirOwnOrphanedStateEntry) {
  struct Case {
    std::string name;
    std::optional<uint64_t> table_token;
    std::optional<uint64_t> state_token;
    bool state_kept;
  };
  constexpr uint64_t kMine = 7;
  constexpr uint64_t kOther = 8;
  // State is removed only when its token is mine and the table does not hold the audience under my
  // token. For example, table kOther with state kMine is removed, while table kMine with state
  // kMine is kept.
  const std::vector<Case> cases = {
      {"still registered under my token", kMine, kMine, true},
      {"table owned by another, state mine", kOther, kMine, false},
      {"table empty, state mine", std::nullopt, kMine, false},
      {"table owned by another, state another's", kOther, kOther, true},
      {"table empty, state another's", std::nullopt, kOther, true},
      {"nothing anywhere", std::nullopt, std::nullopt, false},
  };
  // Having no hooks and having a refresh that yields nothing must behave alike: both count as
  // refresh_none and neither calls expire_due.
  for (const bool hooks : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (hooks ? " (hooks yield none)" : " (no hooks)"));
      AudienceFixture f;
      if (hooks) f.install_hooks({});
      if (c.table_token) f.put_table(1, *c.table_token);
      if (c.state_token) f.put_state(1, *c.state_token);
      // Audience 2 shares deadline 500 with audience 1. Its row must survive the removal of
      // audience 1's row.
      f.put_state(2, kMine);  // a neighbour at the same deadline, not released

      f.release({AudienceFixture::interest(1, kMine)});

      EXPECT_EQ(f.counters(), (std::array<uint64_t, 4>{0, 0, 0, 1}));
      EXPECT_TRUE(f.expired.empty());
      EXPECT_EQ(f.in_table(1), c.table_token.has_value());  // the table is never changed
      const bool present = c.state_token.has_value() && c.state_kept;
      EXPECT_EQ(f.in_state(1), present);
      EXPECT_EQ(f.deadline_row(1), present);
      EXPECT_TRUE(f.in_state(2));
      EXPECT_TRUE(f.deadline_row(2));
    }
  }
}

TEST(AudienceRelease, RunsOnTheLastReferenceInKeyThenInterestOrderAndEmptiesTheSet) {
  AudienceFixture f;
  auto set = std::make_shared<AudienceRegistrationSet>();
  std::weak_ptr<const AudienceRegistrationHandle> watched;
  {
    // This registration is inserted first but under the highest key. Its interests are expected
    // last, so release order follows keys, not insertion.
    auto third = f.registration({AudienceFixture::interest(5, 1), AudienceFixture::interest(6, 1)});
    watched = third;
    // The inner scope drops the local pointer, leaving the set as the only owner; `watched` shows
    // when the set lets go.
    ASSERT_TRUE(set->insert(set_key(3), std::move(third)));
  }
  ASSERT_TRUE(set->insert(set_key(1), f.registration({AudienceFixture::interest(1, 1), AudienceFixture::interest(2, 1)})));
  ASSERT_TRUE(set->insert(set_key(2), f.registration({AudienceFixture::interest(3, 1)})));
  // Key 2 already holds a registration, so insert returns false and the size stays 3.
  EXPECT_FALSE(set->insert(set_key(2), f.registration({AudienceFixture::interest(9, 1)})));  // key taken
  EXPECT_FALSE(set->insert(set_key(4), nullptr));
  EXPECT_EQ(set->size(), 3u);

  // While the release runs, the set is already empty and its own lock is free.
  AudienceRegistrationSet* raw = set.get();
  std::vector<size_t> sizes_seen;
  f.parts.state->install_release_hooks(
      {.refresh =
           [&](const AudienceScopeRecord& s) -> std::optional<uint32_t> {
             f.refreshed.push_back(s.bytes);
             sizes_seen.push_back(raw->size());
             return std::nullopt;
           },
       .expire_due = [](const AudienceScopeRecord&, uint8_t) { return uint8_t{0}; }});

  // A second reference keeps the set alive, so resetting `set` alone must not release anything.
  auto other = set;
  set.reset();
  EXPECT_TRUE(f.refreshed.empty());  // another reference is left: nothing released
  EXPECT_FALSE(watched.expired());
  other.reset();

  // Key 1 gives interests 1 and 2, key 2 gives 3, and key 3 gives 5 and 6. Interest 9, the
  // rejected one, never appears.
  const std::vector<std::vector<uint8_t>> order = {{1, 0}, {2, 0}, {3, 0}, {5, 0}, {6, 0}};
  EXPECT_EQ(f.refreshed, order);
  // Every refresh saw size 0: the set is emptied before any hook runs, and size() did not block on
  // the set's lock.
  EXPECT_EQ(sizes_seen, std::vector<size_t>(5, 0));
  // All five interests yield nothing, so refresh_none is 5.
  EXPECT_EQ(f.counters(), (std::array<uint64_t, 4>{0, 0, 0, 5}));
  EXPECT_TRUE(watched.expired());  // the set let its registrations go
}

// Whether another thread can take `mu` now: false when anyone holds it.
bool free_elsewhere(wire::Mutex& mu) {
  // The try happens on another thread so that a lock held by the calling thread also counts as
  // taken. get() waits for the answer.
  return std::async(std::launch::async, [&mu] {
           if (!mu.try_lock()) return false;
           mu.unlock();
           return true;
         }).get();
}

TEST(AudienceRelease, HooksMayTakeTheTableAndStateLocks) {
  AudienceFixture f;
  int checks = 0;
  // First checks that no thread holds either lock, then takes each one in turn. A release holding
  // either lock across a hook call would fail the check.
  auto take_both = [&] {
    EXPECT_TRUE(free_elsewhere(f.parts.table->mu));
    EXPECT_TRUE(free_elsewhere(f.parts.state->mu));
    { std::lock_guard lock(f.parts.table->mu); }
    { std::lock_guard lock(f.parts.state->mu); }
    ++checks;
  };
  f.parts.state->install_release_hooks(
      {.refresh =
           [&](const AudienceScopeRecord& s) -> std::optional<uint32_t> {
             take_both();
             // Only interest 1 is served, so it alone goes on to expire_due.
             if (s.bytes[0] == 1) return 1;
             return std::nullopt;
           },
       .expire_due =
           [&](const AudienceScopeRecord&, uint8_t) {
             take_both();
             return uint8_t{1};
           }});
  // Audience 2 has state under token 7 and no table entry. As an unserved interest its state entry
  // is removed, with the hook free to lock.
  f.put_state(2, 7);

  f.release({AudienceFixture::interest(1, 7), AudienceFixture::interest(2, 7)});

  // Three hook calls: refresh and expire_due for interest 1, and refresh for interest 2.
  EXPECT_EQ(checks, 3);
  EXPECT_EQ(f.counters(), (std::array<uint64_t, 4>{0, 1, 0, 1}));
  EXPECT_FALSE(f.in_state(2));
}

}  // namespace
}  // namespace qel::mesh
