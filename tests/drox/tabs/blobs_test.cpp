// The BLOBS tab read back from the cell buffer: the empty state and the empty search, matching,
// the no-match line, the hash and channel texts, status order, replication cells, the editing
// suffix and a cursor beyond the matching rows.

#include "drox/src/tabs/blobs.hpp"
#include "drox/src/widgets/palette.hpp"
#include "src/adapter/qel/dataforts/blob/mesh_blob_adapter.hpp"
#include "tests/support/cell_text.hpp"
#include "tests/support/runtime_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel::drox::tabs {
inline namespace QEL_TEST_LOCAL {

namespace palette = widgets::palette;
using qel::test::cells_text;
using qel::test::find_in_row;

// Fixed render time in milliseconds; every row's age is measured against it, and kHour is one hour
// in the same unit (3'600'000 ms).
constexpr uint64_t kNow = 100'000'000'000;
constexpr uint64_t kHour = 3'600'000;

// Builds a row on adapter "mesh" whose size of 4096 bytes renders as "4.0KB". Setting
// first_seen_ms to kNow minus age means the default 5'000 ms reads "5s ago" at render time.
BlobRow blob(std::string hash, uint64_t age_ms = 5'000) {
  BlobRow r;
  r.adapter = "mesh";
  r.hash = std::move(hash);
  r.size = 4096;
  r.first_seen_ms = kNow - age_ms;
  return r;
}

// A full-length hash of 64 copies of one character; `hex64('b')` contains "bb", and `hex64('a')`
// does not.
std::string hex64(char c) { return std::string(64, c); }

// Renders into a 140-column buffer with kNow as the clock. Row 0 holds the title, row 1 the
// header, and data rows start at row 2. The marker sits at x = 1, and the columns follow the
// offsets below.
widgets::Buffer draw(const std::vector<BlobRow>& rows, std::string_view search = "", bool editing = false,
                     uint64_t cursor = 0, uint16_t h = 12) {
  widgets::Buffer buf(widgets::Rect{0, 0, 140, h});
  render_blobs_tab(buf, buf.area(), rows, search, editing, cursor, kNow);
  return buf;
}

// Columns 2, 12, 19, 8, 7, 10, 11, rest; two blanks apart, from x = 1.
constexpr uint16_t kHash = 19, kSize = 40, kRepl = 50, kStatus = 59, kAge = 71, kChannel = 84;

// With no search the title only counts chunks. Any search, even on an empty index, switches it to
// matches/total, cursor/matches and the "[match /…/]" tag, and the header row is still drawn.
TEST(BlobsTab, EmptyIndexWithoutSearchShowsTheEmptyState) {
  const widgets::Buffer buf = draw({});
  EXPECT_TRUE(find_in_row(buf, 0, "BLOBS    0 chunks"));
  const widgets::Buffer searching = draw({}, "ab");
  EXPECT_TRUE(find_in_row(searching, 0, "BLOBS    0/0 chunks    0/0    [match /ab/]"));
  EXPECT_TRUE(find_in_row(searching, 1, "ADAPTER"));
}

TEST(BlobsTab, RowCellsHashAndChannel) {
  // 64 characters, so the hash cell cuts it to the first 8 and last 8 around an ellipsis (17
  // cells). The channel takes characters 0–1 and 2–9: "blob/01/23456789".
  std::string hash = "0123456789abcdef" + std::string(40, '0') + "fedcba98";
  BlobRow row = blob(hash);
  row.replicas_observed = 2;
  row.replicas_target = 3;
  const widgets::Buffer buf = draw({row});
  EXPECT_TRUE(find_in_row(buf, 0, "BLOBS    1/1 chunks    1/1"));
  // Cursor 0 marks the first data row, which is y = 2.
  EXPECT_EQ(buf.at(1, 2).symbol(), "▶");
  EXPECT_EQ(cells_text(buf, 5, 2, 4), "mesh");
  EXPECT_EQ(buf.at(5, 2).fg, palette::kInfo);
  EXPECT_EQ(cells_text(buf, kHash, 2, 17), "01234567…fedcba98");
  EXPECT_TRUE(buf.at(kHash, 2).bold);
  EXPECT_EQ(cells_text(buf, kSize, 2, 5), "4.0KB");
  EXPECT_EQ(cells_text(buf, kRepl, 2, 3), "2/3");
  // Two observed replicas below a target of three is drawn in the warning colour.
  EXPECT_EQ(buf.at(kRepl, 2).fg, palette::kWarn);
  EXPECT_EQ(cells_text(buf, kStatus, 2, 5), "quiet");
  EXPECT_EQ(cells_text(buf, kAge, 2, 6), "5s ago");
  EXPECT_EQ(cells_text(buf, kChannel, 2, 16), "blob/01/23456789");
  EXPECT_EQ(buf.at(kChannel, 2).fg, palette::kDim);
  // A hash too short for the channel layout gets "blob/?", and a 16-character hash is shown whole
  // instead of being cut.
  EXPECT_EQ(blob_channel("a"), "blob/?");
  EXPECT_EQ(blob_hash_text("0123456789abcdef"), "0123456789abcdef");
}

// Each case checks one rule. A pin wins even with references, any reference reads live even at 48
// h, and an unreferenced blob turns sweepable at 24 h but is still quiet at 23 h.
TEST(BlobsTab, StatusRulesInOrder) {
  struct Case {
    bool pinned;
    uint32_t refs;
    uint64_t age;
    std::string_view word;
    widgets::Color color;
  };
  const Case cases[] = {
      {true, 1, 0, "pinned", palette::kWarn},
      {false, 1, 48 * kHour, "live", palette::kAccent},
      {false, 0, 24 * kHour, "sweepable", palette::kAlert},
      {false, 0, 23 * kHour, "quiet", palette::kMuted},
  };
  for (const Case& c : cases) {
    BlobRow row = blob("ab", c.age);
    row.pinned = c.pinned;
    row.ref_count = c.refs;
    const widgets::Span s = blob_status_span(row, kNow);
    EXPECT_EQ(s.text, c.word);
    EXPECT_EQ(s.style.fg, c.color) << c.word;
  }
  // A first sighting in the future counts as age 0.
  EXPECT_EQ(blob_status_span(blob("ab", 0), kNow - 1).text, "quiet");
}

// Fewer replicas than the target warns, equal or more is accent, and a missing side prints "—" in
// the muted colour.
TEST(BlobsTab, ReplicationCells) {
  struct Case {
    std::optional<uint32_t> have, want;
    std::string_view text;
    widgets::Color color;
  };
  const Case cases[] = {
      {2, 3, "2/3", palette::kWarn},     {3, 3, "3/3", palette::kAccent},   {4, 3, "4/3", palette::kAccent},
      {{}, 3, "—/3", palette::kMuted},  {2, {}, "2/—", palette::kMuted},  {{}, {}, "—", palette::kMuted},
  };
  for (const Case& c : cases) {
    BlobRow row = blob("ab");
    row.replicas_observed = c.have;
    row.replicas_target = c.want;
    const widgets::Span s = blob_repl_span(row);
    EXPECT_EQ(s.text, c.text);
    EXPECT_EQ(s.style.fg, c.color) << c.text;
  }
}

TEST(BlobsTab, SearchMatchesHashesIgnoringCaseAndTheNoMatchLine) {
  std::vector<BlobRow> rows;
  // Hashes are i as 64 hex digits with i = 3 replaced by 0xab, so exactly one of the twelve
  // contains "ab". Searching "AB" therefore shows that matching is case-blind.
  for (int i = 0; i < 12; ++i) rows.push_back(blob(fmt::format("{:064x}", i == 3 ? 0xab : i)));
  widgets::Buffer buf = draw(rows, "AB");
  // "1/12" is matches over all rows; "1/1" is the cursor's place among the matches.
  EXPECT_TRUE(find_in_row(buf, 0, "BLOBS    1/12 chunks    1/1    [match /AB/]"));
  EXPECT_EQ(cells_text(buf, kHash, 2, 17), "00000000…000000ab");

  buf = draw(rows, "zz");
  EXPECT_TRUE(find_in_row(buf, 0, "0/12 chunks    0/0    [match /zz/]"));
  // find_in_row returns the column of the hit, so the no-match line starts at x = 2 and counts all
  // 12 rows as hidden.
  EXPECT_EQ(find_in_row(buf, 2, "no chunks match \"zz\" — 12 hidden by filter"), uint16_t{2});
}

TEST(BlobsTab, EditingSuffixFiltersAsTyped) {
  const std::vector<BlobRow> rows{blob(hex64('a')), blob(hex64('b'))};
  // While editing, the typed text already filters ("1/2"). The suffix shows the input with a caret
  // and the key hints in place of the "[match" tag.
  const widgets::Buffer buf = draw(rows, "bb", true);
  EXPECT_TRUE(find_in_row(buf, 0, "1/2 chunks    1/1    / bb_    [Enter] commit  [Esc] cancel"));
  EXPECT_FALSE(find_in_row(buf, 0, "[match"));
}

TEST(BlobsTab, CursorBeyondTheMatchesMarksTheLastOne) {
  std::vector<BlobRow> rows;
  for (int i = 0; i < 3; ++i) rows.push_back(blob(fmt::format("{:064x}", i)));
  // Cursor 10 with only three matches is reported as 3/3, and the marker lands on the third data
  // row (y = 4).
  const widgets::Buffer buf = draw(rows, "", false, 10);
  EXPECT_TRUE(find_in_row(buf, 0, "3/3 chunks    3/3"));
  EXPECT_EQ(buf.at(1, 4).symbol(), "▶");
  EXPECT_EQ(buf.at(1, 2).symbol(), " ");
}

TEST(BlobsTab, RowsOfARealBlobStore) {
  test::ManualRuntime rt;
  // The adapter is built over a Redex on the manual runtime's clock, and its first setting,
  // "local", is what the ADAPTER column later shows.
  auto redex = std::make_shared<redex::Redex>(1, nullptr, redex::StorageEnv::system(), rt.clock);
  dataforts::MeshBlobAdapter adapter{dataforts::MeshBlobSettings{"local", std::nullopt, std::nullopt, false, 4}, redex,
                                     rt.clock};
  for (std::string_view text : {"first blob", "second blob"}) {
    const std::vector<uint8_t> bytes(text.begin(), text.end());
    // block_on drives the coroutine to completion, so each put result can be checked before the
    // next put starts.
    const auto put = rt.rt.block_on(
        [&]() -> asio::awaitable<Result<dataforts::BlobHash, dataforts::BlobError>> { co_return adapter.put_blob(bytes); }());
    ASSERT_TRUE(put.ok());
  }
  // The listed rows are passed straight to the tab, so the test covers the adapter's own row
  // format.
  const auto listed = adapter.list({std::nullopt, 0});
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 2u);
  const widgets::Buffer buf = draw(*listed);
  EXPECT_TRUE(find_in_row(buf, 0, "BLOBS    2/2 chunks    1/2"));
  for (uint16_t i = 0; i < 2; ++i) {
    const BlobRow& row = (*listed)[i];
    EXPECT_EQ(cells_text(buf, 5, static_cast<uint16_t>(2 + i), 5), "local");
    EXPECT_EQ(cells_text(buf, kHash, static_cast<uint16_t>(2 + i), 17), blob_hash_text(row.hash));
    // Only the channel's "blob/xx/" prefix is compared, with xx being the first two characters of
    // that row's hash.
    EXPECT_EQ(cells_text(buf, kChannel, static_cast<uint16_t>(2 + i), 8), "blob/" + row.hash.substr(0, 2) + "/");
  }
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::drox::tabs
