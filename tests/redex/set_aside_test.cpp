// Moving the end of a channel file aside: what the file keeps, what the side files hold (never one
// over another), what a set-aside killed at any step leaves, and what a reopened channel finds.
#include "src/adapter/qel/redex/recovery.hpp"
#include "src/adapter/qel/redex/redex_file.hpp"
#include "src/adapter/qel/redex/side_file.hpp"
#include "tests/redex/fault_storage_env.hpp"
#include "tests/redex/redex_fixture.hpp"
#include "tests/redex/replication_hub.hpp"
#include "tests/support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace qel::redex {
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;
using test::FaultStorageEnv;
using test::payload;
using Op = test::FaultStorageEnv::Op;

// Events 0 .. 9: heap payloads, with an inline (8-byte) one at 6.
std::vector<wire::SharedBytes> ten_events() {
  std::vector<wire::SharedBytes> out;
  for (int i = 0; i < 10; ++i) out.push_back(payload(i == 6 ? std::string("8 bytes!") : "event-" + std::to_string(i)));
  return out;
}

// `count` payloads "{tag}-{seq}" from `first` on.
std::vector<wire::SharedBytes> tagged(char tag, uint64_t first, uint64_t count) {
  std::vector<wire::SharedBytes> out;
  for (uint64_t s = first; s < first + count; ++s) out.push_back(payload(fmt::format("{}-{}", tag, s)));
  return out;
}

std::vector<std::string> texts_of(const std::vector<SyncEntry>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(fmt::format("{}:{}", e.seq, test::text_of(e.payload)));
  return out;
}

std::vector<std::string> expected_texts(char tag, uint64_t first, uint64_t end) {
  std::vector<std::string> out;
  for (uint64_t s = first; s < end; ++s) out.push_back(fmt::format("{}:{}-{}", s, tag, s));
  return out;
}

std::vector<std::string> side_names(const std::vector<SideFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.name + " " + std::string(side_file_state_text(f.state)));
  return out;
}

std::vector<uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

TEST(SetAside, AMemoryFileContinuesFromTheCutAndReadersKeepWhatTheyHold) {
  auto file = RedexFile::create_memory(test::channel_name("events/aside"), {});
  ASSERT_TRUE(file->append_persistent_batch(0, ten_events()).ok());
  const auto held = file->read_range(7, 8);  // a reader's slice of the heap
  const auto moved = file->set_aside_from(5);
  ASSERT_TRUE(moved.ok());
  ASSERT_EQ(moved->events.size(), 5u);
  EXPECT_EQ(moved->events.front().seq, 5u);
  EXPECT_EQ(test::text_of(moved->events[1].payload), "8 bytes!");
  EXPECT_EQ(file->next_seq(), 5u);
  EXPECT_EQ(file->index_snapshot().size(), 5u);
  EXPECT_EQ(file->timestamps_snapshot().size(), 5u);
  EXPECT_EQ(moved->path, "");
  EXPECT_TRUE(file->side_files().empty());

  // New events take the freed sequences; the reader's bytes are not written over.
  ASSERT_TRUE(file->append_persistent_batch(5, test::payloads({"new-5", "new-6", "new-7"})).ok());
  EXPECT_EQ(test::text_of(held.at(0).payload), "event-7");
  EXPECT_EQ(test::text_of(file->read_range(7, 8).at(0).payload), "new-7");
  EXPECT_EQ(test::text_of(file->read_range(4, 5).at(0).payload), "event-4");

  // At or past the end: nothing moves.
  EXPECT_TRUE(file->set_aside_from(8)->events.empty());
  EXPECT_TRUE(file->set_aside_from(100)->events.empty());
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
    EXPECT_EQ(moved->events.size(), 6u);
    EXPECT_EQ(moved->path, chan + "/diverged-4-10");
    EXPECT_EQ(side_names(file->side_files()), std::vector<std::string>{"diverged-4-10 whole"});
    ASSERT_TRUE(file->append_persistent_batch(4, test::payloads({"after"})).ok());
  }
  const auto side = read_side_file(env, chan + "/diverged-4-10");
  ASSERT_TRUE(side.ok()) << side.error().text();
  EXPECT_FALSE(side->legacy);
  ASSERT_EQ(side->events.size(), 6u);
  EXPECT_EQ(side->events[0].seq, 4u);
  EXPECT_EQ(test::text_of(side->events[2].payload), "8 bytes!");
  EXPECT_EQ(test::text_of(side->events[5].payload), "event-9");

  auto reopened = recover_persistent_dir(env, chan, {});
  ASSERT_TRUE(reopened.ok()) << reopened.error().text();
  EXPECT_EQ(reopened->next_seq, 5u);
  ASSERT_EQ(reopened->side_files.size(), 1u);
  EXPECT_EQ(reopened->side_files[0].state, SideFileState::Whole);
  EXPECT_EQ(reopened->side_files[0].events, 6u);
  auto file = RedexFile::create_persistent(test::channel_name("events/test"), {}, std::move(*reopened), nullptr);
  EXPECT_EQ(test::text_of(file->read_range(3, 4).at(0).payload), "event-3");
  EXPECT_EQ(test::text_of(file->read_range(4, 5).at(0).payload), "after");
  EXPECT_EQ(side_names(file->side_files()), std::vector<std::string>{"diverged-4-10 whole"});
}

TEST(SetAside, ASideFileThatCannotBeWrittenLeavesTheFileWhole) {
  for (const Op op : {Op::Write, Op::Sync, Op::Rename}) {
    SCOPED_TRACE(static_cast<int>(op));
    test::TempDir dir;
    FaultStorageEnv env;
    auto file = test::fresh_persistent_file(env, dir / "chan", {});
    ASSERT_TRUE(file->append_persistent_batch(0, ten_events()).ok());
    env.fail(op, "diverged-2-10.tmp");
    const auto moved = file->set_aside_from(2);
    ASSERT_FALSE(moved.ok());
    EXPECT_TRUE(moved.error().text().starts_with("io: set aside [2, 10): ")) << moved.error().text();
    EXPECT_EQ(file->next_seq(), 10u);
    EXPECT_EQ(test::text_of(file->read_range(9, 10).at(0).payload), "event-9");
    EXPECT_FALSE(test::exists(dir / "chan/diverged-2-10.tmp"));
    EXPECT_FALSE(test::exists(dir / "chan/diverged-2-10"));
    EXPECT_TRUE(file->side_files().empty());
  }
}

// The layout, byte for byte: events 4 ("ab") and 5 (empty) of [4, 6).
TEST(SideFileFormat, EncodesTheFixedVector) {
  const std::vector<uint8_t> want = {
      'R', 'D', 'S', 'A', 1, 0, 0, 0,                  // magic, version, zero
      4, 0, 0, 0, 0, 0, 0, 0,                          // first
      6, 0, 0, 0, 0, 0, 0, 0,                          // end
      2, 0, 0, 0, 0, 0, 0, 0,                          // events
      26, 0, 0, 0, 0, 0, 0, 0,                         // body length
      0xcf, 0x48, 0xe1, 0x41, 0x29, 0x91, 0xcc, 0x3e,  // XXH3-64 of the body
      0xba, 0x1a, 0xf5, 0x45,                          // low 32 bits of XXH3-64 of bytes 0-47
      4, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 'a', 'b',    // event 4
      5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,              // event 5
  };
  RedexEvent a, b;
  a.seq = 4;
  a.payload = payload("ab");
  b.seq = 5;
  const RedexEvent events[] = {a, b};
  EXPECT_EQ(encode_side_file(4, 6, events), want);
  const auto decoded = decode_side_file(want, 4, 6);
  ASSERT_TRUE(decoded.ok()) << decoded.error().text();
  EXPECT_EQ(texts_of(decoded->events), (std::vector<std::string>{"4:ab", "5:"}));
  EXPECT_EQ(encode_side_file(4, 6, {}).size(), kSideHeadLen);
}

TEST(SideFileFormat, NamesKeepTheFirstSetsFormAndNumberTheLaterOnes) {
  EXPECT_EQ(side_file_name({100, 105, 1}), "diverged-100-105");
  EXPECT_EQ(side_file_name({100, 105, 2}), "diverged-100-105.2");
  EXPECT_EQ(side_file_tmp_name(100, 105), "diverged-100-105.tmp");
  struct Case {
    const char* name;
    std::optional<SideFileName> parsed;
  };
  const Case cases[] = {
      {"diverged-100-105", SideFileName{100, 105, 1}},
      {"diverged-0-18446744073709551615", SideFileName{0, UINT64_MAX, 1}},
      {"diverged-100-105.2", SideFileName{100, 105, 2}},
      {"diverged-100-105.4294967295", SideFileName{100, 105, UINT32_MAX}},
      {"diverged-100-105.1", std::nullopt},  // the first set has no number
      {"diverged-100-105.02", std::nullopt},
      {"diverged-100-105.4294967296", std::nullopt},
      {"diverged-100-105.tmp", std::nullopt},
      {"diverged-0100-105", std::nullopt},
      {"diverged-105-105", std::nullopt},
      {"diverged-106-105", std::nullopt},
      {"diverged-0-18446744073709551616", std::nullopt},
      {"diverged-1-2-3", std::nullopt},
      {"diverged--2", std::nullopt},
      {"diverged-1-", std::nullopt},
      {"Diverged-1-2", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_side_file_name(c.name), c.parsed) << c.name;
  EXPECT_TRUE(is_side_file_tmp_name("diverged-100-105.tmp"));
  for (const char* name : {"diverged-100-105", "diverged-100-105.2.tmp", "diverged-5-5.tmp", "manifest.tmp"}) {
    EXPECT_FALSE(is_side_file_tmp_name(name)) << name;
  }
}

// A whole file reads back; any cut, any flipped byte, a zeroed tail and a file for another range
// are torn, never read as events. Files of earlier builds (records alone) still read.
TEST(SideFileFormat, ATornFileIsToldFromAWholeOneAndEarlierFilesStillRead) {
  std::vector<RedexEvent> events;
  for (uint64_t s = 7; s < 10; ++s) {
    RedexEvent e;
    e.seq = s;
    e.payload = payload(fmt::format("payload {}", s));
    events.push_back(e);
  }
  const auto whole = encode_side_file(7, 10, events);
  ASSERT_TRUE(decode_side_file(whole, 7, 10).ok());
  // (An empty file is an earlier build's set of no readable event, below.)
  for (std::size_t len = 1; len < whole.size(); ++len) {
    const auto cut = std::span(whole).first(len);
    EXPECT_FALSE(decode_side_file(cut, 7, 10).ok()) << "cut to " << len;
  }
  for (std::size_t at = 0; at < whole.size(); ++at) {
    auto flipped = whole;
    flipped[at] ^= 0x10;
    EXPECT_FALSE(decode_side_file(flipped, 7, 10).ok()) << "byte " << at;
  }
  auto zeroed = whole;
  std::fill(zeroed.begin() + kSideHeadLen + 12, zeroed.end(), 0);
  EXPECT_FALSE(decode_side_file(zeroed, 7, 10).ok());
  const auto other_range = decode_side_file(whole, 7, 11);
  ASSERT_FALSE(other_range.ok());
  EXPECT_EQ(other_range.error().text(), "decode failed: torn side file: the head names [7, 10), the name [7, 11)");

  // An earlier build's file: the body alone.
  const std::vector<uint8_t> legacy(whole.begin() + kSideHeadLen, whole.end());
  const auto read = decode_side_file(legacy, 7, 10);
  ASSERT_TRUE(read.ok()) << read.error().text();
  EXPECT_TRUE(read->legacy);
  EXPECT_EQ(texts_of(read->events), (std::vector<std::string>{"7:payload 7", "8:payload 8", "9:payload 9"}));
  EXPECT_TRUE(decode_side_file({}, 7, 10).ok());  // an earlier build wrote nothing for unreadable events
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    uint64_t end;  // of the range the name gives
  };
  const Case torn[] = {
      {"cut inside a record", std::vector<uint8_t>(legacy.begin(), legacy.end() - 3), 10},
      {"a record head cut short", std::vector<uint8_t>(legacy.begin(), legacy.begin() + 7), 10},
      {"a sequence outside the name's range", legacy, 9},
      {"zeros", std::vector<uint8_t>(40, 0), 10},
  };
  for (const auto& c : torn) EXPECT_FALSE(decode_side_file(c.bytes, 7, c.end).ok()) << c.what;
}

// Each set-aside of a range keeps its own file: the first under the old name, later ones
// numbered, whatever already sits at a name; the same set kept again is not written twice.
TEST(SetAside, ARangeSetAsideAgainGetsANameOfItsOwnAndNothingIsReplaced) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::vector<uint8_t>>> present;  // files there before
    bool directory_at_first_name;
    const char* kept_as;
  };
  test::TempDir scratch;
  const auto other_set = [] {
    RedexEvent e;
    e.seq = 4;
    e.payload = payload("someone else's");
    return encode_side_file(4, 10, std::vector<RedexEvent>{e});
  }();
  const auto same_set = [] {
    std::vector<RedexEvent> events;
    const auto p = tagged('b', 4, 6);
    for (uint64_t i = 0; i < 6; ++i) {
      RedexEvent e;
      e.seq = 4 + i;
      e.payload = p[i];
      events.push_back(e);
    }
    return encode_side_file(4, 10, events);
  }();
  const Case cases[] = {
      {"nothing", {}, false, "diverged-4-10"},
      {"another set", {{"diverged-4-10", other_set}}, false, "diverged-4-10.2"},
      {"two others", {{"diverged-4-10", other_set}, {"diverged-4-10.2", bytes_of("torn")}}, false, "diverged-4-10.3"},
      {"an earlier build's file", {{"diverged-4-10", bytes_of("")}}, false, "diverged-4-10.2"},
      {"a gap in the numbers", {{"diverged-4-10.5", other_set}}, false, "diverged-4-10.6"},
      {"a directory", {}, true, "diverged-4-10.2"},
      {"this very set", {{"diverged-4-10", other_set}, {"diverged-4-10.2", same_set}}, false, "diverged-4-10.2"},
      {"another range only", {{"diverged-4-11", other_set}, {"diverged-3-10", other_set}}, false, "diverged-4-10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const std::string chan = dir / "chan";
    FaultStorageEnv env;
    env.skip_syncs();
    auto file = test::fresh_persistent_file(env, chan, {});
    ASSERT_TRUE(file->append_persistent_batch(0, tagged('a', 0, 4)).ok());
    ASSERT_TRUE(file->append_persistent_batch(4, tagged('b', 4, 6)).ok());
    for (const auto& [name, bytes] : c.present) test::write_bytes(chan + "/" + name, bytes);
    if (c.directory_at_first_name) {
      ASSERT_TRUE(make_directories(env, chan + "/diverged-4-10").ok());
    }

    const auto moved = file->set_aside_from(4);
    ASSERT_TRUE(moved.ok()) << moved.error().text();
    EXPECT_EQ(moved->path, chan + "/" + c.kept_as);
    const auto side = read_side_file(env, moved->path);
    ASSERT_TRUE(side.ok()) << side.error().text();
    EXPECT_EQ(texts_of(side->events), expected_texts('b', 4, 10));
    for (const auto& [name, bytes] : c.present) EXPECT_EQ(test::file_bytes(chan + "/" + name), bytes) << name;
    EXPECT_FALSE(test::exists(chan + "/diverged-4-10.tmp"));
    EXPECT_EQ(file->next_seq(), 4u);
  }
}

// What recovery makes of a channel directory's side files: whole and earlier builds' files are
// listed with their events, a torn one is listed as torn and left alone (never read as events), a
// set-aside's ".tmp" is removed.
TEST(SetAside, RecoveryReportsATornSideFileAndRemovesALeftoverTmp) {
  test::TempDir dir;
  const std::string chan = dir / "chan";
  StorageEnv& env = StorageEnv::system();
  {
    auto file = test::fresh_persistent_file(env, chan, {});
    ASSERT_TRUE(file->append_persistent_batch(0, ten_events()).ok());
  }
  RedexEvent e;
  e.seq = 20;
  e.payload = payload("kept");
  const auto whole = encode_side_file(20, 22, std::vector<RedexEvent>{e});
  test::write_bytes(chan + "/diverged-20-22", whole);
  const std::vector<uint8_t> torn(whole.begin(), whole.end() - 2);
  test::write_bytes(chan + "/diverged-20-22.2", torn);
  const std::vector<uint8_t> legacy(whole.begin() + kSideHeadLen, whole.end());
  test::write_bytes(chan + "/diverged-20-21", legacy);
  test::write_bytes(chan + "/diverged-30-40.tmp", bytes_of("half a set"));
  test::write_bytes(chan + "/diverged-notes", bytes_of("an operator's file"));

  auto state = recover_persistent_dir(env, chan, {});
  ASSERT_TRUE(state.ok()) << state.error().text();
  EXPECT_EQ(state->next_seq, 10u);
  EXPECT_EQ(side_names(state->side_files),
            (std::vector<std::string>{"diverged-20-21 legacy", "diverged-20-22 whole", "diverged-20-22.2 torn"}));
  EXPECT_EQ(state->side_files[0].events, 1u);
  EXPECT_EQ(state->side_files[1].events, 1u);
  EXPECT_EQ(state->side_files[2].events, 0u);
  EXPECT_EQ(state->side_files[2].detail, "a body of 14 bytes, the head says 16");
  EXPECT_FALSE(test::exists(chan + "/diverged-30-40.tmp"));
  EXPECT_EQ(test::file_bytes(chan + "/diverged-20-22.2"), torn);  // left for the operator
  EXPECT_TRUE(test::exists(chan + "/diverged-notes"));

  const auto read = read_side_file(env, chan + "/diverged-20-22.2");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().text(),
            "decode failed: diverged-20-22.2: torn side file: a body of 14 bytes, the head says 16");
  auto file = RedexFile::create_persistent(test::channel_name("events/test"), {}, std::move(*state), nullptr);
  EXPECT_EQ(file->side_files().size(), 3u);
}

// A set-aside killed after any number of file-system calls (the write it dies in half done):
// reopened, the set is whole in a side file or still in the log, never lost; an earlier set of the
// same range is untouched; no torn file is listed; a set-aside run again keeps the set once.
TEST(SetAside, ASetAsideKilledAtAnyStepLosesNothing) {
  for (int step = 0;; ++step) {
    SCOPED_TRACE("killed after " + std::to_string(step) + " calls");
    test::TempDir dir;
    const std::string chan = dir / "chan";
    std::vector<uint8_t> earlier;
    FaultStorageEnv env;
    env.skip_syncs();
    {
      auto file = test::fresh_persistent_file(env, chan, {});
      ASSERT_TRUE(file->append_persistent_batch(0, tagged('a', 0, 10)).ok());
      ASSERT_TRUE(file->set_aside_from(4).ok());  // [4, 10) of 'a': the earlier set
      earlier = test::file_bytes(chan + "/diverged-4-10");
      ASSERT_TRUE(file->append_persistent_batch(4, tagged('b', 4, 6)).ok());
      env.tear_crashing_write();
      env.crash_after(step);
      (void)file->set_aside_from(4);
    }
    FaultStorageEnv reopen_env;
    reopen_env.skip_syncs();
    auto state = recover_persistent_dir(reopen_env, chan, {});
    ASSERT_TRUE(state.ok()) << state.error().text();
    EXPECT_EQ(test::file_bytes(chan + "/diverged-4-10"), earlier);
    EXPECT_FALSE(test::exists(chan + "/diverged-4-10.tmp"));
    for (const auto& f : state->side_files) EXPECT_EQ(f.state, SideFileState::Whole) << f.name << ": " << f.detail;

    auto file = RedexFile::create_persistent(test::channel_name("events/test"), {}, std::move(*state), nullptr);
    const bool in_log = file->next_seq() == 10;
    const bool in_side = test::exists(chan + "/diverged-4-10.2");
    if (in_log) {
      std::vector<SyncEntry> log;
      for (auto& ev : file->read_range(4, 10)) log.push_back({ev.seq, ev.payload});
      EXPECT_EQ(texts_of(log), expected_texts('b', 4, 10));
    } else {
      EXPECT_EQ(file->next_seq(), 4u);
    }
    if (in_side) {
      const auto side = read_side_file(reopen_env, chan + "/diverged-4-10.2");
      ASSERT_TRUE(side.ok()) << side.error().text();
      EXPECT_EQ(texts_of(side->events), expected_texts('b', 4, 10));
    }
    ASSERT_TRUE(in_log || in_side) << "the set is neither in the log nor in a side file";

    // Run again after the restart: the set ends up kept once, in "diverged-4-10.2".
    const auto again = file->set_aside_from(4);
    ASSERT_TRUE(again.ok()) << again.error().text();
    EXPECT_EQ(file->next_seq(), 4u);
    EXPECT_FALSE(test::exists(chan + "/diverged-4-10.3"));
    const auto side = read_side_file(reopen_env, chan + "/diverged-4-10.2");
    ASSERT_TRUE(side.ok()) << side.error().text();
    EXPECT_EQ(texts_of(side->events), expected_texts('b', 4, 10));
    if (!env.crashed()) break;  // the set-aside ran to its end
    ASSERT_LT(step, 200);
  }
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::redex

namespace qel::redex {
inline namespace QEL_TEST_LOCAL {

using R = ReplicationRole;
using test::pinned;
using test::ReplicationHub;

// Three members of a persistent channel, each in a directory of its own, in one hub; messages go
// only between members of the same group (the others are cut off).
struct ThreeLeaders : ::testing::Test {
  static constexpr uint64_t kZ = 1, kY = 2, kX = 3;  // at equal ends the higher id steps down: X
  test::ManualRuntime rt;
  FaultStorageEnv env;
  test::TempDir dir;
  ReplicationHub hub{rt};
  std::map<uint64_t, std::shared_ptr<RedexFile>> files;

  void SetUp() override {
    env.skip_syncs();
    for (const uint64_t id : {kX, kY, kZ}) {
      files[id] = test::fresh_persistent_file(env, dir / fmt::format("node{}", id), {}, rt.clock, "events/replicated");
      hub.add(id, pinned({kX, kY, kZ}), files[id]);
    }
  }

  std::string chan(uint64_t id) { return dir / fmt::format("node{}", id); }

  void lead_alone(uint64_t id) {
    hub.step(id, R::Follower, 0);
    hub.step(id, R::Candidate, 1);
    hub.step(id, R::Leader, 2);
  }

  // One heartbeat period: every member of `group` ticks, and what they send within the group is
  // delivered (and what that sends, and so on); the rest is lost.
  void period(const std::set<uint64_t>& group) {
    rt.clock.advance(1s);
    for (const uint64_t id : group) hub.tick(id);
    for (int round = 0; round < 64; ++round) {
      auto batch = hub.take();
      if (batch.empty()) return;
      for (auto& m : batch) {
        if (group.count(m.from) != 0 && group.count(m.to) != 0) hub.hand(std::move(m));
      }
    }
  }

  bool same_log(uint64_t a, uint64_t b) {
    if (files[a]->next_seq() != files[b]->next_seq()) return false;
    for (uint64_t s = 0; s < files[a]->next_seq(); ++s) {
      if (files[a]->event_hash(s) != files[b]->event_hash(s)) return false;
    }
    return true;
  }

  bool settled(const std::set<uint64_t>& group, uint64_t leader) {
    for (const uint64_t id : group) {
      if (id == leader) continue;
      if (hub.nodes[id]->agreed_leader() != leader || !same_log(id, leader)) return false;
    }
    return hub.nodes[leader]->coordinator()->role() == R::Leader;
  }

  // Every event `tag` appended at [first, end) is in some member's log or whole in a side file.
  bool held_somewhere(char tag, uint64_t first, uint64_t end) {
    const auto want = expected_texts(tag, first, end);
    for (const uint64_t id : {kX, kY, kZ}) {
      std::vector<SyncEntry> log;
      for (auto& e : files[id]->read_range(first, end)) log.push_back({e.seq, e.payload});
      if (texts_of(log) == want) return true;
      for (const auto& f : files[id]->side_files()) {
        const auto side = read_side_file(env, chan(id) + "/" + f.name);
        if (side.ok() && texts_of(side->events) == want) return true;
      }
    }
    return false;
  }
};

// X and Y each append 5 events at [100, 105), Z 20, each leading alone; X and Y meet first and X
// sets its 5 aside; then all three meet, Z's longer log wins, and X sets Y's 5 aside: the same
// range twice on X. Both sets are kept, each in its own file.
TEST_F(ThreeLeaders, EveryAcknowledgedEventIsOnANodeOrInASideFileAfterTheSameRangeIsSetAsideTwice) {
  for (const uint64_t id : {kX, kY, kZ}) ASSERT_TRUE(files[id]->append_persistent_batch(0, tagged('s', 0, 100)).ok());
  for (const uint64_t id : {kX, kY, kZ}) lead_alone(id);
  ASSERT_TRUE(files[kX]->append_persistent_batch(100, tagged('X', 100, 5)).ok());
  ASSERT_TRUE(files[kY]->append_persistent_batch(100, tagged('Y', 100, 5)).ok());
  ASSERT_TRUE(files[kZ]->append_persistent_batch(100, tagged('Z', 100, 20)).ok());

  for (int i = 0; i < 30 && !settled({kX, kY}, kY); ++i) period({kX, kY});
  ASSERT_TRUE(settled({kX, kY}, kY));
  EXPECT_EQ(side_names(files[kX]->side_files()), std::vector<std::string>{"diverged-100-105 whole"});

  for (int i = 0; i < 30 && !settled({kX, kY, kZ}, kZ); ++i) period({kX, kY, kZ});
  ASSERT_TRUE(settled({kX, kY, kZ}, kZ));
  EXPECT_EQ(files[kX]->next_seq(), 120u);

  EXPECT_EQ(side_names(files[kX]->side_files()),
            (std::vector<std::string>{"diverged-100-105 whole", "diverged-100-105.2 whole"}));
  const auto own = read_side_file(env, chan(kX) + "/diverged-100-105");
  const auto ys = read_side_file(env, chan(kX) + "/diverged-100-105.2");
  ASSERT_TRUE(own.ok() && ys.ok());
  EXPECT_EQ(texts_of(own->events), expected_texts('X', 100, 105));
  EXPECT_EQ(texts_of(ys->events), expected_texts('Y', 100, 105));
  EXPECT_EQ(side_names(files[kY]->side_files()), std::vector<std::string>{"diverged-100-105 whole"});
  const auto log = hub.nodes[kX]->set_aside_log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].path, chan(kX) + "/diverged-100-105");
  EXPECT_EQ(log[1].path, chan(kX) + "/diverged-100-105.2");

  EXPECT_TRUE(held_somewhere('X', 100, 105));
  EXPECT_TRUE(held_somewhere('Y', 100, 105));
  EXPECT_TRUE(held_somewhere('Z', 100, 120));
  EXPECT_TRUE(held_somewhere('s', 0, 100));

  // Reopened, X finds both sets whole.
  auto state = recover_persistent_dir(env, chan(kX), {});
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(side_names(state->side_files),
            (std::vector<std::string>{"diverged-100-105 whole", "diverged-100-105.2 whole"}));
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::redex
