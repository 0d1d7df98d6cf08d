// The key layers below the modal: the daemon, node and subnet pages, the search being typed and
// the current tab, in that order; the first active layer takes the key.

#include "drox/src/app.hpp"
#include "drox/src/staging.hpp"
#include "drox/src/tabs/daemon_page.hpp"
#include "drox/src/text_edit.hpp"
#include "drox/src/tabs/mod.hpp"
#include "wire/src/utf8.hpp"

#include <algorithm>
#include <iterator>

namespace qel::drox {
namespace {

using term::Key;
using term::KeyCode;

bool is_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }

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

bool is_up(const Key& k) { return k.code == KeyCode::Up || k.is_char(U'k') || k.is_char(U'w'); }
bool is_down(const Key& k) { return k.code == KeyCode::Down || k.is_char(U'j') || k.is_char(U's'); }

// Moves a page cursor within [0, rows - 1]; nothing without rows.
void move_page_cursor(uint64_t& cursor, const Key& key, size_t rows) {
  if (rows == 0) return;
  const uint64_t last = rows - 1;
  if (is_up(key)) cursor = cursor == 0 ? 0 : std::min(cursor - 1, last);
  if (is_down(key)) cursor = std::min(cursor == UINT64_MAX ? cursor : cursor + 1, last);
}

bool is_ctrl_c(const Key& key) { return key.is_char(U'c') && key.has(term::mods::kCtrl); }

uint64_t last_index(size_t rows) { return rows == 0 ? 0 : rows - 1; }

}  // namespace

void App::on_key(const Key& key) {
  if (key.code == KeyCode::Paste) {
    paste(key.paste);
    return;
  }
  if (modal) {
    handle_modal_key(key);
    return;
  }
  constexpr uint8_t kDropping = term::mods::kCtrl | term::mods::kAlt | term::mods::kSuper;
  if (key.code == KeyCode::Char && is_letter(key.ch) && (key.mods & kDropping) != 0) {
    const bool ctrl_c = key.ch == U'c' && (key.mods & kDropping) == term::mods::kCtrl;
    if (!ctrl_c) return;
  }
  handle_key(key);
}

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
  if (key.code == KeyCode::Esc) {
    close_daemon_page();
    return false;
  }
  if (is_navigation(key)) {
    close_daemon_page();
    return true;
  }
  DaemonPage& page = *daemon_page;
  const auto rows = tabs::daemon_group_rows(state_, page.record.host, page.id);
  if (key.code == KeyCode::Enter) {
    if (rows.empty()) return false;
    const tabs::DaemonGroupRow row = rows[std::min<uint64_t>(page.cursor, rows.size() - 1)];
    if (row.kind == tabs::DaemonGroupRow::Kind::Node) {
      open_node_page(row.id, node_label_for_id(row.id));
      return false;
    }
    for (const auto& [k, d] : state_.daemons) {
      if (k.id == row.id) {
        open_daemon_page(k.id, d);
        break;
      }
    }
    return false;
  }
  move_page_cursor(page.cursor, key, rows.size());
  if (key.is_char(U'g')) page.cursor = 0;
  if (key.is_char(U'G')) page.cursor = last_index(rows.size());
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
  if (key.code != KeyCode::Char) return false;
  switch (key.ch) {
    case U'g':
      page.cursor = 0;
      break;
    case U'G':
      page.cursor = last_index(rows.size());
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
    close_subnet_page();
    open_node_page(id, std::nullopt);
    return false;
  }
  move_page_cursor(page.cursor, key, members.size());
  if (key.is_char(U'g')) page.cursor = 0;
  if (key.is_char(U'G')) page.cursor = last_index(members.size());
  if (key.is_char(U'?')) modal = HelpModal{};
  return false;
}

bool App::search_key(const Key& key) {
  std::string* text = logs_search_editing       ? &logs_search
                      : audit_search_editing    ? &audit_search
                      : failures_search_editing ? &failures_search
                      : blobs_search_editing    ? &blobs_search
                                                : nullptr;
  if (text == nullptr) return false;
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
  return true;
}

void App::paste(std::string_view text) {
  std::string* field = nullptr;
  size_t limit = SIZE_MAX;
  if (modal) {
    auto* box = std::get_if<ParamInputModal>(&*modal);
    if (box == nullptr) return;
    field = &box->text;
    limit = ParamInputModal::kMaxChars;
    box->error.reset();
  } else if (daemon_page || node_page || subnet_page) {
    return;  // the pages have no text field, and their keys come before the search's
  } else {
    field = logs_search_editing       ? &logs_search
            : audit_search_editing    ? &audit_search
            : failures_search_editing ? &failures_search
            : blobs_search_editing    ? &blobs_search
                                      : nullptr;
  }
  if (field == nullptr) return;
  size_t count = char_count(*field);
  for (size_t pos = 0; pos < text.size() && count < limit;) {
    const auto c = wire::next_utf8_char(text, pos);
    if (!c) {
      ++pos;  // not UTF-8: skipped
      continue;
    }
    const bool control = *c < 0x20 || (*c >= 0x7F && *c <= 0x9F);
    if (control) continue;
    wire::append_utf8(*field, *c);
    ++count;
  }
}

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

uint64_t* App::tab_cursor() {
  switch (tab) {
    case Tab::QelMap:
      return &map_cursor;
    case Tab::Nodes:
      return &nodes_cursor;
    case Tab::Daemons:
      return &daemons_cursor;
    case Tab::Dataforts:
      return &dataforts_cursor;
    case Tab::Blobs:
      return &blobs_cursor;
    case Tab::Chains:
      return &chains_cursor;
    case Tab::Migrations:
      return &migrations_cursor;
    case Tab::Failures:
      return &failures_cursor;
    case Tab::Subnets:
      return &subnets_cursor;
    case Tab::Gateways:
      return &gateways_cursor;
    case Tab::Aggregators:
      return &aggregators_cursor;
    case Tab::Groups:  // two cursors, moved apart
    case Tab::Qrpc:
    case Tab::Logs:
    case Tab::Audit:
      return nullptr;
  }
  return nullptr;
}

uint64_t App::greatest_cursor() {
  switch (tab) {
    case Tab::QelMap:
    case Tab::Nodes:
      return state_.nodes.size();
    case Tab::Daemons:
      return last_index(daemon_rows().size());
    case Tab::Dataforts:
      return last_index(collect_dataforts(state_, local_node_id, HostFigures{}).size());
    case Tab::Blobs:
      return last_index(blob_rows_matching().size());
    case Tab::Chains:
      return last_index(state_.chains.size());
    case Tab::Migrations:
      return last_index(state_.migrations.size());
    case Tab::Failures:
      return last_index(failure_rows_matching().size());
    case Tab::Subnets:
      return last_index(subnet_rows().second.size());
    case Tab::Gateways:
      return last_index(gateway_rules().value_or(std::vector<subnet::GatewayExportRule>{}).size());
    case Tab::Aggregators: {
      const auto view = aggregator_view();
      return view ? last_index(view->source->size()) : 0;
    }
    case Tab::Groups:
    case Tab::Qrpc:
    case Tab::Logs:
    case Tab::Audit:
      return 0;
  }
  return 0;
}

void App::groups_cursor_key(const Key& key) {
  const auto view = groups();
  auto clamp = [&] {
    if (view.empty()) {
      group_cursor = member_cursor = 0;
      return;
    }
    group_cursor = std::min<uint64_t>(group_cursor, view.size() - 1);
    member_cursor = std::min<uint64_t>(member_cursor, last_index(view[group_cursor].members.size()));
  };
  const bool next_group = key.code == KeyCode::Down || key.is_char(U'J') || key.is_char(U'S');
  const bool prev_group = key.code == KeyCode::Up || key.is_char(U'K') || key.is_char(U'W');
  if (next_group) {
    if (group_cursor < UINT64_MAX) ++group_cursor;
    member_cursor = 0;
    clamp();
  } else if (prev_group) {
    if (group_cursor > 0) --group_cursor;
    member_cursor = 0;
  } else if (key.is_char(U'j') || key.is_char(U's')) {
    if (member_cursor < UINT64_MAX) ++member_cursor;
    clamp();
  } else if (key.is_char(U'k') || key.is_char(U'w')) {
    if (member_cursor > 0) --member_cursor;
  } else if (key.is_char(U'g')) {
    group_cursor = member_cursor = 0;
  } else if (key.is_char(U'G') && !view.empty()) {
    group_cursor = view.size() - 1;
    member_cursor = last_index(view.back().members.size());
  }
}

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
    case KeyCode::Enter:
      drill_down();
      return;
    case KeyCode::Esc:
      if (tab == Tab::Logs) return_from_logs();
      return;
    default:
      break;
  }
  if (is_ctrl_c(key)) {
    quit = true;
    return;
  }
  const bool vertical = key.code == KeyCode::Up || key.code == KeyCode::Down || key.is_char(U'j') ||
                        key.is_char(U'k') || key.is_char(U's') || key.is_char(U'w') || key.is_char(U'g') ||
                        key.is_char(U'G');
  if (tab == Tab::Groups && (vertical || key.is_char(U'J') || key.is_char(U'K') || key.is_char(U'S') ||
                             key.is_char(U'W'))) {
    groups_cursor_key(key);
    return;
  }
  if (vertical) {
    uint64_t* cursor = tab_cursor();
    if (cursor == nullptr) return;
    if (is_down(key)) {
      if (*cursor < UINT64_MAX) ++*cursor;
      *cursor = std::min(*cursor, greatest_cursor());
    } else if (is_up(key)) {
      if (*cursor > 0) --*cursor;
    } else if (key.is_char(U'g')) {
      *cursor = 0;
    } else {
      *cursor = greatest_cursor();
    }
    return;
  }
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
  if (tab_single_key(key.ch)) return;
  if (auto t = tab_for_key(key.ch)) tab = *t;
}

bool App::tab_single_key(char32_t ch) {
  switch (tab) {
    case Tab::Nodes:
      if (ch == U'l') {
        if (auto n = target_node(*this)) jump_to_logs(*n);
        return true;
      }
      if (auto n = node_verb_index(ch)) {
        stage_node_verb(*this, *n);
        return true;
      }
      if (ch == U'A') stage_flush_avoid_lists(*this);
      if (ch == U'D') stage_drop_replicas(*this);
      if (ch == U'F') stage_freeze(*this);
      if (ch == U'T') stage_thaw(*this);
      return ch == U'A' || ch == U'D' || ch == U'F' || ch == U'T';
    case Tab::Daemons:
    case Tab::Groups:
      if (ch == U'l') {
        if (auto d = selected_daemon()) jump_to_logs(d->id);
        return true;
      }
      if (ch == U'r') stage_restart_host(*this);
      if (ch == U'R') stage_force_restart(*this);
      if (ch == U'd') stage_drain_host(*this);
      return ch == U'r' || ch == U'R' || ch == U'd';
    case Tab::Dataforts:
      if (ch == U'l') {
        const auto rows = collect_dataforts(state_, local_node_id, HostFigures{});
        if (dataforts_cursor < rows.size()) jump_to_logs(rows[dataforts_cursor].node_id);
        return true;
      }
      if (ch == U'b') {
        tab = Tab::Blobs;
        return true;
      }
      return false;
    case Tab::Qrpc:
      if (ch != U'p') return false;
      if (rpc_paused) {
        rpc_paused.reset();
      } else {
        rpc_paused = parts_.rings.rpc_calls->copy();
      }
      return true;
    case Tab::Blobs:
      return search_or_export(ch, blobs_search_editing);
    case Tab::Logs:
      if (ch == U'p') {
        if (logs_paused) {
          logs_paused.reset();
        } else {
          logs_paused = parts_.rings.logs->copy();
        }
        return true;
      }
      if (ch == U'f') {
        logs_level = logs_level >= 4 ? 1 : static_cast<uint8_t>(logs_level + 1);
        return true;
      }
      return search_or_export(ch, logs_search_editing);
    case Tab::Audit:
      if (ch == U'f') {
        audit_ice_only = !audit_ice_only;
        return true;
      }
      if (ch == U'n') {
        audit_limit = !audit_limit ? std::optional<uint64_t>(25)
                      : *audit_limit == 25 ? std::optional<uint64_t>(100)
                                           : std::nullopt;
        return true;
      }
      return search_or_export(ch, audit_search_editing);
    case Tab::Failures:
      return search_or_export(ch, failures_search_editing);
    case Tab::Chains:
      if (ch == U'E') stage_evict_pick(*this);
      if (ch == U'O') stage_cutover_pick(*this);
      return ch == U'E' || ch == U'O';
    case Tab::Migrations:
      if (ch == U'K') stage_kill_migration(*this);
      return ch == U'K';
    case Tab::QelMap:
    case Tab::Subnets:
    case Tab::Gateways:
    case Tab::Aggregators:
      return false;
  }
  return false;
}

bool App::search_or_export(char32_t ch, bool& editing) {
  if (ch == U'/') {
    editing = true;
    return true;
  }
  if (ch == U'e') {
    if (parts_.exports) parts_.exports(*this, tab);
    return true;
  }
  return false;
}

void App::drill_down() {
  switch (tab) {
    case Tab::QelMap:
    case Tab::Nodes: {
      const uint64_t cursor = tab == Tab::QelMap ? map_cursor : nodes_cursor;
      if (cursor == 0) {
        const grivix::NodeView local = local_record();
        const std::set<std::string> none;
        open_node_page(local_node_id, tabs::node_label(node_id_text(local_node_id),
                                                       local.report ? local.report->caps : none));
        return;
      }
      if (cursor - 1 >= state_.nodes.size()) return;
      const uint64_t id = std::next(state_.nodes.begin(), static_cast<std::ptrdiff_t>(cursor - 1))->first;
      open_node_page(id, std::nullopt);
      return;
    }
    case Tab::Daemons: {
      auto rows = daemon_rows();
      if (daemons_cursor < rows.size()) open_daemon_page(rows[daemons_cursor].id, std::move(rows[daemons_cursor].record));
      return;
    }
    case Tab::Groups: {
      const auto view = groups();
      if (group_cursor >= view.size() || member_cursor >= view[group_cursor].members.size()) return;
      const GroupMember& m = view[group_cursor].members[member_cursor];
      open_daemon_page(m.id, *m.daemon);
      return;
    }
    case Tab::Dataforts: {
      const auto rows = collect_dataforts(state_, local_node_id, HostFigures{});
      if (dataforts_cursor >= rows.size()) return;
      const DatafortRow& row = rows[dataforts_cursor];
      open_node_page(row.node_id, row.is_local ? std::optional<std::string>("local") : row.label);
      return;
    }
    case Tab::Blobs: {
      auto rows = blob_rows_matching();
      if (rows.empty()) return;
      BlobRow& row = rows[std::min<uint64_t>(blobs_cursor, rows.size() - 1)];
      modal = BlobDetailModal{std::move(row), "local", local_node_id};
      return;
    }
    case Tab::Migrations:
      if (auto d = migration_daemon(migrations_cursor)) open_daemon_page(d->id, std::move(d->record));
      return;
    case Tab::Subnets: {
      const auto rows = subnet_rows().second;
      if (rows.empty()) return;
      open_subnet_page(rows[std::min<uint64_t>(subnets_cursor, rows.size() - 1)]);
      return;
    }
    default:
      return;
  }
}

}  // namespace qel::drox
