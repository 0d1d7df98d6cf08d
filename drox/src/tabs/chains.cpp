/*
 * Draws the CHAINS tab from the chains map in App state, ordered by chain id. The title counts
 * chains that are ok, under or over their desired replica count, and those without a leader.
 * Status compares the holder count with the optional target. The table draws the window slice
 * around the cursor, with the leader in bold among at most four holders. The tab's ICE keys hand
 * off to staging functions that pick an eviction victim or a cutover target.
 */
#include "drox/src/tabs/chains.hpp"

#include "drox/src/app.hpp"
#include "drox/src/staging.hpp"
#include "drox/src/tabs/mod.hpp"
#include "drox/src/tabs/registry.hpp"
#include "drox/src/tabs/shared_keys.hpp"
#include "drox/src/tabs/table_window.hpp"
#include "drox/src/widgets/block.hpp"
#include "drox/src/widgets/empty.hpp"
#include "drox/src/widgets/palette.hpp"
#include "drox/src/widgets/panel_title.hpp"
#include "drox/src/widgets/table.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

namespace qel::drox::tabs {
namespace {

namespace palette = widgets::palette;
using widgets::Constraint;
using widgets::Line;
using widgets::Style;

// Caps the holders listed per row; the rest are summarised as "+N more".
constexpr size_t kHoldersShown = 4;

// The size is narrowed to `uint32_t` so it compares directly with the target.
uint32_t held_of(const grivix::ChainView& chain) { return static_cast<uint32_t>(chain.holders.size()); }

Line holders_cell(const grivix::ChainView& chain) {
  // An empty holder list shows an alert-coloured dash.
  if (chain.holders.empty()) return Line("—", palette::alert);
  Line line;
  for (size_t i = 0; i < chain.holders.size() && i < kHoldersShown; ++i) {
    if (i > 0) line.push(", ", palette::dim);
    const uint64_t holder = chain.holders[i];
    for (widgets::Span& s : id_spans(hex_id(holder), chain.leader == holder ? palette::title_bold : palette::text)) {
      line.spans.push_back(std::move(s));
    }
  }
  // With 6 holders, 4 are shown followed by "+2 more".
  if (chain.holders.size() > kHoldersShown) {
    line.push(fmt::format("  +{} more", chain.holders.size() - kHoldersShown), palette::muted);
  }
  return line;
}

}  // namespace

// A chain with no target is Unset; otherwise held equal to target is Ok. Held 2 against target 3
// is Under, and held 4 is Over.
ChainStatus chain_status(const grivix::ChainView& chain) {
  if (!chain.target) return ChainStatus::Unset;
  const uint32_t held = held_of(chain);
  if (held == *chain.target) return ChainStatus::Ok;
  return held < *chain.target ? ChainStatus::Under : ChainStatus::Over;
}

widgets::Span chain_status_span(const grivix::ChainView& chain) {
  const uint32_t held = held_of(chain);
  switch (chain_status(chain)) {
    case ChainStatus::Ok: return {"ok", palette::accent};
    // Under means target is greater than held, so the difference is positive: target 3 and held 1
    // give "under -2".
    case ChainStatus::Under: return {fmt::format("under -{}", *chain.target - held), palette::warn};
    case ChainStatus::Over: return {fmt::format("over +{}", held - *chain.target), palette::warn};
    // Unset falls out of the switch to the muted em dash below.
    case ChainStatus::Unset: break;
  }
  return {"—", palette::muted};
}

void render_chains_empty(widgets::Buffer& buf, const widgets::Rect& area) {
  widgets::Block block;
  block.border_style = palette::border;
  block.title = widgets::panel_title("CHAINS", "0 chains");
  block.render(buf, area);
  widgets::render_empty_state(buf, block.inner(area), "no replicas reported yet",
                              "publish a ReplicaUpdate or wait for a real cluster source");
}

void render_chains_tab(widgets::Buffer& buf, const widgets::Rect& area,
                       const std::map<uint64_t, grivix::ChainView>& chains, uint64_t cursor) {
  if (chains.empty()) {
    render_chains_empty(buf, area);
    return;
  }
  // The default branch counts both Ok and Unset chains as ok. Leaderless is counted on its own, so
  // a chain can be both under and leaderless.
  uint64_t ok = 0, under = 0, over = 0, leaderless = 0;
  for (const auto& [id, chain] : chains) {
    switch (chain_status(chain)) {
      case ChainStatus::Under: ++under; break;
      case ChainStatus::Over: ++over; break;
      default: ++ok; break;
    }
    if (!chain.leader) ++leaderless;
  }
  const uint64_t n = chains.size();
  // n is at least 1 here because an empty map returned above.
  const uint64_t s = std::min<uint64_t>(cursor, n - 1);
  const auto window = table_window(n, s, area.height);
  const widgets::ScrollWindow win = rows_of(window);

  widgets::Block block;
  block.border_style = palette::border;
  block.title = widgets::panel_title(
      "CHAINS", fmt::format("{} chains · {} ok · {} under · {} over · {} leaderless", n, ok, under, over, leaderless));
  push_window_counter(block.title, s, n, window);
  block.render(buf, area);

  widgets::Table table;
  table.widths = {Constraint::length(2), Constraint::length(16), Constraint::length(4), Constraint::length(7),
                  Constraint::length(10), Constraint::length(18), Constraint::min(0)};
  table.column_spacing = 2;
  table.header = header_row({" ", "CHAIN", "HELD", "DESIRED", "STATUS", "LEADER", "HOLDERS"});
  // `std::map` has no random access, so the iterator is stepped `win.start` times to reach the
  // first visible chain.
  auto it = std::next(chains.begin(), static_cast<std::ptrdiff_t>(win.start));
  for (uint64_t i = win.start; i < win.end; ++i, ++it) {
    const auto& [id, chain] = *it;
    const bool marked = i == cursor;
    widgets::Row r;
    r.cells.emplace_back(marked ? "▶" : " ", palette::title_bold);
    r.cells.emplace_back(fmt::format("chain.0x{:x}", id), marked ? palette::title_bold : palette::text);
    // HELD is right-aligned to the column's width of 4.
    r.cells.emplace_back(fmt::format("{:>4}", chain.holders.size()), palette::text);
    // An unset target shows an em dash, padded to 7 like a number.
    r.cells.emplace_back(fmt::format("{:>7}", chain.target ? fmt::format("{}", *chain.target) : "—"), palette::text);
    r.cells.emplace_back(std::vector<widgets::Span>{chain_status_span(chain)});
    // A missing leader shows an alert dash; a present one is drawn through `id_spans`.
    if (chain.leader) {
      r.cells.emplace_back(id_spans(hex_id(*chain.leader), palette::text));
    } else {
      r.cells.emplace_back("—", palette::alert);
    }
    r.cells.push_back(holders_cell(chain));
    table.rows.push_back(std::move(r));
  }
  widgets::TableState state;
  state.selected = window_selection(cursor, win);
  table.render(buf, block.inner(area), state);
}

void render_chains(const App& app, widgets::Buffer& buf, const widgets::Rect& area) {
  render_chains_tab(buf, area, app.state().chains, app.chains_cursor);
}

namespace {

constexpr KeyHelp kEvictHelp{HelpGroup::Ice, 5, "E", "CHAINS: ICE force-evict (pick victim)"};
constexpr KeyHelp kCutoverHelp{HelpGroup::Ice, 6, "O", "CHAINS: ICE force-cutover (pick target)"};

// E and O hand the selected chain to staging to pick a victim or a target; they carry no footer
// hint.
constexpr TabKey kChainsKeys[] = {
    {.ch = U'E', .run = stage_evict_pick, .help = &kEvictHelp},
    {.ch = U'O', .run = stage_cutover_pick, .help = &kCutoverHelp},
};

}  // namespace

constexpr TabDescriptor kChainsTab{
    .title = "CHAINS",
    .key = U'9',
    .draw = render_chains,
    .cursor = &App::chains_cursor,
    .last_row = [](const App& app) { return last_row_of(app.state().chains.size()); },
    .keys = kChainsKeys,
};

}  // namespace qel::drox::tabs
