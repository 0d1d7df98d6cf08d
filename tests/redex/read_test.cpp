/*
 * Exercises the read paths of a channel file. read_sync_range answers a follower's SyncRequest
 * either with a run of entries under a byte budget or with a SyncRefusal. read_range returns
 * stored events between two sequences, with the end excluded. Files come from
 * append_persistent_batch on a memory file, or from file_over over hand-made index entries and
 * heap bytes, so corrupt checksums, gaps and out-of-heap entries can be set up directly. Later
 * tests cover skip_to on memory files and how MemorySegment::trim_to moves its base.
 */
#include "src/adapter/qel/redex/redex_file.hpp"
#include "tests/redex/redex_fixture.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace qel::redex {
inline namespace QEL_TEST_LOCAL {

using test::payload;
using test::payloads;

// The channel every request names and every read is checked against; the Refusals test shows that
// a request for another channel is refused.
const wire::ChannelId kChan = wire::channel_id_for("events/read");

// A fresh in-memory file for the same channel with default options, starting at sequence 0.
std::shared_ptr<RedexFile> memory_file() { return RedexFile::create_memory(test::channel_name("events/read"), {}); }

// Builds a request from `since` with request id 77, which every response and refusal is expected
// to echo; a max_bytes of 0 asks for the default budget, 64 MiB by the first BudgetTable case.
SyncRequest request(uint64_t since, uint32_t max_bytes = 0, uint8_t traffic_class = 0) {
  return {kChan, since, 77, max_bytes, traffic_class};
}

// On a refusal it records a non-fatal failure with the refusal text and returns an empty response,
// so a loop over cases keeps checking the rest.
SyncResponse as_response(const SyncAnswer& a) {
  if (!std::holds_alternative<SyncResponse>(a)) {
    ADD_FAILURE() << "refused: " << std::get<SyncRefusal>(a).text;
    return {};
  }
  return std::get<SyncResponse>(a);
}

std::vector<uint64_t> seqs(const SyncResponse& r) {
  std::vector<uint64_t> out;
  for (const auto& e : r.entries) out.push_back(e.seq);
  return out;
}

// A file over hand-built state: `entries` index a heap of `heap` bytes at base 0.
std::shared_ptr<RedexFile> file_over(std::vector<IndexEntry> entries, std::string_view heap) {
  PersistentState state;
  state.dat = test::payload(heap);
  // Continues right after the last given entry, e.g. entries 10, 11, 13 give next_seq 14; with no
  // entries the file starts at 0.
  state.next_seq = entries.empty() ? 0 : entries.back().seq + 1;
  // One timestamp per index entry, all 1, since these tests never look at times.
  state.timestamps.assign(entries.size(), 1);
  state.index = std::move(entries);
  return RedexFile::create_persistent(test::channel_name("events/read"), {}, std::move(state), nullptr);
}

// The checksum is computed over `bytes`, and `offset` must match where those bytes sit in the heap
// given to file_over.
IndexEntry heap_entry(uint64_t seq, uint32_t offset, std::string_view bytes) {
  return {seq, offset, static_cast<uint32_t>(bytes.size()),
          payload_checksum({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()})};
}

TEST(ReadSyncRange, BudgetTable) {
  auto file = memory_file();
  // Each entry costs its payload plus 12 bytes, so two of these 1 MiB entries cost 2 MiB + 24
  // bytes.
  const std::string mib(1 << 20, 'm');
  ASSERT_TRUE(file->append_persistent_batch(0, payloads({mib, mib, mib, mib, mib})).ok());
  // A second batch starting at 5, the next sequence after the first five.
  ASSERT_TRUE(file->append_persistent_batch(5, payloads({"tail"})).ok());
  struct Case {
    const char* what;
    SyncRequest req;
    std::vector<uint64_t> expected;
  };
  // Worked budgets: at class 1's 4 MiB, three entries cost 3 MiB + 36 but a fourth would reach 4
  // MiB + 48. Class 0 keeps 8 MiB, enough for all five plus the 16-byte tail. A budget of 2 MiB +
  // 24 fits entries 1 and 2 exactly, and one byte less fits only entry 1.
  const Case cases[] = {
      {"0 means 64 MiB", request(0, 0), {0, 1, 2, 3, 4, 5}},
      {"class 1 caps 8 MiB at 4 MiB", request(0, 8 << 20, 1), {0, 1, 2}},
      {"class 0 keeps 8 MiB", request(0, 8 << 20, 0), {0, 1, 2, 3, 4, 5}},
      {"class 2 keeps its budget", request(1, 2 * (1 << 20) + 24, 2), {1, 2}},
      {"exactly two entries' cost", request(1, 2 * (1 << 20) + 24), {1, 2}},
      {"one byte short of two", request(1, 2 * (1 << 20) + 23), {1}},
      {"an event larger than the budget goes alone", request(2, 100), {2}},
      {"from the middle", request(5, 100), {5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto answer = file->read_sync_range(c.req, kChan);
    const auto r = as_response(answer);
    EXPECT_EQ(seqs(r), c.expected);
    // start_seq is the first sequence served, and first_retained stays 0 because nothing was
    // trimmed.
    EXPECT_EQ(r.start_seq, c.expected.front());
    EXPECT_EQ(r.first_retained, 0u);
    EXPECT_EQ(r.request_id, 77u);
    EXPECT_EQ(r.channel, kChan);
  }
}

TEST(ReadSyncRange, AtTheEndAnswersEmpty) {
  auto file = memory_file();
  ASSERT_TRUE(file->append_persistent_batch(0, payloads({"a", "b"})).ok());
  // 2 is next_seq and 9 lies past it; both get an empty answer rather than a refusal, echoing
  // since as start_seq.
  for (const uint64_t since : {2ull, 9ull}) {
    const auto r = as_response(file->read_sync_range(request(since), kChan));
    EXPECT_TRUE(r.entries.empty());
    EXPECT_EQ(r.start_seq, since);
  }
}

TEST(ReadSyncRange, Refusals) {
  auto file = memory_file();
  ASSERT_TRUE(file->append_persistent_batch(0, payloads({"a", "b"})).ok());

  SyncRequest wrong = request(0);
  wrong.channel = wire::channel_id_for("events/other");
  const auto mismatch = std::get<SyncRefusal>(file->read_sync_range(wrong, kChan));
  EXPECT_EQ(mismatch.reason, RefusalReason::ChannelMismatch);
  EXPECT_EQ(mismatch.text,
            fmt::format("channel mismatch: request {} vs expected {}", wrong.channel.text(), kChan.text()));
  // rfind at position 0 checks that the text starts with this prefix, pinning the form of
  // ChannelId::text.
  EXPECT_EQ(mismatch.text.rfind("channel mismatch: request ChannelId([", 0), 0u);

  // Retention (here: a skip) emptied the index while next_seq is above since_seq.
  ASSERT_TRUE(file->skip_to(10).ok());
  // since 5 is below next_seq 10 but the index is empty, so the request is refused as out of range
  // rather than answered empty.
  const auto out = std::get<SyncRefusal>(file->read_sync_range(request(5), kChan));
  EXPECT_EQ(out.reason, RefusalReason::OutOfRange);
  EXPECT_EQ(out.first_retained, 0u);
  EXPECT_EQ(out.text, "since_seq 5 below first retained event");
  EXPECT_EQ(out.since_seq, 5u);
  EXPECT_EQ(out.request_id, 77u);
}

// The largest event a leader carries is the ceiling less its entry's 12 bytes: 67,108,852 bytes.
TEST(ReadSyncRange, HardCeilingServesTheLargestCarriedEventAndRefusesOneByteMore) {
  // 64 MiB is 67,108,864 bytes; less the 12 bytes of entry this gives the largest payload.
  ASSERT_EQ(kMaxReplicatedPayload, 67'108'852u);
  struct Case {
    uint64_t size;
    const char* refusal;  // nothing: served alone
  };
  // At the maximum the entry costs exactly 67,108,864 bytes and is served; one byte more costs
  // 67,108,865 and is refused as TooLarge.
  const Case cases[] = {
      {kMaxReplicatedPayload - 1, nullptr},
      {kMaxReplicatedPayload, nullptr},
      {kMaxReplicatedPayload + 1, "event at seq 0 exceeds hard ceiling (67108865 bytes > 67108864)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    auto file = memory_file();
    // Each file holds the big event at seq 0 and a small one after it; a served answer carries
    // only the big one, so an over-budget event goes out alone.
    const std::vector<wire::SharedBytes> batch{wire::SharedBytes::allocate(c.size), payload("after")};
    ASSERT_TRUE(file->append_persistent_batch(0, batch).ok());
    const SyncAnswer answer = file->read_sync_range(request(0), kChan);
    if (c.refusal == nullptr) {
      const auto response = as_response(answer);
      ASSERT_EQ(response.entries.size(), 1u);
      EXPECT_EQ(response.entries[0].payload.size(), c.size);
      continue;
    }
    const auto refusal = std::get<SyncRefusal>(answer);
    EXPECT_EQ(refusal.reason, RefusalReason::TooLarge);
    EXPECT_EQ(refusal.first_retained, 0u);  // the sequence of the event refused
    EXPECT_EQ(refusal.text, c.refusal);
  }
}

TEST(ReadSyncRange, BatchStopsBeforeACorruptEntry) {
  // Sequences 10 .. 13 over "aa" "bb" "cc" "dd"; entry 12's checksum is wrong.
  std::vector<IndexEntry> entries = {heap_entry(10, 0, "aa"), heap_entry(11, 2, "bb"), heap_entry(12, 4, "cc"),
                                     heap_entry(13, 6, "dd")};
  // Flipping one bit makes entry 12 fail its checksum while its bytes stay in the heap.
  entries[2].checksum ^= 1;
  auto file = file_over(entries, "aabbccdd");

  const auto r = as_response(file->read_sync_range(request(10), kChan));
  EXPECT_EQ(seqs(r), (std::vector<uint64_t>{10, 11}));
  EXPECT_EQ(r.first_retained, 10u);
  // Stopping a batch early at the corrupt entry is not counted; only a request starting at it is.
  EXPECT_EQ(file->corrupt_refusals(), 0u);

  // Asking from the corrupt entry itself: refused as corrupt, not as out of range, and counted.
  const auto refusal = std::get<SyncRefusal>(file->read_sync_range(request(12), kChan));
  EXPECT_EQ(refusal.reason, RefusalReason::Corrupt);
  EXPECT_EQ(refusal.text, "event at seq 12 failed its checksum");
  EXPECT_EQ(refusal.first_retained, 10u);
  EXPECT_EQ(file->corrupt_refusals(), 1u);

  // The blob store's range read skips the corrupt payload and goes on.
  std::vector<uint64_t> got;
  // read_range's end is exclusive, so 10..14 covers all four sequences.
  for (const auto& e : file->read_range(10, 14)) got.push_back(e.seq);
  EXPECT_EQ(got, (std::vector<uint64_t>{10, 11, 13}));
}

TEST(ReadSyncRange, BatchStopsBeforeAGapInTheSequences) {
  // Recovery keeps 10, 11 and 13 of a channel whose record 12 failed its checksum.
  auto file = file_over({heap_entry(10, 0, "aa"), heap_entry(11, 2, "bb"), heap_entry(13, 4, "dd")}, "aabbdd");
  struct Case {
    uint64_t since;
    std::vector<uint64_t> expected;
  };
  // A since inside the gap (12) is answered from the next retained entry, 13, which becomes
  // start_seq.
  for (const auto& c : {Case{10, {10, 11}}, Case{11, {11}}, Case{12, {13}}, Case{13, {13}}}) {
    SCOPED_TRACE(c.since);
    const auto r = as_response(file->read_sync_range(request(c.since), kChan));
    EXPECT_EQ(seqs(r), c.expected);
    EXPECT_EQ(r.start_seq, c.expected.front());
  }

  // A follower at 10 takes the batch before the gap as one run.
  auto follower = memory_file();
  // The follower starts at 10, so the leader's run 10, 11 lines up with its next sequence; after
  // applying it next_seq is 12, where the gap begins.
  ASSERT_TRUE(follower->skip_to(10).ok());
  const auto applied = follower->apply_sync_response(kChan, as_response(file->read_sync_range(request(10), kChan)));
  EXPECT_EQ(applied.kind, ApplyOutcome::Kind::Applied);
  EXPECT_EQ(follower->next_seq(), 12u);
}

TEST(ReadRange, BoundsAndInlineEntries) {
  const std::array<uint8_t, 8> eight = {1, 2, 3, 4, 5, 6, 7, 8};
  // The inline entry takes no heap bytes, so seq 5's "w" sits at offset 3, right after "xyz".
  auto file = file_over({heap_entry(3, 0, "xyz"), inline_entry(4, eight), heap_entry(5, 3, "w")}, "xyzw");
  // A range with equal ends and a reversed range both return nothing.
  EXPECT_TRUE(file->read_range(4, 4).empty());
  EXPECT_TRUE(file->read_range(5, 4).empty());
  const auto events = file->read_range(0, 100);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(std::vector<uint8_t>(events[1].payload.data(), events[1].payload.data() + 8),
            std::vector<uint8_t>(eight.begin(), eight.end()));
  EXPECT_EQ(events[1].seq, 4u);
  EXPECT_EQ(test::text_of(events[2].payload), "w");
  // Inline entries also travel in sync responses, as their 8 bytes.
  const auto r = as_response(file->read_sync_range(request(4), kChan));
  ASSERT_EQ(r.entries.size(), 2u);
  EXPECT_EQ(r.entries[0].payload.size(), 8u);
}

TEST(ReadRange, EntriesOutsideTheHeapAreNotRead) {
  // Seq 1 claims 10 bytes at offset 2 of a 2-byte heap, so only seq 0 comes back.
  auto file = file_over({heap_entry(0, 0, "ab"), {1, 2, 10, 0}}, "ab");
  EXPECT_EQ(file->read_range(0, 2).size(), 1u);
}

TEST(ReadRange, PayloadsAreSlicesOfTheHeap) {
  auto file = memory_file();
  ASSERT_TRUE(file->append_persistent_batch(0, payloads({"first", "second"})).ok());
  // Two reads of the same entry give the same pointer; "second" starts 5 bytes in, after "first".
  const auto a = file->read_range(1, 2).at(0);
  const auto b = file->read_range(1, 2).at(0);
  EXPECT_EQ(a.payload.data(), b.payload.data());
  EXPECT_EQ(a.payload.data(), file->heap_data_for_testing() + 5);
  // Later appends, growth and trims leave a held slice as it was.
  for (uint64_t seq = 2; seq < 200; ++seq) ASSERT_TRUE(file->append_persistent_batch(seq, payloads({"more"})).ok());
  // Skipping to 500 drops every entry and the heap bytes, as SkipTo shows, yet `a` still reads its
  // bytes.
  ASSERT_TRUE(file->skip_to(500).ok());
  EXPECT_EQ(test::text_of(a.payload), "second");
}

TEST(SkipTo, MemoryFilesOnly) {
  auto file = memory_file();
  ASSERT_TRUE(file->append_persistent_batch(0, payloads({"a", "b", "c"})).ok());
  ASSERT_TRUE(file->skip_to(3).ok());  // not above next_seq: nothing changes
  EXPECT_EQ(file->index_snapshot().size(), 3u);
  ASSERT_TRUE(file->skip_to(8).ok());
  EXPECT_TRUE(file->index_snapshot().empty());
  EXPECT_TRUE(file->timestamps_snapshot().empty());
  // The three heap bytes of "abc" are dropped and the base moves past them, so offsets stay
  // absolute: the next payload lands at offset 3.
  EXPECT_EQ(file->heap_len(), 0u);
  EXPECT_EQ(file->heap_base(), 3u);
  EXPECT_EQ(file->next_seq(), 8u);
  // After the skip, appends must start at the new next_seq 8; an append at the old position 3
  // fails with seq_mismatch(3, 8).
  EXPECT_EQ(file->append_persistent_batch(3, payloads({"d"})).error(), RedexError::seq_mismatch(3, 8));
  EXPECT_EQ(file->append_persistent_batch(8, payloads({"d"})).value(), 8u);
  EXPECT_EQ(file->index_snapshot().at(0).offset, 3u);
  EXPECT_EQ(test::text_of(file->read_range(8, 9).at(0).payload), "d");

  test::TempDir tmp;
  // A file on disk in a temporary directory; it refuses skip_to outright.
  auto persistent = test::fresh_persistent_file(StorageEnv::system(), tmp / "chan", {});
  const auto refused = persistent->skip_to(5);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "channel error: skip_to not supported on persistent files in v1");

  // Once the file is closed, skip_to fails with RedexError::closed.
  file->close();
  EXPECT_EQ(file->skip_to(100).error(), RedexError::closed());
}

TEST(MemorySegmentTrim, KeepsTheTailAndMovesTheBase) {
  // Five bytes whose first byte sits at absolute position 10.
  MemorySegment heap = MemorySegment::from_bytes(std::vector<uint8_t>{1, 2, 3, 4, 5}, 10);
  // A target below the base leaves the segment as it is.
  heap.trim_to(9);
  EXPECT_EQ(heap.base(), 10u);
  // Trimming to 12 drops the bytes at 10 and 11 and shrinks capacity to the three left.
  heap.trim_to(12);
  EXPECT_EQ(heap.base(), 12u);
  EXPECT_EQ(std::vector<uint8_t>(heap.bytes().begin(), heap.bytes().end()), (std::vector<uint8_t>{3, 4, 5}));
  EXPECT_EQ(heap.capacity(), 3u);
  heap.trim_to(100);  // past the end: everything goes, the base moves by what was there
  EXPECT_EQ(heap.len(), 0u);
  // The base ends at 15, the old end 10 + 5, not at the requested 100.
  EXPECT_EQ(heap.base(), 15u);
}

}  // namespace
}  // namespace qel::redex
