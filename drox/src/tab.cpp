/*
 * Answers tab questions from the tab registry's descriptors: titles, keys, the bar cycle, and
 * stepping through it. A tab's enum value doubles as its index in `tabs::all_tabs()`.
 */
#include "drox/src/tab.hpp"

#include "drox/src/tabs/registry.hpp"

namespace qel::drox {
namespace {

// Tabs left out of the bar have no position.
std::optional<size_t> cycle_position(Tab tab) {
  for (size_t i = 0; i < kTabCycle.size(); ++i) {
    if (kTabCycle[i] == tab) return i;
  }
  return std::nullopt;
}

}  // namespace

std::vector<Tab> tab_cycle() {
  std::vector<Tab> out;
  for (size_t i = 0; i < kTabCount; ++i) {
    // The cast relies on `all_tabs()` following the tab list's order.
    if (tabs::all_tabs()[i]->in_bar) out.push_back(static_cast<Tab>(i));
  }
  return out;
}

std::string_view tab_title(Tab tab) {
  const tabs::TabDescriptor* d = tabs::find_tab(tab);
  // A tab without a descriptor gets an empty title, and below, key 0.
  return d != nullptr ? d->title : std::string_view();
}

char32_t tab_key(Tab tab) {
  const tabs::TabDescriptor* d = tabs::find_tab(tab);
  return d != nullptr ? d->key : 0;
}

std::optional<Tab> tab_for_key(char32_t key) {
  for (size_t i = 0; i < kTabCount; ++i) {
    // The first tab in list order with that key wins.
    if (tabs::all_tabs()[i]->key == key) return static_cast<Tab>(i);
  }
  return std::nullopt;
}

Tab next_tab(Tab tab) {
  const auto at = cycle_position(tab);
  // From a tab outside the cycle, such as FAILURES, both directions lead to QEL.MAP.
  if (!at) return Tab::QelMap;
  return kTabCycle[(*at + 1) % kTabCycle.size()];
}

Tab prev_tab(Tab tab) {
  const auto at = cycle_position(tab);
  if (!at) return Tab::QelMap;
  // Adding the size before subtracting avoids unsigned wrap: with 5 tabs, position 0 gives
  // (0+5-1)%5 = 4, the last.
  return kTabCycle[(*at + kTabCycle.size() - 1) % kTabCycle.size()];
}

}  // namespace qel::drox
