// The QRPC tab read back from the cell buffer: the empty states, how many rows are read and drawn,
// newest at the bottom, the latency and status cells, and the pause marker.

#include "drox/src/tabs/qrpc.hpp"
#include "drox/src/widgets/palette.hpp"
#include "tests/support/cell_text.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qel::drox::tabs {
inline namespace QEL_TEST_LOCAL {

namespace palette = widgets::palette;
using qel::test::cells_text;
using qel::test::find_in_row;

// Only the timestamp, latency and status vary; caller 0x1, callee 0x2, the method and the byte
// counts are fixed so the column checks below read known text (100 request bytes show as "100B "
// and 2048 response bytes as "2.0KB", 2048 / 1024 = 2.0).
RpcCallRow call(uint64_t ts, uint32_t latency = 5, decltype(RpcCallRow::status) status = RpcCallRow::Ok{}) {
  RpcCallRow r;
  r.ts_ms = ts;
  r.caller = 0x1;
  r.callee = 0x2;
  r.method = "grivix.status";
  r.latency_ms = latency;
  r.req_bytes = 100;
  r.resp_bytes = 2048;
  r.status = std::move(status);
  return r;
}

// The 160 columns leave room for every cell up to the status at column 117, and the default height
// of 20 gives the body rows the test below counts.
widgets::Buffer draw(const std::vector<RpcCallRow>& rows, bool paused, uint16_t h = 20) {
  widgets::Buffer buf(widgets::Rect{0, 0, 160, h});
  render_rpc_tab(buf, buf.area(), rows, paused);
  return buf;
}

// With no rows the title keeps the "observed" wording and drops the pause marker, which appears
// only once rows exist.
TEST(QrpcTab, EmptyRowsDrawTheEmptyStateEvenWhenPaused) {
  for (bool paused : {false, true}) {
    const widgets::Buffer buf = draw({}, paused);
    EXPECT_TRUE(find_in_row(buf, 0, "QRPC    0 calls observed"));
    EXPECT_FALSE(find_in_row(buf, 0, "[PAUSED]"));
  }
}

TEST(QrpcTab, RowsReadAndDrawnNewestAtTheBottom) {
  // Heights 2 and 3 both ask for 8 rows, so a small area still reads at least 8; height 20 asks
  // for 25.
  EXPECT_EQ(rpc_rows_wanted(20), 25u);
  EXPECT_EQ(rpc_rows_wanted(2), 8u);
  EXPECT_EQ(rpc_rows_wanted(3), 8u);
  std::vector<RpcCallRow> rows;
  for (uint64_t i = 0; i < 25; ++i) rows.push_back(call(i * 1000));
  const widgets::Buffer buf = draw(rows, false);
  EXPECT_TRUE(find_in_row(buf, 0, "QRPC    25 recent calls"));
  EXPECT_FALSE(find_in_row(buf, 0, "[PAUSED]"));
  EXPECT_TRUE(find_in_row(buf, 1, "TS            CALLER"));
  // 17 rows: calls 8 .. 24, the newest on the bottom row.
  EXPECT_EQ(cells_text(buf, 1, 2, 12), "00:00:08.000");
  // The newest call, 24, lands on row 18, the last body row under the title and header, so 17 rows
  // reach back to call 8.
  EXPECT_EQ(cells_text(buf, 1, 18, 12), "00:00:24.000");
  EXPECT_EQ(buf.at(1, 18).fg, palette::kDim);
  EXPECT_EQ(cells_text(buf, 15, 18, 3), "0x1");
  EXPECT_EQ(cells_text(buf, 36, 18, 1), "→");
  EXPECT_EQ(cells_text(buf, 39, 18, 3), "0x2");
  EXPECT_EQ(cells_text(buf, 60, 18, 13), "grivix.status");
  EXPECT_EQ(buf.at(60, 18).fg, palette::kInfo);
  EXPECT_EQ(cells_text(buf, 99, 18, 5), "100B ");
  EXPECT_EQ(cells_text(buf, 108, 18, 5), "2.0KB");
  EXPECT_EQ(cells_text(buf, 117, 18, 2), "Ok");
}

TEST(QrpcTab, ShortBodyDrawsOneRow) {
  std::vector<RpcCallRow> rows;
  for (uint64_t i = 0; i < 8; ++i) rows.push_back(call(i * 1000));
  // A height of 4 leaves a single body row at row 2, which shows call 7, the newest of the eight.
  const widgets::Buffer buf = draw(rows, true, 4);
  EXPECT_TRUE(find_in_row(buf, 0, "QRPC    8 recent calls    [PAUSED]"));
  EXPECT_EQ(cells_text(buf, 1, 2, 12), "00:00:07.000");
}

TEST(QrpcTab, LatencyTextsAndColours) {
  struct Case {
    uint32_t ms;
    std::string text;
    widgets::Color color;
    bool bold;
  };
  // Under 10 ms is accent, 10 to 99 is warn, and 100 and up is alert; 999 still reads in ms and is
  // not bold, while 1500 reads as "1.5s" in bold.
  const Case cases[] = {
      {9, "9ms", palette::kAccent, false},    {10, "10ms", palette::kWarn, false},
      {99, "99ms", palette::kWarn, false},    {100, "100ms", palette::kAlert, false},
      {999, "999ms", palette::kAlert, false}, {1500, "1.5s", palette::kAlert, true},
  };
  for (const Case& c : cases) {
    const widgets::Span s = rpc_latency_span(c.ms);
    EXPECT_EQ(s.text, c.text);
    EXPECT_EQ(s.style.fg, c.color) << c.ms;
    // An unset bold in the style counts as not bold.
    EXPECT_EQ(s.style.bold.value_or(false), c.bold) << c.ms;
  }
}

TEST(QrpcTab, StatusCells) {
  // InFlight is written by name, Timeout takes warn, and Err prefixes its message with "Err: " and
  // takes alert.
  EXPECT_EQ(rpc_status_span(call(0, 1, RpcCallRow::InFlight{})).text, "InFlight");
  EXPECT_EQ(rpc_status_span(call(0, 1, RpcCallRow::Timeout{})).style.fg, palette::kWarn);
  const widgets::Span err = rpc_status_span(call(0, 1, RpcCallRow::Err{"timeout budget"}));
  EXPECT_EQ(err.text, "Err: timeout budget");
  EXPECT_EQ(err.style.fg, palette::kAlert);
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::drox::tabs
