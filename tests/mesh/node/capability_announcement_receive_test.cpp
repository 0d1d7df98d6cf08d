// Received capability announcements between real nodes on loopback, through the dispatcher's
// 0x0C00 branch: what is dropped and at which step (duplicates before any signature work), what
// a node binds, indexes, stores and learns, what it re-floods and to whom, the hop limit, the seen
// entries' lifetime on the manual clock, and the replay of stored announcements to a new peer.
//
// Node B (index 1) is the node under test; A (0) injects copies into it; C (2) and D (3) are B's
// other peers. What B re-floods is read off the links, where every datagram is captured.
#include "src/adapter/qel/behavior/local_announcement.hpp"
#include "src/adapter/qel/mesh/core/subprotocol_ids.hpp"
#include "src/adapter/qel/mesh/node/capability_announcement_branch.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "tests/support/mesh_kit.hpp"
#include "tests/support/runtime_support.hpp"
#include "tests/support/test_keys.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;
using behavior::CapabilityAnnouncement;
using qel::test::LinkDirection;
using qel::test::MeshKit;
using qel::test::wait_until;

constexpr size_t kA = 0;
constexpr size_t kB = 1;
constexpr size_t kC = 2;
constexpr size_t kD = 3;

identity::EntityKeypair stranger(uint8_t n) { return identity::EntityKeypair::from_signing_key(testing::key_of(n)); }

struct Star {
  // B in the middle: A - B, B - C, and B - D for four nodes or more; only the first `linked` nodes
  // get their session with B.
  explicit Star(size_t nodes = 3, std::function<void(size_t, MeshNodeConfig&)> configure = {},
                size_t linked = SIZE_MAX)
      : kit(nodes, {.configure = std::move(configure)}) {
    for (size_t i = 0; i < std::min(nodes, linked); ++i) {
      if (i != kB) kit.connect(kB, i);
    }
    kit.start_all();
  }

  CapabilityAnnouncement announcement(const identity::EntityKeypair& who, uint64_t version, uint8_t hops,
                                      behavior::CapabilitySet set = {}, uint32_t ttl = 300, Nanos age = 0s) {
    behavior::LocalAnnouncementFields fields;
    fields.version = version;
    fields.ttl = wire::Duration::from_secs(ttl);
    CapabilityAnnouncement a = behavior::build_local_announcement(who, std::move(set), fields, kit.clock().wall() - age);
    a.hop_count = hops;
    return a;
  }
  CapabilityAnnouncement of_node(size_t i, uint64_t version, uint8_t hops) {
    return announcement(*kit.node(i).identity(), version, hops);
  }

  void send_json(size_t from, size_t to, const std::string& json) {
    const std::vector<uint8_t> bytes(json.begin(), json.end());
    auto sent = kit.rt().block_on(kit.node_ptr(from)->send_subprotocol(kit.id(to), kCapabilityAnnouncementSubprotocol, bytes));
    ASSERT_TRUE(sent) << sent.error().text();
  }
  // Sends `a` from A to B and waits until B has handled it (the `n`th such packet).
  void inject(const CapabilityAnnouncement& a, size_t n) {
    send_json(kA, kB, a.to_json());
    ASSERT_TRUE(kit.completions(kB).wait_packets_done(kit.id(kA), kCapabilityAnnouncementSubprotocol, n));
  }

  NodeTables& t(size_t i) { return *kit.node(i).tables(); }
  std::optional<behavior::StoredCapabilityEntry> indexed(size_t at, uint64_t node) {
    return t(at).capabilities.index->stored({0, node});
  }
  uint64_t checks(size_t i) { return t(i).announcements.signature_checks->load(); }
  std::shared_ptr<const CapabilityAnnouncement> stored(size_t at, uint64_t node) {
    return t(at).announcements.latest_signed->get(node);
  }

  // The announcements of `origin` that crossed the link from `from` to `to`, in order.
  std::vector<CapabilityAnnouncement> crossed(size_t from, size_t to, uint64_t origin) {
    test::KitLink& link = kit.link(from, to);
    const LinkDirection d = link.a == from ? LinkDirection::AtoB : LinkDirection::BtoA;
    std::vector<CapabilityAnnouncement> out;
    for (const test::LinkDatagram& g : link.proxy->captured()) {
      if (g.direction != d) continue;
      const auto opened = test::open_captured(g.bytes, link.receiver_keys(d));
      if (!opened || opened->header.subprotocol != kCapabilityAnnouncementSubprotocol) continue;
      for (const auto& event : opened->events) {
        auto a = CapabilityAnnouncement::from_json(std::span<const uint8_t>(event));
        if (a && a->node_id == origin) out.push_back(std::move(*a));
      }
    }
    return out;
  }
  bool crossed_at_least(size_t from, size_t to, uint64_t origin, size_t n) {
    return wait_until([&] { return crossed(from, to, origin).size() >= n; });
  }

  MeshKit kit;
};

TEST(AnnouncementReceive, ASecondCopyIsDroppedBeforeAnySignatureIsVerified) {
  Star s;
  const uint64_t a = s.kit.id(kA);
  s.inject(s.of_node(kA, 1, 0), 1);
  s.inject(s.of_node(kA, 1, 0), 2);
  EXPECT_EQ(s.checks(kB), 1u);
  ASSERT_TRUE(s.indexed(kB, a));
  EXPECT_EQ(s.indexed(kB, a)->entry.version, 1u);
  ASSERT_TRUE(s.crossed_at_least(kB, kC, a, 1));

  // The next version goes through; by the time it has crossed, the duplicate has not.
  s.inject(s.of_node(kA, 2, 0), 3);
  ASSERT_TRUE(s.crossed_at_least(kB, kC, a, 2));
  const auto copies = s.crossed(kB, kC, a);
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(copies[0].version, 1u);
  EXPECT_EQ(copies[1].version, 2u);
  EXPECT_EQ(s.checks(kB), 2u);
  EXPECT_TRUE(s.crossed(kB, kA, a).empty()) << "nothing goes back to the sender";
}

TEST(AnnouncementReceive, AByteCopyIsDroppedUnparsedAndOtherBytesOfASeenCopyAtTheSeenStep) {
  Star s;
  const auto x = stranger(0x4E);
  const CapabilityAnnouncement first = s.announcement(x, 1, 1);
  s.inject(first, 1);
  SeenAnnouncements& seen = *s.t(kB).announcements.seen;
  const std::string json = first.to_json();
  EXPECT_TRUE(seen.contains_bytes(seen.digest_of(std::span(reinterpret_cast<const uint8_t*>(json.data()), json.size()))))
      << "the accepted copy's bytes are remembered";
  EXPECT_EQ(seen.digests(), 1u);

  s.inject(first, 2);  // the same bytes
  CapabilityAnnouncement further = first.clone();
  further.hop_count = 2;  // other bytes, the same seen entry (relayed, version 1)
  s.inject(further, 3);
  EXPECT_EQ(s.checks(kB), 1u);
  EXPECT_EQ(seen.digests(), 1u) << "a duplicate adds no digest";
  ASSERT_TRUE(s.crossed_at_least(kB, kC, x.node_id(), 1));
  s.inject(s.announcement(x, 2, 1), 4);
  ASSERT_TRUE(s.crossed_at_least(kB, kC, x.node_id(), 2));
  EXPECT_EQ(s.crossed(kB, kC, x.node_id()).size(), 2u) << "versions 1 and 2, once each";
}

TEST(AnnouncementReceive, RefusedCopiesChangeNothingAndAreNotMarkedSeen) {
  Star s(3, [](size_t i, MeshNodeConfig& c) {
    if (i == kB) c.subnet_assignment_rules = std::make_shared<const AssignmentRules>();
  });
  const auto x = stranger(0x42);
  const uint64_t xid = x.node_id();
  size_t n = 0;

  // A direct copy from a node that is not its origin.
  s.inject(s.announcement(x, 1, 0), ++n);
  // B's own announcement, relayed back to it.
  s.inject(s.of_node(kB, 1, 1), ++n);
  // An unsigned copy while signatures are required.
  CapabilityAnnouncement unsigned_copy = s.announcement(x, 1, 1);
  unsigned_copy.signature.reset();
  s.inject(unsigned_copy, ++n);
  EXPECT_EQ(s.checks(kB), 0u) << "all three end before the signature";

  // A node id that is not the one the entity key derives, signed over.
  CapabilityAnnouncement renamed = s.announcement(x, 1, 1);
  renamed.node_id = xid + 1;
  const std::string transcript = renamed.signed_payload();
  renamed.signature = testing::key_of(0x42).sign(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(transcript.data()), transcript.size()));
  s.inject(renamed, ++n);
  EXPECT_EQ(s.checks(kB), 1u);
  // A forged signature.
  CapabilityAnnouncement forged = s.announcement(x, 1, 1);
  (*forged.signature)[0] ^= 1;
  s.inject(forged, ++n);

  EXPECT_FALSE(s.indexed(kB, xid));
  EXPECT_FALSE(s.indexed(kB, xid + 1));
  EXPECT_FALSE(s.indexed(kB, s.kit.id(kB)));
  EXPECT_EQ(s.t(kB).announcements.seen->size(), 0u);
  EXPECT_EQ(s.t(kB).announcements.latest_signed->size(), 0u);
  EXPECT_EQ(s.t(kB).subnets.peer_subnets->size(), 0u);

  // None of them kept the genuine copy out: relayed, it is accepted from any peer.
  s.inject(s.announcement(x, 1, 1), ++n);
  ASSERT_TRUE(s.indexed(kB, xid));
  EXPECT_TRUE(s.t(kB).announcements.seen->contains(xid, 1, false));
  EXPECT_FALSE(s.t(kB).identity.bindings->entity_of(xid)) << "only a direct copy binds";
}

TEST(AnnouncementReceive, ADirectCopyBindsItsSenderAndGivesItASubnet) {
  Star s(3, [](size_t i, MeshNodeConfig& c) {
    if (i == kB) c.subnet_assignment_rules = std::make_shared<const AssignmentRules>();
  });
  const uint64_t a = s.kit.id(kA);
  s.inject(s.of_node(kA, 1, 0), 1);
  ASSERT_TRUE(s.indexed(kB, a));
  EXPECT_EQ(s.t(kB).identity.bindings->entity_of(a), s.kit.node(kA).entity_id());
  EXPECT_TRUE(s.t(kB).subnets.peer_subnets->get(a).has_value());
}

TEST(AnnouncementReceive, ASenderBoundToAnotherKeyHasItsDirectCopyDropped) {
  Star s;
  const uint64_t a = s.kit.id(kA);
  ASSERT_EQ(s.t(kB).identity.bindings->bind_first(a, stranger(0x43).entity_id()), identity::BindOutcome::Bound);
  s.inject(s.of_node(kA, 1, 0), 1);
  EXPECT_FALSE(s.indexed(kB, a));
  EXPECT_FALSE(s.t(kB).announcements.seen->contains(a, 1, true));
  EXPECT_EQ(s.t(kB).identity.bindings->entity_of(a), stranger(0x43).entity_id());
}

TEST(AnnouncementReceive, WithoutRequiredSignaturesAnUnsignedCopyIsIndexedButNeverStoredOrPreferred) {
  Star s(3, [](size_t i, MeshNodeConfig& c) {
    if (i == kB) c.require_signed_announcements = false;
  });
  const uint64_t a = s.kit.id(kA);
  CapabilityAnnouncement direct = s.of_node(kA, 1, 0);
  direct.signature.reset();
  s.inject(direct, 1);
  ASSERT_TRUE(s.indexed(kB, a));
  EXPECT_FALSE(s.indexed(kB, a)->entry.owner);
  EXPECT_FALSE(s.indexed(kB, a)->entry.signed_announcement);
  EXPECT_FALSE(s.t(kB).identity.bindings->entity_of(a)) << "unsigned: not bound";
  EXPECT_FALSE(s.stored(kB, a));
  ASSERT_TRUE(s.crossed_at_least(kB, kC, a, 1)) << "still re-flooded";

  // A signed copy of another node, then an unsigned one of a higher version under its key.
  const auto x = stranger(0x44);
  s.inject(s.announcement(x, 3, 1), 2);
  CapabilityAnnouncement impostor = s.announcement(x, 9, 1);
  impostor.signature.reset();
  s.inject(impostor, 3);
  EXPECT_EQ(s.indexed(kB, x.node_id())->entry.version, 3u) << "the signed entry stays";
  EXPECT_EQ(s.stored(kB, x.node_id())->version, 3u);
  EXPECT_EQ(s.checks(kB), 1u);
}

TEST(AnnouncementReceive, AlongTheLineTheHopCountRisesAndTheTtlShrinks) {
  Star s;
  const uint64_t a = s.kit.id(kA);
  s.inject(s.announcement(*s.kit.node(kA).identity(), 1, 0, {}, 300, 100s), 1);
  ASSERT_TRUE(wait_until([&] { return s.indexed(kC, a).has_value(); }));
  EXPECT_EQ(s.indexed(kB, a)->entry.ttl_secs, 300u) << "direct: the whole ttl";
  EXPECT_EQ(s.indexed(kC, a)->entry.ttl_secs, 230u) << "100 s old, 30 s of grace";
  EXPECT_EQ(s.crossed(kB, kC, a).at(0).hop_count, 1);
  ASSERT_TRUE(s.stored(kB, a));
  EXPECT_EQ(s.stored(kB, a)->hop_count, 1) << "stored as forwarded";
  ASSERT_TRUE(wait_until([&] { return s.stored(kC, a) != nullptr; }));
  EXPECT_EQ(s.stored(kC, a)->hop_count, 2);
  EXPECT_EQ(s.stored(kB, a)->verify_signature(), behavior::SignatureCheck::Verified);
}

TEST(AnnouncementReceive, TheHopLimitStopsStoringAndForwardingButNotIndexingOrLearning) {
  Star s(4);
  const auto x = stranger(0x45);
  const auto y = stranger(0x46);
  s.inject(s.announcement(x, 1, 14), 1);
  ASSERT_TRUE(s.crossed_at_least(kB, kC, x.node_id(), 1));
  EXPECT_EQ(s.crossed(kB, kC, x.node_id()).at(0).hop_count, 15);
  EXPECT_EQ(s.stored(kB, x.node_id())->hop_count, 15);
  ASSERT_TRUE(wait_until([&] { return s.indexed(kC, x.node_id()).has_value(); })) << "C indexes the 15";
  EXPECT_FALSE(s.stored(kC, x.node_id())) << "but does not store it";

  s.inject(s.announcement(y, 1, 15), 2);
  ASSERT_TRUE(s.indexed(kB, y.node_id()));
  EXPECT_FALSE(s.stored(kB, y.node_id()));
  const auto learned = s.t(kB).addresses.book->snapshot(y.node_id());
  ASSERT_TRUE(learned && learned->secondary);
  EXPECT_EQ(learned->secondary->rank, 17);
  EXPECT_EQ(learned->secondary->address, s.kit.addr_of(kA, kB)) << "through A";

  // Nothing of y crossed anywhere, though x (sent before it) did.
  ASSERT_TRUE(s.crossed_at_least(kB, kD, x.node_id(), 1));
  EXPECT_TRUE(s.crossed(kB, kC, y.node_id()).empty());
  EXPECT_TRUE(s.crossed(kB, kD, y.node_id()).empty());
}

TEST(AnnouncementReceive, AnOlderVersionIsForwardedButKeepsNeitherTheIndexNorTheStoredCopy) {
  Star s;
  const auto x = stranger(0x47);
  s.inject(s.announcement(x, 7, 1), 1);
  s.inject(s.announcement(x, 5, 1), 2);
  ASSERT_TRUE(s.crossed_at_least(kB, kC, x.node_id(), 2));
  EXPECT_EQ(s.indexed(kB, x.node_id())->entry.version, 7u);
  EXPECT_EQ(s.stored(kB, x.node_id())->version, 7u);
}

TEST(AnnouncementReceive, WhatIsIndexedLosesWhatTheForwardedCopyKeeps) {
  Star s;
  const auto x = stranger(0x48);
  behavior::CapabilitySet set;
  for (const char* t : {"causal:orders[0..4]", "heat:orders=3", "heat:billing=1"}) {
    set.tags.insert(*behavior::Tag::parse(t));
  }
  set.metadata["priority"] = "high";
  set.metadata["x"] = "1";
  s.inject(s.announcement(x, 1, 1, set), 1);
  const auto held = s.indexed(kB, x.node_id());
  ASSERT_TRUE(held);
  const behavior::CapabilityEntry& e = held->entry;
  EXPECT_EQ(e.metadata, (std::map<std::string, std::string>{{"x", "1"}}));
  EXPECT_EQ(std::count(e.tags.begin(), e.tags.end(), "heat:billing=1"), 0);
  EXPECT_EQ(std::count(e.tags.begin(), e.tags.end(), "heat:orders=3"), 1);
  ASSERT_TRUE(s.crossed_at_least(kB, kC, x.node_id(), 1));
  EXPECT_EQ(s.crossed(kB, kC, x.node_id()).at(0).capabilities, set) << "forwarded whole";
  EXPECT_EQ(s.stored(kB, x.node_id())->capabilities, set) << "stored whole";
}

TEST(AnnouncementReceive, NothingIsEchoedToTheSenderOrToThePeerAtTheOriginsAddress) {
  Star s(4);
  const uint64_t d = s.kit.id(kD);
  s.inject(s.of_node(kD, 1, 1), 1);  // D's announcement, relayed to B by A
  ASSERT_TRUE(s.crossed_at_least(kB, kC, d, 1));
  // A later announcement that reaches all of B's peers tells when B's sends are done.
  const auto x = stranger(0x49);
  s.inject(s.announcement(x, 1, 1), 2);
  ASSERT_TRUE(s.crossed_at_least(kB, kD, x.node_id(), 1));
  ASSERT_TRUE(s.crossed_at_least(kB, kC, x.node_id(), 1));
  EXPECT_TRUE(s.crossed(kB, kA, d).empty()) << "the sender";
  EXPECT_TRUE(s.crossed(kB, kD, d).empty()) << "the origin's best address";
  EXPECT_EQ(s.crossed(kB, kC, d).size(), 1u);
}

TEST(AnnouncementReceive, ASeenEntryExpiresAfter600SecondsAtTheSweep) {
  Star s(3, [](size_t, MeshNodeConfig& c) {
    c.liveness_interval = wire::Duration::from_secs(86'400);
    c.heartbeat_interval = wire::Duration::from_secs(86'400);
  });
  const auto x = stranger(0x4A);
  const CapabilityAnnouncement copy = s.announcement(x, 1, 1, {}, 3'600);
  s.inject(copy, 1);
  ASSERT_TRUE(s.crossed_at_least(kB, kC, x.node_id(), 1));
  s.kit.clock().advance(599s);
  s.inject(copy, 2);
  EXPECT_EQ(s.checks(kB), 1u) << "599 s on: still a duplicate";

  ASSERT_TRUE(s.kit.advance_until([&] { return s.t(kB).announcements.seen->size() == 0; }, 1s, 120));
  s.inject(copy, 3);
  EXPECT_EQ(s.checks(kB), 2u) << "handled as new again";
  ASSERT_TRUE(s.crossed_at_least(kB, kC, x.node_id(), 2)) << "and forwarded again";
  EXPECT_EQ(s.indexed(kB, x.node_id())->entry.version, 1u);
}

TEST(AnnouncementReplay, ANewPeerGetsTheStoredAnnouncementsAfterItsHandshakeTwice) {
  Star s(4, {}, 3);  // D starts without a session
  const auto x = stranger(0x4B);
  s.inject(s.announcement(x, 1, 1), 1);
  ASSERT_TRUE(s.stored(kB, x.node_id()));
  s.kit.handshake(kD, kB);  // B answers, then replays what it holds
  test::CompletionLog& at_d = s.kit.completions(kD);
  const uint64_t b = s.kit.id(kB);
  ASSERT_TRUE(s.kit.advance_until([&] { return s.indexed(kD, x.node_id()).has_value(); }, 50ms));
  EXPECT_EQ(s.stored(kD, x.node_id())->hop_count, 3) << "received in B's stored form (2), stored with 3";
  ASSERT_TRUE(s.kit.advance_until(
      [&] { return at_d.packets_done(b, kCapabilityAnnouncementSubprotocol) >= 2; }, 100ms))
      << "the second pass";
  EXPECT_EQ(s.checks(kD), 1u) << "the second copy is a duplicate";
}

TEST(AnnouncementReplay, AReplayPassSendsEveryFreshStoredCopyButNotToABlockedAddress) {
  Star s(4);
  const auto x = stranger(0x4C);
  const auto y = stranger(0x4D);
  s.inject(s.announcement(x, 1, 1), 1);
  s.inject(s.announcement(y, 1, 1, {}, 0), 2);  // ttl 0: never replayed
  ASSERT_TRUE(s.crossed_at_least(kB, kC, y.node_id(), 1));
  ASSERT_TRUE(s.crossed_at_least(kB, kD, y.node_id(), 1));
  s.t(kB).addresses.blocked->insert(s.kit.addr_of(kD, kB));
  const AnnouncementSendPath path = AnnouncementSendPath::of(s.t(kB), s.kit.node(kB).transport());
  for (size_t peer : {kC, kD}) {
    s.kit.rt().block_on(
        replay_announcements(path, *s.t(kB).announcements.latest_signed, s.kit.id(peer), s.kit.clock().wall()));
  }
  ASSERT_TRUE(s.crossed_at_least(kB, kC, x.node_id(), 2)) << "replayed to C";
  EXPECT_EQ(s.crossed(kB, kC, y.node_id()).size(), 1u) << "y only as forwarded";
  EXPECT_EQ(s.crossed(kB, kD, x.node_id()).size(), 1u) << "only the forward, before D was blocked";
  EXPECT_EQ(s.crossed(kB, kC, x.node_id()).back().hop_count, 2) << "the stored form";
}

// With sensing on every accepted announcement asks for a re-plan of the relayed interests, each
// of which looks at every relayed name: however many announcements come, one re-plan runs at
// once, one more covers those that came within its window, and a quiet window lets the next run
// at once again.
TEST(SensingReplanPacer, AStreamOfAnnouncementsReplansOnceAtOnceAndOnceAtTheWindowsEnd) {
  test::ManualRuntime mr(1);
  std::atomic<int> replans{0};
  std::vector<MonoTime> at;
  std::mutex at_mu;
  auto pacer = std::make_shared<SensingReplanPacer>(
      [&](MonoTime now) {
        std::lock_guard lock(at_mu);
        at.push_back(now);
        replans.fetch_add(1);
      },
      mr.clock);
  const MonoTime t0 = mr.clock.now();
  for (int i = 0; i < 1000; ++i) pacer->trigger(mr.clock.now());
  EXPECT_EQ(replans.load(), 1) << "the first at once, the rest wait for the window's end";
  ASSERT_TRUE(mr.wait_timers(1));
  mr.clock.advance(kSensingReplanWindow - 1ms);
  ASSERT_TRUE(test::settle(mr.rt));
  EXPECT_EQ(replans.load(), 1);
  mr.clock.advance(1ms);
  ASSERT_TRUE(test::wait_until([&] { return replans.load() == 2; }));

  for (int i = 0; i < 1000; ++i) pacer->trigger(mr.clock.now());  // within the window of that one
  EXPECT_EQ(replans.load(), 2);
  ASSERT_TRUE(mr.wait_timers(1));
  mr.clock.advance(kSensingReplanWindow);
  ASSERT_TRUE(test::wait_until([&] { return replans.load() == 3; }));

  mr.clock.advance(kSensingReplanWindow);  // a quiet window
  pacer->trigger(mr.clock.now());
  EXPECT_EQ(replans.load(), 4);
  EXPECT_EQ(pacer->replans(), 4u);
  std::lock_guard lock(at_mu);
  EXPECT_EQ(at, (std::vector<MonoTime>{t0, t0 + kSensingReplanWindow, t0 + 2 * kSensingReplanWindow,
                                       t0 + 3 * kSensingReplanWindow}));
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::mesh
