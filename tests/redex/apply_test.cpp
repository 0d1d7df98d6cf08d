/*
 * Checks apply_sync_response on a follower file that already holds sequences 0 to 4. Covers each
 * way a leader's SyncResponse can be refused (wrong channel, stale, start not matching the first
 * entry, non-contiguous entries, gap) and the outcome each one reports. Also covers the append and
 * durable-sync failures it passes on, and checks that applied entries read back. The response
 * helper builds entries whose payload is "p" followed by the sequence.
 */
#include "src/adapter/qel/redex/redex_file.hpp"
#include "tests/redex/fault_storage_env.hpp"
#include "tests/redex/redex_fixture.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace qel::redex {
inline namespace QEL_TEST_LOCAL {

using test::FaultStorageEnv;
using test::payload;
using Op = FaultStorageEnv::Op;

const wire::ChannelId kChan = wire::channel_id_for("events/apply");
const wire::ChannelId kOther = wire::channel_id_for("events/other");

// first_retained defaults to 0; the gap cases compare it with the follower's next sequence.
SyncResponse response(uint64_t start, std::vector<uint64_t> seqs, uint64_t first_retained = 0,
                      wire::ChannelId channel = kChan) {
  SyncResponse r;
  r.channel = channel;
  r.start_seq = start;
  r.first_retained = first_retained;
  for (const uint64_t s : seqs) r.entries.push_back({s, payload("p" + std::to_string(s))});
  return r;
}

// A memory file holding sequences 0 .. 4 (next 5).
std::shared_ptr<RedexFile> file_at_five() {
  auto file = RedexFile::create_memory(test::channel_name("events/apply"), {});
  EXPECT_TRUE(file->append_persistent_batch(0, test::payloads({"a", "b", "c", "d", "e"})).ok());
  return file;
}

// Empty responses starting at or past next_seq apply as a no-op at 5, while one starting below is
// stale. A gap (start 7 past next 5) tells whether the leader can still resend the missing range:
// true when first_retained 2 is at or below 5, false when it is 6. not_contiguous names the index
// of the first entry out of step, a repeat included. Only an applied batch moves next_seq.
TEST(ApplySyncResponse, OutcomeTable) {
  struct Case {
    const char* what;
    SyncResponse resp;
    ApplyOutcome expected;
    uint64_t next_after;
  };
  const Case cases[] = {
      {"other channel", response(5, {5}, 0, kOther), ApplyOutcome::channel_mismatch(kOther, kChan), 5},
      {"empty at next", response(5, {}), ApplyOutcome::applied(5), 5},
      {"empty ahead", response(9, {}), ApplyOutcome::applied(5), 5},
      {"empty behind", response(4, {}), ApplyOutcome::stale(4, 5), 5},
      {"start differs from first", response(6, {5, 6}), ApplyOutcome::start_mismatch(6, 5), 5},
      {"hole at entry 2", response(5, {5, 6, 8}), ApplyOutcome::not_contiguous(2), 5},
      {"repeat at entry 1", response(5, {5, 5}), ApplyOutcome::not_contiguous(1), 5},
      {"stale batch", response(3, {3, 4, 5}), ApplyOutcome::stale(3, 5), 5},
      {"gap, leader still holds ours", response(7, {7}, 2), ApplyOutcome::gap(true, 7, 5), 5},
      {"gap, leader dropped ours", response(7, {7}, 6), ApplyOutcome::gap(false, 7, 5), 5},
      {"applied", response(5, {5, 6, 7}), ApplyOutcome::applied(8), 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto file = file_at_five();
    EXPECT_EQ(file->apply_sync_response(kChan, c.resp), c.expected);
    EXPECT_EQ(file->next_seq(), c.next_after);
  }
}

// The entry after UINT64_MAX wraps to 0 and is flagged at index 1. The contiguity outcome is
// reported even though the start UINT64_MAX is far past next 5, which would otherwise be a gap.
TEST(ApplySyncResponse, ContiguityCheckCannotWrap) {
  auto file = file_at_five();
  auto r = response(UINT64_MAX, {});
  r.entries.push_back({UINT64_MAX, payload("x")});
  r.entries.push_back({0, payload("y")});  // UINT64_MAX + 1 wrapped
  EXPECT_EQ(file->apply_sync_response(kChan, r), ApplyOutcome::not_contiguous(1));
}

TEST(ApplySyncResponse, ErrorsOfTheAppend) {
  auto file = file_at_five();
  file->close();
  EXPECT_EQ(file->apply_sync_response(kChan, response(5, {5})), ApplyOutcome::failed("Closed"));
}

// Applying syncs each of dat, idx and ts once before returning applied. When a sync fails the
// outcome is failed with the sync error text, yet the events are already appended.
TEST(ApplySyncResponse, PersistentFileIsSyncedBeforeItIsAcknowledged) {
  test::TempDir tmp;
  FaultStorageEnv env;
  auto file = test::fresh_persistent_file(env, tmp / "chan", {}, Clock::system(), "events/apply");
  EXPECT_EQ(file->apply_sync_response(kChan, response(0, {0, 1})), ApplyOutcome::applied(2));
  for (const char* f : {"dat", "idx", "ts"}) EXPECT_EQ(env.calls(Op::Sync, f), 1) << f;

  env.fail(Op::Sync, "idx", EIO, 1);
  EXPECT_EQ(file->apply_sync_response(kChan, response(2, {2})),
            ApplyOutcome::failed("durable-sync: Io(\"Input/output error (os error 5)\")"));
  // The batch was appended all the same; only its durability is unproven.
  EXPECT_EQ(file->next_seq(), 3u);
}

TEST(ApplySyncResponse, AppliedEventsReadBack) {
  auto file = file_at_five();
  ASSERT_EQ(file->apply_sync_response(kChan, response(5, {5, 6})), ApplyOutcome::applied(7));
  const auto events = file->read_range(5, 7);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(test::text_of(events[1].payload), "p6");
}

}  // namespace
}  // namespace qel::redex
