#include "drox/src/tab.hpp"

namespace qel::drox {
namespace {

struct TabInfo {
  std::string_view title;
  char32_t key;
};

constexpr std::array<TabInfo, kTabCount> kTabs = {{
    {"QEL.MAP", U'1'},
    {"NODES", U'2'},
    {"DAEMONS", U'3'},
    {"GROUPS", U'4'},
    {"DATAFORTS", U'5'},
    {"QRPC", U'6'},
    {"BLOBS", U'7'},
    {"LOGS", U'0'},
    {"AUDIT", U'U'},
    {"CHAINS", U'9'},
    {"MIGRATIONS", U'8'},
    {"FAILURES", kFailuresKey},
    {"SUBNETS", U'H'},
    {"GATEWAYS", U'V'},
    {"AGGREGATORS", U'B'},
}};

std::optional<size_t> cycle_position(Tab tab) {
  const auto index = static_cast<uint8_t>(tab);
  if (index >= kTabCount || (kTabCycleMask & (1u << index)) == 0) return std::nullopt;
  for (size_t i = 0; i < kTabCycle.size(); ++i) {
    if (kTabCycle[i] == tab) return i;
  }
  return std::nullopt;
}

}  // namespace

std::string_view tab_title(Tab tab) {
  const auto index = static_cast<uint8_t>(tab);
  return index < kTabCount ? kTabs[index].title : std::string_view();
}

char32_t tab_key(Tab tab) {
  const auto index = static_cast<uint8_t>(tab);
  return index < kTabCount ? kTabs[index].key : 0;
}

std::optional<Tab> tab_for_key(char32_t key) {
  for (size_t i = 0; i < kTabCount; ++i) {
    if (kTabs[i].key == key) return static_cast<Tab>(i);
  }
  return std::nullopt;
}

Tab next_tab(Tab tab) {
  const auto at = cycle_position(tab);
  if (!at) return Tab::QelMap;
  return kTabCycle[(*at + 1) % kTabCycle.size()];
}

Tab prev_tab(Tab tab) {
  const auto at = cycle_position(tab);
  if (!at) return Tab::QelMap;
  return kTabCycle[(*at + kTabCycle.size() - 1) % kTabCycle.size()];
}

}  // namespace qel::drox
