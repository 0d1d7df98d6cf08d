// A node whose capability index a session peer floods, between real nodes on loopback: B (index
// 1, a small index bound) is the node under test; A (0) floods it with signed announcements of
// nodes of its own making (a fresh key each, the longest ttl a sender can sign), relayed as if from
// afar; C (2) and D (3) are genuine session peers. B keeps its own entry and its session peers'
// (their announcements and their fold entries) through the flood, takes new nodes again once the
// flood stops (an hour on, on the manual clock), leaves what other peers brought to the flood's
// own share, holds again every genuine node C relays within the hour after the flood's last copy
// (C relaying more than the flood's share), and takes again a copy it once refused for room.
// Session peers' fold entries share half of B's index. Single-node cases hand copies straight to
// the receive branch: a copy refused again changes nothing the sensing sees, and a copy's mark
// follows what the index holds.
#include "src/adapter/qel/behavior/fold/capability_fold.hpp"
#include "src/adapter/qel/behavior/fold/fold_record.hpp"
#include "src/adapter/qel/behavior/local_announcement.hpp"
#include "src/adapter/qel/mesh/core/subprotocol_ids.hpp"
#include "src/adapter/qel/mesh/node/capability_announcement_branch.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "tests/support/mesh_kit.hpp"
#include "tests/support/runtime_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;
using behavior::CapabilityAnnouncement;
using qel::test::MeshKit;

constexpr size_t kA = 0;
constexpr size_t kB = 1;
constexpr size_t kC = 2;
constexpr size_t kD = 3;
constexpr uint32_t kForever = std::numeric_limits<uint32_t>::max();  // 136 years

// The `n`th node a flooder makes up: a key of its own.
identity::EntityKeypair made_up(uint32_t n) {
  std::array<uint8_t, 32> seed{};
  seed.fill(0xF1);
  seed[0] = static_cast<uint8_t>(n);
  seed[1] = static_cast<uint8_t>(n >> 8);
  seed[2] = static_cast<uint8_t>(n >> 16);
  return identity::EntityKeypair::from_signing_key(wire::Ed25519SigningKey::from_seed(seed));
}

struct FloodedNode {
  // B's index holds `bound` entries; B holds sessions with A and C (D joins when a test says).
  explicit FloodedNode(uint64_t bound)
      : kit(4, {.configure = [bound](size_t i, MeshNodeConfig& c) {
          // Sessions outlive the hour the clock is moved on.
          c.liveness_interval = wire::Duration::from_secs(86'400);
          c.heartbeat_interval = wire::Duration::from_secs(86'400);
          if (i == kB) c.capability_index_max_entries = bound;
        }}) {
    kit.connect(kB, kA);
    kit.connect(kB, kC);
    kit.start_all();
  }

  CapabilityAnnouncement announcement(const identity::EntityKeypair& who, uint64_t version, uint8_t hops,
                                      uint32_t ttl = 300) {
    behavior::LocalAnnouncementFields fields;
    fields.version = version;
    fields.ttl = wire::Duration::from_secs(ttl);
    CapabilityAnnouncement a = behavior::build_local_announcement(who, {}, fields, kit.clock().wall());
    a.hop_count = hops;
    return a;
  }
  // Sends `json` from node `from` to B and waits until B has handled it.
  void send(size_t from, const std::string& json, uint16_t subprotocol = kCapabilityAnnouncementSubprotocol) {
    const std::vector<uint8_t> bytes(json.begin(), json.end());
    send_bytes(from, bytes, subprotocol);
  }
  void send_bytes(size_t from, const std::vector<uint8_t>& bytes, uint16_t subprotocol) {
    auto sent = kit.rt().block_on(kit.node_ptr(from)->send_subprotocol(kit.id(kB), subprotocol, bytes));
    ASSERT_TRUE(sent) << sent.error().text();
    const size_t n = ++handled[{from, subprotocol}];
    ASSERT_TRUE(kit.completions(kB).wait_packets_done(kit.id(from), subprotocol, n));
  }
  // A's flood: `count` more made-up nodes, relayed.
  void flood(uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) send(kA, announcement(made_up(next_made_up++), 1, 1, kForever).to_json());
  }
  // Node i's own announcement, sent to B directly.
  void announce_direct(size_t i, uint32_t ttl = 300) {
    send(i, announcement(*kit.node(i).identity(), 1, 0, ttl).to_json());
  }
  void announce_self(uint32_t ttl) {
    ASSERT_TRUE(kit.rt().block_on(kit.node(kB).announce_capabilities(wire::Duration::from_secs(ttl))));
  }

  behavior::CapabilityIndex& index() { return *kit.node(kB).tables()->capabilities.index; }
  bool holds(uint64_t node, uint64_t scope = 0) { return index().stored({scope, node}).has_value(); }
  // How many of the entries B holds are A's made-up nodes.
  size_t made_up_held() {
    size_t n = 0;
    for (uint32_t i = 0; i < next_made_up; ++i) n += holds(made_up(i).node_id());
    return n;
  }

  // The announcements of `origin` B sent node `to`.
  size_t copies_to(size_t to, uint64_t origin) {
    test::KitLink& link = kit.link(kB, to);
    const test::LinkDirection d = link.a == kB ? test::LinkDirection::AtoB : test::LinkDirection::BtoA;
    size_t n = 0;
    for (const test::LinkDatagram& g : link.proxy->captured()) {
      if (g.direction != d) continue;
      const auto opened = test::open_captured(g.bytes, link.receiver_keys(d));
      if (!opened || opened->header.subprotocol != kCapabilityAnnouncementSubprotocol) continue;
      for (const auto& event : opened->events) {
        const auto a = CapabilityAnnouncement::from_json(std::span<const uint8_t>(event));
        n += a && a->node_id == origin;
      }
    }
    return n;
  }

  MeshKit kit;
  std::map<std::pair<size_t, uint16_t>, size_t> handled;
  uint32_t next_made_up = 0;
};

TEST(CapabilityIndexFlood, ThisNodeAndItsSessionPeersKeepTheirEntriesAndNewNodesGetInAgain) {
  FloodedNode f(8);
  const uint64_t b = f.kit.id(kB);
  const uint64_t c = f.kit.id(kC);
  const uint64_t d = f.kit.id(kD);
  // Genuine entries live two hours.
  f.announce_self(20);
  f.announce_direct(kC, 7'200);
  ASSERT_TRUE(f.holds(b));
  ASSERT_TRUE(f.holds(c));

  f.flood(20);
  EXPECT_EQ(f.index().size(), 8u);
  EXPECT_TRUE(f.holds(b)) << "this node's own entry";
  EXPECT_TRUE(f.holds(c)) << "a session peer's";
  EXPECT_EQ(f.made_up_held(), 6u) << "the flood fills the rest";

  // A node B meets now holds a session: its first announcement is taken at once.
  f.kit.connect(kB, kD);
  f.announce_direct(kD, 7'200);
  EXPECT_TRUE(f.holds(d));

  // B's own entry lapses (its ttl passes) and the flood takes its room; announced anew, it is
  // taken back.
  ASSERT_TRUE(f.kit.advance_until([&] { return !f.holds(b); }, 1s, 60));
  f.flood(2);
  ASSERT_EQ(f.index().size(), 8u);
  f.announce_self(7'200);
  EXPECT_TRUE(f.holds(b));
  EXPECT_TRUE(f.holds(c));
  EXPECT_TRUE(f.holds(d));

  // The flood stopped an hour ago; nothing of it has expired. A new node C relays is indexed, and
  // stays through a further flood: A pushes out only what it brought itself.
  f.kit.clock().advance(1h);
  EXPECT_EQ(f.index().size(), 8u);
  EXPECT_EQ(f.made_up_held(), 5u);
  const identity::EntityKeypair g = made_up(0x10000);  // a genuine node afar, keyed apart
  f.send(kC, f.announcement(g, 1, 1).to_json());
  EXPECT_TRUE(f.holds(g.node_id()));
  f.flood(30);
  EXPECT_TRUE(f.holds(g.node_id()));
  EXPECT_TRUE(f.holds(b));
  EXPECT_TRUE(f.holds(c));
  EXPECT_TRUE(f.holds(d));
  EXPECT_EQ(f.index().size(), 8u);
  EXPECT_EQ(f.made_up_held(), 4u);
  EXPECT_EQ(f.index().stats()->over_limit.load(), 0u);
}

// A stops flooding while C relays more genuine nodes than the flood's share of B's index, each
// announcing a new version every 150 s with a ttl of 300 s (a node at default options): within the
// hour after the flood's last copy, A still a session peer and its entries signed for 136 years,
// every genuine node is held again, in the room of what the flood left.
TEST(CapabilityIndexFlood, EveryGenuineNodeIsHeldAgainWithinTheHourAfterAFloodsLastCopy) {
  constexpr size_t kGenuine = 8;
  FloodedNode f(12);
  std::vector<identity::EntityKeypair> genuine;
  for (uint32_t i = 0; i < kGenuine; ++i) genuine.push_back(made_up(0x30000 + i));
  const auto relay_genuine = [&](uint64_t version) {
    for (const identity::EntityKeypair& g : genuine) f.send(kC, f.announcement(g, version, 1).to_json());
  };
  const auto genuine_held = [&] {
    size_t n = 0;
    for (const identity::EntityKeypair& g : genuine) n += f.holds(g.node_id());
    return n;
  };
  relay_genuine(1);
  f.flood(12);
  const MonoTime last_copy = f.kit.clock().now();
  ASSERT_EQ(f.index().size(), 12u);
  ASSERT_LT(genuine_held(), kGenuine) << "the flood holds its share";

  uint64_t version = 2;
  while (f.kit.clock().now() + 150s < last_copy + 1h) {
    f.kit.clock().advance(150s);
    relay_genuine(version++);
  }
  EXPECT_EQ(genuine_held(), kGenuine);
  EXPECT_EQ(f.made_up_held(), 12 - kGenuine);
  EXPECT_EQ(f.index().size(), 12u);
  EXPECT_EQ(f.index().stats()->over_limit.load(), 0u);
}

TEST(CapabilityIndexFlood, ASessionPeersFoldEntriesStayThroughAFlood) {
  FloodedNode f(6);
  const identity::EntityKeypair& c_key = *f.kit.node(kC).identity();
  const uint64_t c = f.kit.id(kC);
  f.announce_direct(kC);  // binds C's key to its session at B
  f.flood(10);
  ASSERT_EQ(f.index().size(), 6u);

  // C publishes fold entries about two subjects; both are folded in at the bound.
  for (const uint64_t subject : {7, 8}) {
    fold::CapabilityFoldBody body;
    body.subject = subject;
    body.tags = {"fold:x"};
    const fold::FoldRecordHeader header{fold::kCapabilityFoldKind, 0, c, 1, 0, 600, 0};
    f.send_bytes(kC, fold::encode_signed_fold_record(header, body, c_key), kSecondPluggableSubprotocol);
  }
  EXPECT_TRUE(f.holds(c, 7));
  EXPECT_TRUE(f.holds(c, 8));
  f.flood(20);
  EXPECT_TRUE(f.holds(c, 7));
  EXPECT_TRUE(f.holds(c, 8));
  EXPECT_TRUE(f.holds(c));
  EXPECT_EQ(f.made_up_held(), 3u);
}

TEST(CapabilityIndexFlood, ACopyRefusedForRoomIsTakenWhenItComesAgainAndIsNotPassedOnTwice) {
  // Three entries: B's own, A's and C's, all of session peers, fill it.
  FloodedNode f(3);
  f.announce_self(300);
  f.announce_direct(kC);
  f.send(kA, f.announcement(*f.kit.node(kA).identity(), 1, 0, 10).to_json());
  ASSERT_EQ(f.index().size(), 3u);

  const identity::EntityKeypair g = made_up(0x10001);
  const std::string copy = f.announcement(g, 1, 1).to_json();
  f.send(kC, copy);
  EXPECT_FALSE(f.holds(g.node_id())) << "no room: nothing in the index may go";
  EXPECT_EQ(f.index().stats()->over_limit.load(), 1u);

  // A's entry lapses; the same bytes again, from C, are taken.
  ASSERT_TRUE(f.kit.advance_until([&] { return !f.holds(f.kit.id(kA)); }, 1s, 60));
  f.send(kC, copy);
  EXPECT_TRUE(f.holds(g.node_id()));

  // The flood had it once: B passed it on to A the first time only (a later copy C relays tells
  // when B's sends so far have crossed).
  const identity::EntityKeypair later = made_up(0x10002);
  f.send(kC, f.announcement(later, 1, 1).to_json());
  ASSERT_TRUE(test::wait_until([&] { return f.copies_to(kA, later.node_id()) == 1; }));
  EXPECT_EQ(f.copies_to(kA, g.node_id()), 1u);
}

// An announcement of version 0 is indexed as version 1; when the flood that brought it pushes it
// out, its seen copy is marked so too, and the same bytes again are taken.
TEST(CapabilityIndexFlood, AVersionZeroCopyPushedOutIsTakenWhenItComesAgain) {
  FloodedNode f(4);
  const identity::EntityKeypair g = made_up(0x20001);
  const std::string copy = f.announcement(g, 0, 1).to_json();
  f.send(kA, copy);
  ASSERT_TRUE(f.holds(g.node_id()));
  f.flood(4);
  ASSERT_FALSE(f.holds(g.node_id())) << "A brought the most, and brought it first";
  f.send(kA, copy);
  EXPECT_TRUE(f.holds(g.node_id()));
}

// Two session peers publish fold entries at B, more than half its index together: they share that
// half evenly (a publisher that holds as many as the other, less one, is refused), and the nodes C
// relays keep the rest, a new one included.
TEST(CapabilityIndexFlood, SessionPeersFoldEntriesShareHalfTheIndexAndLeaveRelayedNodesTheRest) {
  FloodedNode f(12);
  f.kit.connect(kB, kD);
  f.announce_self(300);
  f.announce_direct(kC);  // binds C's and D's keys to their sessions at B
  f.announce_direct(kD);
  const identity::EntityKeypair g1 = made_up(0x10003);
  const identity::EntityKeypair g2 = made_up(0x10004);
  f.send(kC, f.announcement(g1, 1, 1).to_json());
  f.send(kC, f.announcement(g2, 1, 1).to_json());
  ASSERT_EQ(f.index().size(), 5u);

  for (const size_t publisher : {kC, kD}) {
    const uint64_t id = f.kit.id(publisher);
    for (uint64_t subject = 1; subject <= 6; ++subject) {
      fold::CapabilityFoldBody body;
      body.subject = subject;
      const fold::FoldRecordHeader header{fold::kCapabilityFoldKind, 0, id, 1, 0, 600, 0};
      f.send_bytes(publisher, fold::encode_signed_fold_record(header, body, *f.kit.node(publisher).identity()),
                   kSecondPluggableSubprotocol);
    }
  }
  for (uint64_t subject = 1; subject <= 6; ++subject) {
    SCOPED_TRACE(subject);
    EXPECT_EQ(f.holds(f.kit.id(kC), subject), subject > 3) << "C's oldest made room for D's";
    EXPECT_EQ(f.holds(f.kit.id(kD), subject), subject <= 3) << "D's past an even part were refused";
  }
  EXPECT_EQ(f.index().stats()->over_limit.load(), 3u);
  EXPECT_TRUE(f.holds(g1.node_id()));
  EXPECT_TRUE(f.holds(g2.node_id()));
  const identity::EntityKeypair h = made_up(0x10005);
  f.send(kC, f.announcement(h, 1, 1).to_json());
  EXPECT_TRUE(f.holds(h.node_id()));
  EXPECT_EQ(f.index().size(), 12u);
}

// One node handed announcements straight from its receive branch (no socket: nothing is passed on),
// its index holding `bound` entries, with sensing enabled and its re-plans counted.
struct OneNode {
  explicit OneNode(uint64_t bound)
      : kit(1, {.configure = [bound](size_t, MeshNodeConfig& c) {
          c.capability_index_max_entries = bound;
          c.sensing_enabled = true;
        }}) {
    receiver.evaluate_sensing = [this](MonoTime) { ++replans; };
  }

  NodeTables& tables() { return *kit.node(0).tables(); }
  behavior::CapabilityIndex& index() { return *tables().capabilities.index; }
  bool holds(uint64_t node) { return index().stored({0, node}).has_value(); }
  uint64_t generation() { return tables().capabilities.generation->borrow(); }
  // This node's own entry, which fills an index of one.
  void fill_with_own_entry() {
    behavior::CapabilityEntry own;
    own.node_id = kit.id(0);
    own.version = 1;
    ASSERT_EQ(index().apply(own).value(), behavior::ApplyOutcome::Inserted);
  }
  // A copy of `who`'s announcement relayed by `sender`.
  std::string relayed(const identity::EntityKeypair& who) {
    behavior::LocalAnnouncementFields fields;
    fields.version = 1;
    fields.ttl = wire::Duration::from_secs(300);
    CapabilityAnnouncement a = behavior::build_local_announcement(who, {}, fields, kit.clock().wall());
    a.hop_count = 1;
    return a.to_json();
  }
  void receive(uint64_t sender, const std::string& json) {
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(json.data()), json.size());
    const std::vector<wire::SharedBytes> events{wire::SharedBytes::copy_of(bytes)};
    handle_capability_announcements(receiver, AnnouncementSendPath::of(tables(), nullptr), sender, events,
                                    kit.clock());
  }

  MeshKit kit;
  AnnouncementReceiver receiver = AnnouncementReceiver::of(*kit.node(0).tables());
  size_t replans = 0;
};

constexpr uint64_t kRelay = 0x5;  // a peer relaying copies

// A copy refused for room is re-checked when it comes again; refused again, it changed nothing: the
// capability generation stays and no sensing re-plan starts. A first copy refused, and a copy seen
// before that the index takes, do both.
TEST(CapabilityIndexFlood, ACopyRefusedAgainRaisesNoGenerationNorReplan) {
  OneNode n(1);
  n.fill_with_own_entry();
  const identity::EntityKeypair g = made_up(0x20001);
  const std::string copy = n.relayed(g);
  const uint64_t at_start = n.generation();
  n.receive(kRelay, copy);
  ASSERT_FALSE(n.holds(g.node_id()));
  EXPECT_EQ(n.generation(), at_start + 1) << "a first copy, refused";
  EXPECT_EQ(n.replans, 1u);

  n.receive(kRelay, copy);
  EXPECT_FALSE(n.holds(g.node_id()));
  EXPECT_EQ(n.index().stats()->over_limit.load(), 2u) << "re-checked and refused again";
  EXPECT_EQ(n.generation(), at_start + 1);
  EXPECT_EQ(n.replans, 1u);

  ASSERT_EQ(n.index().remove_node(n.kit.id(0)), 1u);
  n.receive(kRelay, copy);
  EXPECT_TRUE(n.holds(g.node_id()));
  EXPECT_EQ(n.generation(), at_start + 2);
  EXPECT_EQ(n.replans, 2u);
}

// A copy taken again whose entry another apply pushes out before the copy is marked taken (the push
// and its unindexing made to fall between the two, from the pushed-out hook): the mark follows the
// index, so the next copy of that version is taken again rather than dropped as a duplicate.
TEST(CapabilityIndexFlood, AnEntryPushedOutBeforeItsCopyIsMarkedTakenIsTakenAgainLater) {
  OneNode n(1);
  n.fill_with_own_entry();
  const identity::EntityKeypair g = made_up(0x20002);
  const std::string copy = n.relayed(g);
  n.receive(kRelay, copy);
  ASSERT_FALSE(n.holds(g.node_id()));

  // Room again, held by a relayed node X; when G's copy pushes X out, Y pushes G out.
  constexpr uint64_t X = 0x3001;
  constexpr uint64_t Y = 0x3002;
  const auto entry_of = [](uint64_t node) {
    behavior::CapabilityEntry e;
    e.node_id = node;
    e.version = 1;
    return e;
  };
  ASSERT_EQ(n.index().remove_node(n.kit.id(0)), 1u);
  ASSERT_TRUE(n.index().apply(entry_of(X), behavior::kNoNodeLimit, kRelay));
  SeenAnnouncements& seen = *n.tables().announcements.seen;
  n.index().set_pushed_out_hook([&](const behavior::CapabilityEntryKey& key, uint64_t version) {
    seen.unindex(key.node_id, version);
    if (key.node_id == X) {
      ASSERT_TRUE(n.index().apply(entry_of(Y), behavior::kNoNodeLimit, kRelay));
    }
  });
  n.receive(kRelay, copy);
  EXPECT_FALSE(n.holds(g.node_id()));
  EXPECT_TRUE(n.holds(Y));
  EXPECT_EQ(seen.lookup(g.node_id(), 1, false), SeenAnnouncements::Seen::NotIndexed);

  n.receive(kRelay, copy);
  EXPECT_TRUE(n.holds(g.node_id()));
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::mesh
