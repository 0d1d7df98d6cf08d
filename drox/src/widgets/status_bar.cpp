/*
 * Builds the status bar row. A status message replaces the hints. Otherwise the line is the common
 * hints followed by the fixed list for a node, daemon or subnet page, or, on a tab, by the tab
 * descriptor's keys and then help and quit. Each hint is a key span in accent and a label span in
 * muted. Each label carries its own trailing spacing, so the spans join without separators.
 */
#include "drox/src/widgets/status_bar.hpp"

#include "drox/src/tabs/registry.hpp"
#include "drox/src/widgets/palette.hpp"
#include "drox/src/widgets/paragraph.hpp"

#include <initializer_list>
#include <string>
#include <utility>

namespace qel::drox::widgets {
namespace {

using Pairs = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// Each pair adds two spans, so the three common pairs give the six spans the header promises.
void push_pairs(std::vector<Span>& spans, Pairs pairs) {
  for (const auto& [key, label] : pairs) {
    spans.push_back(Span{std::string(key), palette::accent});
    spans.push_back(Span{std::string(label), palette::muted});
  }
}

// A page returns its fixed list and never shows the tab's keys; only PageKind::Tab falls through
// to the descriptor.
void push_for(std::vector<Span>& spans, Tab tab, PageKind page) {
  switch (page) {
    case PageKind::Node:
      return push_pairs(spans, {{"Enter", " daemon   "}, {"l", " logs   "}, {"c/C", " cordon   "}, {"d", " drain   "},
                                {"m/M", " maint   "}, {"a", " avoid   "}, {"i", " inval   "}, {"Esc", " back   "},
                                {"q", " quit"}});
    case PageKind::Daemon:
      return push_pairs(spans, {{"Enter", " drill   "}, {"l", " logs   "}, {"r", " restart   "},
                                {"R", " ICE restart   "}, {"Esc", " back   "}, {"q", " quit"}});
    case PageKind::Subnet:
      return push_pairs(spans, {{"Enter", " node detail   "}, {"Esc", " back   "}, {"?", " help"}});
    case PageKind::Tab:
      break;
  }
  // A tab's own hints, as its descriptor lists them, then help and quit.
  if (const tabs::TabDescriptor* d = tabs::find_tab(tab)) {
    // Keys with an empty hint key are skipped. A tab with no descriptor shows only help and quit
    // after the common hints.
    for (const tabs::TabKey& key : d->keys) {
      if (!key.hint.key.empty()) push_pairs(spans, {{key.hint.key, key.hint.label}});
    }
  }
  push_pairs(spans, {{"?", " help   "}, {"q", " quit"}});
}

}  // namespace

std::vector<Span> common_key_hints() {
  std::vector<Span> spans;
  push_pairs(spans, {{"◂▸", " tab   "}, {"0-9", " jump   "}, {"↑↓", " cursor   "}});
  return spans;
}

Line key_hints(Tab tab, PageKind page) {
  std::vector<Span> spans = common_key_hints();
  push_for(spans, tab, page);
  return Line(std::move(spans));
}

void render_status_bar(Buffer& buf, const Rect& area, Tab tab, PageKind page, std::optional<std::string_view> status) {
  // A zero-height area draws nothing.
  if (area.height == 0) return;
  if (status) {
    // The message is indented two columns and drawn in title_bold in place of every hint.
    render_line(buf, area, Line("  " + std::string(*status), palette::title_bold));
    return;
  }
  render_line(buf, area, key_hints(tab, page));
}

}  // namespace qel::drox::widgets
