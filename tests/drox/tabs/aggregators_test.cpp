// The AGGREGATORS tab read back from the cell buffer: the empty state without an aggregator, the
// title (source, fold kinds, generation, period), the placeholder row before the first summary,
// the summaries newest first, and the bucket, kind and duration texts.

#include "drox/src/app.hpp"
#include "drox/src/tabs/aggregators.hpp"
#include "drox/src/widgets/palette.hpp"
#include "tests/support/cell_text.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace qel::drox::tabs {
// Renders the AGGREGATORS tab into a 120-column buffer and reads back cell text, colour and
// boldness. A null aggregator gives the empty state. Each publish raises the generation shown in
// the title. Summaries list newest first, with the cursor row bold in the title colour, and the
// title shows window counts when not every summary fits. The last test drives an App with Down
// keys to check that the cursor stops at the last summary.
inline namespace QEL_TEST_LOCAL {

namespace palette = widgets::palette;
using qel::test::cells_text;
using qel::test::find_anywhere;
using qel::test::find_in_row;
using subnet::SubnetId;

// Columns 2, 6, 8, 12 and the rest, two blanks apart, from x = 1.
constexpr uint16_t kMark = 1, kGen = 5, kKind = 13, kSubnet = 23, kBuckets = 37;

// Every summary sits on subnet 6.2, which is the "6.2" read back in the SUBNET column.
fold::AggregatorSummary summary(uint64_t generation, std::vector<std::pair<std::string, uint64_t>> buckets = {},
                                uint16_t kind = 1) {
  return fold::AggregatorSummary{std::move(buckets), generation, SubnetId::from_levels(6, 2), kind};
}

// snapshot() accepts a null aggregator, which is the path the empty-state test takes.
widgets::Buffer draw(const fold::AggregatorDaemon* aggregator, uint64_t cursor = 0, uint16_t h = 12) {
  widgets::Buffer buf(widgets::Rect{0, 0, 120, h});
  render_aggregators_tab(buf, buf.area(), fold::AggregatorDaemon::snapshot(aggregator), cursor);
  return buf;
}

TEST(AggregatorsTab, EmptyStateWithoutAnAggregator) {
  const widgets::Buffer buf = draw(nullptr);
  EXPECT_TRUE(find_in_row(buf, 0, "▶ AGGREGATORS    no aggregator wired"));
  EXPECT_TRUE(find_anywhere(buf, "no AggregatorDaemon installed on the drox"));
  EXPECT_TRUE(find_anywhere(buf, "DroxClient::with_aggregator"));
  EXPECT_FALSE(find_anywhere(buf, "BUCKETS"));
}

TEST(AggregatorsTab, TitleAndPlaceholderBeforeTheFirstSummary) {
  // Two publishes of empty sources give "gen: 2" in the title and "0/0" in the counter, even with
  // the cursor at 3.
  fold::AggregatorDaemon aggregator({1, 16}, wire::Duration::from_millis(500), SubnetId::from_levels(6));
  aggregator.publish({});
  aggregator.publish({});
  const widgets::Buffer buf = draw(&aggregator, 3);
  EXPECT_TRUE(find_in_row(buf, 0, "▶ AGGREGATORS    source: 6 · folds: [0x0001, 0x0010] · gen: 2 · every 500ms    0/0"));
  EXPECT_TRUE(find_in_row(buf, 1, "GEN     KIND      SUBNET        BUCKETS"));
  EXPECT_EQ(cells_text(buf, kMark, 2, 1), " ");
  EXPECT_EQ(cells_text(buf, kGen, 2, 1), "—");
  EXPECT_EQ(cells_text(buf, kKind, 2, 1), "—");
  EXPECT_EQ(cells_text(buf, kSubnet, 2, 1), "—");
  EXPECT_EQ(cells_text(buf, kBuckets, 2, 42), "no summaries yet; aggregator hasn't ticked");
  for (uint16_t x : {kGen, kKind, kSubnet, kBuckets}) EXPECT_EQ(buf.at(x, 2).fg, palette::kMuted) << x;
}

TEST(AggregatorsTab, SummariesNewestFirstWithTheRowStyle) {
  fold::AggregatorDaemon aggregator({1}, wire::Duration::from_secs(30), SubnetId::global());
  // One publish carries three summaries, so the generation reads 1 while the counter reads "1/3":
  // cursor 0 plus one, over three.
  aggregator.publish({summary(1, {{"a", 1}}), summary(2, {}, 0x10), summary(3, {{"rx", 3}, {"tx", 5}}, 0xbeef)});
  const widgets::Buffer buf = draw(&aggregator);
  EXPECT_TRUE(find_in_row(buf, 0, "source: global · folds: [0x0001] · gen: 1 · every 30s    1/3"));
  // C, B, A; the cursor at 0 selects C.
  EXPECT_EQ(buf.at(kMark, 2).symbol(), "▶");
  EXPECT_EQ(cells_text(buf, kGen, 2, 1), "3");
  EXPECT_EQ(cells_text(buf, kKind, 2, 6), "0xbeef");
  EXPECT_EQ(cells_text(buf, kSubnet, 2, 3), "6.2");
  // Buckets are joined by two spaces; the trailing blank is an unfilled cell of the column.
  EXPECT_EQ(cells_text(buf, kBuckets, 2, 11), "rx=3  tx=5 ");
  for (uint16_t x : {kGen, kKind, kSubnet, kBuckets}) {
    EXPECT_EQ(buf.at(x, 2).fg, palette::kTitle) << x;
    EXPECT_TRUE(buf.at(x, 2).bold) << x;
    EXPECT_EQ(buf.at(x, 3).fg, palette::kText) << x;
    EXPECT_FALSE(buf.at(x, 3).bold) << x;
  }
  EXPECT_EQ(cells_text(buf, kGen, 3, 1), "2");
  EXPECT_EQ(cells_text(buf, kKind, 3, 6), "0x0010");
  // A summary with no buckets shows a dash.
  EXPECT_EQ(cells_text(buf, kBuckets, 3, 2), "— ");
  EXPECT_EQ(cells_text(buf, kGen, 4, 1), "1");
  EXPECT_EQ(cells_text(buf, kBuckets, 4, 4), "a=1 ");
}

TEST(AggregatorsTab, WindowOverManySummaries) {
  // One second plus 500,000,000 nanoseconds is shown as "1.5s".
  fold::AggregatorDaemon aggregator({1}, wire::Duration(1, 500'000'000), SubnetId::global());
  fold::AggregatorSource source;
  for (uint64_t g = 1; g <= 30; ++g) source.push_back(summary(g));
  aggregator.publish(std::move(source));
  const widgets::Buffer buf = draw(&aggregator, 15);
  // Trace: 30 summaries newest first, with the cursor at index 15 (generation 15, shown as
  // "16/30"). 12 rows are above the window, 11 are below, and 30 − 12 − 11 = 7 rows are shown.
  EXPECT_TRUE(find_in_row(buf, 0, "every 1.5s    16/30    ▲ 12 more    ▼ 11 more"));
  EXPECT_EQ(cells_text(buf, kGen, 2, 2), "18");  // row 12 from the newest (30)
}

TEST(AggregatorsTab, Texts) {
  // Each kind prints as 0x plus four hex digits, separated by ", ". An empty list gives an empty
  // string.
  EXPECT_EQ(fold_kinds_text({1, 16}), "0x0001, 0x0010");
  EXPECT_EQ(fold_kinds_text({}), "");
  EXPECT_EQ(buckets_text(summary(1, {{"rx", 3}, {"tx", 5}})), "rx=3  tx=5");
  EXPECT_EQ(buckets_text(summary(1)), "—");
}

TEST(AggregatorsTab, TheCursorKeysStopAtTheLastSummary) {
  auto aggregator = std::make_shared<fold::AggregatorDaemon>(std::vector<uint16_t>{1}, wire::Duration::from_secs(1),
                                                             SubnetId::global());
  aggregator->publish({summary(1), summary(2)});
  AppParts parts;
  parts.state = std::make_shared<grivix::PublishedSnapshot>();
  // The proc path doesn't exist, and nothing in this test depends on process files.
  parts.proc_root = "/nonexistent-proc";
  parts.aggregator = aggregator;
  App app(parts, MonoTime{});
  app.tab = Tab::Aggregators;
  // Five Down presses over two summaries leave the cursor on index 1, the last summary.
  for (int i = 0; i < 5; ++i) app.handle_key(term::Key::named(term::KeyCode::Down));
  EXPECT_EQ(app.aggregators_cursor, 1u);
  widgets::Buffer buf(widgets::Rect{0, 0, 120, 12});
  render_aggregators(app, buf, buf.area());
  EXPECT_TRUE(find_in_row(buf, 0, "2/2"));
  // Row 3 is the second summary, so the marker there confirms the clamped cursor is the one
  // rendered.
  EXPECT_EQ(buf.at(kMark, 3).symbol(), "▶");
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::drox::tabs
