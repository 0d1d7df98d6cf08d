// The running digest a channel file keeps per event: the digest of any range of what it holds,
// through appends, set-asides, retention, skips and a reopen of a directory that holds no digest.
#include "src/adapter/qel/redex/prefix_digest.hpp"
#include "src/adapter/qel/redex/recovery.hpp"
#include "src/adapter/qel/redex/redex_file.hpp"
#include "tests/redex/redex_fixture.hpp"
#include "tests/support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace qel::redex {
inline namespace QEL_TEST_LOCAL {

// The digest of [from, to) summed from the events the file reads back.
uint64_t summed(RedexFile& file, uint64_t from, uint64_t to) {
  uint64_t sum = 0;
  for (const RedexEvent& e : file.read_range(from, to)) sum += digest_term_of(e.seq, e.payload.span());
  return sum;
}

// Every range with ends in `ends` gives the summed digest.
void expect_every_range(RedexFile& file, const std::vector<uint64_t>& ends) {
  for (const uint64_t a : ends) {
    for (const uint64_t b : ends) EXPECT_EQ(file.range_digest(a, b), summed(file, a, b)) << a << ".." << b;
  }
}

std::vector<wire::SharedBytes> numbered_events(uint64_t first, size_t n, const char* tag) {
  std::vector<wire::SharedBytes> out;
  for (size_t i = 0; i < n; ++i) out.push_back(test::payload(fmt::format("{}-{}", tag, first + i)));
  return out;
}

TEST(PrefixDigest, AFileGivesTheDigestOfAnyRangeItHoldsThroughEveryChange) {
  auto file = RedexFile::create_memory(test::channel_name("events/digest"), {});
  ASSERT_TRUE(file->append_persistent_batch(0, numbered_events(0, 30, "a")).ok());
  expect_every_range(*file, {0, 1, 9, 10, 29, 30, 31});
  EXPECT_EQ(file->range_digest(7, 7), 0u);
  EXPECT_EQ(file->range_digest(9, 3), 0u);

  ASSERT_TRUE(file->set_aside_from(20).ok());
  ASSERT_TRUE(file->append_persistent_batch(20, numbered_events(20, 5, "b")).ok());
  expect_every_range(*file, {0, 5, 19, 20, 21, 25, 40});

  ASSERT_TRUE(file->compact_to(6, file->index_snapshot()[6].offset).ok());
  expect_every_range(*file, {0, 5, 6, 7, 24, 25});
  ASSERT_TRUE(file->append_persistent_batch(25, numbered_events(25, 3, "c")).ok());
  expect_every_range(*file, {0, 6, 25, 28});

  ASSERT_TRUE(file->skip_to(100).ok());
  ASSERT_TRUE(file->append_persistent_batch(100, numbered_events(100, 4, "d")).ok());
  expect_every_range(*file, {0, 99, 100, 102, 104});
}

// Where the unbroken run that ends before a sequence starts, over a file opened without 3 and 4
// (and with an 8-byte payload kept in its index entry at 7).
TEST(PrefixDigest, TheHeldRunStartsAfterTheLastHole) {
  std::vector<IndexEntry> index;
  std::string heap;
  for (const uint64_t s : {0, 1, 2, 5, 6}) {
    const std::string p = fmt::format("event-{}", s);
    index.push_back({s, static_cast<uint32_t>(heap.size()), static_cast<uint32_t>(p.size()),
                     payload_checksum({reinterpret_cast<const uint8_t*>(p.data()), p.size()})});
    heap += p;
  }
  const std::string inline_bytes = "8 bytes!";
  index.push_back(inline_entry(7, std::span<const uint8_t, 8>(reinterpret_cast<const uint8_t*>(inline_bytes.data()), 8)));
  PersistentState state;
  state.dat = test::payload(heap);
  state.next_seq = 8;
  state.timestamps.assign(index.size(), 1);
  state.index = std::move(index);
  auto file = RedexFile::create_persistent(test::channel_name("events/digest"), {}, std::move(state), nullptr);
  const std::pair<uint64_t, uint64_t> cases[] = {{0, 0}, {1, 0}, {3, 0}, {4, 4}, {5, 5}, {6, 5}, {8, 5}, {9, 9}};
  for (const auto& [end, start] : cases) EXPECT_EQ(file->held_run_start(end), start) << end;
  // The digest counts what is held: the hole adds nothing.
  EXPECT_EQ(file->range_digest(0, 8), summed(*file, 0, 3) + summed(*file, 5, 8));
}

// A channel directory holds no digest, so one written by an earlier build opens as any other: the
// digests are made from the payloads the open reads, the same as the writer's.
TEST(PrefixDigest, APersistentChannelGetsItsDigestsBackWhenItIsOpened) {
  test::TempDir dir;
  const std::string chan = dir / "chan";
  uint64_t written = 0;
  {
    auto file = test::fresh_persistent_file(StorageEnv::system(), chan, {}, Clock::system(), "events/digest");
    ASSERT_TRUE(file->append_persistent_batch(0, numbered_events(0, 40, "p")).ok());
    ASSERT_TRUE(file->set_aside_from(35).ok());
    written = file->range_digest(0, 35);
    expect_every_range(*file, {0, 12, 35});
  }
  auto reopened = open_persistent_file(StorageEnv::system(), chan, test::channel_name("events/digest"), {});
  ASSERT_TRUE(reopened.ok()) << reopened.error().text();
  EXPECT_EQ((*reopened)->next_seq(), 35u);
  EXPECT_EQ((*reopened)->range_digest(0, 35), written);
  expect_every_range(**reopened, {0, 1, 12, 34, 35});
  auto memory = RedexFile::create_memory(test::channel_name("events/digest"), {});
  ASSERT_TRUE(memory->append_persistent_batch(0, numbered_events(0, 35, "p")).ok());
  EXPECT_EQ(memory->range_digest(0, 35), written);
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::redex
