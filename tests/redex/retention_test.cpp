/*
 * Tests how a channel file works out how many of its oldest events to drop, and how it drops them.
 * retention_drop_count is checked as a pure function of the config, index entries, timestamps and
 * an optional clock reading. retention_pass and compact_to then run on a memory file and on
 * persistent files opened through Persistent, which pairs a temp directory with a fault-injecting
 * storage env. Persistent compaction writes the kept events into a new generation directory and
 * moves the manifest to it. Each refusal test checks that the index, generation, listing, dat
 * bytes and manifest stay as they were.
 */
#include "src/adapter/qel/redex/recovery.hpp"
#include "tests/redex/fault_storage_env.hpp"
#include "tests/redex/redex_fixture.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace qel::redex {
inline namespace QEL_TEST_LOCAL {

using test::FaultStorageEnv;
using test::file_bytes;
using Op = FaultStorageEnv::Op;

// Builds n heap entries packed end to end: entry i has sequence i, offset i*len and length len.
std::vector<IndexEntry> heap_entries(std::size_t n, uint32_t len) {
  std::vector<IndexEntry> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back({i, static_cast<uint32_t>(i * len), len, 0});
  return out;
}

TEST(RetentionDropCount, Table) {
  const auto ten = heap_entries(10, 30);  // cost 50 each
  const std::vector<uint64_t> stamps = {100, 200, 300, 400, 500, 600, 700, 800, 900, 1000};
  struct Case {
    const char* what;
    RedexFileConfig config;
    std::vector<uint64_t> ts;
    std::optional<uint64_t> now;
    uint64_t drop;
  };
  // An empty optional leaves that limit off. When more than one limit is set, the cases expect the
  // largest drop count to win.
  const auto with = [](std::optional<uint64_t> events, std::optional<uint64_t> bytes, std::optional<uint64_t> age) {
    RedexFileConfig c;
    c.retention_max_events = events;
    c.retention_max_bytes = bytes;
    c.retention_max_age_ns = age;
    return c;
  };
  // Byte limits keep the newest entries whose cost fits, at 20 plus the payload length each: 250
  // holds five of 50 (drop 5), 249 holds four (drop 6). For age, the cutoff is now minus the max
  // age, 1000-450=550, so stamps 100..500 go. A single old stamp at index 3 drops everything up to
  // and including it (4). An age above now, or no clock reading, drops nothing.
  const Case cases[] = {
      {"no limits", with({}, {}, {}), stamps, 2000, 0},
      {"events 4 of 10", with(4, {}, {}), stamps, 2000, 6},
      {"events above count", with(11, {}, {}), stamps, 2000, 0},
      {"bytes 250 keeps five", with({}, 250, {}), stamps, 2000, 5},
      {"bytes 249 keeps four", with({}, 249, {}), stamps, 2000, 6},
      {"bytes that hold everything", with({}, 500, {}), stamps, 2000, 0},
      {"age cutoff 550", with({}, {}, 450), stamps, 1000, 5},
      {"age cutoff below everything", with({}, {}, 5000), stamps, 1000, 0},
      {"age without a clock reading", with({}, {}, 1), stamps, std::nullopt, 0},
      {"an old stamp late in the list", with({}, {}, 450), {900, 900, 900, 100, 900, 900, 900, 900, 900, 900}, 1000, 4},
      {"largest of the three", with(8, 400, 450), stamps, 1000, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(retention_drop_count(c.config, ten, c.ts, c.now), c.drop);
  }
  // Three inline entries with 8-byte payloads cost 20 each, 60 in all; a 40-byte limit keeps two
  // and drops one.
  const std::array<uint8_t, 8> eight{};
  std::vector<IndexEntry> inl(3, inline_entry(0, eight));
  EXPECT_EQ(retention_drop_count(with({}, 40, {}), inl, {}, 0), 1u);  // 20 bytes each
}

TEST(Retention, MemoryFileDropsFromTheFront) {
  RedexFileConfig config;
  config.retention_max_events = 2;
  auto file = RedexFile::create_memory(test::channel_name("events/ret"), config);
  ASSERT_TRUE(file->append_persistent_batch(0, test::payloads({"aa", "bb", "cc", "dd"})).ok());
  file->retention_pass();
  const auto events = file->read_range(0, 10);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].seq, 2u);
  EXPECT_EQ(test::text_of(events[0].payload), "cc");
  // The memory heap keeps absolute offsets, so its base moves past the two dropped 2-byte
  // payloads: 0+4.
  EXPECT_EQ(file->heap_base(), 4u);
  EXPECT_EQ(file->timestamps_snapshot().size(), 2u);

  // A base past a retained payload is refused on a memory file too.
  EXPECT_EQ(file->compact_to(1, 7).error().kind, RedexError::Kind::Encode);
  // The refused compaction left both entries in place.
  EXPECT_EQ(file->index_snapshot().size(), 2u);

  // Everything dropped: the heap starts at the old end.
  ASSERT_TRUE(file->compact_to(2, file->heap_base() + file->heap_len()).ok());
  EXPECT_TRUE(file->index_snapshot().empty());
  EXPECT_EQ(file->heap_base(), 8u);
  EXPECT_EQ(file->append_persistent_batch(4, test::payloads({"ee"})).value(), 4u);
  EXPECT_EQ(test::text_of(file->read_range(4, 5).at(0).payload), "ee");
}

struct Persistent {
  test::TempDir tmp;
  FaultStorageEnv env;
  std::string dir = tmp / "chan";

  // Returns nullptr on failure, after recording a test failure, so callers can go on without a
  // crash in the helper.
  std::shared_ptr<RedexFile> open(RedexFileConfig config = {}) {
    auto f = open_persistent_file(env, dir, test::channel_name("events/ret"), config);
    EXPECT_TRUE(f.ok());
    return f.ok() ? *f : nullptr;
  }
  std::vector<std::string> listing() const {
    std::vector<std::string> out;
    // Lists through the system env rather than the fault env, so injected faults never touch the
    // listing. A failed list gives an empty result, and sorting makes comparisons independent of
    // directory order.
    auto entries = StorageEnv::system().list(dir);
    if (!entries.ok()) return out;
    for (const auto& e : entries.value()) out.push_back(e.name);
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST(Compaction, RetainedEventsMoveToTheNextGeneration) {
  Persistent p;
  RedexFileConfig config;
  config.retention_max_events = 2;
  {
    auto file = p.open(config);
    ASSERT_TRUE(file->append_persistent_batch(0, test::payloads({"aa", "bb", "cc"})).ok());
    ASSERT_TRUE(file->append_persistent_batch(3, test::payloads({"dd"})).ok());
    file->retention_pass();
    // Compaction moved the file from generation 1 to 2. The listing shows only the new generation
    // directory beside the manifest.
    EXPECT_EQ(file->disk()->generation(), 2u);
    EXPECT_EQ(p.listing(), (std::vector<std::string>{"manifest", "v0000000002"}));
    EXPECT_EQ(decode_manifest(file_bytes(p.dir + "/manifest")), 2u);
    // Unlike the memory file, the new generation's dat holds only the kept payloads ("ccdd"), so
    // the base and the first offset restart at 0.
    EXPECT_EQ(file->heap_base(), 0u);
    EXPECT_EQ(file->index_snapshot().at(0).offset, 0u);
    EXPECT_EQ(test::text_of(wire::SharedBytes::copy_of(file_bytes(p.dir + "/v0000000002/dat"))), "ccdd");
    // Appends go on into the new generation.
    ASSERT_TRUE(file->append_persistent_batch(4, test::payloads({"ee"})).ok());
    EXPECT_EQ(test::text_of(file->read_range(2, 3).at(0).payload), "cc");
  }
  // Reopening recovers from the generation named by the manifest, so only sequences 2..4 and their
  // three timestamps come back.
  auto again = p.open();
  std::vector<uint64_t> seqs;
  std::string text;
  for (const auto& e : again->read_range(0, 100)) {
    seqs.push_back(e.seq);
    text += test::text_of(e.payload);
  }
  EXPECT_EQ(seqs, (std::vector<uint64_t>{2, 3, 4}));
  EXPECT_EQ(text, "ccddee");
  EXPECT_EQ(again->timestamps_snapshot().size(), 3u);
}

TEST(Compaction, EverythingDroppedLeavesEmptyFilesAtBaseZero) {
  Persistent p;
  auto file = p.open();
  ASSERT_TRUE(file->append_persistent_batch(0, test::payloads({"aa", "bb"})).ok());
  // Dropping both events with the base at the heap end leaves the new generation's idx, dat and ts
  // empty, and the next append goes at offset 0.
  ASSERT_TRUE(file->compact_to(2, 4).ok());
  EXPECT_EQ(file->heap_base(), 0u);
  EXPECT_EQ(file->heap_len(), 0u);
  for (const char* f : {"idx", "dat", "ts"}) EXPECT_TRUE(file_bytes(p.dir + "/v0000000002/" + f).empty()) << f;
  EXPECT_EQ(file->append_persistent_batch(2, test::payloads({"cc"})).value(), 2u);
  EXPECT_EQ(file->index_snapshot().at(0).offset, 0u);
}

TEST(Compaction, RefusalsLeaveDiskAndMemoryUntouched) {
  struct Case {
    const char* what;
    std::function<void(Persistent&, std::shared_ptr<RedexFile>&)> arrange;
    uint64_t drop, dat_base;
    const char* text;
  };
  const Case cases[] = {
      {"poisoned", [](Persistent&, std::shared_ptr<RedexFile>& f) { f->disk()->poison_for_testing(); }, 1, 2,
       "io: redex segment is poisoned; refusing compact_to"},
      {"timestamp count",
       [](Persistent& p, std::shared_ptr<RedexFile>& f) {
         // A file whose index and timestamps disagree (built by hand).
         auto state = recover_persistent_dir(p.env, p.dir, {});
         // Removing one timestamp leaves three index entries against two timestamps, the mismatch
         // reported in the expected text.
         state->timestamps.pop_back();
         f = RedexFile::create_persistent(test::channel_name("events/ret"), {}, std::move(*state), nullptr);
       },
       1, 2, "io: compact_to: index/timestamp length mismatch (3 vs 2)"},
      {"heap entry below the base", [](Persistent&, std::shared_ptr<RedexFile>&) {}, 1, 3,
       "encode failed: compact_to: heap entry with payload_offset=2 below dat_base=3 would corrupt the new dat "
       "layout"},
      {"a failed write", [](Persistent& p, std::shared_ptr<RedexFile>&) { p.env.fail(Op::Write, "dat"); }, 1, 2,
       "io: Input/output error (os error 5)"},
      {"a failed manifest switch", [](Persistent& p, std::shared_ptr<RedexFile>&) { p.env.fail(Op::Rename, "manifest.tmp"); },
       1, 2, "io: Input/output error (os error 5)"},
  };
  // Each case gets its own directory with three 2-byte payloads. Entry 1 ("bb") sits at offset 2,
  // so a base of 2 is valid and a base of 3 falls below it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Persistent p;
    auto file = p.open();
    ASSERT_TRUE(file->append_persistent_batch(0, test::payloads({"aa", "bb", "cc"})).ok());
    // The file is closed and reopened, so every case starts from state recovered from disk, as the
    // hand-built timestamp case also does.
    file.reset();
    file = p.open();
    c.arrange(p, file);
    const auto index = file->index_snapshot();
    const auto listing = p.listing();
    const auto dat = file_bytes(p.dir + "/v0000000001/dat");
    auto r = file->compact_to(c.drop, c.dat_base);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_EQ(file->index_snapshot(), index);
    EXPECT_EQ(file->disk()->generation(), 1u);
    std::vector<std::string> now = p.listing();
    // A failed manifest rename may leave manifest.tmp behind, so it is removed from the listing
    // before the two are compared.
    now.erase(std::remove(now.begin(), now.end(), "manifest.tmp"), now.end());
    EXPECT_EQ(now, listing);
    EXPECT_EQ(file_bytes(p.dir + "/v0000000001/dat"), dat);
    EXPECT_EQ(decode_manifest(file_bytes(p.dir + "/manifest")), 1u);
  }
}

// Builds generation UINT32_MAX by hand: empty idx, dat and ts plus a manifest naming it. No higher
// generation number is left for compaction to move to.
TEST(Compaction, TheLastGenerationNumberRefuses) {
  Persistent p;
  ASSERT_TRUE(make_directories(p.env, generation_dir(p.dir, UINT32_MAX)).ok());
  for (const char* f : {"idx", "dat", "ts"}) test::write_bytes(generation_dir(p.dir, UINT32_MAX) + "/" + f, {});
  test::write_bytes(p.dir + "/manifest", encode_manifest(UINT32_MAX));
  auto file = p.open();
  ASSERT_EQ(file->disk()->generation(), UINT32_MAX);
  ASSERT_TRUE(file->append_persistent_batch(0, test::payloads({"a", "b"})).ok());
  auto r = file->compact_to(1, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "channel error: compact_to: live_gen at u32::MAX; refusing further compactions (re-create the channel to "
            "reset)");
  // The refused compaction kept both appended entries.
  EXPECT_EQ(file->index_snapshot().size(), 2u);
}

}  // namespace
}  // namespace qel::redex
