/*
 * Draws the qRPC tab: the newest observed calls as a table, or an empty-state panel when there are
 * none. render_qrpc reads either the frozen copy in App::rpc_paused or the ring's most recent
 * calls, sized by rpc_rows_wanted, and render_rpc_tab picks the panel. The p key toggles the
 * frozen copy, so the table stops changing until p is pressed again.
 */
#include "drox/src/tabs/qrpc.hpp"

#include "drox/src/app.hpp"
#include "drox/src/tabs/logs.hpp"
#include "drox/src/tabs/mod.hpp"
#include "drox/src/tabs/registry.hpp"
#include "drox/src/tabs/shared_keys.hpp"
#include "drox/src/widgets/block.hpp"
#include "drox/src/widgets/empty.hpp"
#include "drox/src/widgets/palette.hpp"
#include "drox/src/widgets/panel_title.hpp"
#include "drox/src/widgets/table.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace qel::drox::tabs {
namespace {

namespace palette = widgets::palette;
using widgets::Constraint;
using widgets::Style;

}  // namespace

// Height 20 asks the ring for 25 rows, of which render_rpc_calls shows 17; areas under 3 rows ask
// for 8.
size_t rpc_rows_wanted(uint16_t height) { return height < 3 ? 8 : static_cast<size_t>(height) + 5; }

// 1530 shows "1.5s" in bold alert. Below a second, 0–9 ms is accent, 10–99 warn and 100–999 alert.
widgets::Span rpc_latency_span(uint32_t ms) {
  if (ms >= 1000) {
    return {fmt::format("{:.1f}s", static_cast<double>(ms) / 1000.0), palette::alert_bold};
  }
  const widgets::Color color = ms <= 9 ? palette::kAccent : ms <= 99 ? palette::kWarn : palette::kAlert;
  return {fmt::format("{}ms", ms), Style{.fg = color}};
}

widgets::Span rpc_status_span(const RpcCallRow& row) {
  // The cases follow the alternative order of RpcCallRow::status: Ok, InFlight, Err, and any later
  // alternative as Timeout.
  switch (row.status.index()) {
    case 0: return {"Ok", palette::accent};
    case 1: return {"InFlight", palette::info};
    case 2: return {"Err: " + std::get<RpcCallRow::Err>(row.status).error, palette::alert};
    default: return {"Timeout", palette::warn};
  }
}

void render_rpc_empty(widgets::Buffer& buf, const widgets::Rect& area) {
  widgets::Block block;
  block.border_style = palette::border;
  block.title = widgets::panel_title("QRPC", "0 calls observed");
  block.render(buf, area);
  widgets::render_empty_state(buf, block.inner(area), "no qRPC traffic observed yet",
                              "enable the qRPC sample injector or wire a real qRPC observer");
}

void render_rpc_calls(widgets::Buffer& buf, const widgets::Rect& area, std::span<const RpcCallRow> rows, bool paused) {
  widgets::Block block;
  block.border_style = palette::border;
  block.title = widgets::panel_title("QRPC", fmt::format("{} recent calls", rows.size()));
  if (paused) block.title.push("    [PAUSED]", palette::warn);
  block.render(buf, area);

  widgets::Table table;
  table.widths = {Constraint::length(13), Constraint::length(20), Constraint::length(2),
                  Constraint::length(20), Constraint::length(28), Constraint::length(9),
                  Constraint::length(8),  Constraint::length(8),  Constraint::min(20)};
  table.column_spacing = 1;
  widgets::Row header;
  for (const char* label : {"TS", "CALLER", "", "CALLEE", "METHOD", "LATENCY", "REQ", "RESP", "STATUS"}) {
    header.cells.emplace_back(label, palette::dim);
  }
  table.header = std::move(header);
  // The area height less three, but at least one row.
  const size_t visible = std::max<int>(1, area.height - 3);
  // Starts so that only the final visible rows are drawn, or at 0 when there are fewer rows than
  // that.
  for (size_t i = rows.size() - std::min(visible, rows.size()); i < rows.size(); ++i) {
    const RpcCallRow& row = rows[i];
    widgets::Row r;
    r.cells.emplace_back(log_time_of_day(row.ts_ms), palette::dim);
    r.cells.emplace_back(id_spans(hex_id(row.caller), palette::text));
    r.cells.emplace_back("→", palette::dim);
    r.cells.emplace_back(id_spans(hex_id(row.callee), palette::text));
    r.cells.emplace_back(row.method, palette::info);
    r.cells.emplace_back(std::vector<widgets::Span>{rpc_latency_span(row.latency_ms)});
    r.cells.emplace_back(format_bytes(row.req_bytes), palette::muted);
    r.cells.emplace_back(format_bytes(row.resp_bytes), palette::muted);
    r.cells.emplace_back(std::vector<widgets::Span>{rpc_status_span(row)});
    table.rows.push_back(std::move(r));
  }
  // A default state: no row is highlighted.
  widgets::TableState state;
  table.render(buf, block.inner(area), state);
}

void render_rpc_tab(widgets::Buffer& buf, const widgets::Rect& area, std::span<const RpcCallRow> rows, bool paused) {
  // An empty list, paused or live, draws the empty panel.
  if (rows.empty()) {
    render_rpc_empty(buf, area);
  } else {
    render_rpc_calls(buf, area, rows, paused);
  }
}

void render_qrpc(const App& app, widgets::Buffer& buf, const widgets::Rect& area) {
  // While paused, the frozen copy is passed whole, whatever the area's height.
  if (app.rpc_paused) {
    render_rpc_tab(buf, area, *app.rpc_paused, true);
    return;
  }
  const std::vector<RpcCallRow> rows = app.parts().rings.rpc_calls->recent(rpc_rows_wanted(area.height));
  render_rpc_tab(buf, area, rows, false);
}

namespace {

// The first press freezes a full copy of the ring; the next drops it and returns to live calls.
void pause_calls(App& app) {
  if (app.rpc_paused) {
    app.rpc_paused.reset();
  } else {
    app.rpc_paused = app.parts().rings.rpc_calls->copy();
  }
}

constexpr TabKey kQrpcKeys[] = {
    {.ch = U'p', .run = pause_calls, .help = &kPauseHelp, .hint = {"p", " pause   "}},
};

}  // namespace

// No cursor or last_row: this tab has no row selection.
constexpr TabDescriptor kQrpcTab{
    .title = "QRPC",
    .key = U'6',
    .draw = render_qrpc,
    .keys = kQrpcKeys,
};

}  // namespace qel::drox::tabs
