/*
 * Tests how recover_persistent_dir and open_persistent_file rebuild a channel's PersistentState
 * from its directory. The directory holds a manifest naming the current generation. Each
 * generation holds the index ("idx"), the payload heap ("dat") and one 8-byte little-endian
 * timestamp per record ("ts"). Files builds these three by hand, so torn tails, bad checksums,
 * dangling payloads, out-of-order records and missing or odd-sized timestamps can be placed
 * exactly. FaultStorageEnv injects failing or crashing file-system calls, to check that an
 * interrupted repair still converges and that operating-system errors end the open.
 */
#include "src/adapter/qel/redex/recovery.hpp"
#include "tests/redex/fault_storage_env.hpp"
#include "tests/redex/redex_fixture.hpp"
#include "tests/support/alloc_counter.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>

namespace qel::redex {
inline namespace QEL_TEST_LOCAL {

using test::FaultStorageEnv;
using test::file_bytes;
using test::write_bytes;
using Op = FaultStorageEnv::Op;

// Wall time in nanoseconds given to the opens; records whose timestamp is missing or torn get this
// value.
constexpr uint64_t kOpenTime = 5'000'000'000ull;

struct Dir {
  test::TempDir tmp;
  // The channel directory inside a fresh temporary directory; gen(g) names generation g beneath
  // it.
  std::string path = tmp / "chan";
  std::string gen(uint32_t g) const { return generation_dir(path, g); }
};

// Mono time zero and wall time kOpenTime, so stamps filled in by recovery are predictable.
ManualClock open_clock() { return ManualClock(MonoTime{}, WallTime(std::chrono::nanoseconds(kOpenTime))); }

// Hand-built generation contents.
struct Files {
  std::vector<uint8_t> idx, dat, ts;

  // A heap record for `text`, its payload appended to "dat", stamped `stamp`.
  Files& heap(uint64_t seq, std::string_view text, uint64_t stamp) {
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    // The offset is the heap size before appending, so successive heap records sit back to back in
    // dat.
    record({seq, static_cast<uint32_t>(dat.size()), static_cast<uint32_t>(bytes.size()), payload_checksum(bytes)}, stamp);
    dat.insert(dat.end(), bytes.begin(), bytes.end());
    return *this;
  }
  Files& record(const IndexEntry& e, uint64_t stamp) {
    // Also used directly for inline entries, which add nothing to dat; the tests below show two
    // records take 40 bytes of idx.
    const std::size_t at = idx.size();
    idx.resize(at + kIndexRecordLen);
    encode_index_record(e, idx.data() + at);
    ts.resize(ts.size() + 8);
    wire::store_le<uint64_t>(ts.data() + ts.size() - 8, stamp);
    return *this;
  }
  // Writes the three files as they are, including any damage a test made to them.
  void write(const std::string& gen_dir) const {
    ASSERT_TRUE(make_directories(StorageEnv::system(), gen_dir).ok());
    write_bytes(gen_dir + "/idx", idx);
    write_bytes(gen_dir + "/dat", dat);
    write_bytes(gen_dir + "/ts", ts);
  }
};

// A trailing part shorter than 8 bytes is ignored.
std::vector<uint64_t> stamps_on_disk(const std::string& gen_dir) {
  const auto bytes = file_bytes(gen_dir + "/ts");
  std::vector<uint64_t> out(bytes.size() / 8);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = wire::load_le<uint64_t>(bytes.data() + 8 * i);
  return out;
}

std::vector<uint64_t> seqs_of(const PersistentState& s) {
  std::vector<uint64_t> out;
  for (const auto& e : s.index) out.push_back(e.seq);
  return out;
}

// A failed recovery is reported as a test failure and yields an empty state, so the caller's
// checks still run.
PersistentState recover(const Dir& d, StorageEnv& env = StorageEnv::system()) {
  ManualClock clock = open_clock();
  auto r = recover_persistent_dir(env, d.path, {}, clock);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
  return r.ok() ? std::move(*r) : PersistentState{};
}

TEST(Recovery, EmptyBaseStartsGenerationOne) {
  Dir d;
  const auto s = recover(d);
  // An empty directory gets generation 1, a manifest naming it, and empty files with mode 0600.
  EXPECT_EQ(s.disk->generation(), 1u);
  EXPECT_EQ(s.next_seq, 0u);
  EXPECT_EQ(decode_manifest(file_bytes(d.path + "/manifest")), 1u);
  for (const char* f : {"idx", "dat", "ts"}) {
    EXPECT_TRUE(test::exists(d.gen(1) + "/" + f)) << f;
    EXPECT_EQ(test::mode_of(d.gen(1) + "/" + f), 0600u) << f;
  }
  EXPECT_FALSE(test::exists(d.path + "/manifest.tmp"));
}

TEST(Recovery, BadManifestFallsBackToTheNewestCompleteGeneration) {
  Dir d;
  Files().heap(0, "three", 1).write(d.gen(3));
  Files().heap(0, "five", 1).write(d.gen(5));
  ::unlink((d.gen(5) + "/ts").c_str());  // incomplete
  // The flipped byte makes the manifest unreadable, and the manifest.tmp naming 7 is not taken
  // either. Recovery picks 3, the newest generation with all three files, rewrites the manifest to
  // 3 and removes gen 5 and manifest.tmp.
  auto bad = encode_manifest(5);
  bad[12] ^= 1;
  write_bytes(d.path + "/manifest", bad);
  write_bytes(d.path + "/manifest.tmp", encode_manifest(7));
  const auto s = recover(d);
  EXPECT_EQ(s.disk->generation(), 3u);
  EXPECT_EQ(decode_manifest(file_bytes(d.path + "/manifest")), 3u);
  EXPECT_FALSE(test::exists(d.gen(5)));
  EXPECT_FALSE(test::exists(d.path + "/manifest.tmp"));
  EXPECT_EQ(test::text_of(s.dat), "three");
}

TEST(Recovery, ValidManifestWinsOverANewerGeneration) {
  Dir d;
  Files().heap(0, "four", 1).write(d.gen(4));
  Files().heap(0, "five", 1).write(d.gen(5));
  // The manifest names 4, so gen 5 is removed even though it is newer and complete.
  write_bytes(d.path + "/manifest", encode_manifest(4));
  const auto s = recover(d);
  EXPECT_EQ(s.disk->generation(), 4u);
  EXPECT_FALSE(test::exists(d.gen(5)));
  EXPECT_TRUE(test::exists(d.gen(4)));
}

TEST(Recovery, TornIndexTail) {
  Dir d;
  Files f;
  f.heap(0, "a", 10).heap(1, "b", 11);
  // Two 20-byte records and then 7 bytes of garbage make 47 bytes, cut back to the 40 whole ones.
  f.idx.resize(47, 0xEE);
  f.write(d.gen(1));
  write_bytes(d.path + "/manifest", encode_manifest(1));
  const auto s = recover(d);
  EXPECT_EQ(seqs_of(s), (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(file_bytes(d.gen(1) + "/idx").size(), 40u);
  EXPECT_EQ(s.next_seq, 2u);
}

TEST(Recovery, DanglingHeapRecordsAndTheInlineBeforeThem) {
  Dir d;
  const std::array<uint8_t, 8> eight = {1, 2, 3, 4, 5, 6, 7, 8};
  Files f;
  // Heap offsets: "whole" 0..5, the inline seq 1 none, "cut off" 5..12, "gone" 12..16.
  f.heap(0, "whole", 10).record(inline_entry(1, eight), 11).heap(2, "cut off", 12).heap(3, "gone", 13);
  f.dat.resize(7);  // "whole" and two bytes of "cut off"
  f.write(d.gen(1));
  const auto s = recover(d);
  // seq 2 runs past the cut heap, so it and everything after it go; the inline seq 1 before it
  // stays with its stamp.
  EXPECT_EQ(seqs_of(s), (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(file_bytes(d.gen(1) + "/idx").size(), 40u);
  EXPECT_EQ(file_bytes(d.gen(1) + "/dat").size(), 5u);  // the torn payload's bytes go too
  EXPECT_EQ(stamps_on_disk(d.gen(1)), (std::vector<uint64_t>{10, 11}));
  EXPECT_EQ(s.timestamps, (std::vector<uint64_t>{10, 11}));
}

TEST(Recovery, DatTailBeyondTheLastPayload) {
  Dir d;
  Files f;
  f.heap(0, "abc", 1);
  // Two stray bytes after the last payload are cut from dat.
  f.dat.insert(f.dat.end(), {'x', 'y'});
  f.write(d.gen(1));
  EXPECT_EQ(recover(d).dat.size(), 3u);
  EXPECT_EQ(file_bytes(d.gen(1) + "/dat").size(), 3u);

  Dir e;
  const std::array<uint8_t, 8> eight = {1, 2, 3, 4, 5, 6, 7, 8};
  Files g;
  // With only an inline record, no byte of dat belongs to a record, so dat is emptied.
  g.record(inline_entry(0, eight), 1);
  g.dat = {'z', 'z'};
  g.write(e.gen(1));
  EXPECT_TRUE(recover(e).dat.empty());
  EXPECT_TRUE(file_bytes(e.gen(1) + "/dat").empty());
}

TEST(Recovery, ChecksumFailureInTheMiddleIsCutFromTheFiles) {
  Dir d;
  Files f;
  f.heap(0, "a", 10).heap(1, "b", 11).heap(2, "c", 12);
  // Records are 20 bytes, so offset 20 + kIdxCheckAt lies in seq 1's checksum.
  f.idx[20 + kIdxCheckAt] ^= 1;  // seq 1 fails its checksum
  f.write(d.gen(1));
  {
    const auto s = recover(d);
    EXPECT_EQ(seqs_of(s), (std::vector<uint64_t>{0, 2}));
    EXPECT_EQ(s.timestamps, (std::vector<uint64_t>{10, 12}));
    EXPECT_EQ(s.next_seq, 3u);
    // Cutting a record from the middle writes a new generation instead of truncating the old
    // files.
    EXPECT_EQ(s.disk->generation(), 2u);
  }
  // The repaired files are the next generation, which the manifest names; they hold the kept
  // records only, one timestamp each, and the old generation is gone.
  EXPECT_EQ(decode_manifest(file_bytes(d.path + "/manifest")), 2u);
  EXPECT_FALSE(test::exists(d.gen(1)));
  EXPECT_EQ(file_bytes(d.gen(2) + "/idx").size(), 40u);
  // dat keeps b's byte; only idx and ts lose seq 1's record.
  EXPECT_EQ(file_bytes(d.gen(2) + "/dat"), (std::vector<uint8_t>{'a', 'b', 'c'}));
  EXPECT_EQ(stamps_on_disk(d.gen(2)), (std::vector<uint64_t>{10, 12}));
  // Opened again, nothing more needs repair.
  EXPECT_EQ(recover(d).disk->generation(), 2u);
}

TEST(Recovery, ARepairKilledAtAnyStepKeepsEachRecordsTimestamp) {
  // A record fails its checksum in the middle, so the repair rewrites both "idx" and "ts". Killed
  // after any number of file-system calls, the next open must still give every kept record its own
  // time, and leave it so on disk.
  for (int step = 0;; ++step) {
    // Each pass lets the open run one file-system call further before it is killed.
    SCOPED_TRACE("killed after " + std::to_string(step) + " calls");
    Dir d;
    Files f;
    f.heap(0, "a", 10).heap(1, "b", 11).heap(2, "c", 12).heap(3, "d", 13);
    f.idx[20 + kIdxCheckAt] ^= 1;
    f.write(d.gen(1));
    write_bytes(d.path + "/manifest", encode_manifest(1));
    FaultStorageEnv env;
    env.skip_syncs();
    // Calls after the first `step` ones crash; the open's result is ignored, because only what it
    // left on disk matters.
    env.crash_after(step);
    {
      ManualClock clock = open_clock();
      (void)recover_persistent_dir(env, d.path, {}, clock);
    }
    // A fresh environment with no injected crash reopens whatever the interrupted open left.
    FaultStorageEnv reopen_env;
    reopen_env.skip_syncs();
    const auto s = recover(d, reopen_env);
    ASSERT_TRUE(s.disk);
    EXPECT_EQ(seqs_of(s), (std::vector<uint64_t>{0, 2, 3}));
    EXPECT_EQ(s.timestamps, (std::vector<uint64_t>{10, 12, 13}));
    // What the open after this one reads.
    EXPECT_EQ(stamps_on_disk(d.gen(s.disk->generation())), (std::vector<uint64_t>{10, 12, 13}));
    // A pass without a crash means the open ran to its end; the bound stops a loop that never gets
    // there.
    if (!env.crashed()) break;  // the open ran to its end
    ASSERT_LT(step, 1000);
  }
}

TEST(Recovery, OpenCountsAsDurableOnlyWhatItSynced) {
  Dir d;
  Files().heap(0, "a", 1).heap(1, "b", 2).write(d.gen(1));
  write_bytes(d.path + "/manifest", encode_manifest(1));
  ManualClock clock = open_clock();
  {
    // "ts" may be page cache a crashed writer never synced: without a sync nothing is durable.
    FaultStorageEnv env;
    // With syncs failing the open still succeeds, but it counts no timestamp bytes as durable.
    env.fail(Op::Sync, "");
    auto s = recover_persistent_dir(env, d.path, {}, clock);
    ASSERT_TRUE(s.ok()) << s.error().text();
    EXPECT_EQ(s->disk->durable_ts_len(), 0u);
  }
  FaultStorageEnv env;
  auto s = recover_persistent_dir(env, d.path, {}, clock);
  ASSERT_TRUE(s.ok()) << s.error().text();
  // 16 bytes are the two synced 8-byte stamps; each of the three files must have been synced at
  // least once.
  EXPECT_EQ(s->disk->durable_ts_len(), 16u);
  for (const char* name : {"idx", "dat", "ts"}) EXPECT_GE(env.calls(Op::Sync, name), 1) << name;
}

TEST(Recovery, OpenHoldsThePayloadOnce) {
  if (!testing::AllocationCounter::available()) GTEST_SKIP() << "no counting allocator in this build";
  Dir d;
  std::size_t dat_size = 0;
  {
    Files f;
    // Eight 1 MiB payloads, so dat is 8 MiB.
    for (uint64_t seq = 0; seq < 8; ++seq) f.heap(seq, std::string(1 << 20, static_cast<char>('a' + seq)), seq);
    f.write(d.gen(1));
    dat_size = f.dat.size();
  }
  write_bytes(d.path + "/manifest", encode_manifest(1));
  ManualClock clock = open_clock();
  std::size_t peak = 0;
  {
    testing::AllocationCounter counter;
    auto file = open_persistent_file(StorageEnv::system(), d.path, test::channel_name("events/big"), {}, clock);
    peak = counter.peak_bytes();
    ASSERT_TRUE(file.ok());
    EXPECT_EQ((*file)->heap_len(), dat_size);
    EXPECT_EQ((*file)->read_range(0, 8).size(), 8u);
  }
  RecordProperty("peak_bytes", std::to_string(peak));
  // A peak under 1.25 times the heap size means the open never held the payload twice.
  EXPECT_LT(peak, dat_size + dat_size / 4);
}

TEST(Recovery, OutOfOrderTailIsCut) {
  Dir d;
  Files f;
  // seq 6 appears twice; from the repeat on the records are out of order and cut, leaving 5 and 6
  // and next_seq 7.
  f.heap(5, "a", 1).heap(6, "b", 2).heap(6, "c", 3).heap(7, "d", 4);
  f.write(d.gen(1));
  const auto s = recover(d);
  EXPECT_EQ(seqs_of(s), (std::vector<uint64_t>{5, 6}));
  EXPECT_EQ(file_bytes(d.gen(1) + "/idx").size(), 40u);
  EXPECT_EQ(file_bytes(d.gen(1) + "/ts").size(), 16u);
  EXPECT_EQ(s.next_seq, 7u);
}

TEST(Recovery, TimestampsAreCutOrCompletedOnDisk) {
  // Longer than the index, also with no record left.
  Dir d;
  Files f;
  f.heap(0, "a", 1);
  // ts holds five values for one record; it is cut to one.
  f.ts.resize(40, 9);
  f.write(d.gen(1));
  EXPECT_EQ(recover(d).timestamps, (std::vector<uint64_t>{1}));
  EXPECT_EQ(file_bytes(d.gen(1) + "/ts").size(), 8u);

  Dir empty;
  Files g;
  // Stamps with no records at all are cut to nothing.
  g.ts.resize(24, 9);
  g.write(empty.gen(1));
  recover(empty);
  EXPECT_TRUE(file_bytes(empty.gen(1) + "/ts").empty());

  // Missing: every record carries the time of the open, and the file says so.
  Dir m;
  Files h;
  h.heap(0, "a", 1).heap(1, "b", 2);
  h.write(m.gen(1));
  ::unlink((m.gen(1) + "/ts").c_str());
  EXPECT_EQ(recover(m).timestamps, (std::vector<uint64_t>{kOpenTime, kOpenTime}));
  EXPECT_EQ(stamps_on_disk(m.gen(1)), (std::vector<uint64_t>{kOpenTime, kOpenTime}));

  // Short (a kill between the idx and ts writes): the known times stay, the missing one is filled.
  Dir s;
  Files k;
  k.heap(0, "a", 1).heap(1, "b", 2).heap(2, "c", 3);
  k.ts.resize(20);  // two whole values and a torn third
  k.write(s.gen(1));
  EXPECT_EQ(recover(s).timestamps, (std::vector<uint64_t>{1, 2, kOpenTime}));
  EXPECT_EQ(stamps_on_disk(s.gen(1)), (std::vector<uint64_t>{1, 2, kOpenTime}));
}

TEST(Recovery, OldLayoutMovesIntoGenerationOne) {
  Dir d;
  Files f;
  f.heap(0, "old", 7).heap(1, "layout", 8);
  ASSERT_TRUE(make_directories(StorageEnv::system(), d.path).ok());
  // The three files sit straight under the channel directory, with no generation directory or
  // manifest.
  write_bytes(d.path + "/idx", f.idx);
  write_bytes(d.path + "/dat", f.dat);
  write_bytes(d.path + "/ts", f.ts);
  const auto s = recover(d);
  EXPECT_EQ(s.disk->generation(), 1u);
  EXPECT_EQ(seqs_of(s), (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(s.timestamps, (std::vector<uint64_t>{7, 8}));
  // The files are moved: nothing remains at the old place, and dat is unchanged.
  EXPECT_FALSE(test::exists(d.path + "/idx"));
  EXPECT_EQ(file_bytes(d.gen(1) + "/dat"), f.dat);
  EXPECT_EQ(decode_manifest(file_bytes(d.path + "/manifest")), 1u);
}

TEST(Recovery, FailuresOfTheOperatingSystemEndTheOpen) {
  struct Case {
    const char* what;
    Op op;
    const char* name;
  };
  const Case cases[] = {
      {"channel directory", Op::MakeDir, "chan"},
      {"listing", Op::List, "chan"},
      {"reading idx", Op::Open, "idx"},
      {"cutting idx", Op::Truncate, "idx"},
      {"rewriting ts", Op::Rename, "ts.tmp"},
      {"opening the live files", Op::Duplicate, "dat"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Dir d;
    Files f;
    f.heap(0, "a", 1).heap(1, "b", 2);
    f.idx.resize(45);  // a torn tail to cut
    f.ts.resize(4);    // timestamps to rewrite
    // No manifest is written, so the open finds generation 2 by looking in the channel directory.
    f.write(d.gen(2));
    FaultStorageEnv env;
    // The chosen call fails with EACCES, which the open reports as its error text.
    env.fail(c.op, c.name, EACCES);
    auto r = recover_persistent_dir(env, d.path, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "io: Permission denied (os error 13)");
    // Nothing was cut because of a failure to look.
    if (c.op == Op::Open) {
      EXPECT_EQ(file_bytes(d.gen(2) + "/idx").size(), 45u);
    }
  }
}

TEST(Recovery, AppendsAfterARepairKeepTheirSequencesAndTimes) {
  Dir d;
  Files f;
  f.heap(0, "a", 10).heap(1, "b", 11).heap(2, "c", 12).heap(3, "d", 13);
  f.idx[20 + kIdxCheckAt] ^= 1;  // seq 1 corrupt
  f.ts.resize(24);               // and the last timestamp missing
  f.write(d.gen(1));
  ManualClock clock = open_clock();
  {
    auto file = open_persistent_file(StorageEnv::system(), d.path, test::channel_name("events/r"), {}, clock);
    ASSERT_TRUE(file.ok());
    // seq 1 was cut, yet next_seq is 4, one past the last kept record 3.
    EXPECT_EQ((*file)->next_seq(), 4u);
    // The batch's two events take 777 as their time.
    clock.set_wall(WallTime(std::chrono::nanoseconds(777)));
    ASSERT_TRUE((*file)->append_persistent_batch(4, test::payloads({"e", "f"})).ok());
  }
  // A different wall time for the reopen; since no record ends up with 999, the second open stamps
  // nothing.
  clock.set_wall(WallTime(std::chrono::nanoseconds(999)));
  auto again = open_persistent_file(StorageEnv::system(), d.path, test::channel_name("events/r"), {}, clock);
  ASSERT_TRUE(again.ok());
  auto& file = **again;
  EXPECT_EQ(file.next_seq(), 6u);
  std::vector<uint64_t> seqs;
  std::string text;
  for (const auto& e : file.read_range(0, 100)) {
    seqs.push_back(e.seq);
    text += test::text_of(e.payload);
  }
  EXPECT_EQ(seqs, (std::vector<uint64_t>{0, 2, 3, 4, 5}));
  EXPECT_EQ(text, "acdef");
  // seq 3's missing stamp got kOpenTime at the first open and keeps it through the second.
  EXPECT_EQ(file.timestamps_snapshot(), (std::vector<uint64_t>{10, 12, kOpenTime, 777, 777}));
  // The repair moved the channel to generation 2, which now holds all five stamps.
  EXPECT_EQ(stamps_on_disk(d.gen(2)).size(), 5u);
}

// Opens channel `name` under `base` as the store does: its directory from its name, then recovery.
Result<std::shared_ptr<RedexFile>, RedexError> open_named(const std::string& base, std::string_view name,
                                                          Clock& clock) {
  // If the name gives no channel directory, the open ends with that error.
  auto dir = channel_dir(base, test::channel_name(name));
  if (!dir) return dir.error();
  return open_persistent_file(StorageEnv::system(), *dir, test::channel_name(name), {}, clock);
}

TEST(ChannelNames, NoNameReachesAnotherChannelsFiles) {
  // One name a segment below another that looks like an entry of a channel directory: a
  // generation of the outer channel, or (as its only generation) the outer channel's whole live
  // data. Each is opened and written twice, the other one in between, in both orders; whatever
  // opens keeps every event it was given, and the outer channel always opens.
  const std::pair<std::string_view, std::string_view> pairs[] = {{"nest", "nest/v0000000005"},
                                                                 {"steal", "steal/v0000000001"}};
  for (const auto& [outer, inner] : pairs) {
    for (const bool outer_first : {true, false}) {
      SCOPED_TRACE(std::string(outer) + (outer_first ? " first" : " second"));
      test::TempDir tmp;
      ManualClock clock = open_clock();
      std::map<std::string, std::string, std::less<>> written;
      // Opens `name` and appends its own text as one event at next_seq; an open that fails must be
      // a Channel error and records nothing.
      const auto open_and_append = [&](std::string_view name) {
        auto file = open_named(tmp.path(), name, clock);
        if (!file) {
          EXPECT_EQ(file.error().kind, RedexError::Kind::Channel) << file.error().text();
          return;
        }
        const auto appended = (*file)->append_persistent_batch((*file)->next_seq(), test::payloads({name}));
        ASSERT_TRUE(appended.ok()) << appended.error().text();
        written[std::string(name)] += name;
      };
      const std::string_view first = outer_first ? outer : inner;
      const std::string_view second = outer_first ? inner : outer;
      // Order first, second, first, second, so each name is reopened after the other has written.
      for (const auto name : {first, second, first, second}) open_and_append(name);
      // The outer channel must open at least once.
      EXPECT_TRUE(written.contains(outer));
      // Every channel that opened must read back exactly the events it was given.
      for (const auto& [name, text] : written) {
        auto file = open_named(tmp.path(), name, clock);
        ASSERT_TRUE(file.ok()) << name;
        std::string got;
        for (const auto& e : (*file)->read_range(0, UINT64_MAX)) got += test::text_of(e.payload);
        EXPECT_EQ(got, text) << name;
      }
    }
  }
}

}  // namespace
}  // namespace qel::redex
