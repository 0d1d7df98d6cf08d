// Sending the node's announcement: the first announce sends at once to every peer with a session,
// an early one is deferred to the end of the interval and carries the newest record, a higher
// service generation or a forced announce sends at once, a closing node schedules nothing, a
// failed refresh puts the last send time back, and the organisation message payload.
#include "src/adapter/qel/mesh/node/announce_send.hpp"

#include "src/adapter/qel/behavior/local_capability_set.hpp"
#include "src/adapter/qel/identity/owner_cert.hpp"
#include "src/adapter/qel/mesh/core/subprotocol_ids.hpp"
#include "src/adapter/qel/mesh/node/mesh_node.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "tests/support/mesh_kit.hpp"
#include "tests/support/runtime_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;
using qel::test::LinkDirection;
using qel::test::MeshKit;

const wire::Duration kTtl = wire::Duration::from_secs(300);

// What node `to` received from node 0 on subprotocol `sub` over their link, in order.
std::vector<std::vector<uint8_t>> received(MeshKit& kit, size_t to, uint16_t sub) {
  std::vector<std::vector<uint8_t>> out;
  const qel::test::KitLink& link = kit.link(0, to);
  const LinkDirection d = link.a == 0 ? LinkDirection::AtoB : LinkDirection::BtoA;
  for (const qel::test::LinkDatagram& g : link.proxy->captured()) {
    if (g.direction != d) continue;
    auto opened = qel::test::open_captured(g.bytes, link.receiver_keys(d));
    if (!opened || opened->header.subprotocol != sub) continue;
    for (auto& e : opened->events) out.push_back(std::move(e));
  }
  return out;
}

std::string text_of(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

class AnnounceSendTest : public ::testing::Test {
 protected:
  AnnounceSendTest() : kit_(3) {
    kit_.connect(0, 1);
    kit_.connect(0, 2);
  }

  Status<adapter::AdapterError> announce_now(bool force = false) {
    return kit_.rt().block_on(announce(AnnounceContext::of(kit_.node(0)), kTtl, std::nullopt, force));
  }
  const behavior::LocalAnnounceTables& local() { return kit_.node(0).tables()->capabilities.local; }
  std::string stored_json() { return local().stored->load()->announcement.to_json(); }
  // Waits (in real time, bounded) until peer `to` has received `n` announcements.
  bool announcements_reach(size_t to, size_t n) {
    return qel::test::wait_until(
        [&] { return received(kit_, to, kCapabilityAnnouncementSubprotocol).size() >= n; }, 5s);
  }
  // Whether peer `to` comes to hold more than `n` announcements within a short real-time wait
  // (false: no further send is on its way).
  bool more_than_arrive(size_t to, size_t n) {
    return qel::test::wait_until(
        [&] { return received(kit_, to, kCapabilityAnnouncementSubprotocol).size() > n; }, 300ms);
  }
  uint64_t deferral_token() {
    std::lock_guard lock(local().send->mu);
    return local().send->deferral_token;
  }

  MeshKit kit_;
};

TEST_F(AnnounceSendTest, TheFirstAnnounceReachesEveryPeerAtOnce) {
  ASSERT_TRUE(announce_now());
  for (size_t peer : {1u, 2u}) {
    ASSERT_TRUE(announcements_reach(peer, 1)) << peer;
    const auto got = received(kit_, peer, kCapabilityAnnouncementSubprotocol);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(text_of(got[0]), stored_json());
    EXPECT_TRUE(received(kit_, peer, kOrgCapabilitySubprotocol).empty());
  }
  std::lock_guard lock(local().send->mu);
  EXPECT_TRUE(local().send->last_sent);
  EXPECT_EQ(local().send->send_epoch, 1u);
  EXPECT_FALSE(local().send->deferral_pending);
}

TEST_F(AnnounceSendTest, AnEarlyAnnounceIsDeferredAndTheDeferredSendCarriesTheNewestRecord) {
  const uint64_t before = local().version->load();
  ASSERT_TRUE(announce_now());
  ASSERT_TRUE(announcements_reach(1, 1));
  kit_.clock().advance(3s);
  ASSERT_TRUE(announce_now());  // stored, not sent: one deferral 7 s out
  EXPECT_EQ(deferral_token(), 1u);
  kit_.clock().advance(1s);
  ASSERT_TRUE(announce_now());  // inside the deferral: nothing new is scheduled
  EXPECT_EQ(deferral_token(), 1u);
  EXPECT_EQ(local().stored->load()->announcement.version, before + 3);
  EXPECT_FALSE(more_than_arrive(1, 1));

  // The deferred send fires 7 s after the second announce, with the third one's record.
  kit_.clock().advance(5'999ms);
  EXPECT_FALSE(more_than_arrive(1, 1));
  kit_.clock().advance(1ms);
  for (size_t peer : {1u, 2u}) {
    ASSERT_TRUE(announcements_reach(peer, 2)) << peer;
    EXPECT_EQ(text_of(received(kit_, peer, kCapabilityAnnouncementSubprotocol).back()), stored_json());
  }
  std::lock_guard lock(local().send->mu);
  EXPECT_FALSE(local().send->deferral_pending);
}

TEST_F(AnnounceSendTest, ANewServiceOrAForcedAnnounceSendsAtOnceInsideTheInterval) {
  ASSERT_TRUE(announce_now());
  ASSERT_TRUE(announcements_reach(1, 1));
  kit_.clock().advance(1s);
  local().services->put("echo", behavior::ServiceVisibility::Public);
  ASSERT_TRUE(announce_now());
  ASSERT_TRUE(announcements_reach(1, 2));
  EXPECT_NE(text_of(received(kit_, 1, kCapabilityAnnouncementSubprotocol).back()).find("qrpc:echo"),
            std::string::npos);
  kit_.clock().advance(1s);
  ASSERT_TRUE(announce_now(/*force=*/true));
  ASSERT_TRUE(announcements_reach(1, 3));
  EXPECT_EQ(deferral_token(), 0u);
  std::lock_guard lock(local().send->mu);
  EXPECT_EQ(local().send->sent_service_generation, 1u);
}

TEST_F(AnnounceSendTest, AClosingNodeSchedulesNoDeferredSend) {
  ASSERT_TRUE(announce_now());
  ASSERT_TRUE(announcements_reach(1, 1));
  kit_.node(0).tables()->loops.shutdown.trigger();
  kit_.clock().advance(2s);
  ASSERT_TRUE(announce_now());
  {
    std::lock_guard lock(local().send->mu);
    EXPECT_FALSE(local().send->deferral_pending);
    EXPECT_EQ(local().send->deferral_token, 1u);
  }
  kit_.clock().advance(20s);
  EXPECT_FALSE(more_than_arrive(1, 1));
}

TEST_F(AnnounceSendTest, ASendWhoseRefreshGivesNothingPutsTheLastSendTimeBack) {
  const AnnounceContext ctx = AnnounceContext::of(kit_.node(0));
  behavior::AnnounceSendState& s = *local().send;
  const MonoTime earlier = kit_.clock().now() - 30s;
  {
    std::lock_guard lock(s.mu);
    s.last_sent = earlier;
  }
  // Nothing is stored: the refresh gives nothing and the decision asks for another attempt.
  auto guard = local().lock->try_acquire();
  ASSERT_TRUE(guard);
  const SendVerdict verdict = kit_.rt().block_on(announce_send_decision(ctx, std::move(*guard), 0, false));
  EXPECT_EQ(verdict, SendVerdict::Retry);
  EXPECT_FALSE(local().lock->held());
  std::lock_guard lock(s.mu);
  EXPECT_EQ(s.last_sent, earlier);
  EXPECT_EQ(s.send_epoch, 1u);
}

TEST_F(AnnounceSendTest, ANewPeerGetsTheStoredAnnouncementUnlessItsAddressIsBlocked) {
  const std::shared_ptr<PeerAnnouncementHooks> hooks = kit_.node(0).tables()->connect.announcements->get();
  const uint64_t now = identity::unix_seconds(kit_.clock().wall());
  // Nothing stored yet: the new peer gets nothing.
  kit_.rt().block_on(hooks->announce_to_peer(kit_.node_ptr(0), kit_.id(1), now));
  EXPECT_FALSE(more_than_arrive(1, 0));

  ASSERT_TRUE(announce_now());
  ASSERT_TRUE(announcements_reach(1, 1));
  ASSERT_TRUE(announcements_reach(2, 1));
  kit_.node(0).tables()->addresses.blocked->insert(kit_.addr_of(2, 0));
  kit_.rt().block_on(hooks->announce_to_peer(kit_.node_ptr(0), kit_.id(1), now));
  kit_.rt().block_on(hooks->announce_to_peer(kit_.node_ptr(0), kit_.id(2), now));
  ASSERT_TRUE(announcements_reach(1, 2));
  EXPECT_EQ(text_of(received(kit_, 1, kCapabilityAnnouncementSubprotocol).back()), stored_json());
  EXPECT_FALSE(more_than_arrive(2, 1));
  std::lock_guard lock(local().send->mu);
  EXPECT_EQ(local().send->send_epoch, 1u) << "a send to a new peer changes no send state";
}

TEST(OrgMessagePayload, AFourHundredByteMessageLeavesAsFourHundredAndTwoBytes) {
  const std::vector<uint8_t> message(400, 0xAB);
  const std::vector<uint8_t> payload = org_message_payload(message);
  ASSERT_EQ(payload.size(), 402u);
  EXPECT_EQ(payload[0], 1);
  EXPECT_EQ(payload[1], 0);
  EXPECT_TRUE(std::equal(message.begin(), message.end(), payload.begin() + 2));
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::mesh
