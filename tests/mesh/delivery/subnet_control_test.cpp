// Subnet control records: authority and signer checks, validity windows, records kept, and floors
// that sweep out the admissions and gateway memberships they revoke, also when the floor store
// cannot persist them.
#include "src/adapter/qel/mesh/delivery/subnet_control.hpp"

#include "src/adapter/qel/mesh/delivery/event_delivery.hpp"
#include "tests/mesh/delivery_fixture.hpp"
#include "tests/subnet/fixtures.hpp"
#include "tests/support/fault_env.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using namespace subnet;
using namespace subnet::testing;

// The wall-clock second count used as "now" by every window check except the ones run at 0.
constexpr uint64_t kNow = 1'700'000'000;
const AuthorityId kAuthority = bytes32(0xA1);
const AuthorityId kOtherAuthority = bytes32(0xB2);
// kChild is the subnet used wherever a subnet other than kSubnet is needed: the requested subnet
// of admissions and the third gateway membership.
const SubnetId kSubnet = SubnetId::from_levels(10);
const SubnetId kChild = SubnetId::from_levels(10, 1);
constexpr uint32_t kEpoch = 3;

// root() is kAuthority's only key; stranger() belongs to no configured authority.
wire::Ed25519SigningKey root() { return key_of(1); }
wire::Ed25519SigningKey stranger() { return key_of(9); }

SubnetTables make_tables() {
  // Two authorities, each trusting one key: kAuthority trusts key 1 and kOtherAuthority trusts key
  // 2. The tables are built with no store.
  return SubnetTables::create(nullptr,
                              {authority_of(kAuthority, {root().public_key()}),
                               authority_of(kOtherAuthority, {key_of(2).public_key()})},
                              {}, std::make_shared<AdmissionRateLimiter>(64, 8, 1));
}

template <typename Record>
Record header(Record r, const AuthorityId& authority = kAuthority) {
  // Stamps authority, epoch and subnet, the three parts of subnet_record_key, so every record
  // built through header() with the same authority shares one key.
  r.authority_id = authority;
  r.topology_epoch = kEpoch;
  r.subnet = kSubnet;
  return r;
}

GatewayAdvertisement advertisement(uint64_t not_before, uint64_t not_after,
                                   const wire::Ed25519SigningKey& key = root()) {
  GatewayAdvertisement a = header(GatewayAdvertisement{});
  a.body_first.fill(5);
  a.not_before = not_before;
  a.not_after = not_after;
  // Signed only after every field is set; changing any field afterwards, as `forged` does, breaks
  // the signature.
  return signed_record(a, key);
}

ExportPolicy policy(uint64_t not_before, uint64_t not_after) {
  ExportPolicy p = header(ExportPolicy{});
  p.entries = {1, 2, 3};
  p.policy_value = 7;
  p.not_before = not_before;
  p.not_after = not_after;
  return signed_record(p, root());
}

std::vector<uint8_t> bytes_of(const SubnetAuthMessage& m) { return encode_subnet_auth_message(m); }

SubnetAdmission admission(const AuthorityId& authority, uint64_t change_count, const SubjectKey& subject = bytes32(0x51),
                          uint8_t rights = 1) {
  // A floor_change_count of 0 places the admission before any floor was applied; the sweep
  // compares this count against the authority's current one.
  SubnetAdmission a;
  a.authority_id = authority;
  a.subject = subject;
  a.floor_change_count = change_count;
  a.requested_subnet = kChild;
  a.credential_subnet = kSubnet;
  a.topology_epoch = kEpoch;
  a.generation = 1;
  a.requested_rights = rights;
  return a;
}

TEST(SubnetControl, RecordsOfUnknownAuthoritiesForeignSignersOrBadSignaturesAreSkipped) {
  const SubnetTables t = make_tables();
  SubnetDescriptor d = header(SubnetDescriptor{});
  d.body.fill(3);

  // Three bytes that do not decode as a control message.
  EXPECT_EQ(apply_subnet_control_message(std::vector<uint8_t>{1, 1, 2}, t, nullptr, kNow),
            SubnetControlOutcome::Undecodable);
  // Authority 0xCC is not configured, so the record is refused before its signer is looked at.
  EXPECT_EQ(apply_subnet_control_message(bytes_of(signed_record(header(d, bytes32(0xCC)), root())), t, nullptr, kNow),
            SubnetControlOutcome::UnknownAuthority);
  // A root of another configured authority is a foreign signer here.
  EXPECT_EQ(apply_subnet_control_message(bytes_of(signed_record(d, key_of(2))), t, nullptr, kNow),
            SubnetControlOutcome::ForeignSigner);
  EXPECT_EQ(apply_subnet_control_message(bytes_of(signed_record(d, stranger())), t, nullptr, kNow),
            SubnetControlOutcome::ForeignSigner);
  SubnetDescriptor forged = signed_record(d, root());
  // Flips one bit of the signed body, so the signature no longer matches.
  forged.body[0] ^= 1;
  EXPECT_EQ(apply_subnet_control_message(bytes_of(forged), t, nullptr, kNow), SubnetControlOutcome::BadSignature);
  // None of the refused records was kept.
  EXPECT_EQ(t.control_records->descriptors.size(), 0u);

  EXPECT_EQ(apply_subnet_control_message(bytes_of(signed_record(d, root())), t, nullptr, kNow),
            SubnetControlOutcome::Stored);
  EXPECT_EQ(t.control_records->descriptors.get(subnet_record_key(kAuthority, kEpoch, kSubnet)),
            signed_record(d, root()));
}

TEST(SubnetControl, AdvertisementsAndPoliciesMustBeCurrentWithinSixtySeconds) {
  struct Case {
    const char* what;
    uint64_t not_before, not_after;
    SubnetControlOutcome outcome;
  };
  // The window has 60 s of slack on each side: a record expired 59 s ago is kept but one expired
  // 60 s ago is not, and a start 60 s ahead is accepted but 61 s is not. The full 0..UINT64_MAX
  // range must not overflow that slack.
  const Case cases[] = {
      {"not_after 59 s ago", kNow - 1000, kNow - 59, SubnetControlOutcome::Stored},
      {"not_after 60 s ago", kNow - 1000, kNow - 60, SubnetControlOutcome::OutsideWindow},
      {"not_before 60 s ahead", kNow + 60, kNow + 1000, SubnetControlOutcome::Stored},
      {"not_before 61 s ahead", kNow + 61, kNow + 1000, SubnetControlOutcome::OutsideWindow},
      {"a window ending at the top of the range", 0, UINT64_MAX, SubnetControlOutcome::Stored},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Fresh tables for each case, so the kept counts reflect only that case.
    const SubnetTables t = make_tables();
    EXPECT_EQ(apply_subnet_control_message(bytes_of(advertisement(c.not_before, c.not_after)), t, nullptr, kNow),
              c.outcome);
    EXPECT_EQ(apply_subnet_control_message(bytes_of(policy(c.not_before, c.not_after)), t, nullptr, kNow), c.outcome);
    const size_t kept = c.outcome == SubnetControlOutcome::Stored ? 1 : 0;
    EXPECT_EQ(t.control_records->advertisements.size(), kept);
    EXPECT_EQ(t.control_records->export_policies.size(), kept);
  }
  // Before the epoch the clock reads 0: a window starting at 60 still holds.
  const SubnetTables t = make_tables();
  EXPECT_EQ(apply_subnet_control_message(bytes_of(advertisement(60, 100)), t, nullptr, 0), SubnetControlOutcome::Stored);
  // A later record replaces the one kept for its key.
  EXPECT_EQ(apply_subnet_control_message(bytes_of(advertisement(60, 200)), t, nullptr, 0), SubnetControlOutcome::Stored);
  // The kept record has not_after 200, so the second record replaced the first under the same key.
  EXPECT_EQ(t.control_records->advertisements.get(subnet_record_key(kAuthority, kEpoch, kSubnet))->not_after, 200u);
}

struct FloorSweep : ::testing::Test {
  SubnetTables t = make_tables();
  void SetUp() override {
    // Admissions 1 and 2, from different authorities, both at change count 0. Memberships 10 and
    // 11 on kSubnet hold credentials 3 and 5; membership 12 is on kChild.
    t.admitted->insert_or_assign(1, admission(kAuthority, 0));
    t.admitted->insert_or_assign(2, admission(kOtherAuthority, 0));
    t.gateway_memberships->insert(10, GatewayMembership{kSubnet, bytes32(0x51), 3});
    t.gateway_memberships->insert(11, GatewayMembership{kSubnet, bytes32(0x51), 5});
    t.gateway_memberships->insert(12, GatewayMembership{kChild, bytes32(0x51), 1});
  }
  std::vector<uint8_t> floor(uint64_t sequence, uint32_t value, const wire::Ed25519SigningKey& key = root()) {
    // Every floor here targets kAuthority, kEpoch and kSubnet; only the sequence, the value and
    // the signing key vary.
    return bytes_of(subnet_floor(kAuthority, kEpoch, kSubnet, sequence, value, key));
  }
};

TEST_F(FloorSweep, ARisenSubnetFloorRemovesTheAdmissionsAndCredentialsBelowIt) {
  // A floor signed by an unknown key is refused and sweeps nothing.
  EXPECT_EQ(apply_subnet_control_message(floor(1, 5, stranger()), t, nullptr, kNow), SubnetControlOutcome::FloorRefused);
  EXPECT_EQ(t.admitted->size(), 2u);
  EXPECT_EQ(t.gateway_memberships->size(), 3u);

  EXPECT_EQ(apply_subnet_control_message(floor(1, 5), t, nullptr, kNow), SubnetControlOutcome::FloorApplied);
  // Credential 3 of membership 10 is below 5; credential 5 of membership 11 is not.
  EXPECT_EQ(subnet_floor_at(*t.floors, kAuthority, kEpoch, kSubnet), 5u);
  // Admitted before the rise, of that authority: gone. The other authority's stays.
  EXPECT_FALSE(t.admitted->get(1).has_value());
  EXPECT_TRUE(t.admitted->get(2).has_value());
  // Below the floor, on the floor's subnet: gone. At the floor, or another subnet: kept.
  EXPECT_FALSE(t.gateway_memberships->get(10).has_value());
  EXPECT_TRUE(t.gateway_memberships->get(11).has_value());
  EXPECT_TRUE(t.gateway_memberships->get(12).has_value());

  // Admitted after the rise (it carries the new change count): a stale floor record removes nothing.
  t.admitted->insert_or_assign(3, admission(kAuthority, floor_change_count(*t.floors, kAuthority)));
  // Re-sending sequence 1 with the same value leaves the floor unchanged, and the new admission
  // survives.
  EXPECT_EQ(apply_subnet_control_message(floor(1, 5), t, nullptr, kNow), SubnetControlOutcome::FloorUnchanged);
  EXPECT_TRUE(t.admitted->get(3).has_value());
}

TEST_F(FloorSweep, AFloorStillSweepsWhenItsAppendFails) {
  qel::test::TempDir dir;
  qel::test::FaultEnv env;
  auto opened = SubnetFloorStore::open(dir / "enroll", env);
  ASSERT_TRUE(opened.ok());
  SubnetFloorStore& store = *opened->store;

  // The first floor is stored, so the store holds exactly one record before the failure.
  EXPECT_EQ(apply_subnet_control_message(floor(1, 2), t, &store, kNow), SubnetControlOutcome::FloorApplied);
  EXPECT_EQ(store.size(), 1u);
  // Re-admits entry 1 at the current change count, so only the coming rise can sweep it.
  t.admitted->insert_or_assign(1, admission(kAuthority, floor_change_count(*t.floors, kAuthority)));

  // Making rename fail with EIO makes the append fail; the outcome says the floor was not
  // persisted.
  env.rename_error = EIO;
  EXPECT_EQ(apply_subnet_control_message(floor(2, 5), t, &store, kNow), SubnetControlOutcome::FloorNotPersisted);
  env.rename_error = 0;
  // The store still holds only the first record, yet in memory the floor is 5 and the sweep below
  // has already run.
  EXPECT_EQ(store.size(), 1u);
  EXPECT_EQ(subnet_floor_at(*t.floors, kAuthority, kEpoch, kSubnet), 5u);
  EXPECT_FALSE(t.admitted->get(1).has_value());
  EXPECT_FALSE(t.gateway_memberships->get(10).has_value());
  EXPECT_TRUE(t.gateway_memberships->get(11).has_value());
}

TEST_F(FloorSweep, ARisenSubjectFloorRemovesWhatItRevokesOfThatSubject) {
  const SubjectKey revoked = bytes32(0x51);
  const SubjectKey other = bytes32(0x52);
  t.admitted->insert_or_assign(3, admission(kAuthority, 0, other));
  // Same subject and authority as admission 1, but with requested right 4 instead of 1.
  t.admitted->insert_or_assign(4, admission(kAuthority, 0, revoked, /*rights=*/4));  // a right the floor leaves
  t.gateway_memberships->insert(13, GatewayMembership{kSubnet, other, 1});

  const auto record = bytes_of(subject_floor(kAuthority, kEpoch, kSubnet, revoked, /*rights=*/1, 1, 4, root()));
  EXPECT_EQ(apply_subnet_control_message(record, t, nullptr, kNow), SubnetControlOutcome::FloorApplied);
  EXPECT_FALSE(t.admitted->get(1).has_value());  // the subject, right 1, in the floor's subnet tree
  EXPECT_TRUE(t.admitted->get(2).has_value());   // another authority
  EXPECT_TRUE(t.admitted->get(3).has_value());   // another subject
  EXPECT_TRUE(t.admitted->get(4).has_value());   // a right the floor does not name
  EXPECT_FALSE(t.gateway_memberships->get(10).has_value());  // credential 3 below 4
  EXPECT_TRUE(t.gateway_memberships->get(11).has_value());   // credential 5
  EXPECT_TRUE(t.gateway_memberships->get(12).has_value());   // another subnet
  EXPECT_TRUE(t.gateway_memberships->get(13).has_value());   // another subject

  // Applying the same record a second time raises nothing, so nothing more is swept.
  EXPECT_EQ(apply_subnet_control_message(record, t, nullptr, kNow), SubnetControlOutcome::FloorUnchanged);
}

TEST(SubnetControlStream, EventsOnTheControlStreamAreAppliedAndStillDelivered) {
  test::DeliveryFixture f([](MeshNodeConfig& c) {
    c.subnet_control_stream = 77;
    c.subnet_authorities = {authority_of(kAuthority, {root().public_key()})};
  });
  // Sets the wall clock to kNow, the time the control records are checked against.
  f.m.clock.set_wall(WallTime(std::chrono::seconds(kNow)));
  const auto floor = bytes_of(subnet_floor(kAuthority, kEpoch, kSubnet, 1, 6, root()));
  // Stream 76 is not the configured control stream, so the floor is only delivered, not applied.
  deliver_event_data(wire::PacketHeader{.stream_id = 76}, test::events_of({floor}), test::kPeerNode, *f.session, f.refs);
  EXPECT_EQ(subnet_floor_at(*f.refs.subnets.floors, kAuthority, kEpoch, kSubnet), 0u);

  // On stream 77 the floor is applied, and the next event still travels alongside it.
  deliver_event_data(wire::PacketHeader{.stream_id = 77}, test::events_of({floor, {1, 2, 3}}), test::kPeerNode,
                     *f.session, f.refs);
  EXPECT_EQ(subnet_floor_at(*f.refs.subnets.floors, kAuthority, kEpoch, kSubnet), 6u);
  // Both events land on the shard that stream 77 maps to, in the order they were sent, with the
  // floor first.
  const uint16_t shard = shard_index(77, f.config.shard_count);
  EXPECT_EQ(f.refs.delivery.shards->pop(shard)->event.size(), floor.size());
  EXPECT_EQ(f.refs.delivery.shards->pop(shard)->event.size(), 3u);
}

}  // namespace
}  // namespace qel::mesh
