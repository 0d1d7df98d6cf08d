#include "src/adapter/qel/subnet/floors.hpp"

#include "tests/subnet/fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>
#include <vector>

namespace qel::subnet {
inline namespace QEL_TEST_LOCAL {

using namespace qel::subnet::testing;
using R = SubnetRejectReason;

const AuthorityId kAuth = bytes32(0xA1);
const AuthorityId kOther = bytes32(0xA2);
const SubjectKey kSubject = bytes32(0x5E);
constexpr uint32_t kEpoch = 3;
const SubnetId k10 = SubnetId::from_levels(10);
const SubnetId k10_20 = SubnetId::from_levels(10, 20);
const SubnetId k10_21 = SubnetId::from_levels(10, 21);
const SubnetId k10_20_30 = SubnetId::from_levels(10, 20, 30);

class SubnetFloorsTest : public ::testing::Test {
 protected:
  wire::Ed25519SigningKey root = key_of(0x01);
  wire::Ed25519SigningKey root2 = key_of(0x02);
  wire::Ed25519SigningKey stranger = key_of(0x03);
  SubnetAuthority authority = authority_of(kAuth, {root.public_key(), root2.public_key()});
  SubnetAuthority other = authority_of(kOther, {root.public_key()});
  SubnetFloors floors;

  Result<bool, R> apply(SubnetId subnet, uint64_t seq, uint32_t floor, const AuthorityId& a = kAuth) {
    return verify_subnet_floor(floors, subnet_floor(a, kEpoch, subnet, seq, floor, root), a == kAuth ? authority : other);
  }
  Result<bool, R> apply_subject(SubnetId subnet, uint8_t rights, uint64_t seq, uint32_t floor) {
    return verify_subject_floor(floors, subject_floor(kAuth, kEpoch, subnet, kSubject, rights, seq, floor, root),
                                authority);
  }
  bool revokes(SubnetId subnet, uint8_t rights, uint32_t generation, bool force = false) {
    return subject_floor_revokes(floors, kAuth, kEpoch, kSubject, subnet, rights, generation, force);
  }
};

TEST_F(SubnetFloorsTest, SequenceAndFloorRuleTable) {
  struct Step {
    uint64_t seq;
    uint32_t floor;
    bool changed;
    StoredSubnetFloor stored;
  };
  const Step steps[] = {
      {5, 3, true, {5, 3}},
      {6, 3, false, {5, 3}},  // larger sequence, same floor: stale, the sequence stays
      {4, 9, false, {5, 3}},  // larger floor, smaller sequence: stale
      {5, 9, false, {5, 3}},  // equal sequence
      {7, 2, false, {5, 3}},  // lower floor
      {7, 4, true, {7, 4}},
      {UINT64_MAX, UINT32_MAX, true, {UINT64_MAX, UINT32_MAX}},
      {UINT64_MAX, UINT32_MAX, false, {UINT64_MAX, UINT32_MAX}},
  };
  for (const Step& s : steps) {
    const auto r = apply(k10, s.seq, s.floor);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, s.changed) << s.seq << "/" << s.floor;
    EXPECT_EQ(stored_subnet_floor(floors, kAuth, kEpoch, k10), s.stored) << s.seq << "/" << s.floor;
  }
  EXPECT_EQ(floor_change_count(floors, kAuth), 3u);
}

TEST_F(SubnetFloorsTest, FirstFloorZeroIsStoredButIsNoRise) {
  EXPECT_EQ(*apply(k10, 5, 0), false);
  EXPECT_EQ(stored_subnet_floor(floors, kAuth, kEpoch, k10), (StoredSubnetFloor{5, 0}));
  EXPECT_EQ(floor_change_count(floors, kAuth), 0u);
  // The stored sequence now gates the next record.
  EXPECT_EQ(*apply(k10, 5, 1), false);
  EXPECT_EQ(*apply(k10, 6, 1), true);
  EXPECT_EQ(floor_change_count(floors, kAuth), 1u);
}

TEST_F(SubnetFloorsTest, ChangeCounterCountsRisesPerAuthority) {
  EXPECT_TRUE(*apply(k10, 1, 1));
  EXPECT_TRUE(*apply(k10_21, 1, 1));
  EXPECT_FALSE(*apply(k10_21, 1, 1));
  EXPECT_EQ(floor_change_count(floors, kAuth), 2u);
  EXPECT_EQ(floor_change_count(floors, kOther), 0u);
  EXPECT_TRUE(*apply(k10, 1, 1, kOther));
  EXPECT_EQ(floor_change_count(floors, kAuth), 2u);
  EXPECT_EQ(floor_change_count(floors, kOther), 1u);
}

TEST_F(SubnetFloorsTest, ClearedTableActsAsNew) {
  ASSERT_TRUE(*apply(k10, 5, 7));
  ASSERT_TRUE(*apply_subject(k10_20, 1, 4, 9));
  ASSERT_TRUE(revokes(k10_20_30, 1, 3));
  clear_floors(floors);
  EXPECT_EQ(stored_subnet_floor(floors, kAuth, kEpoch, k10), std::nullopt);
  EXPECT_EQ(stored_subject_floor(floors, kAuth, kEpoch, k10_20, kSubject), std::nullopt);
  EXPECT_EQ(subnet_floor_at(floors, kAuth, kEpoch, k10_20_30), 0u);
  EXPECT_EQ(floor_change_count(floors, kAuth), 0u);
  EXPECT_FALSE(revokes(k10_20_30, 1, 3));
  // No stale sequence gates the next records: a lower sequence is taken as the first one again.
  EXPECT_TRUE(*apply(k10, 1, 2));
  EXPECT_EQ(stored_subnet_floor(floors, kAuth, kEpoch, k10), (StoredSubnetFloor{1, 2}));
  EXPECT_EQ(floor_change_count(floors, kAuth), 1u);
  EXPECT_TRUE(*apply_subject(k10_20, 1, 1, 2));
  EXPECT_TRUE(revokes(k10_20_30, 1, 1));
  EXPECT_FALSE(revokes(k10_20_30, 1, 3));
}

TEST_F(SubnetFloorsTest, FloorAtIsTheAncestorMaximum) {
  EXPECT_EQ(subnet_floor_at(floors, kAuth, kEpoch, k10_20_30), 0u);
  ASSERT_TRUE(*apply(k10, 1, 7));
  EXPECT_EQ(subnet_floor_at(floors, kAuth, kEpoch, k10_20_30), 7u);
  ASSERT_TRUE(*apply(k10_20, 1, 9));
  EXPECT_EQ(subnet_floor_at(floors, kAuth, kEpoch, k10_20_30), 9u);
  EXPECT_EQ(subnet_floor_at(floors, kAuth, kEpoch, k10_21), 7u);
  EXPECT_EQ(subnet_floor_at(floors, kAuth, kEpoch, k10), 7u);
  EXPECT_EQ(subnet_floor_at(floors, kAuth, kEpoch, SubnetId::from_levels(11)), 0u);
  // A floor below the subnet does not apply upwards; other epochs and authorities are apart.
  EXPECT_EQ(subnet_floor_at(floors, kAuth, kEpoch, SubnetId::global()), 0u);
  EXPECT_EQ(subnet_floor_at(floors, kAuth, kEpoch + 1, k10_20_30), 0u);
  EXPECT_EQ(subnet_floor_at(floors, kOther, kEpoch, k10_20_30), 0u);
  ASSERT_TRUE(*apply(SubnetId::global(), 1, 11));
  EXPECT_EQ(subnet_floor_at(floors, kAuth, kEpoch, SubnetId::from_levels(200, 1)), 11u);
}

TEST_F(SubnetFloorsTest, VerificationRefusalsChangeNothing) {
  const SubnetFloorRecord good = subnet_floor(kAuth, kEpoch, k10, 1, 5, root);
  SubnetFloorRecord bad_sig = good;
  bad_sig.floor = 6;  // signed bytes changed after signing
  const SubnetAuthority rootless = authority_of(kAuth, {});
  struct Case {
    const char* name;
    SubnetFloorRecord record;
    const SubnetAuthority* authority;
    R want;
  };
  const Case cases[] = {
      {"other authority's record", subnet_floor(kOther, kEpoch, k10, 1, 5, root), &authority, R::wrong_authority},
      {"authority without roots", good, &rootless, R::unknown_authority},
      // A valid signature by a key that is no root of the authority.
      {"signer not a root", subnet_floor(kAuth, kEpoch, k10, 1, 5, stranger), &authority, R::issuer_not_authorized},
      {"bad signature", bad_sig, &authority, R::invalid_signature},
  };
  for (const Case& c : cases) {
    const auto r = verify_subnet_floor(floors, c.record, *c.authority);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name;
  }
  EXPECT_FALSE(stored_subnet_floor(floors, kAuth, kEpoch, k10).has_value());
  EXPECT_EQ(floor_change_count(floors, kAuth), 0u);

  // A second root signs as well as the first.
  EXPECT_TRUE(*verify_subnet_floor(floors, subnet_floor(kAuth, kEpoch, k10, 1, 5, root2), authority));

  // Subject floors go through the same checks under their own label.
  SubjectFloorRecord s = subject_floor(kAuth, kEpoch, k10, kSubject, 1, 1, 1, stranger);
  EXPECT_EQ(verify_subject_floor(floors, s, authority).error(), R::issuer_not_authorized);
  s = subject_floor(kAuth, kEpoch, k10, kSubject, 1, 1, 1, root);
  s.rights = 3;
  EXPECT_EQ(verify_subject_floor(floors, s, authority).error(), R::invalid_signature);
}

TEST_F(SubnetFloorsTest, SubjectFloorsPerRight) {
  ASSERT_TRUE(*apply_subject(k10, /*rights=*/5, /*seq=*/1, /*floor=*/4));
  EXPECT_EQ(stored_subject_floor(floors, kAuth, kEpoch, k10, kSubject), (StoredSubjectFloor{1, {4, 0, 4}}));
  struct Case {
    SubnetId subnet;
    uint8_t rights;
    uint32_t generation;
    bool force;
    bool revoked;
  };
  const Case cases[] = {
      {k10, 0b010, 1, false, false},      // bit 1 has no floor
      {k10, 0b001, 3, false, true},
      {k10, 0b001, 4, false, false},      // at the floor
      {k10, 0b100, 3, false, true},
      {k10, 0b110, 3, false, true},
      {k10_20_30, 0b001, 3, false, true},  // below the floor's subnet
      {SubnetId::from_levels(11), 0b001, 3, false, false},
      {SubnetId::global(), 0b001, 3, false, false},
      {k10, 0b001, 100, true, true},      // force ignores the generation
      {k10, 0b010, 0, true, false},       // but not the right
  };
  for (const Case& c : cases) {
    EXPECT_EQ(revokes(c.subnet, c.rights, c.generation, c.force), c.revoked)
        << c.subnet.text() << " rights " << int(c.rights) << " gen " << c.generation;
  }
  EXPECT_FALSE(subject_floor_revokes(floors, kAuth, kEpoch, bytes32(0x77), k10, 1, 0, true));
  EXPECT_FALSE(subject_floor_revokes(floors, kAuth, kEpoch + 1, kSubject, k10, 1, 0, true));
  EXPECT_EQ(floor_change_count(floors, kAuth), 0u);  // subject floors leave the counters alone
}

TEST_F(SubnetFloorsTest, SubjectFloorReplacementRules) {
  ASSERT_TRUE(*apply_subject(k10, 0b001, 5, 4));
  // Larger sequence, lower floor: the sequence is kept, the floor stays, no rise.
  EXPECT_FALSE(*apply_subject(k10, 0b001, 6, 2));
  EXPECT_EQ(stored_subject_floor(floors, kAuth, kEpoch, k10, kSubject), (StoredSubjectFloor{6, {4, 0, 0}}));
  // Not a larger sequence: ignored even with a higher floor.
  EXPECT_FALSE(*apply_subject(k10, 0b001, 6, 9));
  // A larger sequence raising another right only.
  EXPECT_TRUE(*apply_subject(k10, 0b011, 7, 3));
  EXPECT_EQ(stored_subject_floor(floors, kAuth, kEpoch, k10, kSubject), (StoredSubjectFloor{7, {4, 3, 0}}));
  // First record with floor 0 is stored without a rise.
  EXPECT_FALSE(*apply_subject(k10_20, 0b111, 1, 0));
  EXPECT_EQ(stored_subject_floor(floors, kAuth, kEpoch, k10_20, kSubject), (StoredSubjectFloor{1, {0, 0, 0}}));
}

TEST_F(SubnetFloorsTest, ReplayAppliesKnownAuthoritiesAndSkipsOthers) {
  const std::vector<SubnetAuthority> configured{authority};
  const auto floor_bytes = encode_subnet_auth_message(subnet_floor(kAuth, kEpoch, k10, 1, 7, root));
  const auto subject_bytes =
      encode_subnet_auth_message(subject_floor(kAuth, kEpoch, k10, kSubject, 1, 1, 2, root));
  EXPECT_TRUE(replay_floor_record(floor_bytes, configured, floors).ok());
  EXPECT_TRUE(replay_floor_record(subject_bytes, configured, floors).ok());
  EXPECT_EQ(subnet_floor_at(floors, kAuth, kEpoch, k10_20), 7u);
  EXPECT_EQ(floor_change_count(floors, kAuth), 1u);
  EXPECT_TRUE(revokes(k10, 1, 1));
  // Replaying the same record again is stale, not an error.
  EXPECT_TRUE(replay_floor_record(floor_bytes, configured, floors).ok());
  EXPECT_EQ(floor_change_count(floors, kAuth), 1u);

  // An authority no longer configured: skipped silently, even with a bad signature.
  auto unknown = subnet_floor(kOther, kEpoch, k10, 1, 9, stranger);
  unknown.floor = 10;
  EXPECT_TRUE(replay_floor_record(encode_subnet_auth_message(unknown), configured, floors).ok());
  EXPECT_EQ(subnet_floor_at(floors, kOther, kEpoch, k10), 0u);

  // A record whose signature fails stops the replay with invalid_signature.
  auto forged = subnet_floor(kAuth, kEpoch, k10, 2, 8, root);
  forged.floor = 9;
  const auto r = replay_floor_record(encode_subnet_auth_message(forged), configured, floors);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), R::invalid_signature);
  EXPECT_EQ(fmt::format("subnet floor store replay refused: {}", r.error()),
            "subnet floor store replay refused: invalid_signature");

  // Undecodable bytes and other record kinds.
  EXPECT_EQ(replay_floor_record(std::vector<uint8_t>(157, 4), configured, floors).error(), R::invalid_format);
  SubnetDescriptor d;
  d.authority_id = kAuth;
  EXPECT_EQ(replay_floor_record(encode_subnet_auth_message(d), configured, floors).error(), R::invalid_format);
}

// Records for one key applied from several threads at once end in the state of applying them one
// after the other in order, whatever the interleaving, when their floors rise with their sequences
// (as an authority issues them): the newest record's floor and sequence are stored, and every rise
// is counted once.
TEST_F(SubnetFloorsTest, ConcurrentRecordsForOneKeyGiveTheSameResult) {
  constexpr int kThreads = 4;
  constexpr int kRecords = 48;
  std::vector<SubnetFloorRecord> records;
  std::vector<SubjectFloorRecord> subject_records;
  for (int i = 1; i <= kRecords; ++i) {
    records.push_back(subnet_floor(kAuth, kEpoch, k10, uint64_t(i), uint32_t(i), root));
    subject_records.push_back(
        subject_floor(kAuth, kEpoch, k10, kSubject, 0b101, uint64_t(i), uint32_t(i / 2), root));
  }

  for (int round = 0; round < 20; ++round) {
    SubnetFloors shared;
    std::vector<std::thread> threads;
    std::atomic<int> rises{0};
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::vector<int> order(kRecords);
        for (int i = 0; i < kRecords; ++i) order[i] = i;
        std::shuffle(order.begin(), order.end(), std::mt19937(unsigned(round * 31 + t)));
        for (const int i : order) {
          if (*verify_subnet_floor(shared, records[i], authority)) rises.fetch_add(1);
          (void)verify_subject_floor(shared, subject_records[i], authority);
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(stored_subnet_floor(shared, kAuth, kEpoch, k10), (StoredSubnetFloor{kRecords, kRecords}));
    EXPECT_EQ(floor_change_count(shared, kAuth), uint64_t(rises.load()));
    EXPECT_GE(rises.load(), 1);
    EXPECT_EQ(stored_subject_floor(shared, kAuth, kEpoch, k10, kSubject),
              (StoredSubjectFloor{kRecords, {kRecords / 2, 0, kRecords / 2}}));
  }
}

}  // namespace
}  // namespace qel::subnet
