// The key layers below the modal: the daemon, node and subnet pages, the search being typed and
// the current tab, in that order; the first active layer takes the key.

#include "drox/src/app.hpp"
#include "drox/src/staging.hpp"
#include "drox/src/tabs/daemon_page.hpp"
#include "drox/src/text_edit.hpp"
#include "drox/src/tabs/registry.hpp"
#include "drox/src/tabs/shared_keys.hpp"
#include "wire/src/utf8.hpp"

#include <algorithm>

namespace qel::drox {
namespace {

using term::Key;
using term::KeyCode;

// ASCII letters only; on_key uses this to choose which modified keys it drops.
bool is_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }

// Keys that close an open page and then go on to the tab layer: the tab-cycle keys and the digits
// 0 to 9.
bool is_navigation(const Key& key) {
  switch (key.code) {
    case KeyCode::Left:
    case KeyCode::Right:
    case KeyCode::Tab:
    case KeyCode::BackTab:
      return true;
    case KeyCode::Char:
      return key.ch >= U'0' && key.ch <= U'9';
    default:
      return false;
  }
}

// The arrow keys plus k/j and w/s; the page layers and the tab layer share these.
bool is_up(const Key& k) { return k.code == KeyCode::Up || k.is_char(U'k') || k.is_char(U'w'); }
bool is_down(const Key& k) { return k.code == KeyCode::Down || k.is_char(U'j') || k.is_char(U's'); }

// Moves a page cursor within [0, rows - 1]; nothing without rows.
void move_page_cursor(uint64_t& cursor, const Key& key, size_t rows) {
  // The cursor may sit past the rows when they shrank since the last key: with 3 rows and cursor
  // 7, Up gives min(6, 2) = 2 and Down gives 2. At 0, Up stays at 0, and the UINT64_MAX guard
  // keeps Down from wrapping.
  if (rows == 0) return;
  const uint64_t last = rows - 1;
  if (is_up(key)) cursor = cursor == 0 ? 0 : std::min(cursor - 1, last);
  if (is_down(key)) cursor = std::min(cursor == UINT64_MAX ? cursor : cursor + 1, last);
}

// Ctrl may come with other modifiers here; on_key has already dropped Ctrl+C that carries Alt or
// Super.
bool is_ctrl_c(const Key& key) { return key.is_char(U'c') && key.has(term::mods::kCtrl); }

}  // namespace

void App::on_key(const Key& key) {
  if (modal) {
    handle_modal_key(key);
    return;
  }
  // Only a letter typed with Ctrl, Alt or Super is dropped, unless the modifiers are exactly Ctrl
  // on 'c'. Shift is not among these, and keys that are not letters pass through with any
  // modifiers.
  constexpr uint8_t kDropping = term::mods::kCtrl | term::mods::kAlt | term::mods::kSuper;
  if (key.code == KeyCode::Char && is_letter(key.ch) && (key.mods & kDropping) != 0) {
    const bool ctrl_c = key.ch == U'c' && (key.mods & kDropping) == term::mods::kCtrl;
    if (!ctrl_c) return;
  }
  handle_key(key);
}

// A page layer that returns false ends the key there. A navigation key closes the daemon page and
// goes on, so it also closes any open node and subnet page before it reaches the search and the
// tab.
void App::handle_key(const Key& key) {
  if (daemon_page && !daemon_page_key(key)) return;
  if (node_page && !node_page_key(key)) return;
  if (subnet_page && !subnet_page_key(key)) return;
  if (search_key(key)) return;
  tab_key_press(key);
}

// Each page layer returns true when the key goes on to the layers below (a navigation key, after
// closing the page).

bool App::daemon_page_key(const Key& key) {
  // Esc closes only this page and is consumed; the layers below never see it.
  if (key.code == KeyCode::Esc) {
    close_daemon_page();
    return false;
  }
  if (is_navigation(key)) {
    close_daemon_page();
    return true;
  }
  DaemonPage& page = *daemon_page;
  // The rows are rebuilt from the current state on each key, so the cursor can point past them.
  // For that reason Enter clamps it: cursor 9 with 4 rows picks row 3.
  const auto rows = tabs::daemon_group_rows(state_, page.record.host, page.id);
  if (key.code == KeyCode::Enter) {
    if (rows.empty()) return false;
    const tabs::DaemonGroupRow row = rows[std::min<uint64_t>(page.cursor, rows.size() - 1)];
    if (row.kind == tabs::DaemonGroupRow::Kind::Node) {
      open_node_page(row.id, node_label_for_id(row.id));
      return false;
    }
    // A daemon row opens the first daemon in the state with that id; if none is found, nothing
    // happens.
    for (const auto& [k, d] : state_.daemons) {
      if (k.id == row.id) {
        open_daemon_page(k.id, d);
        break;
      }
    }
    return false;
  }
  // Movement is applied first, so 'w' and 's' move the cursor here and are never actions.
  move_page_cursor(page.cursor, key, rows.size());
  if (key.is_char(U'g')) page.cursor = 0;
  if (key.is_char(U'G')) page.cursor = tabs::last_row_of(rows.size());
  if (key.is_char(U'l')) jump_to_logs(page.id);
  if (key.is_char(U'R')) stage_force_restart(*this);
  if (key.is_char(U'r')) stage_restart_host(*this);
  if (key.is_char(U'?')) modal = HelpModal{};
  return false;
}

bool App::node_page_key(const Key& key) {
  if (key.code == KeyCode::Esc) {
    close_node_page();
    return false;
  }
  if (is_navigation(key)) {
    close_node_page();
    return true;
  }
  NodePage& page = *node_page;
  const auto rows = hosted_daemons(page.id);
  if (key.code == KeyCode::Enter) {
    if (rows.empty()) return false;
    DaemonRef d = rows[std::min<uint64_t>(page.cursor, rows.size() - 1)];
    open_daemon_page(d.id, std::move(d.record));
    return false;
  }
  move_page_cursor(page.cursor, key, rows.size());
  // Once movement is done, keys that are not characters end here unused.
  if (key.code != KeyCode::Char) return false;
  switch (key.ch) {
    case U'g':
      page.cursor = 0;
      break;
    case U'G':
      page.cursor = tabs::last_row_of(rows.size());
      break;
    case U'l':
      jump_to_logs(page.id);
      break;
    case U'?':
      modal = HelpModal{};
      break;
    case U'A':
      stage_flush_avoid_lists(*this);
      break;
    case U'D':
      stage_drop_replicas(*this);
      break;
    case U'F':
      stage_freeze(*this);
      break;
    case U'T':
      stage_thaw(*this);
      break;
    default:
      // Matched on the character alone, so Ctrl+C stages a cordon here.
      if (auto n = node_verb_index(key.ch)) stage_node_verb(*this, *n);
      break;
  }
  return false;
}

bool App::subnet_page_key(const Key& key) {
  if (key.code == KeyCode::Esc) {
    close_subnet_page();
    return false;
  }
  if (is_navigation(key)) {
    close_subnet_page();
    return true;
  }
  SubnetPage& page = *subnet_page;
  const auto members = subnet_members_in_snapshot(page);
  if (key.code == KeyCode::Enter) {
    if (members.empty()) return false;
    const uint64_t id = members[std::min<uint64_t>(page.cursor, members.size() - 1)];
    // The subnet page is closed before the node page opens, and the node page gets no label.
    close_subnet_page();
    open_node_page(id, std::nullopt);
    return false;
  }
  move_page_cursor(page.cursor, key, members.size());
  if (key.is_char(U'g')) page.cursor = 0;
  if (key.is_char(U'G')) page.cursor = tabs::last_row_of(members.size());
  if (key.is_char(U'?')) modal = HelpModal{};
  return false;
}

bool App::search_key(const Key& key) {
  // When several editing flags are set, the first in this order picks the text.
  std::string* text = logs_search_editing       ? &logs_search
                      : audit_search_editing    ? &audit_search
                      : failures_search_editing ? &failures_search
                      : blobs_search_editing    ? &blobs_search
                                                : nullptr;
  if (text == nullptr) return false;
  // Each flag is cleared, whichever search was being edited.
  auto stop = [&] {
    logs_search_editing = audit_search_editing = failures_search_editing = blobs_search_editing = false;
  };
  if (key.code == KeyCode::Backspace) {
    erase_last_char(*text);
  } else if (key.code == KeyCode::Enter) {
    stop();
  } else if (key.code == KeyCode::Esc) {
    text->clear();
    stop();
  } else if (key.code == KeyCode::Char) {
    wire::append_utf8(*text, key.ch);
  }
  // Every key is consumed while a search is being typed, so 'q', the digits and the cycle keys
  // never reach the tab layer.
  return true;
}

// Maps the node verbs' characters to indices 0 to 6; any other character has none.
std::optional<uint8_t> App::node_verb_index(char32_t ch) {
  switch (ch) {
    case U'c':
      return 0;
    case U'C':
      return 1;
    case U'd':
      return 2;
    case U'm':
      return 3;
    case U'M':
      return 4;
    case U'a':
      return 5;
    case U'i':
      return 6;
    default:
      return std::nullopt;
  }
}

// The tab layer: the cycle keys, then the current tab's keys as its descriptor lists them (Enter
// and Esc, its cursor, its actions), the console's own keys in between, and last the keys that
// select a tab.
void App::tab_key_press(const Key& key) {
  switch (key.code) {
    case KeyCode::Right:
    case KeyCode::Tab:
      tab = next_tab(tab);
      return;
    case KeyCode::Left:
    case KeyCode::BackTab:
      tab = prev_tab(tab);
      return;
    default:
      break;
  }
  const tabs::TabDescriptor* current = tabs::find_tab(tab);
  if (current == nullptr) return;
  // Enter and Esc go only to the tab's own keys and are consumed even when no key takes them.
  if (key.code == KeyCode::Enter || key.code == KeyCode::Esc) {
    run_tab_key(*current, key);
    return;
  }
  // Checked before the cursor hook, so no tab can take Ctrl+C.
  if (is_ctrl_c(key)) {
    quit = true;
    return;
  }
  if (current->cursor_keys != nullptr && current->cursor_keys(*this, key)) return;
  const bool vertical = key.code == KeyCode::Up || key.code == KeyCode::Down || key.is_char(U'j') ||
                        key.is_char(U'k') || key.is_char(U's') || key.is_char(U'w') || key.is_char(U'g') ||
                        key.is_char(U'G');
  // The vertical keys never reach a tab's actions or the tab selection; without last_row they are
  // dropped.
  if (vertical) {
    if (current->last_row == nullptr) return;
    // Either the App field the descriptor names, or the per-tab row cursor.
    uint64_t& cursor = current->cursor != nullptr ? this->*(current->cursor) : row_cursor(tab);
    const uint64_t last = current->last_row(*this);
    // Down steps and then clamps: cursor 4 with last 4 becomes 5, then 4.
    if (is_down(key)) {
      if (cursor < UINT64_MAX) ++cursor;
      cursor = std::min(cursor, last);
    } else if (is_up(key)) {
      if (cursor > 0) --cursor;
    } else if (key.is_char(U'g')) {
      cursor = 0;
    } else {
      cursor = last;
    }
    return;
  }
  // Any other key that is not a character is dropped at this point.
  if (key.code != KeyCode::Char) return;
  if (key.ch == U'q') {
    quit = true;
    return;
  }
  if (key.ch == U'?') {
    modal = HelpModal{};
    return;
  }
  if (key.ch == U':') {
    modal = ClusterPickerModal{cluster_picker_rows(), 0};
    return;
  }
  // The tab's own keys come before tab selection, so a tab key that shares a character with a
  // selector wins.
  if (run_tab_key(*current, key)) return;
  if (auto t = tab_for_key(key.ch)) tab = *t;
}

// The first entry in list order that has a run and takes the key runs; entries with no run are
// skipped.
bool App::run_tab_key(const tabs::TabDescriptor& current, const Key& key) {
  for (const tabs::TabKey& k : current.keys) {
    if (k.run != nullptr && k.takes(key)) {
      k.run(*this);
      return true;
    }
  }
  return false;
}

}  // namespace qel::drox
