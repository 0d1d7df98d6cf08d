#pragma once
// The console's tabs: their names, titles, the keys that select them, and the cycle that
// Right/Tab and Left/BackTab walk (also the tab bar's order). Every tab is a line of
// drox/src/tabs/tab_list.inc and a descriptor (drox/src/tabs/tab_descriptor.hpp); what is here is
// read from those. FAILURES is not in the cycle or the bar; the key X selects it, and from it both
// directions of the cycle lead to QEL.MAP.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace qel::drox {

// A tab's value is its line in the tab list.
enum class Tab : uint8_t {
#define QEL_TAB(name) name,
#include "drox/src/tabs/tab_list.inc"
#undef QEL_TAB
};

inline constexpr size_t kTabCount = 0
#define QEL_TAB(name) +1
#include "drox/src/tabs/tab_list.inc"
#undef QEL_TAB
    ;

// The tabs of the cycle (and tab bar), in order: every tab but those the bar leaves out.
std::vector<Tab> tab_cycle();
inline const std::vector<Tab> kTabCycle = tab_cycle();

// The key that selects FAILURES (no other layer uses it).
inline constexpr char32_t kFailuresKey = U'X';

std::string_view tab_title(Tab tab);
// The key that selects `tab` ("1" ... "0", "U", "H", "V", "B", "X").
char32_t tab_key(Tab tab);
// The tab a key selects at the tab layer, if any.
std::optional<Tab> tab_for_key(char32_t key);

// The entry after / before `tab` in the cycle, wrapping; QEL.MAP for a tab outside it.
Tab next_tab(Tab tab);
Tab prev_tab(Tab tab);

}  // namespace qel::drox
