// Organisation audiences: the audience key of an organisation, the audience of an installed
// authority, and the registration table's member removal.
#include "src/adapter/qel/behavior/sensing/org_audience.hpp"

#include "tests/support/test_bytes.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace qel::sensing {
inline namespace QEL_TEST_LOCAL {

// Whole seconds as a Duration, so the case tables below can give intervals as plain numbers.
Duration secs(uint64_t s) { return Duration::from_secs(s); }

// Fills the key with 1, 2, … up to k.size(), so byte 0 holds 1; the pinned digest in the next test
// is taken over exactly these bytes.
Key32 ascending() {
  Key32 k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i + 1);
  return k;
}

TEST(OrgAudienceKey, IsTheOrganisationsDerivedCommitment) {
  // Pinned (b3sum --derive-key with the audience context over bytes 01..20), so the label cannot
  // drift.
  EXPECT_EQ(wire::testing::hex(org_audience_key_for(ascending())),
            "fc500651489e4dfd9a73b0c8cf514c2e44981caef83f1960269ade1527dd7396");
  identity::NodeAuthorityConfig authority;
  authority.owner_org = ascending();
  // A non-default generation makes the org_block comparison below check a specific certificate
  // rather than two default-built ones.
  authority.owner_cert.generation = 4;
  // The audience key comes from owner_org alone, and owner_cert is carried over as the org block.
  const OrgAudience audience = org_audience_key(authority);
  EXPECT_EQ(audience.audience_key, org_audience_key_for(ascending()));
  EXPECT_EQ(audience.org_block, authority.owner_cert);
}

// Every registration in these tests goes under this one key, so with_members and the test bodies
// address the same entry.
const RegistrationKey kKey = RegistrationKey::at_node(9, Key32{1}, Key32{2});

// Each pair is (member, interval in seconds); every member gets the same "temp" interest,
// generation 7 and org_scoped true, which the removal test checks afterwards.
std::unique_ptr<RegistrationTable> with_members(std::initializer_list<std::pair<uint64_t, uint64_t>> members) {
  auto t = std::make_unique<RegistrationTable>();
  auto interest = std::make_shared<const SensingInterest>(SensingInterest{.name = "temp"});
  // Only the first add creates the registration and fixes its generation at 7; later adds to the
  // same key keep it, as AddingAMemberLowersTheIntervalOnly shows.
  for (const auto& [member, s] : members) t->add_member(kKey, interest, member, secs(s), 7, true);
  return t;
}

// The registration's interval is the smallest member interval; removal answers Register when that
// smallest value changes, Keep when it does not (or the member is absent) and Withdraw when no
// member is left.
TEST(RegistrationTable, RemovingAMemberRegistersAtTheNextIntervalKeepsOrWithdraws) {
  struct Case {
    const char* what;
    std::initializer_list<std::pair<uint64_t, uint64_t>> members;
    uint64_t remove;
    MemberRemoval::Kind kind;
    uint64_t interval_after;  // 0: the registration is gone
  };
  // For example, dropping the 1 s member of {1 s, 5 s} leaves 5 s as the smallest, so Register at
  // 5; dropping the 5 s member leaves 1 s, so Keep. With two 2 s members, the other still holds 2
  // s.
  const Case cases[] = {
      {"the 1 s member of {1 s, 5 s}", {{1, 1}, {2, 5}}, 1, MemberRemoval::Kind::Register, 5},
      {"the 5 s member of {1 s, 5 s}", {{1, 1}, {2, 5}}, 2, MemberRemoval::Kind::Keep, 1},
      {"the only member", {{1, 1}}, 1, MemberRemoval::Kind::Withdraw, 0},
      {"a member it does not have", {{1, 1}}, 3, MemberRemoval::Kind::Keep, 1},
      {"one of two equal members", {{1, 2}, {2, 2}}, 1, MemberRemoval::Kind::Keep, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto t = with_members(c.members);
    // The preview runs first, on the unchanged table, and the removal then acts on that same
    // state, so matching kinds show the preview predicts the removal.
    const MemberRemoval preview = t->preview_member_removal(kKey, c.remove);
    const MemberRemoval removed = t->remove_member(kKey, c.remove);
    EXPECT_EQ(preview.kind, removed.kind) << "the preview foretells the removal";
    EXPECT_EQ(removed.kind, c.kind);
    // Register and Withdraw both return the registration's interest; Keep is not checked for one.
    if (c.kind != MemberRemoval::Kind::Keep) {
      ASSERT_TRUE(removed.interest);
      EXPECT_EQ(removed.interest->name, "temp");
    }
    if (c.kind == MemberRemoval::Kind::Register) {
      EXPECT_EQ(removed.interval, secs(c.interval_after));
    }
    const auto after = t->lookup(kKey);
    // The registration remains exactly when some member remains; Withdraw leaves nothing to look
    // up.
    ASSERT_EQ(after.has_value(), c.interval_after != 0);
    if (after) {
      EXPECT_EQ(after->interval, secs(c.interval_after));
      // Removals keep the generation and org_scoped flag set by the first add.
      EXPECT_EQ(after->generation, 7u);
      EXPECT_TRUE(after->org_scoped);
    }
  }
}

// Lookups match on the key's kind and on every field, so an unaddressed key and an at_node key
// built from the same a and b are different entries.
TEST(RegistrationTable, AKeyIsItsKindAndEveryField) {
  auto t = std::make_unique<RegistrationTable>();
  const Key32 a{1}, b{2};
  t->add_member(RegistrationKey::unaddressed(a, b), std::make_shared<const SensingInterest>(), 1, secs(1), 1, false);
  EXPECT_TRUE(t->lookup(RegistrationKey::unaddressed(a, b)));
  EXPECT_FALSE(t->lookup(RegistrationKey{1, 0, a, b})) << "kind 1 with the same bytes is another key";
  EXPECT_FALSE(t->lookup(RegistrationKey::at_node(0, a, b)));
  // Removing a member under a key that has no registration answers Keep instead of failing.
  EXPECT_EQ(t->remove_member(RegistrationKey::at_node(0, a, b), 1).kind, MemberRemoval::Kind::Keep);
  // remove drops the whole registration, with all its members.
  t->remove(RegistrationKey::unaddressed(a, b));
  EXPECT_FALSE(t->lookup(RegistrationKey::unaddressed(a, b)));
}

TEST(RegistrationTable, AddingAMemberLowersTheIntervalOnly) {
  auto t = with_members({{1, 5}});
  // On an existing registration, the null interest and generation 99 are ignored. Only a smaller
  // interval (2 s < 5 s) changes the registration; the 9 s add changes the member count alone.
  t->add_member(kKey, nullptr, 2, secs(2), 99, false);
  t->add_member(kKey, nullptr, 3, secs(9), 99, false);
  const auto r = t->lookup(kKey);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->interval, secs(2));
  EXPECT_EQ(r->members, 3u);
  EXPECT_EQ(r->generation, 7u) << "an existing registration keeps its incarnation";
  ASSERT_TRUE(r->interest);
}

// Members hold 2, 2, 7 and 9 s. Removing one 2 s member leaves another at 2, so Keep; removing the
// second leaves 7 and 9, so Register at 7.
TEST(RegistrationTable, TheNextIntervalIsTheSmallestOfEveryRemainingMember) {
  auto t = with_members({{1, 2}, {2, 2}, {3, 7}, {4, 9}});
  EXPECT_EQ(t->remove_member(kKey, 1).kind, MemberRemoval::Kind::Keep) << "another member holds 2 s";
  const MemberRemoval next = t->remove_member(kKey, 2);
  EXPECT_EQ(next.kind, MemberRemoval::Kind::Register);
  EXPECT_EQ(next.interval, secs(7));
  // A member asking again for more leaves the registration's interval below every member's.
  t->add_member(kKey, nullptr, 3, secs(8), 7, true);
  t->add_member(kKey, nullptr, 5, secs(20), 7, true);
  // After member 5 goes, members 3 (8 s) and 4 (9 s) remain, so the next interval is 8 rather than
  // the registration's stale 7.
  EXPECT_EQ(t->preview_member_removal(kKey, 5).interval, secs(8));
  EXPECT_EQ(t->remove_member(kKey, 5).kind, MemberRemoval::Kind::Register);
  EXPECT_EQ(t->lookup(kKey)->interval, secs(8));
}

// current_register reads the registration as it stands and changes nothing; remove answers true
// only while there is a registration to drop.
TEST(RegistrationTable, TheCurrentRegisterIsTheRegistrationsIntervalWhateverItsGeneration) {
  auto t = with_members({{1, 1}, {2, 5}});
  const auto before = t->current_register(kKey);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->kind, MemberRemoval::Kind::Register);
  EXPECT_EQ(before->interval, secs(1));
  EXPECT_EQ(before->interest, t->lookup(kKey)->interest);
  (void)t->remove_member(kKey, 1);
  EXPECT_EQ(t->current_register(kKey)->interval, secs(5));
  EXPECT_TRUE(t->has_member(kKey, 2));
  EXPECT_FALSE(t->has_member(kKey, 1));
  EXPECT_EQ(t->lookup(kKey)->members, 1u) << "nothing changed by looking";
  EXPECT_TRUE(t->remove(kKey));
  EXPECT_FALSE(t->remove(kKey));
  EXPECT_FALSE(t->current_register(kKey));
  EXPECT_FALSE(t->has_member(kKey, 2));
  // Each call to fresh_generation yields a new value.
  EXPECT_NE(t->fresh_generation(), t->fresh_generation());
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::sensing
