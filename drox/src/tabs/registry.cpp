/*
 * Gathers every tab's descriptor into one table indexed by `Tab`, in the order the tab list
 * expands, and builds the help overlay's rows from it. The rows come from the console's own key
 * rows, a generated row for each tab outside the bar, and each tab key's help row. `help_rows`
 * builds them once, through a function-local static, so every later call returns the same vector.
 */
#include "drox/src/tabs/registry.hpp"

#include "wire/src/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <deque>
#include <string>

namespace qel::drox::tabs {
namespace {

// One entry per QEL_TAB line. `find_tab` indexes this array by the `Tab` value's number, so the
// list's order and `Tab`'s order must match.
constexpr std::array<const TabDescriptor*, kTabCount> kAllTabs = {
#define QEL_TAB(name) &k##name##Tab,
#include "drox/src/tabs/tab_list.inc"
#undef QEL_TAB
};

using enum HelpGroup;

// The console's own keys: the tab layer's navigation and the modal's. A tab's rows come from its
// descriptor; the rank of a tab outside the bar is kOutsideBarRank.
constexpr uint8_t kOutsideBarRank = 1;
// Navigation ranks skip numbers that rows from elsewhere take: `kOutsideBarRank` is 1, and the
// shared l, f, p, / and e rows use 6, 11, 13, 14 and 15.
constexpr KeyHelp kOwnRows[] = {
    {Navigation, 0, "1-9, 0", "jump to tab (0 = LOGS)"},
    {Navigation, 2, ":", "open cluster picker"},
    {Navigation, 3, "Enter",
     "BLOBS: blob detail · NODES/QEL.MAP/DATAFORTS: node page · DAEMONS/GROUPS/MIGRATIONS: daemon page · "
     "NODE→DAEMON, DAEMON→NODE/SIBLING"},
    {Navigation, 4, "Esc", "close page / modal / search prompt · LOGS: back from a jump (never quits)"},
    {Navigation, 7, "Tab / ◂▸", "cycle tab"},
    {Navigation, 8, "↓ / ↑", "cursor down / up (also j/k or s/w)"},
    {Navigation, 9, "g / G", "cursor to top / bottom"},
    {Navigation, 16, "?", "toggle this help overlay"},
    {Navigation, 17, "q", "quit (in a modal: close it)"},
    {Navigation, 18, "Ctrl-C", "quit"},
    {Modal, 0, "Enter / Space", "confirm pending action"},
    {Modal, 1, "Esc / q", "cancel pending action"},
};

struct HelpTable {
  // A deque never moves its existing elements on `emplace_back`, so the string_views the generated
  // rows keep into it stay valid as more rows are added.
  std::deque<std::string> texts;  // the generated rows' text (stable addresses)
  std::vector<KeyHelp> rows;
};

HelpTable build_help() {
  HelpTable table;
  // Dedup is by address: a `KeyHelp` object that several tabs' keys point at (such as
  // `kExportHelp`) is added once. Two separate objects with equal text would both appear.
  std::vector<const KeyHelp*> seen;
  auto add = [&](const KeyHelp& row) {
    if (std::find(seen.begin(), seen.end(), &row) != seen.end()) return;
    seen.push_back(&row);
    table.rows.push_back(row);
  };
  for (const KeyHelp& row : kOwnRows) add(row);
  for (const TabDescriptor* tab : kAllTabs) {
    // Each tab outside the bar gets its own generated row at rank 1. These rows skip the dedup,
    // since every row is a fresh object.
    if (!tab->in_bar) {
      std::string key;
      wire::append_utf8(key, tab->key);
      // The key string is stored in the deque first, so that `k` refers to the deque's copy, not
      // to the moved-from local.
      const std::string& k = table.texts.emplace_back(std::move(key));
      const std::string& text = table.texts.emplace_back(fmt::format("{} tab (not in the tab bar)", tab->title));
      table.rows.push_back(KeyHelp{Navigation, kOutsideBarRank, k, text});
    }
    for (const TabKey& key : tab->keys) {
      if (key.help != nullptr) add(*key.help);
    }
  }
  // Stable sort, so rows with equal group and rank keep the order they were added in: the
  // console's own rows first, then the rows in tab-list order.
  std::stable_sort(table.rows.begin(), table.rows.end(), [](const KeyHelp& a, const KeyHelp& b) {
    return a.group != b.group ? a.group < b.group : a.rank < b.rank;
  });
  return table;
}

}  // namespace

std::span<const TabDescriptor* const> all_tabs() { return kAllTabs; }

const TabDescriptor* find_tab(Tab tab) {
  const auto index = static_cast<size_t>(tab);
  return index < kAllTabs.size() ? kAllTabs[index] : nullptr;
}

const std::vector<KeyHelp>& help_rows() {
  // The static is initialised once, on the first call. C++ makes that initialisation thread-safe.
  static const HelpTable table = build_help();
  return table.rows;
}

}  // namespace qel::drox::tabs
