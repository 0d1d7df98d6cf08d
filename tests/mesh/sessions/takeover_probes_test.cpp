// The table of takeover probes: its verdicts in one place, and what making room in a full table
// looks at.
#include "src/adapter/qel/mesh/sessions/takeover_probe.hpp"
#include "tests/support/session_pair.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

constexpr uint64_t kWindowNs = static_cast<uint64_t>(TakeoverProbes::kWindow.count());

SessionTableEntry entry_of(uint64_t peer, uint64_t sid) {
  const wire::PeerAddr addr = wire::PeerAddr::direct(*wire::SocketAddr::parse("127.0.0.1:1"));
  return SessionTableEntry{SessionRoute::direct(addr),
                           std::make_shared<wire::PeerSession>(qel::test::make_session_pair(sid).a, addr, 1, false, 0),
                           peer, {}, 0, std::nullopt};
}

using Verdict = TakeoverProbes::Verdict;

TEST(TakeoverProbes, AProbeWaitsOutItsWindowThenGivesItsVerdictByTheReceipts) {
  TakeoverProbes probes;
  const SessionTableEntry e = entry_of(1, 0x11);
  EXPECT_EQ(probes.judge(1, e, 1'000, std::nullopt), Verdict::Probe);
  EXPECT_EQ(probes.judge(1, e, 1'000 + kWindowNs - 1, std::nullopt), Verdict::Wait);
  EXPECT_EQ(probes.judge(1, e, 1'000 + kWindowNs, std::nullopt), Verdict::Replace) << "nothing came on it";
  EXPECT_EQ(probes.judge(1, entry_of(1, 0x12), 5'000'000'000, std::nullopt), Verdict::Probe) << "another session";
  const SessionTableEntry heard = entry_of(2, 0x21);
  EXPECT_EQ(probes.judge(2, heard, 0, std::nullopt), Verdict::Probe);
  heard.session->stamp_receive(1);
  EXPECT_EQ(probes.judge(2, heard, kWindowNs, std::nullopt), Verdict::Keep);
}

// A full table makes room by looking at the probes whose window ended, earliest first, and at the
// first one still running: with every probe running, one look refuses the newcomer.
TEST(TakeoverProbes, AFullTableMakesRoomLookingOnlyAtTheProbesThatLeave) {
  TakeoverProbes probes;
  for (uint64_t p = 1; p <= TakeoverProbes::kMaxProbes; ++p) {
    ASSERT_EQ(probes.judge(p, entry_of(p, p << 8), p, std::nullopt), Verdict::Probe);
  }
  for (uint64_t p = 100'000; p < 100'100; ++p) {
    const uint64_t before = probes.visited();
    EXPECT_EQ(probes.judge(p, entry_of(p, p << 8), TakeoverProbes::kMaxProbes, std::nullopt), Verdict::Full);
    EXPECT_EQ(probes.visited() - before, 1u);
  }
  // The windows of the first half have ended: a newcomer makes room by taking just those.
  const uint64_t now = kWindowNs + TakeoverProbes::kMaxProbes / 2;
  const uint64_t before = probes.visited();
  EXPECT_EQ(probes.judge(200'000, entry_of(200'000, 0x55), now, std::nullopt), Verdict::Probe);
  EXPECT_EQ(probes.visited() - before, TakeoverProbes::kMaxProbes / 2 + 1);
  EXPECT_EQ(probes.size(), TakeoverProbes::kMaxProbes / 2 + 1);
  EXPECT_EQ(probes.judge(TakeoverProbes::kMaxProbes, entry_of(TakeoverProbes::kMaxProbes, TakeoverProbes::kMaxProbes << 8),
                         now, std::nullopt),
            Verdict::Wait)
      << "a probe still running stays";
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::mesh
