#pragma once
// One console tab as data (as chains.cpp shows): its title, the key that selects it and whether
// the tab bar shows it, the function that draws it, its cursor, and its key actions, each with its
// row in the help overlay and its hint in the status bar. The tab bar, the help overlay, the
// status-bar hints and the tab layer's dispatch are read from the descriptors, so a tab's keys are
// written once, in the tab's own file. A descriptor is a constant: it is read from any thread
// without a lock.

#include "drox/src/tab.hpp"
#include "drox/src/term/key.hpp"
#include "drox/src/widgets/buffer.hpp"
#include "drox/src/widgets/rect.hpp"

#include <cstdint>
#include <span>
#include <string_view>

namespace qel::drox {
class App;
}

namespace qel::drox::tabs {

enum class HelpGroup : uint8_t { Navigation = 0, Admin = 1, Ice = 2, Modal = 3 };

// A row of the help overlay. Rows are shown by group, then by `rank` (a new row takes a rank past
// the group's last to come at its end).
struct KeyHelp {
  HelpGroup group = HelpGroup::Navigation;
  uint8_t rank = 0;
  std::string_view key;
  std::string_view text;
};

// A status-bar hint: the key in accent, then the label (it carries its own spacing) muted.
struct KeyHint {
  std::string_view key;
  std::string_view label;
};

// One key action of a tab: a character, or Enter or Esc when `code` says so.
struct TabKey {
  term::KeyCode code = term::KeyCode::Char;
  char32_t ch = 0;
  // What the key does; none: the tab's cursor keys take it, and it is listed for its help row and
  // hint only.
  void (*run)(App&) = nullptr;
  // Its help row; none where a shared navigation row describes it (Enter, Esc). One row may serve
  // the same key on several tabs.
  const KeyHelp* help = nullptr;
  KeyHint hint{};  // key empty: not hinted on this tab

  bool takes(const term::Key& key) const { return key.code == code && (code != term::KeyCode::Char || key.ch == ch); }
};

struct TabDescriptor {
  std::string_view title;
  char32_t key = 0;     // selects the tab at the tab layer
  bool in_bar = true;   // false: outside the tab bar and the cycle
  void (*draw)(const App&, widgets::Buffer&, const widgets::Rect&) = nullptr;
  // The row cursor that ↑/↓, j/k, s/w, g and G move: the named App field, or when none is named
  // the tab's own slot `App::row_cursor(tab)` (so a new tab needs no field of its own).
  uint64_t App::*cursor = nullptr;
  // The cursor's greatest value; none: the tab has no row cursor and those keys do nothing here.
  uint64_t (*last_row)(const App&) = nullptr;
  // Cursor keys the tab handles itself (asked first, before the row cursor's); true: taken.
  bool (*cursor_keys)(App&, const term::Key&) = nullptr;
  std::span<const TabKey> keys;
  // What e writes for this tab; none: the tab has nothing to export.
  void (*export_view)(App&) = nullptr;
};

}  // namespace qel::drox::tabs
