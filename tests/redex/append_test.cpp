/*
 * Exercises RedexFile's append path from end to end: the sequence guard and closed check on each
 * batch, the payload limit of replicated channels, the size and offset caps of check_append_room,
 * the record bytes written to the dat, idx and ts files of a persistent segment, rollback after a
 * failed write, fsync signalling by event count or by bytes, and fan-out to tail subscribers.
 * Memory files come from memory_file. Persistent ones come from the fixture's
 * fresh_persistent_file over a FaultStorageEnv, which counts storage calls per file and can be
 * told to fail chosen ones with an errno, so tests assert both the outcome and the exact calls
 * made.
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
using test::payloads;
using Op = FaultStorageEnv::Op;

// Wall time that stamped_clock hands every event; RecordBytesOnDisk expects it back from
// timestamps_snapshot for each event.
constexpr uint64_t kStamp = 0x1122334455667788ull;

// Monotonic time stays at zero and wall time is fixed at kStamp nanoseconds, so every append in a
// batch gets the same known stamp.
ManualClock stamped_clock() { return ManualClock(MonoTime{}, WallTime(std::chrono::nanoseconds(kStamp))); }

// In-memory file on one fixed test channel; the config passes straight through, so tests vary only
// replication or the heap hint.
std::shared_ptr<RedexFile> memory_file(RedexFileConfig config = {}) {
  return RedexFile::create_memory(test::channel_name("events/mem"), std::move(config));
}

// The empty batch succeeds with no first sequence even though 999 is not the next sequence, so the
// sequence guard only matters for non-empty batches. A closed file still refuses even an empty
// one.
TEST(Append, EmptyBatchChangesNothingButClosedStillRefuses) {
  auto file = memory_file();
  auto r = file->append_persistent_batch(999, {});
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(file->next_seq(), 0u);
  file->close();
  auto closed = file->append_persistent_batch(0, {});
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error(), RedexError::closed());
}

// Each append returns its batch's first sequence. A wrong expected sequence is refused as (given,
// actual next) and changes nothing. The third event's offset is 2 because "a" and "b" take one
// heap byte each.
TEST(Append, SequencesAndTheSequenceGuard) {
  auto file = memory_file();
  EXPECT_EQ(file->append_persistent_batch(0, payloads({"a", "b"})).value(), 0u);
  EXPECT_EQ(file->append_persistent_batch(2, payloads({"c"})).value(), 2u);
  auto wrong = file->append_persistent_batch(1, payloads({"d"}));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(), RedexError::seq_mismatch(1, 3));
  EXPECT_EQ(file->next_seq(), 3u);
  const auto index = file->index_snapshot();
  ASSERT_EQ(index.size(), 3u);
  EXPECT_EQ(index[2].offset, 2u);
  EXPECT_EQ(file->timestamps_snapshot().size(), 3u);
}

// A replicated channel takes no event its followers could not take: one byte over the largest
// event a leader carries is refused before anything is written. A channel that is not replicated
// has no such limit.
TEST(Append, AReplicatedChannelRefusesAnEventLargerThanALeaderCarries) {
  RedexFileConfig replicated;
  replicated.replication = ReplicationConfig{};
  struct Case {
    const char* what;
    bool replicated;
    uint64_t size;
    std::optional<RedexError> error;
  };
  const Case cases[] = {
      {"replicated, the largest carried", true, kMaxReplicatedPayload, std::nullopt},
      {"replicated, one byte more", true, kMaxReplicatedPayload + 1,
       RedexError::payload_too_large(kMaxReplicatedPayload + 1, kMaxReplicatedPayload)},
      {"not replicated, one byte more", false, kMaxReplicatedPayload + 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto file = memory_file(c.replicated ? replicated : RedexFileConfig{});
    // Sequence 0 takes six heap bytes, so a refused batch must leave next_seq at 1 and heap_len at
    // 6.
    ASSERT_TRUE(file->append_persistent_batch(0, payloads({"before"})).ok());
    // Contents unspecified: only the size matters here, and untouched pages cost nothing.
    const std::vector<wire::SharedBytes> batch{payload("small"), wire::SharedBytes::allocate(c.size)};
    const auto r = file->append_persistent_batch(1, batch);
    if (!c.error) {
      EXPECT_TRUE(r.ok());
      EXPECT_EQ(file->next_seq(), 3u);
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), *c.error);
    EXPECT_EQ(r.error().text(), "payload too large: 67108853 bytes (max 67108852)");
    // Nothing of the batch is written, not even the event that would have fitted.
    EXPECT_EQ(file->next_seq(), 1u);
    EXPECT_EQ(file->heap_len(), 6u);
  }

  // A file opened without a replication configuration is replicated from when a runtime takes it.
  auto later = memory_file();
  // mark_replicated switches the limit on for a file created without a replication configuration:
  // the single oversize event is refused and sequence 0 stays free.
  later->mark_replicated();
  const wire::SharedBytes over = wire::SharedBytes::allocate(kMaxReplicatedPayload + 1);
  EXPECT_FALSE(later->append_persistent_batch(0, std::span<const wire::SharedBytes>(&over, 1)).ok());
  EXPECT_EQ(later->next_seq(), 0u);
}

// The heap cap is 0xC0000000 bytes: a batch fits while heap + total stays at or below it, and the
// error reports the room left, clamped at 0 when the heap is already over (0xC0000005 gives max
// 0). The end offset base + heap + total must stay at or below 0xFFFFFFFF, and an overflowing end
// is reported saturated: UINT64_MAX - 1 + 5 reports UINT64_MAX. When both caps fail, as with heap
// 5 and total UINT64_MAX, the size error is the one returned.
TEST(AppendRoom, ExactCaps) {
  struct Case {
    uint64_t base, heap, total;
    std::optional<RedexError> error;
  };
  const Case cases[] = {
      {0, 0, 0xC0000000ull, std::nullopt},
      {0, 0, 0xC0000001ull, RedexError::payload_too_large(0xC0000001ull, 0xC0000000ull)},
      {0, 0xC0000000ull - 10, 10, std::nullopt},
      {0, 0xC0000000ull - 10, 11, RedexError::payload_too_large(11, 10)},
      {0, 0xC0000005ull, 1, RedexError::payload_too_large(1, 0)},
      {0, 5, UINT64_MAX, RedexError::payload_too_large(UINT64_MAX, 0xC0000000ull - 5)},
      {0x3FFFFFFFull, 0, 0xC0000000ull, std::nullopt},  // ends exactly at 0xFFFFFFFF
      {0x40000000ull, 0, 0xC0000000ull, RedexError::segment_offset_overflow(0x100000000ull)},
      {UINT64_MAX - 1, 0, 5, RedexError::segment_offset_overflow(UINT64_MAX)},
  };
  for (const auto& c : cases) {
    const auto r = check_append_room(c.base, c.heap, c.total);
    if (!c.error) {
      EXPECT_TRUE(r.ok()) << c.base << " " << c.heap << " " << c.total;
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), *c.error);
    }
  }
}

// A heap base of 0xFFFFFFF0 leaves exactly 15 offsets. The fifteen-byte event ends at 0xFFFFFFFF,
// and one more byte would end at 0x100000000, so that append is refused while the earlier event
// stays readable.
TEST(AppendRoom, OffsetCeilingThroughTheFile) {
  auto file = memory_file();
  file->set_heap_base_for_testing(0xFFFFFFF0ull);
  const std::string fifteen(15, 'x');
  EXPECT_EQ(file->append_persistent_batch(0, payloads({fifteen})).value(), 0u);
  auto over = file->append_persistent_batch(1, payloads({"y"}));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), RedexError::segment_offset_overflow(0x100000000ull));
  EXPECT_EQ(file->next_seq(), 1u);
  EXPECT_EQ(file->index_snapshot().back().offset, 0xFFFFFFF0u);
  EXPECT_EQ(test::text_of(file->read_range(0, 1).at(0).payload), fifteen);
}

// A two-event batch on a fresh persistent file lands in generation directory v0000000001: the
// payloads run together in dat, idx gets one 20-byte record per event and ts one 8-byte stamp per
// event.
TEST(AppendPersistent, RecordBytesOnDisk) {
  test::TempDir tmp;
  FaultStorageEnv env;
  ManualClock clock = stamped_clock();
  const std::string dir = tmp / "chan";
  auto file = test::fresh_persistent_file(env, dir, {}, clock);
  ASSERT_TRUE(file->append_persistent_batch(0, payloads({"hello", ""})).ok());
  const std::string gen = dir + "/v0000000001/";
  EXPECT_EQ(test::text_of(wire::SharedBytes::copy_of(test::file_bytes(gen + "dat"))), "hello");
  const std::vector<uint8_t> idx = {
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0xfd, 0xdc, 0x62, 0x0c,  // seq 0, offset 0, len 5, "hello"
      1, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0xc2, 0x94, 0xd3, 0x08,  // seq 1, offset 5, len 0, empty
  };
  EXPECT_EQ(test::file_bytes(gen + "idx"), idx);
  const std::vector<uint8_t> ts = {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,
                                   0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
  EXPECT_EQ(test::file_bytes(gen + "ts"), ts);
  EXPECT_EQ(file->timestamps_snapshot(), (std::vector<uint64_t>{kStamp, kStamp}));
  EXPECT_EQ(file->disk()->len(SegmentFile::Idx), 40u);
  // One write per file for the batch.
  EXPECT_EQ(env.calls(Op::Write, "dat"), 1);
  EXPECT_EQ(env.calls(Op::Write, "idx"), 1);
  EXPECT_EQ(env.calls(Op::Write, "ts"), 1);
}

// When a batch has no payload bytes at all, the dat write is skipped while idx and ts still get
// their records; the empty event sits at offset 0 with length 0.
TEST(AppendPersistent, ZeroLengthPayloadsWriteNoDat) {
  test::TempDir tmp;
  FaultStorageEnv env;
  auto file = test::fresh_persistent_file(env, tmp / "chan", {});
  ASSERT_TRUE(file->append_persistent_batch(0, payloads({"", ""})).ok());
  EXPECT_EQ(env.calls(Op::Write, "dat"), 0);
  EXPECT_EQ(env.calls(Op::Write, "idx"), 1);
  EXPECT_EQ(env.calls(Op::Write, "ts"), 1);
  const auto index = file->index_snapshot();
  ASSERT_EQ(index.size(), 2u);
  EXPECT_EQ(index[1].offset, 0u);
  EXPECT_EQ(index[1].len, 0u);
  EXPECT_EQ(index[1].checksum, 0x08d394c2u);  // XXH3 of nothing, masked
  const auto read = file->read_range(0, 2);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_TRUE(read[0].payload.empty());
}

// The idx write fails after dat was written. Dat and idx are cut back to their sizes before the
// batch, ts is left alone because it was never reached, and the file stays usable. The retry then
// writes the same batch in full: dat 3 + 3 + 5 = 11, idx 3 × 20 = 60, ts 3 × 8 = 24.
TEST(AppendPersistent, FailedIndexWriteRollsBackAndRetrySucceeds) {
  test::TempDir tmp;
  FaultStorageEnv env;
  const std::string dir = tmp / "chan";
  auto file = test::fresh_persistent_file(env, dir, {});
  ASSERT_TRUE(file->append_persistent_batch(0, payloads({"one"})).ok());
  env.fail(Op::Write, "idx", ENOSPC, 1);
  auto r = file->append_persistent_batch(1, payloads({"two", "three"}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "io: No space left on device (os error 28)");
  EXPECT_EQ(env.calls(Op::Truncate, "idx"), 1);
  EXPECT_EQ(env.calls(Op::Truncate, "dat"), 1);
  EXPECT_EQ(env.calls(Op::Truncate, "ts"), 0);
  const std::string gen = dir + "/v0000000001/";
  EXPECT_EQ(test::file_bytes(gen + "dat").size(), 3u);
  EXPECT_EQ(test::file_bytes(gen + "idx").size(), 20u);
  EXPECT_EQ(file->next_seq(), 1u);
  EXPECT_EQ(file->heap_len(), 3u);
  EXPECT_FALSE(file->disk()->poisoned());

  EXPECT_EQ(file->append_persistent_batch(1, payloads({"two", "three"})).value(), 1u);
  EXPECT_EQ(test::file_bytes(gen + "dat").size(), 11u);
  EXPECT_EQ(test::file_bytes(gen + "idx").size(), 60u);
  EXPECT_EQ(test::file_bytes(gen + "ts").size(), 24u);
}

// Ts is the last file written, so when its write fails dat and idx already hold the batch, and
// each of the three files gets one truncate back to empty.
TEST(AppendPersistent, FailedTsWriteCutsEveryFileBackInOrder) {
  test::TempDir tmp;
  FaultStorageEnv env;
  const std::string dir = tmp / "chan";
  auto file = test::fresh_persistent_file(env, dir, {});
  env.fail(Op::Write, "ts", EIO, 1);
  ASSERT_FALSE(file->append_persistent_batch(0, payloads({"abc"})).ok());
  for (const char* f : {"dat", "idx", "ts"}) {
    EXPECT_EQ(env.calls(Op::Truncate, f), 1) << f;
    EXPECT_TRUE(test::file_bytes(dir + "/v0000000001/" + f).empty()) << f;
  }
}

// When the rollback truncate of dat also fails, disk and memory may disagree, so the segment is
// poisoned. Every later append fails with the poison error, while next_seq and reads keep serving
// the event appended before the fault.
TEST(AppendPersistent, FailedRollbackPoisonsButReadsGoOn) {
  test::TempDir tmp;
  FaultStorageEnv env;
  auto file = test::fresh_persistent_file(env, tmp / "chan", {});
  ASSERT_TRUE(file->append_persistent_batch(0, payloads({"kept"})).ok());
  env.fail(Op::Write, "idx", EIO, 1);
  env.fail(Op::Truncate, "dat", EIO, 1);
  auto r = file->append_persistent_batch(1, payloads({"lost"}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "io: Input/output error (os error 5)");
  EXPECT_TRUE(file->disk()->poisoned());

  auto again = file->append_persistent_batch(1, payloads({"lost"}));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), RedexError::io(std::string(kPoisonedText)));
  EXPECT_EQ(again.error().text(),
            "io: redex segment is poisoned (partial-write rollback could not restore on-disk state to match "
            "in-memory); close and re-open the channel to recover");
  EXPECT_EQ(file->next_seq(), 1u);
  const auto read = file->read_range(0, 10);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(test::text_of(read[0].payload), "kept");
}

// Whether the segment's sync signal is pending (taking it).
bool take_sync_signal(DiskSegment& disk) { return disk.sync_wanted()->notified().poll_now().has_value(); }

// With every_n(10) the signal fires on the batch that brings the unsynced count to 12, not at
// exactly 10. The count then restarts from zero, so the next batch leaves it at 4 with no signal.
TEST(AppendPersistent, EveryNSignalsOnceTheCountIsReached) {
  test::TempDir tmp;
  RedexFileConfig config;
  config.fsync = FsyncPolicy::every_n(10);
  auto file = test::fresh_persistent_file(StorageEnv::system(), tmp / "chan", config);
  auto& disk = *file->disk();
  uint64_t seq = 0;
  // Appends four events at the running sequence. An ASSERT inside a lambda returns only from the
  // lambda, so a failed append does not end the test.
  const auto batch = [&] {
    ASSERT_TRUE(file->append_persistent_batch(seq, payloads({"a", "b", "c", "d"})).ok());
    seq += 4;
  };
  batch();
  EXPECT_FALSE(take_sync_signal(disk));
  batch();
  EXPECT_FALSE(take_sync_signal(disk));
  batch();  // 12 >= 10
  EXPECT_TRUE(take_sync_signal(disk));
  EXPECT_EQ(disk.events_since_sync(), 0u);
  batch();
  EXPECT_FALSE(take_sync_signal(disk));
  EXPECT_EQ(disk.events_since_sync(), 4u);
}

// The bytes counted toward the threshold include idx and ts records as well as payload. Two events
// give 76, below 100; a third brings the count to 114, which signals and resets it.
TEST(AppendPersistent, ByteThresholdCountsAllThreeFiles) {
  test::TempDir tmp;
  RedexFileConfig config;
  config.fsync = FsyncPolicy::interval_or_bytes(100, {});
  auto file = test::fresh_persistent_file(StorageEnv::system(), tmp / "chan", config);
  auto& disk = *file->disk();
  // 10 payload bytes + 20 idx + 8 ts = 38 bytes per event.
  ASSERT_TRUE(file->append_persistent_batch(0, payloads({"0123456789", "0123456789"})).ok());
  EXPECT_EQ(disk.bytes_since_sync(), 76u);
  EXPECT_FALSE(take_sync_signal(disk));
  ASSERT_TRUE(file->append_persistent_batch(2, payloads({"0123456789"})).ok());
  EXPECT_TRUE(take_sync_signal(disk));
  EXPECT_EQ(disk.bytes_since_sync(), 0u);
}

// subscribe takes a start sequence and a queue capacity. One append fans out to each live
// subscriber: late drops events below 2, small with room for one is removed when e1 does not fit,
// and gone's dropped receiver is removed, leaving late and all.
TEST(TailSubscribers, FanOutSkipLagAndClose) {
  auto file = memory_file();
  auto late = file->subscribe(2, 16);
  auto small = file->subscribe(0, 1);
  // Held in an optional so its receiver can be dropped while the file still lists it.
  std::optional<runtime::mpsc::Receiver<TailItem>> gone(file->subscribe(0, 16));
  auto all = file->subscribe(0, 16);
  gone.reset();  // its receiver is dropped: removed at the next event

  ASSERT_TRUE(file->append_persistent_batch(0, payloads({"e0", "e1", "e2"})).ok());
  EXPECT_EQ(file->subscriber_count(), 2u);  // `small` lagged, `gone` closed

  // `late` skipped the events below its start and stays subscribed.
  auto first = late.try_recv();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->value().seq, 2u);
  EXPECT_FALSE(late.try_recv().ok());

  // `small` got the first event, then its stream ended.
  auto s0 = small.try_recv();
  ASSERT_TRUE(s0.ok());
  EXPECT_EQ(s0->value().seq, 0u);
  auto s_end = small.try_recv();
  ASSERT_FALSE(s_end.ok());
  EXPECT_EQ(s_end.error().kind, runtime::mpsc::TryRecvError::Kind::Disconnected);

  for (uint64_t seq = 0; seq < 3; ++seq) {
    auto item = all.try_recv();
    ASSERT_TRUE(item.ok());
    EXPECT_EQ(item->value().seq, seq);
    EXPECT_EQ(test::text_of(item->value().payload), "e" + std::to_string(seq));
  }
}

// A subscriber whose queue has no room is removed rather than waited on; items already queued
// still drain before the stream ends.
TEST(TailSubscribers, AFullQueueEndsTheSubscription) {
  auto file = memory_file();
  auto rx = file->subscribe(0, 2);
  ASSERT_TRUE(file->append_persistent_batch(0, payloads({"a", "b"})).ok());
  ASSERT_TRUE(rx.try_recv().ok());  // room for one more item
  ASSERT_TRUE(file->append_persistent_batch(2, payloads({"c", "d"})).ok());
  // "c" took the room, "d" found the queue full and `Lagged` did not fit either.
  EXPECT_EQ(rx.try_recv()->value().seq, 1u);
  EXPECT_EQ(rx.try_recv()->value().seq, 2u);
  EXPECT_FALSE(rx.try_recv().ok());
  EXPECT_EQ(file->subscriber_count(), 0u);
}

// Items queued before the file is destroyed are still delivered; only after them does the receiver
// see Disconnected.
TEST(TailSubscribers, DroppingTheFileEndsTheStreams) {
  auto file = memory_file();
  auto rx = file->subscribe(0, 4);
  ASSERT_TRUE(file->append_persistent_batch(0, payloads({"x"})).ok());
  file.reset();
  EXPECT_TRUE(rx.try_recv().ok());
  EXPECT_EQ(rx.try_recv().error().kind, runtime::mpsc::TryRecvError::Kind::Disconnected);
}

// Without a hint the heap starts with no capacity; with one, heap_capacity reports exactly the
// hint.
TEST(MemoryFile, HeapCapacityHint) {
  RedexFileConfig none;
  EXPECT_EQ(memory_file(none)->heap_capacity(), 0u);
  RedexFileConfig small;
  small.heap_capacity_hint = 4096;
  EXPECT_EQ(memory_file(small)->heap_capacity(), 4096u);
}

}  // namespace
}  // namespace qel::redex
