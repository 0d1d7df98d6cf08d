#pragma once
// Every tab's descriptor, in the order of drox/src/tabs/tab_list.inc, and what is generated from
// them: the help overlay's rows. Constant data; thread-safe.

#include "drox/src/tab.hpp"
#include "drox/src/tabs/tab_descriptor.hpp"

#include <span>
#include <vector>

namespace qel::drox::tabs {

// Each tab's descriptor, defined in the tab's own file.
#define QEL_TAB(name) extern const TabDescriptor k##name##Tab;
#include "drox/src/tabs/tab_list.inc"
#undef QEL_TAB

// Indexed by `Tab`.
std::span<const TabDescriptor* const> all_tabs();
// None for a value outside the list.
const TabDescriptor* find_tab(Tab tab);

// Every row of the help overlay, by group and rank: the console's own navigation and modal keys,
// a row for each tab outside the bar, and each tab key's row (once, however many tabs share it).
const std::vector<KeyHelp>& help_rows();

}  // namespace qel::drox::tabs
