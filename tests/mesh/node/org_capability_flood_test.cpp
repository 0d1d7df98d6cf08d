// Organisation capability messages between real nodes on loopback, through the dispatcher's
// 0x0C04 branch: a message behind a valid organisation certificate travels a line of three nodes
// and lands in every store; one signed under a throwaway organisation goes no further than the
// first node and is not remembered there.
#include "src/adapter/qel/behavior/org_capability_tables.hpp"
#include "src/adapter/qel/identity/owner_cert.hpp"
#include "src/adapter/qel/mesh/core/subprotocol_ids.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "tests/support/mesh_kit.hpp"
#include "tests/support/test_keys.hpp"
#include "tests/support/test_bytes.hpp"

#include <gtest/gtest.h>

#include <mutex>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using behavior::Bytes32;
using qel::test::MeshKit;
using qel::test::wait_until;
using ::qel::testing::key_of;

using ::qel::wire::testing::filled;

asio::awaitable<void> send_event(std::shared_ptr<MeshNode> from, uint64_t to, std::vector<uint8_t> event) {
  auto sent = co_await from->send_subprotocol(to, kOrgCapabilitySubprotocol, event);
  if (!sent) ADD_FAILURE() << sent.error().text();
}

std::size_t rows(MeshNode& node) {
  behavior::OrgCapabilityStore& s = *node.tables()->capabilities.org.store;
  std::lock_guard lock(s.mutex());
  return s.size_locked();
}

uint64_t signature_checks(MeshNode& node) {
  return node.tables()->capabilities.org.cost->signature_checks.load();
}

// A line A - B - C of nodes of one organisation; A announces.
struct OrgLine : ::testing::Test {
  OrgLine() {
    kit.connect(0, 1);
    kit.connect(1, 2);
    now = identity::unix_seconds(kit.clock().wall());
    for (size_t i = 0; i < kit.size(); ++i) {
      auto a = std::make_shared<behavior::OrgCapabilityAuthority>();
      a->org = org_key.public_key();
      a->owner_audience = audience;
      a->owner_key = wire::Secret<32>(audience_key);
      a->own_subject = kit.node(i).entity_id();
      a->own_generation = 1;
      a->skew_secs = 30;
      kit.node(i).tables()->capabilities.org.publish_authority(a);
    }
    kit.start_all();
  }

  // A's message to the owner audience under a certificate signed by `issuer`.
  std::vector<uint8_t> message(const wire::Ed25519SigningKey& issuer, uint64_t issue) const {
    identity::OrgCert cert;
    cert.subject = announcer->entity_id();
    cert.not_before = now - 3600;
    cert.not_after = now + 86400;
    cert.generation = 1;
    cert.sign(issuer);
    behavior::CapabilitySet set;
    set.tags.insert(*behavior::Tag::parse("sensor:temp"));
    const auto record = behavior::OrgScopedAnnouncement::seal(*announcer, issuer.public_key(), cert, audience,
                                                              behavior::GrantId{}, audience_key, issue, now + 600,
                                                              behavior::org_capability_signing_bytes(set));
    EXPECT_TRUE(record);
    return behavior::encode_org_capability_event(*record, 0);
  }

  MeshKit kit{3};
  wire::Ed25519SigningKey org_key = key_of(0x51);
  Bytes32 audience = filled(0xA0);
  Bytes32 audience_key = filled(0x0B);
  uint64_t now = 0;
  std::shared_ptr<const identity::EntityKeypair> announcer = kit.node(0).identity();
};

TEST_F(OrgLine, AValidMessageIsForwardedAndAppliedAlongTheLine) {
  const std::vector<uint8_t> sent = message(org_key, 1);
  kit.rt().block_on(send_event(kit.node_ptr(0), kit.id(1), sent));
  // B forwards before it applies its own copy, and counts the insert after the row is in: wait
  // until both have counted theirs.
  const auto inserted = [&](size_t i) {
    return kit.node(i).tables()->capabilities.org.stats->of(behavior::OrgCapabilityOutcome::Inserted);
  };
  ASSERT_TRUE(wait_until([&] { return inserted(1) == 1 && inserted(2) == 1; })) << "C has the row, through B";
  EXPECT_EQ(rows(kit.node(1)), 1u);
  EXPECT_EQ(rows(kit.node(2)), 1u);
  EXPECT_EQ(kit.node(1).tables()->capabilities.org.flood->size(), 1u);
  EXPECT_EQ(kit.node(2).tables()->capabilities.org.flood->count_of(kit.id(1)), 1u) << "C got it from B";
  // B's forward was charged to its 0x0C04 stream towards C: the message (hop count raised, same
  // length) and 88 bytes of packet; nothing went back towards A.
  const auto forward_stream = [&](size_t from, size_t to) {
    const auto entry = kit.node(from).tables()->sessions.table->get(kit.id(to));
    return entry ? entry->session->streams().find_stream(kOrgCapabilitySubprotocol) : nullptr;
  };
  const auto to_c = forward_stream(1, 2);
  ASSERT_NE(to_c, nullptr);
  EXPECT_EQ(to_c->bytes_sent(), sent.size() + 88);
  if (const auto back = forward_stream(1, 0)) {
    EXPECT_EQ(back->bytes_sent(), 0u);
  }
  // The row is A's, under the owner audience.
  const auto key = behavior::org_row_key(behavior::kOwnerRowKind, org_key.public_key(), audience,
                                         kit.node(0).entity_id().bytes());
  behavior::OrgCapabilityStore& c = *kit.node(2).tables()->capabilities.org.store;
  std::lock_guard lock(c.mutex());
  ASSERT_NE(c.row_locked(key), nullptr);
  EXPECT_EQ(c.row_locked(key)->digests, std::vector<Bytes32>{behavior::capability_digest("sensor:temp")});
}

TEST_F(OrgLine, AThrowawayOrganisationIsNeitherForwardedNorRemembered) {
  const wire::Ed25519SigningKey throwaway = key_of(0x77);
  kit.rt().block_on(send_event(kit.node_ptr(0), kit.id(1), message(throwaway, 1)));
  ASSERT_TRUE(wait_until([&] { return signature_checks(kit.node(1)) == 1; }));
  EXPECT_EQ(kit.node(1).tables()->capabilities.org.flood->size(), 0u);
  EXPECT_EQ(rows(kit.node(1)), 0u);

  // A valid message after it reaches C; by then C has verified exactly one signature.
  kit.rt().block_on(send_event(kit.node_ptr(0), kit.id(1), message(org_key, 2)));
  ASSERT_TRUE(wait_until([&] { return rows(kit.node(2)) == 1; }));
  EXPECT_EQ(signature_checks(kit.node(2)), 1u) << "the throwaway copy never reached C";
  EXPECT_EQ(kit.node(1).tables()->capabilities.org.stats->get(behavior::OrgCapabilityStats::kRejected), 0u)
      << "refused before the flood memory and the handler";
}

TEST(OrgNodeState, ANodeWithoutAnAuthorityDropsEveryMessage) {
  MeshKit kit(2);
  kit.connect(0, 1);
  kit.start_all();
  const wire::Ed25519SigningKey org_key = key_of(0x51);
  const uint64_t now = identity::unix_seconds(kit.clock().wall());
  identity::OrgCert cert;
  cert.subject = kit.node(0).entity_id();
  cert.not_before = now - 10;
  cert.not_after = now + 600;
  cert.generation = 1;
  cert.sign(org_key);
  behavior::CapabilitySet set;
  const auto record = behavior::OrgScopedAnnouncement::seal(*kit.node(0).identity(), org_key.public_key(), cert,
                                                            filled(0xA0), behavior::GrantId{}, filled(0x0B), 1,
                                                            now + 600, behavior::org_capability_signing_bytes(set));
  ASSERT_TRUE(record);
  kit.rt().block_on(send_event(kit.node_ptr(0), kit.id(1), behavior::encode_org_capability_event(*record, 0)));
  ASSERT_TRUE(wait_until([&] { return signature_checks(kit.node(1)) == 1; }));
  EXPECT_EQ(kit.node(1).tables()->capabilities.org.flood->size(), 0u);
  EXPECT_EQ(rows(kit.node(1)), 0u);
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::mesh
