/*
 * Checks GrivixJournals, whose three bounded journals hold admin audit rows (256), log lines
 * (2048) and failure rows (256). Each row gets a sequence number and a wall-clock timestamp in
 * milliseconds. Appends offer each row to an optional sink, and an acknowledgement marks the
 * stored row forwarded. Readers get row lists that never change, are shared until the next append,
 * and can be resumed by keeping the highest seq seen. The failure list and its counter are owned
 * separately and either can be absent, and a sequence passing the top of u64 kills the process.
 */
#include "src/adapter/qel/grivix/journals.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace qel::grivix {
inline namespace QEL_TEST_LOCAL {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr uint64_t kLocal = 0x10;
constexpr uint64_t kWallStartMs = 1'767'225'600'000;

class JournalsTest : public ::testing::Test {
 protected:
  JournalsTest() : clock_(MonoTime{seconds(1)}, WallTime(milliseconds(kWallStartMs))), journals_(clock_, kLocal) {}

  void audit(uint64_t node) {
    // Each row records a cordon of `node`, so its command shows which append produced it.
    journals_.append_admin_audit(AdminEvent{AdminEvent::Cordon{node}}, {}, AuditOutcome::unverified());
  }

  ManualClock clock_;
  GrivixJournals journals_;
};

// A reader that keeps the highest seq it saw takes the rows above it.
template <typename Row>
std::vector<uint64_t> seqs_above(const SharedRows<Row>& rows, uint64_t seen) {
  std::vector<uint64_t> out;
  for (const Row& row : rows) {
    if (row.seq > seen) out.push_back(row.seq);
  }
  return out;
}

TEST_F(JournalsTest, AuditKeepsTheNewest256WithUnbrokenSequence) {
  for (uint64_t i = 1; i <= 256; ++i) audit(i);
  auto rows = journals_.audit.rows();
  ASSERT_EQ(rows.size(), 256u);
  EXPECT_EQ(rows.front().seq, 1u);

  // The 257th append, 5 ms later, pushes out seq 1 and keeps the ring at 256. Its timestamp is the
  // wall start plus those 5 ms.
  clock_.advance(milliseconds(5));
  audit(257);
  rows = journals_.audit.rows();
  ASSERT_EQ(rows.size(), 256u);
  EXPECT_EQ(rows.front().seq, 2u);
  EXPECT_EQ(rows.front().command, AdminEvent{AdminEvent::Cordon{2}});
  EXPECT_EQ(rows.back().seq, 257u);
  EXPECT_EQ(rows.back().ts_ms, kWallStartMs + 5);
  const auto above = seqs_above(rows, 1);
  ASSERT_EQ(above.size(), 256u);
  // A reader that last saw seq 1 gets 2 to 257 with no gap.
  for (std::size_t i = 0; i < above.size(); ++i) EXPECT_EQ(above[i], i + 2);
}

TEST_F(JournalsTest, LogKeeps2048LinesForTheLocalNode) {
  // When i is divisible by 3, no value is passed for the first argument. 2050 appends into a
  // 2048-line ring keep seqs 3 to 2050.
  for (uint64_t i = 1; i <= 2050; ++i) journals_.append_log_line(i % 3 ? std::optional<uint64_t>(i) : std::nullopt, "m", 2);
  const auto rows = journals_.logs.rows();
  ASSERT_EQ(rows.size(), 2048u);
  EXPECT_EQ(rows.front().seq, 3u);
  EXPECT_EQ(rows.back().seq, 2050u);
  // The last row belongs to the local node, carries the unmoved wall start, and is not forwarded
  // because no log sink is set.
  EXPECT_EQ(rows.back(), (LogLine{2050, kLocal, "m", 2050, kWallStartMs, false, 2}));
  EXPECT_EQ(journals_.logs.last_seq(), 2050u);
}

TEST_F(JournalsTest, FailureListKeeps256AndTheCounterIsShared) {
  // The journals and this copy of the pointer see the same count.
  auto counter = journals_.failure_seq;
  for (int i = 1; i <= 300; ++i) journals_.record_failure("src", std::to_string(i));
  const auto rows = journals_.failures->rows();
  ASSERT_EQ(rows.size(), 256u);
  // 300 failures in 256 slots keep 45 to 300.
  EXPECT_EQ(rows.front().seq, 45u);
  EXPECT_EQ(rows.front().reason, "45");
  EXPECT_EQ(rows.back(), (FailureRow{"src", "300", 300, kWallStartMs}));
  EXPECT_EQ(counter->load(), 300u);
}

TEST_F(JournalsTest, FailureWithoutAListStillTakesANumberAndReachesTheSink) {
  std::vector<FailureRow> offered;
  journals_.failure_sink = [&offered](const FailureRow& row) {
    offered.push_back(row);
    return std::optional<std::string>("ack");
  };
  // Without a list, each failure still takes a number and is offered to the sink.
  journals_.failures.reset();
  journals_.record_failure("a", "x");
  journals_.record_failure("b", "y");
  EXPECT_EQ(journals_.failure_seq->load(), 2u);
  ASSERT_EQ(offered.size(), 2u);
  EXPECT_EQ(offered[1].seq, 2u);

  journals_.failure_seq.reset();  // without a counter nothing is recorded or offered
  journals_.record_failure("c", "z");
  EXPECT_EQ(offered.size(), 2u);
}

TEST_F(JournalsTest, ASinkAcknowledgementMarksTheRowForwarded) {
  std::vector<AuditRow> seen;
  bool acknowledge = false;
  // Returning nothing leaves the stored row unforwarded, and returning a value marks it forwarded.
  journals_.audit_sink = [&](const AuditRow& row) -> std::optional<std::string> {
    seen.push_back(row);
    if (acknowledge) return "ok";
    return std::nullopt;
  };
  audit(1);
  const auto before = journals_.audit.rows();  // taken before the next append
  acknowledge = true;
  audit(2);
  const auto rows = journals_.audit.rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_FALSE(rows[0].forwarded);
  EXPECT_TRUE(rows[1].forwarded);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[1].forwarded);  // the sink saw the row before its acknowledgement
  EXPECT_EQ(before.size(), 1u);     // a list handed out never changes

  // The log journal follows the same acknowledgement rule.
  journals_.log_sink = [](const LogLine&) { return std::optional<std::string>("ok"); };
  journals_.append_log_line(std::nullopt, "x", 0);
  EXPECT_TRUE(journals_.logs.rows().back().forwarded);
}

TEST_F(JournalsTest, RowListsAreSharedUntilTheNextAppend) {
  audit(1);
  const auto a = journals_.audit.rows();
  const auto b = journals_.audit.rows();
  // Reads between appends share one list. An append builds a new one and leaves the old one as it
  // was.
  EXPECT_TRUE(a.shares_with(b));
  audit(2);
  const auto c = journals_.audit.rows();
  EXPECT_FALSE(a.shares_with(c));
  EXPECT_EQ(a.size(), 1u);
}

TEST(JournalSequenceDeathTest, ReachingTheLimitIsFatal) {
  // The third constructor argument is the last sequence taken. From 2^64 - 2, the first append
  // takes 2^64 - 1, and the next would overflow, which is fatal with the journal's name in the
  // message.
  EXPECT_DEATH(
      {
        ManualClock clock;
        GrivixJournals journals(clock, kLocal);
        journals.logs = SequencedJournal<LogLine>(GrivixJournals::kLogCap, "log_seq",
                                                  std::numeric_limits<uint64_t>::max() - 1);
        journals.append_log_line(std::nullopt, "last", 0);  // takes 2^64 - 1
        journals.append_log_line(std::nullopt, "one too many", 0);
      },
      "BUG: log_seq overflowed u64 — runaway producer or counter corruption");
  // Starting the audit journal at 2^64 - 1 makes its very first append fatal.
  EXPECT_DEATH(
      {
        ManualClock clock;
        GrivixJournals journals(clock, kLocal);
        journals.audit = SequencedJournal<AuditRow>(GrivixJournals::kAuditCap, "admin_audit_seq",
                                                    std::numeric_limits<uint64_t>::max());
        journals.append_admin_audit(AdminEvent{AdminEvent::ThawCluster{}}, {}, AuditOutcome::unverified());
      },
      "BUG: admin_audit_seq overflowed u64");
}

}  // namespace
}  // namespace qel::grivix
