// One console frame of 200 × 60 cells: drawing it into the cell buffer and diffing it against the
// previous frame into terminal bytes, with every cell changed and with one cell changed, and a
// table frame whose cursor row moves. The raw primitives beside them: comparing two frames' cells
// byte for byte, and copying a full frame's worth of pre-made terminal bytes.
//
// Each frame benchmark also reports the 50th and 99th percentile of its iterations in µs
// (p50_us, p99_us) and the bytes written per frame.

#include "bench/frame_loop.hpp"
#include "drox/src/widgets/block.hpp"
#include "drox/src/widgets/buffer.hpp"
#include "drox/src/widgets/diff.hpp"
#include "drox/src/widgets/table.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace qel::drox::widgets;
using qel::bench::run_frames;

constexpr uint16_t kWidth = 200;
constexpr uint16_t kHeight = 60;
constexpr Rect kArea{0, 0, kWidth, kHeight};

constexpr Color kPalette[] = {Color::rgb(220, 220, 220), Color::rgb(186, 255, 90), Color::rgb(140, 140, 140),
                              Color::rgb(255, 184, 0), Color::rgb(0, 220, 220)};

// Sixty rows of text in four styled spans each; `phase` changes every glyph and every colour.
std::vector<Line> text_rows(int phase) {
  std::vector<Line> rows;
  for (int y = 0; y < kHeight; ++y) {
    Line line;
    for (int s = 0; s < 4; ++s) {
      std::string text;
      for (int x = 0; x < kWidth / 4; ++x) text += static_cast<char>('a' + (x + y + s + phase) % 26);
      line.push(std::move(text), Style{.fg = kPalette[(s + y + phase) % 5], .bold = ((s + phase) % 2) == 0});
    }
    rows.push_back(std::move(line));
  }
  return rows;
}

void render_rows(Buffer& buf, const std::vector<Line>& rows) {
  for (uint16_t y = 0; y < kHeight; ++y) buf.put_line(0, y, rows[y]);
}

void BM_FrameAllCellsChanged(benchmark::State& state) {
  const std::vector<Line> frames[2] = {text_rows(0), text_rows(1)};
  Buffer prev(kArea);
  render_rows(prev, frames[1]);
  run_frames(state, prev, [&](Buffer& buf, size_t i) { render_rows(buf, frames[i % 2]); });
}
BENCHMARK(BM_FrameAllCellsChanged)->Unit(benchmark::kMicrosecond);

void BM_FrameOneCellChanged(benchmark::State& state) {
  const std::vector<Line> rows = text_rows(0);
  Buffer prev(kArea);
  render_rows(prev, rows);
  run_frames(state, prev, [&](Buffer& buf, size_t i) {
    render_rows(buf, rows);
    buf.put_str(117, 31, i % 2 ? "#" : "%", Style{.fg = kPalette[1], .bold = true});
  });
}
BENCHMARK(BM_FrameOneCellChanged)->Unit(benchmark::kMicrosecond);

// A tab as the console draws it: a bordered panel with a styled title and a 56-row table of nine
// columns, the cursor row moving each frame.
void BM_FrameTableCursorMoves(benchmark::State& state) {
  Table table;
  table.widths = {Constraint::length(2), Constraint::length(10), Constraint::length(12), Constraint::length(14),
                  Constraint::length(18), Constraint::length(9), Constraint::length(10), Constraint::length(6),
                  Constraint::min(9)};
  table.column_spacing = 2;
  Row header;
  for (const char* h : {" ", "DAEMON", "KIND", "LINEAGE", "NODE", "STATE", "HEALTH", "SAT", "AGE"}) {
    header.cells.emplace_back(h, Style{.fg = kPalette[2]});
  }
  table.header = header;
  Block block{Line({Span{"▶ ", Style{.fg = kPalette[1]}}, Span{"DAEMONS", Style{.fg = kPalette[1], .bold = true}},
                    Span{"    56 live · 7 groups", Style{.fg = kPalette[2]}}}),
              Style{.fg = Color::rgb(50, 50, 50)}};
  auto build_rows = [&](size_t cursor) {
    table.rows.clear();
    for (size_t i = 0; i < 56; ++i) {
      Row r;
      r.cells.emplace_back(i == cursor ? "▶" : " ", Style{.fg = kPalette[1], .bold = true});
      r.cells.emplace_back("0x" + std::to_string(4096 + i), Style{.fg = kPalette[i == cursor ? 1 : 0]});
      r.cells.emplace_back("cam", Style{.fg = kPalette[4]});
      r.cells.emplace_back("REP  m[" + std::to_string(i % 3) + "]", Style{.fg = kPalette[1], .bold = true});
      r.cells.emplace_back("0x" + std::to_string(77 + i % 5) + " relay-east", Style{.fg = kPalette[0]});
      r.cells.emplace_back("Running", Style{.fg = kPalette[1]});
      r.cells.emplace_back("Healthy", Style{.fg = kPalette[1]});
      r.cells.emplace_back("0.50", Style{.fg = kPalette[0]});
      r.cells.emplace_back(std::to_string(i) + "m 12s", Style{.fg = kPalette[2]});
      table.rows.push_back(std::move(r));
    }
  };
  Buffer prev(kArea);
  run_frames(state, prev, [&](Buffer& buf, size_t i) {
    const size_t cursor = i % 56;
    build_rows(cursor);
    block.render(buf, kArea);
    TableState ts{cursor, 0};
    table.render(buf, block.inner(kArea), ts);
  });
}
BENCHMARK(BM_FrameTableCursorMoves)->Unit(benchmark::kMicrosecond);

// Raw primitive: comparing every cell of two frames as bytes.
void BM_RawCompareFrames(benchmark::State& state) {
  Buffer a(kArea);
  Buffer b(kArea);
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::memcmp(a.cells().data(), b.cells().data(), a.cells().size_bytes()));
  }
}
BENCHMARK(BM_RawCompareFrames)->Unit(benchmark::kMicrosecond);

// Raw primitive: copying a full frame's worth of finished terminal bytes (the all-changed
// frame's output) into the output string.
void BM_RawCopyFrameBytes(benchmark::State& state) {
  Buffer prev(kArea);
  Buffer next(kArea);
  render_rows(prev, text_rows(1));
  render_rows(next, text_rows(0));
  std::string bytes;
  append_diff(prev, next, bytes);
  std::string out;
  for (auto _ : state) {
    out.clear();
    out.append(bytes);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_RawCopyFrameBytes)->Unit(benchmark::kMicrosecond);

}  // namespace
