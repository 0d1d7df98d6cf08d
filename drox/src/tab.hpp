#pragma once
// The console's fifteen tabs: their indexes, titles, the keys that select them, and the cycle
// that Right/Tab and Left/BackTab walk (also the tab bar's order). FAILURES is not in the cycle or
// the bar; the key X selects it, and from it both directions of the cycle lead to QEL.MAP.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qel::drox {

enum class Tab : uint8_t {
  QelMap = 0,
  Nodes = 1,
  Daemons = 2,
  Groups = 3,
  Dataforts = 4,
  Qrpc = 5,
  Blobs = 6,
  Logs = 7,
  Audit = 8,
  Chains = 9,
  Migrations = 10,
  Failures = 11,
  Subnets = 12,
  Gateways = 13,
  Aggregators = 14,
};

inline constexpr size_t kTabCount = 15;

// The cycle (and tab bar) order: 14 tabs, FAILURES left out.
inline constexpr std::array<Tab, 14> kTabCycle = {Tab::QelMap,     Tab::Nodes,   Tab::Daemons,  Tab::Groups,
                                                  Tab::Dataforts,  Tab::Qrpc,    Tab::Blobs,    Tab::Migrations,
                                                  Tab::Chains,     Tab::Logs,    Tab::Subnets,  Tab::Gateways,
                                                  Tab::Aggregators, Tab::Audit};
// Bit i set: tab i is in the cycle.
inline constexpr uint16_t kTabCycleMask = 0x77FF;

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
