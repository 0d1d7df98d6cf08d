// Moving the end of a channel file aside: what the file keeps, what the side file holds, and what
// a reopened channel finds.
#include "src/adapter/qel/redex/recovery.hpp"
#include "src/adapter/qel/redex/redex_file.hpp"
#include "tests/redex/fault_storage_env.hpp"
#include "tests/redex/redex_fixture.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel::redex {
inline namespace QEL_TEST_LOCAL {

using test::payload;

// Events 0 .. 9: heap payloads, with an inline (8-byte) one at 6.
std::vector<wire::SharedBytes> ten_events() {
  std::vector<wire::SharedBytes> out;
  for (int i = 0; i < 10; ++i) out.push_back(payload(i == 6 ? std::string("8 bytes!") : "event-" + std::to_string(i)));
  return out;
}

TEST(SetAside, AMemoryFileContinuesFromTheCutAndReadersKeepWhatTheyHold) {
  auto file = RedexFile::create_memory(test::channel_name("events/aside"), {});
  ASSERT_TRUE(file->append_persistent_batch(0, ten_events()).ok());
  const auto held = file->read_range(7, 8);  // a reader's slice of the heap
  const auto moved = file->set_aside_from(5);
  ASSERT_TRUE(moved.ok());
  ASSERT_EQ(moved->size(), 5u);
  EXPECT_EQ(moved->front().seq, 5u);
  EXPECT_EQ(test::text_of((*moved)[1].payload), "8 bytes!");
  EXPECT_EQ(file->next_seq(), 5u);
  EXPECT_EQ(file->index_snapshot().size(), 5u);
  EXPECT_EQ(file->timestamps_snapshot().size(), 5u);
  EXPECT_EQ(file->set_aside_path(5, 10), "");

  // New events take the freed sequences; the reader's bytes are not written over.
  ASSERT_TRUE(file->append_persistent_batch(5, test::payloads({"new-5", "new-6", "new-7"})).ok());
  EXPECT_EQ(test::text_of(held.at(0).payload), "event-7");
  EXPECT_EQ(test::text_of(file->read_range(7, 8).at(0).payload), "new-7");
  EXPECT_EQ(test::text_of(file->read_range(4, 5).at(0).payload), "event-4");

  // At or past the end: nothing moves.
  EXPECT_TRUE(file->set_aside_from(8)->empty());
  EXPECT_TRUE(file->set_aside_from(100)->empty());
  EXPECT_EQ(file->next_seq(), 8u);
}

TEST(SetAside, APersistentFileWritesTheSideFileAndReopensAtTheCut) {
  test::TempDir dir;
  const std::string chan = dir / "chan";
  StorageEnv& env = StorageEnv::system();
  {
    auto file = test::fresh_persistent_file(env, chan, {});
    ASSERT_TRUE(file->append_persistent_batch(0, ten_events()).ok());
    const auto moved = file->set_aside_from(4);
    ASSERT_TRUE(moved.ok()) << moved.error().text();
    EXPECT_EQ(moved->size(), 6u);
    EXPECT_EQ(file->set_aside_path(4, 10), chan + "/diverged-4-10");
    ASSERT_TRUE(file->append_persistent_batch(4, test::payloads({"after"})).ok());
  }
  const auto side = decode_set_aside(test::file_bytes(chan + "/diverged-4-10"));
  ASSERT_TRUE(side.has_value());
  ASSERT_EQ(side->size(), 6u);
  EXPECT_EQ((*side)[0].seq, 4u);
  EXPECT_EQ(test::text_of((*side)[2].payload), "8 bytes!");
  EXPECT_EQ(test::text_of((*side)[5].payload), "event-9");

  auto reopened = recover_persistent_dir(env, chan, {});
  ASSERT_TRUE(reopened.ok()) << reopened.error().text();
  EXPECT_EQ(reopened->next_seq, 5u);
  auto file = RedexFile::create_persistent(test::channel_name("events/test"), {}, std::move(*reopened), nullptr);
  EXPECT_EQ(test::text_of(file->read_range(3, 4).at(0).payload), "event-3");
  EXPECT_EQ(test::text_of(file->read_range(4, 5).at(0).payload), "after");
  EXPECT_EQ(decode_set_aside(std::vector<uint8_t>{1, 2, 3}), std::nullopt);
}

TEST(SetAside, ASideFileThatCannotBeWrittenLeavesTheFileWhole) {
  test::TempDir dir;
  test::FaultStorageEnv env;
  auto file = test::fresh_persistent_file(env, dir / "chan", {});
  ASSERT_TRUE(file->append_persistent_batch(0, ten_events()).ok());
  env.fail(test::FaultStorageEnv::Op::Write, "diverged-2-10");
  const auto moved = file->set_aside_from(2);
  ASSERT_FALSE(moved.ok());
  EXPECT_TRUE(moved.error().text().starts_with("io: set aside [2, 10): ")) << moved.error().text();
  EXPECT_EQ(file->next_seq(), 10u);
  EXPECT_EQ(test::text_of(file->read_range(9, 10).at(0).payload), "event-9");
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::redex
