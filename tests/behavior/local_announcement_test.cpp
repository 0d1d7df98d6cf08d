// The node's own announcement: the field rules (ttl cap and whole seconds, timestamp before the
// epoch, the Noise key only when asked) and a signature that verifies strictly, also after the
// JSON round trip.
#include "src/adapter/qel/behavior/local_announcement.hpp"
#include "tests/support/test_keys.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace qel::behavior {
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;
using ::qel::testing::key_of;

// The result is the whole seconds of the Duration, capped at UINT32_MAX. The sub-second part is
// dropped, so 300 s plus 900 ms gives 300. Every value from 4,294,967,296 s upwards clamps to
// 4,294,967,295, and so does Duration::max().
TEST(LocalAnnouncement, TtlIsItsWholeSecondsCappedAtThirtyTwoBits) {
  EXPECT_EQ(announcement_ttl_secs(wire::Duration::from_secs(300)), 300u);
  EXPECT_EQ(announcement_ttl_secs(wire::Duration(300, 900'000'000)), 300u);
  EXPECT_EQ(announcement_ttl_secs(wire::Duration::from_secs(4'294'967'295)), 4'294'967'295u);
  EXPECT_EQ(announcement_ttl_secs(wire::Duration::from_secs(4'294'967'296)), 4'294'967'295u);
  EXPECT_EQ(announcement_ttl_secs(wire::Duration::max()), 4'294'967'295u);
}

// WallTime{} acts as the epoch, so 5 s plus 7 ns gives 5,000,000,007 ns. Both the epoch itself and
// any instant before it report 0 rather than a wrapped unsigned value.
TEST(LocalAnnouncement, TimestampIsNanosecondsSinceTheEpochAndZeroBeforeIt) {
  EXPECT_EQ(announcement_timestamp_ns(WallTime{} + 5s + 7ns), 5'000'000'007u);
  EXPECT_EQ(announcement_timestamp_ns(WallTime{}), 0u);
  EXPECT_EQ(announcement_timestamp_ns(WallTime{} - 1s), 0u);
}

TEST(LocalAnnouncement, FieldsFollowTheirRulesAndTheSignatureVerifiesStrictly) {
  // One fixed signing key builds the keypair, so node_id and entity_id can be compared against the
  // keypair's own derivations.
  const auto keypair = identity::EntityKeypair::from_signing_key(key_of(0x31));
  CapabilitySet set;
  collect_user_tag(set.tags, "edge");
  LocalAnnouncementFields fields;
  fields.version = 7;
  fields.ttl = wire::Duration::from_secs(300);
  fields.reflex_addr = wire::SocketAddr::v4({192, 0, 2, 1}, 4000);
  const WallTime now = WallTime{} + 1'700'000'000s;
  const CapabilityAnnouncement a = build_local_announcement(keypair, set, fields, now);
  EXPECT_EQ(a.node_id, keypair.node_id());
  EXPECT_EQ(a.entity_id, keypair.entity_id());
  EXPECT_EQ(a.version, 7u);
  EXPECT_EQ(a.ttl_secs, 300u);
  // 1,700,000,000 s times 10^9 is 1.7 × 10^18 ns, which still fits in uint64_t.
  EXPECT_EQ(a.timestamp_ns, 1'700'000'000'000'000'000u);
  EXPECT_EQ(a.hop_count, 0);
  EXPECT_EQ(a.capabilities, set);
  EXPECT_EQ(a.reflex_addr, fields.reflex_addr);
  EXPECT_FALSE(a.noise_pubkey) << "only when the node announces it";
  EXPECT_FALSE(a.owner_cert);
  EXPECT_TRUE(a.allowed_nodes.empty() && a.allowed_subnets.empty() && a.allowed_groups.empty());
  EXPECT_EQ(a.verify_signature(), SignatureCheck::Verified);
  // The parsed copy verifies only if the JSON round trip keeps every signed field byte for byte.
  const auto parsed = CapabilityAnnouncement::from_json(a.to_json());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->verify_signature(), SignatureCheck::Verified);

  // Giving the optional Noise key changes the signed content, so the second build must carry the
  // key and still verify.
  fields.noise_pubkey = std::array<uint8_t, 32>{9};
  const CapabilityAnnouncement with_key = build_local_announcement(keypair, set, fields, now);
  EXPECT_EQ(with_key.noise_pubkey, fields.noise_pubkey);
  EXPECT_EQ(with_key.verify_signature(), SignatureCheck::Verified);
  // Before the epoch the timestamp is 0 and the announcement still signs.
  const CapabilityAnnouncement early = build_local_announcement(keypair, set, fields, WallTime{} - 10s);
  EXPECT_EQ(early.timestamp_ns, 0u);
  EXPECT_EQ(early.verify_signature(), SignatureCheck::Verified);
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::behavior
