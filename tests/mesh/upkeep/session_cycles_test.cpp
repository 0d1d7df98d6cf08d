// Sessions that come and go, on node tables with the node's own peer-down hook and teardown: every
// session the node installs or removes, and every peer the sweep finds silent or hears again, is
// told to the capability index. Identities of one key holder whose entries live on through its
// other session are kept again as soon as they are back on a session, so no push of the flood's new
// nodes ever meets one and the index stays at its bound cycle after cycle; a genuine uplink found
// silent once and heard again on its session keeps its share of the room.
#include "tests/mesh/upkeep_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using namespace test;
using namespace std::chrono_literals;

constexpr uint64_t B = 0xB0;  // the key holder's relaying session
constexpr uint64_t F = 0xF0;  // its flooding session
constexpr uint64_t G = 0xC0;  // a genuine uplink
constexpr uint64_t kIds = 0xA000;
constexpr uint64_t kGenuine = 0x10'0000;
constexpr uint64_t kMadeUp = 0x20'0000;

using SessionCycles = UpkeepNodeTest;

// A cycle, 31 minutes: the identities, back on new sessions, are heard, then fall silent; B relays a
// newer version of each (after its last heartbeat), so each lives on and keeps its entry; the
// teardown takes their sessions 900 s on and tells the index, which moves their entries to B's share
// with the time B's copy came; they make new sessions, and the index is told; G renews its nodes and
// F its made-up ones (so that the identities' entries would be the oldest in line); 30 minutes after
// B's copies F sends one new made-up node, which takes the room of an entry that may go.
TEST_F(SessionCycles, IdentitiesThatLiveOnThroughTheirHoldersOtherSessionLeaveTheIndexAtItsBound) {
  constexpr uint64_t kBound = 64;
  constexpr uint64_t kCycles = 12;
  constexpr uint64_t kIdentities = behavior::kRoomLooks;
  build(kBound);
  const std::set<uint64_t> always = {B, F, G};
  for (const uint64_t n : always) {
    install(n, n);
    heard(n);
    ASSERT_EQ(apply(n, 1, n, 86'400), behavior::ApplyOutcome::Inserted);
  }
  uint64_t sid = 0x1000;
  std::map<uint64_t, uint64_t> version;
  for (uint64_t i = 0; i < kIdentities; ++i) {
    install(kIds + i, sid++);
    heard(kIds + i);
    ASSERT_EQ(apply(kIds + i, ++version[kIds + i], kIds + i, 4'000'000'000u), behavior::ApplyOutcome::Inserted);
  }
  uint64_t genuine = 0;
  while (t->capabilities.index->size() < kBound) {
    ASSERT_EQ(apply(kGenuine + genuine, 1, G, 3'600), behavior::ApplyOutcome::Inserted);
    ++genuine;
  }
  uint64_t made_up = 0;
  for (uint64_t c = 0; c < kCycles; ++c) {
    std::set<uint64_t> talking = always;
    for (uint64_t i = 0; i < kIdentities; ++i) talking.insert(kIds + i);
    ticks(30s, talking);
    clock.advance(1s);
    for (uint64_t i = 0; i < kIdentities; ++i) {
      ASSERT_EQ(apply(kIds + i, ++version[kIds + i], B, 4'000'000'000u), behavior::ApplyOutcome::Updated);
    }
    clock.advance(1s);
    for (uint64_t m = 0; m < made_up; ++m) {
      // Not renewed for 30 minutes by the time the last new one came, a made-up entry may have gone.
      const auto r = apply(kMadeUp + m, ++version[kMadeUp + m], F, 4'000'000'000u);
      ASSERT_TRUE(r == behavior::ApplyOutcome::Updated || r == behavior::ApplyOutcome::Inserted);
      EXPECT_LE(t->capabilities.index->size(), kBound) << "cycle " << c;
    }
    ticks(kRemoveAfter + 60s, always);
    for (uint64_t i = 0; i < kIdentities; ++i) {
      ASSERT_FALSE(t->sessions.table->get(kIds + i)) << "torn down";
      ASSERT_TRUE(t->capabilities.index->stored({0, kIds + i})) << "lives on through B";
      install(kIds + i, sid++);
      heard(kIds + i);
    }
    talking = always;
    for (uint64_t i = 0; i < kIdentities; ++i) talking.insert(kIds + i);
    for (uint64_t g = 0; g < genuine; ++g) {
      const auto r = apply(kGenuine + g, c + 2, G, 3'600);
      ASSERT_TRUE(r == behavior::ApplyOutcome::Updated || r == behavior::ApplyOutcome::Inserted);
    }
    ticks(30min - (kRemoveAfter + 60s) + 30s, talking);
    const std::size_t before = t->capabilities.index->size();
    ASSERT_EQ(apply(kMadeUp + made_up, 1, F, 4'000'000'000u), behavior::ApplyOutcome::Inserted);
    ++version[kMadeUp + made_up];
    ++made_up;
    EXPECT_LE(t->capabilities.index->size(), kBound) << "cycle " << c;
    EXPECT_LE(t->capabilities.index->size(), before) << "cycle " << c;
  }
  EXPECT_GE(t->capabilities.index->stats()->pushed_out.load(), kCycles) << "one at least for each of the flood's new nodes";
}

// A genuine uplink G relays 40 nodes; its heartbeats are late for four liveness intervals, so the
// sweep finds it silent (and its share of the room joins the departed pool), and then it is heard
// again on the same session: its share is a session peer's again at once, not only at its next
// relayed copy. F, another session peer, then floods 40 made-up nodes into an index of 64: G gives
// up room only while it holds more than F, so it keeps at least half of what the two own entries
// leave, less one.
TEST_F(SessionCycles, AGenuineUplinkFoundSilentOnceAndHeardAgainKeepsItsShareOfTheRoom) {
  constexpr uint64_t kBound = 64;
  constexpr uint64_t kNodes = 40;
  build(kBound);
  for (const uint64_t n : {G, F}) {
    install(n, n);
    heard(n);
    ASSERT_EQ(apply(n, 1, n, 86'400), behavior::ApplyOutcome::Inserted);
  }
  for (uint64_t j = 0; j < kNodes; ++j) ASSERT_EQ(apply(kGenuine + j, 1, G, 3'600), behavior::ApplyOutcome::Inserted);
  ASSERT_EQ(departed(G), std::optional<bool>(false));
  ticks(120s, {F});
  ASSERT_EQ(departed(G), std::optional<bool>(true)) << "found silent";
  ASSERT_TRUE(t->sessions.table->get(G)) << "its session stands";
  heard(G);
  ASSERT_EQ(t->liveness.peers->get(G)->state, PeerState::Alive);
  EXPECT_EQ(departed(G), std::optional<bool>(false)) << "heard again";
  for (uint64_t m = 0; m < 40; ++m) ASSERT_EQ(apply(kMadeUp + m, 1, F, 4'000'000'000u), behavior::ApplyOutcome::Inserted);
  std::size_t held = 0;
  for (uint64_t j = 0; j < kNodes; ++j) held += t->capabilities.index->stored({0, kGenuine + j}).has_value();
  EXPECT_GE(held, (kBound - 2) / 2 - 1) << "of G's nodes, after F's flood";
  EXPECT_LE(t->capabilities.index->size(), kBound);
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::mesh
