/*
 * Pins the on-disk layout of a channel directory and the helpers that read and write it: the
 * 16-byte manifest frame, generation directory names, which names a channel may take, index
 * records and the sync order of a segment. Generations live in `v` plus ten-digit directories,
 * each complete only with regular `idx`, `dat` and `ts` files, and the manifest names the one in
 * force. Failures are injected through `FaultStorageEnv`, whose rules match the last path
 * component. Most tests check both the exact bytes or modes and what survives a failed step.
 */
#include "src/adapter/qel/redex/disk.hpp"
#include "src/adapter/qel/redex/disk_segment.hpp"
#include "tests/redex/fault_storage_env.hpp"
#include "tests/redex/redex_fixture.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace qel::redex {
inline namespace QEL_TEST_LOCAL {

using test::FaultStorageEnv;
using Op = FaultStorageEnv::Op;

TEST(Manifest, FreshChannelGoldenBytes) {
  // Twelve checked bytes followed by a four-byte little-endian check value at offset 12;
  // generation 1 sits in the frame as shown.
  const std::array<uint8_t, 16> expected = {'R', 'E', 'D', 'M', 0x01, 0x01, 0x00, 0x00,
                                            0x00, 0x00, 0x00, 0x00, 0x3e, 0xe1, 0xc1, 0x50};
  EXPECT_EQ(encode_manifest(1), expected);
  EXPECT_EQ(decode_manifest(expected), 1u);
  // Generation 42: another check value, same frame.
  const auto m42 = encode_manifest(42);
  // Byte 5 holds the generation's low byte, while bytes 12..15 hold a different check value.
  EXPECT_EQ(m42[5], 42);
  EXPECT_EQ(wire::load_le<uint32_t>(m42.data() + 12), 0xeb1b7a80u);
}

TEST(Manifest, AnyChangeInTheCheckedBytesInvalidates) {
  const auto good = encode_manifest(7);
  // A one-bit flip in any of the first 12 bytes must break the check value, so each is tried in
  // turn.
  for (std::size_t i = 0; i < 12; ++i) {
    auto bad = good;
    bad[i] ^= 0x01;
    EXPECT_FALSE(decode_manifest(bad).has_value()) << "byte " << i;
  }
  auto bad_check = good;
  bad_check[15] ^= 0x80;
  EXPECT_FALSE(decode_manifest(bad_check).has_value());
  // Fifteen bytes are one short of the frame and cannot decode.
  EXPECT_FALSE(decode_manifest(std::span(good).first(15)).has_value());
  // Trailing bytes are ignored.
  std::vector<uint8_t> longer(good.begin(), good.end());
  longer.push_back(0xff);
  EXPECT_EQ(decode_manifest(longer), 7u);
}

TEST(Manifest, GenerationZeroIsNeverValid) {
  // Encoding zero still yields a frame; only decoding refuses it.
  auto m = encode_manifest(0);
  EXPECT_FALSE(decode_manifest(m).has_value());
}

TEST(ChannelDir, OneComponentPerSegment) {
  // A trailing slash on the base does not give a doubled separator.
  EXPECT_EQ(channel_dir("/base", test::channel_name("events")).value(), "/base/events");
  EXPECT_EQ(channel_dir("/base/", test::channel_name("dataforts/blob/ab12")).value(), "/base/dataforts/blob/ab12");
  // A validated name cannot climb out of the base.
  EXPECT_FALSE(wire::validate_channel_name("a/../b").ok());
  EXPECT_FALSE(wire::validate_channel_name("/etc").ok());
}

TEST(ChannelDir, NoSegmentBelowTheFirstNamesAChannelDirectorysOwnEntry) {
  // Any segment after the first that equals a generation-shaped name (`v` plus ten digits, even
  // zero or above 4294967295) or a file of a channel directory, with or without `.tmp`, is refused
  // at any depth.
  for (const char* refused :
       {"a/v0000000001", "a/v0000000000", "a/v9999999999", "a/idx", "a/dat", "a/ts", "a/manifest", "a/idx.tmp",
        "a/dat.tmp", "a/ts.tmp", "a/manifest.tmp", "a/v0000000001/b", "a/b/ts", "a/b/c/manifest"}) {
    SCOPED_TRACE(refused);
    auto dir = channel_dir("/base", test::channel_name(refused));
    ASSERT_FALSE(dir.ok());
    EXPECT_EQ(dir.error().kind, RedexError::Kind::Channel);
  }
  EXPECT_EQ(channel_dir("/base", test::channel_name("nest/v0000000005")).error().text(),
            "channel error: channel name `nest/v0000000005` has segment `v0000000005`, which would lie among the "
            "files of channel `nest`");
  // The first segment lies in the base directory, which is no channel's; and names that only look
  // alike are other names.
  for (const char* accepted : {"idx", "v0000000001", "manifest", "ts.tmp", "a/v1", "a/v00000000001", "a/v000000000a",
                               "a/idx2", "a/tsx", "a/dat.tmp2", "a/x.tmp", "a/videos", "a/.tmp"}) {
    EXPECT_TRUE(channel_dir("/base", test::channel_name(accepted)).ok()) << accepted;
  }
}

TEST(GenerationName, TenDigitsAndParse) {
  EXPECT_EQ(generation_name(1), "v0000000001");
  EXPECT_EQ(generation_name(42), "v0000000042");
  EXPECT_EQ(generation_name(4294967295u), "v4294967295");
  EXPECT_EQ(parse_generation_name("v0000000042"), 42u);
  // Refused: too few or too many digits, generation zero, a value past 4294967295, a wrong letter
  // and a non-digit.
  for (const char* bad : {"v1", "v00000000001", "v0000000000", "v9999999999", "x0000000001", "v00000000a1"}) {
    EXPECT_FALSE(parse_generation_name(bad).has_value()) << bad;
  }
}

TEST(ListGenerations, OnlyWellNamedDirectoriesNewestFirst) {
  test::TempDir tmp;
  StorageEnv& env = StorageEnv::system();
  const std::string dir = tmp.path();
  // Only the directories `v0000000003` and `v0000000012` have valid names; the rest must be
  // skipped.
  for (const char* d : {"v0000000003", "v0000000012", "v1", "v00000000001", "v0000000000", "v9999999999", "other"}) {
    ASSERT_EQ(::mkdir((dir + "/" + d).c_str(), 0700), 0);
  }
  test::write_bytes(dir + "/v0000000004", std::vector<uint8_t>{1});  // a file named like a generation
  // A link to a generation directory is not listed, so the listing does not follow links.
  ASSERT_EQ(::symlink((dir + "/v0000000003").c_str(), (dir + "/v0000000005").c_str()), 0);
  auto gens = list_generations(env, dir);
  ASSERT_TRUE(gens.ok());
  // Descending order: 12 comes before 3.
  EXPECT_EQ(*gens, (std::vector<uint32_t>{12, 3}));
  // The odd entries survive a clean-up of stale generations.
  remove_stale_generations(env, dir, 12);
  // The clean-up removes only well-named generation directories older than 12, not files, links or
  // odd names.
  for (const char* d : {"v1", "v00000000001", "v0000000000", "v9999999999", "other", "v0000000004", "v0000000005"}) {
    EXPECT_TRUE(test::exists(dir + "/" + d)) << d;
  }
  EXPECT_FALSE(test::exists(dir + "/v0000000003"));
  EXPECT_TRUE(test::exists(dir + "/v0000000012"));
}

TEST(ListGenerations, MissingDirectoryIsEmptyOtherFailuresAreReported) {
  test::TempDir tmp;
  FaultStorageEnv env;
  // A missing channel directory lists as empty rather than as an error.
  EXPECT_TRUE(list_generations(env, tmp / "absent")->empty());
  // An empty name matches any directory, so the next listing fails with the injected errno.
  env.fail(Op::List, "", EACCES);
  auto r = list_generations(env, tmp.path());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, EACCES);
}

TEST(GenerationComplete, NeedsThreeRegularFiles) {
  test::TempDir tmp;
  StorageEnv& env = StorageEnv::system();
  const std::string gen = generation_dir(tmp.path(), 2);
  ASSERT_TRUE(make_directories(env, gen).ok());
  // An empty directory, then one lacking `ts`, then one whose `ts` is a directory: each is
  // incomplete.
  EXPECT_FALSE(generation_is_complete(env, tmp.path(), 2));
  test::write_bytes(gen + "/idx", {});
  test::write_bytes(gen + "/dat", {});
  EXPECT_FALSE(generation_is_complete(env, tmp.path(), 2));
  ASSERT_EQ(::mkdir((gen + "/ts").c_str(), 0700), 0);
  EXPECT_FALSE(generation_is_complete(env, tmp.path(), 2));
  ASSERT_EQ(::rmdir((gen + "/ts").c_str()), 0);
  test::write_bytes(tmp / "real-ts", {});
  // Unlike the generation listing, this check follows links to the regular file behind them.
  ASSERT_EQ(::symlink((tmp / "real-ts").c_str(), (gen + "/ts").c_str()), 0);  // links are followed
  EXPECT_TRUE(generation_is_complete(env, tmp.path(), 2));
}

TEST(WriteManifest, PrivateFileAndAtomicSwitch) {
  test::TempDir tmp;
  FaultStorageEnv env;
  // The manifest is written to `manifest.tmp` and renamed into place, as the steps below show.
  ASSERT_TRUE(write_manifest(env, tmp.path(), 1).ok());
  const auto m1 = encode_manifest(1);
  EXPECT_EQ(test::file_bytes(tmp / "manifest"), std::vector<uint8_t>(m1.begin(), m1.end()));
  EXPECT_EQ(test::mode_of(tmp / "manifest"), 0600u);
  EXPECT_FALSE(test::exists(tmp / "manifest.tmp"));

  // A failed rename keeps the old manifest in force and leaves the temporary file.
  env.fail(Op::Rename, "manifest.tmp");
  EXPECT_FALSE(write_manifest(env, tmp.path(), 2).ok());
  EXPECT_EQ(decode_manifest(test::file_bytes(tmp / "manifest")), 1u);
  EXPECT_TRUE(test::exists(tmp / "manifest.tmp"));
  // The leftover temporary file is swept by the stale-generation clean-up.
  remove_stale_generations(env, tmp.path(), 1);
  EXPECT_FALSE(test::exists(tmp / "manifest.tmp"));

  // A failed sync of the temporary file is a failure; a failed directory sync is not.
  env.clear();
  // Only the first sync of the temporary file fails, and the old manifest stays in force.
  env.fail(Op::Sync, "manifest.tmp", EIO, 1);
  EXPECT_FALSE(write_manifest(env, tmp.path(), 3).ok());
  EXPECT_EQ(decode_manifest(test::file_bytes(tmp / "manifest")), 1u);
  // Rules match the last path component, so the directory sync is targeted by the temporary
  // directory's own name.
  const std::string base_name = tmp.path().substr(tmp.path().find_last_of('/') + 1);
  env.fail(Op::Sync, base_name, EIO, 1);
  EXPECT_TRUE(write_manifest(env, tmp.path(), 4).ok());
  EXPECT_EQ(decode_manifest(test::file_bytes(tmp / "manifest")), 4u);
}

TEST(ReadHelpers, MissingFilesAndShortTimestamps) {
  test::TempDir tmp;
  FaultStorageEnv env;
  EXPECT_TRUE(read_file_or_empty(env, tmp / "none")->empty());
  std::vector<uint8_t> ts(8 * 3);
  for (std::size_t i = 0; i < 3; ++i) wire::store_le<uint64_t>(ts.data() + 8 * i, 100 + i);
  test::write_bytes(tmp / "ts", ts);
  // Timestamps are 8-byte little-endian words; asking for fewer than the file holds returns the
  // first ones.
  EXPECT_EQ(*read_timestamps(env, tmp / "ts", 2).value(), (std::vector<uint64_t>{100, 101}));
  EXPECT_EQ(*read_timestamps(env, tmp / "ts", 3).value(), (std::vector<uint64_t>{100, 101, 102}));
  // A count beyond the file, or a missing file, gives no value inside an ok result, while a
  // refused open is an error.
  EXPECT_FALSE(read_timestamps(env, tmp / "ts", 4).value().has_value());
  EXPECT_FALSE(read_timestamps(env, tmp / "absent", 1).value().has_value());
  // A count far beyond the file never turns into an allocation.
  EXPECT_FALSE(read_timestamps(env, tmp / "ts", UINT64_MAX / 2).value().has_value());
  env.fail(Op::Open, "ts", EACCES);
  auto denied = read_timestamps(env, tmp / "ts", 1);
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().text(), "io: Permission denied (os error 13)");
  EXPECT_FALSE(read_file_or_empty(env, tmp / "ts").ok());
}

TEST(MaxHeapEnd, InlineEntriesDoNotCount) {
  const std::array<uint8_t, 8> eight = {1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<IndexEntry> entries = {inline_entry(0, eight)};
  EXPECT_FALSE(max_heap_end(entries).has_value());
  entries.push_back({1, 10, 5, 0});
  entries.push_back({2, 0xFFFFFFFF, 0xFFFFFFFF, 0});
  // Heap end is offset plus length, taken in 64 bits: 10+5 gives 15, and 0xFFFFFFFF+0xFFFFFFFF
  // gives 0x1FFFFFFFE without wrapping.
  EXPECT_EQ(max_heap_end(entries), 0x1FFFFFFFEull);
}

TEST(IndexRecord, BytesAndInlinePayload) {
  const IndexEntry e{0x0102030405060708ull, 0x11223344, 0x55667788, 0x0c62dcfd};
  std::array<uint8_t, 20> rec{};
  encode_index_record(e, rec.data());
  // Twenty bytes: the 8-byte sequence, then offset, length and checksum as 4 bytes each, every
  // field little-endian.
  const std::array<uint8_t, 20> expected = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x44, 0x33,
                                            0x22, 0x11, 0x88, 0x77, 0x66, 0x55, 0xfd, 0xdc, 0x62, 0x0c};
  EXPECT_EQ(rec, expected);
  EXPECT_EQ(decode_index_record(rec.data()), e);

  const std::array<uint8_t, 8> eight = {1, 2, 3, 4, 5, 6, 7, 8};
  const IndexEntry in = inline_entry(9, eight);
  EXPECT_EQ(in.checksum, 0x86232297u);  // XXH3 of the 8 bytes, masked, with the inline bit
  EXPECT_EQ(in.inline_payload(), eight);
  // Bits 28-30 are ignored on reading.
  IndexEntry noisy = in;
  noisy.checksum |= 0x70000000u;
  EXPECT_TRUE(noisy.matches(eight));
}

TEST(DiskSegment, SyncAllStopsAtTheFirstFailure) {
  test::TempDir tmp;
  FaultStorageEnv env;
  ASSERT_TRUE(make_directories(env, generation_dir(tmp.path(), 1)).ok());
  // The one-megabyte byte threshold is never reached here, so only the explicit `sync_all` calls
  // sync.
  auto seg = DiskSegment::open(env, tmp.path(), 1, sync_plan(FsyncPolicy::interval_or_bytes(1 << 20, {})));
  ASSERT_TRUE(seg.ok());
  auto& disk = **seg;
  ASSERT_TRUE(disk.append(SegmentFile::Dat, std::vector<uint8_t>{1, 2, 3}).ok());
  disk.note_appended(1, 3);
  EXPECT_EQ(disk.bytes_since_sync(), 3u);
  // `dat` is synced first; its failure leaves `idx` and `ts` unsynced and keeps the 3-byte count
  // so a later sync repeats the work.
  env.fail(Op::Sync, "dat", EIO, 1);
  auto r = disk.sync_all();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "io: Input/output error (os error 5)");
  EXPECT_EQ(env.calls(Op::Sync, "idx"), 0);
  EXPECT_EQ(env.calls(Op::Sync, "ts"), 0);
  EXPECT_EQ(disk.bytes_since_sync(), 3u);
  // The injected failure was for one call only, so this pass syncs all three files and resets the
  // count.
  EXPECT_TRUE(disk.sync_all().ok());
  EXPECT_EQ(env.calls(Op::Sync, "ts"), 1);
  EXPECT_EQ(disk.bytes_since_sync(), 0u);
}

TEST(DiskSegment, FilesArePrivate) {
  test::TempDir tmp;
  // With the umask cleared, the modes checked below come from the code itself rather than the
  // process default.
  const mode_t old = ::umask(0);
  const std::string dir = tmp / "base/events";
  auto file = test::fresh_persistent_file(StorageEnv::system(), dir, {});
  ::umask(old);
  EXPECT_EQ(test::mode_of(tmp / "base"), 0700u);
  EXPECT_EQ(test::mode_of(dir), 0700u);
  EXPECT_EQ(test::mode_of(dir + "/v0000000001"), 0700u);
  for (const char* f : {"idx", "dat", "ts"}) EXPECT_EQ(test::mode_of(dir + "/v0000000001/" + f), 0600u) << f;
  EXPECT_EQ(test::mode_of(dir + "/manifest"), 0600u);
}

}  // namespace
}  // namespace qel::redex
