/*
 * Implements the console's `App`: the constructor copies the published state once, `run` repeats a
 * frame, a bounded wait for one input event and a tick, and the remaining methods switch
 * drill-down pages and derive the rows that tabs and key layers read. Data flows one way: `tick`
 * calls `refresh_state`, which replaces `state_` only when a new snapshot was published, and every
 * view model reads that copy. The subnet and aggregator caches are mutable, filled lazily by the
 * first reader after a tick empties them. Pages hold copies of records, so replacing `state_`
 * never disturbs an open page.
 */
#include "drox/src/app.hpp"

#include "drox/src/search.hpp"
#include "drox/src/tabs/mod.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <utility>

namespace qel::drox {

std::string node_id_text(uint64_t id) { return tabs::hex_id(id); }

// `active_cluster` and `local_node_id` are declared before `parts_`, so they read `parts` before
// it is moved. `host_` comes after `parts_` and must read the moved-in `parts_.proc_root`.
App::App(AppParts parts, MonoTime now)
    : started_at(now),
      active_cluster(parts.cluster),
      local_node_id(parts.local_node_id),
      parts_(std::move(parts)),
      host_(read_host_figures(parts_.proc_root)),
      host_read_at_(now),
      last_tick_(now),
      frame_time_(now) {
  // Fills `state_` before any tick, so the first frame already has the published state.
  refresh_state();
}

void App::refresh_state() {
  if (!parts_.state) return;
  auto current = parts_.state->load();
  // Compares pointer identity, not contents: the same snapshot object means nothing new was
  // published, and the deep copy is skipped.
  if (current == state_source_) return;  // nothing published since the last copy
  state_ = *current;
  state_source_ = std::move(current);
}

// --- the loop ---

void App::tick(MonoTime now) {
  refresh_state();
  // With 120 ms ticks after a read at t=0, the ticks at 120 to 960 ms skip it and the one at 1080
  // ms reads again.
  if (now - host_read_at_ >= kHostFiguresPeriod) {
    host_ = read_host_figures(parts_.proc_root);
    host_read_at_ = now;
  }
  node_anchors.reset();
  rtc_status.driver = kRtcNotInThisBuild;
  // Emptying the cache makes the next `subnet_rows` or `aggregator_subnets` call ask the node
  // again, once per tick.
  subnet_cache_ = SubnetCache{};
  // Only the newest queued text is shown, stamped with this tick's time.
  if (auto text = parts_.status->take_newest()) status = std::make_pair(std::move(*text), now);
  // A status set at 10 s is cleared by the first tick at or after 13 s, whether it came from the
  // channel or from `set_status`.
  if (status && now - status->second >= kStatusLifetime) status.reset();
  last_tick_ = now;
  frame_time_ = now;
}

Status<ErrorReport> App::run(widgets::Screen& screen, term::Input& input, const Clock& clock) {
  // Adapts the screen and input to `LoopTerminal`, turning their errors into `ErrorReport` text so
  // both overloads share one loop.
  struct Terminal final : LoopTerminal {
    widgets::Screen& screen;
    term::Input& input;
    Terminal(widgets::Screen& s, term::Input& i) : screen(s), input(i) {}
    Status<ErrorReport> draw(const App& app) override {
      auto drawn = screen.draw([&](widgets::Buffer& buf) { app.render(buf); });
      if (!drawn) return Err{ErrorReport{drawn.error().text()}};
      return Unit{};
    }
    Result<std::optional<term::Event>, ErrorReport> wait(Nanos timeout) override {
      auto event = input.wait(timeout);
      if (!event) return Err{ErrorReport{event.error().text()}};
      return std::move(*event);
    }
  } terminal(screen, input);
  return run(terminal, clock);
}

Status<ErrorReport> App::run(LoopTerminal& terminal, const Clock& clock) {
  while (!quit) {
    const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall().time_since_epoch()).count();
    // A wall clock before the epoch is passed as 0 ms.
    set_frame_time(clock.now(), wall > 0 ? static_cast<uint64_t>(wall) : 0);
    if (auto drawn = terminal.draw(*this); !drawn) return drawn;
    const Nanos since = clock.now() - last_tick_;
    // If the last tick was 100 ms ago, the wait is 20 ms; an overdue tick gives zero, so the wait
    // only polls.
    const Nanos left = std::max(Nanos::zero(), kTick - since);
    auto event = terminal.wait(left);
    if (!event) return Err{std::move(event.error())};
    // Only key presses are dispatched: a paste is typed nowhere, and a resize takes effect at the
    // next frame. The end of an input that is not a terminal quits.
    if (*event && (*event)->kind == term::Event::Kind::End) {
      quit = true;
      break;
    }
    if (*event && (*event)->kind == term::Event::Kind::Key && (*event)->key.kind == term::KeyKind::Press) {
      on_key((*event)->key);
    }
    const MonoTime now = clock.now();
    // Ticks only once `kTick` has passed, so a burst of key presses cannot tick more often than
    // every 120 ms.
    if (now - last_tick_ >= kTick) tick(now);
  }
  return Unit{};
}

// --- page transitions ---

grivix::NodeView App::local_record() const {
  return local_node_record(local_node_id, host_);
}

void App::open_node_page(uint64_t id, std::optional<std::string> label) {
  daemon_page.reset();
  NodePage page;
  page.id = id;
  // The local node is not in `state_.nodes`; its record is built from this host's figures, and a
  // missing label stays missing.
  if (id == local_node_id) {
    page.record = local_record();
    page.label = std::move(label);
  } else {
    auto it = state_.nodes.find(id);
    // The daemon page is already closed here, and the current node page is left as it was.
    if (it == state_.nodes.end()) return;
    page.record = it->second;
    if (!label) {
      const std::set<std::string> none;
      // A node without a report gets a label built from an empty tag set.
      label = tabs::node_label(node_id_text(id), it->second.report ? it->second.report->caps : none);
    }
    page.label = std::move(label);
  }
  node_page = std::move(page);
}

void App::open_daemon_page(uint64_t id, grivix::DaemonView record) {
  node_page.reset();
  daemon_page = DaemonPage{std::move(record), id, 0};
}

void App::open_subnet_page(const mesh::SubnetRow& row) {
  // Opens over any node or daemon page without closing it.
  subnet_page = SubnetPage{row.members, 0, row.subnet.value(), row.local};
}

void App::jump_to_logs(uint64_t id) {
  LogsReturn back;
  // The return point prefers the daemon page, then the node page, then the current tab.
  if (daemon_page) {
    back.place = *daemon_page;
  } else if (node_page) {
    back.place = *node_page;
  } else {
    back.place = tab;
  }
  back.search = std::move(logs_search);
  back.paused = std::move(logs_paused);
  back.level = logs_level;
  logs_return = std::move(back);
  logs_search = node_id_text(id);
  logs_search_editing = false;
  logs_paused.reset();
  logs_level = 1;
  tab = Tab::Logs;
  node_page.reset();
  daemon_page.reset();
}

void App::return_from_logs() {
  // Without a saved jump, Esc leaves LOGS as it is.
  if (!logs_return) return;
  LogsReturn back = std::move(*logs_return);
  logs_return.reset();
  logs_search = std::move(back.search);
  logs_search_editing = false;
  logs_level = back.level;
  logs_paused = std::move(back.paused);
  if (auto* d = std::get_if<DaemonPage>(&back.place)) {
    node_page.reset();
    daemon_page = std::move(*d);
  } else if (auto* n = std::get_if<NodePage>(&back.place)) {
    daemon_page.reset();
    node_page = std::move(*n);
  } else {
    // The variant's remaining alternative is `Tab`.
    tab = std::get<Tab>(back.place);
  }
}

// --- view models ---

std::vector<std::pair<uint64_t, grivix::NodeView>> App::node_rows() const {
  std::vector<std::pair<uint64_t, grivix::NodeView>> rows;
  rows.reserve(state_.nodes.size() + 1);
  // The local node takes row 0 even though it is absent from `state_.nodes`; hence the reserve of
  // one extra.
  rows.emplace_back(local_node_id, local_record());
  for (const auto& [id, node] : state_.nodes) rows.emplace_back(id, node);
  return rows;
}

std::vector<DaemonRef> App::daemon_rows() const {
  std::vector<DaemonRef> rows;
  for (const auto& group : groups()) {
    // Rows follow the order of `groups()`, so `daemons_cursor` indexes members group by group.
    for (const auto& m : group.members) rows.push_back(DaemonRef{m.id, *m.daemon});
  }
  return rows;
}

std::vector<DaemonRef> App::hosted_daemons(uint64_t node) const {
  std::vector<DaemonRef> rows;
  for (const auto& [key, daemon] : state_.daemons) {
    if (daemon.host == node) rows.push_back(DaemonRef{key.id, daemon});
  }
  return rows;
}

std::optional<DaemonRef> App::selected_daemon() const {
  if (daemon_page) return DaemonRef{daemon_page->id, daemon_page->record};
  if (tab == Tab::Daemons) {
    auto rows = daemon_rows();
    // A cursor past the end yields nothing rather than being clamped here.
    if (daemons_cursor < rows.size()) return std::move(rows[daemons_cursor]);
    return std::nullopt;
  }
  if (tab == Tab::Groups) {
    const auto view = groups();
    if (group_cursor >= view.size() || member_cursor >= view[group_cursor].members.size()) return std::nullopt;
    const auto& m = view[group_cursor].members[member_cursor];
    return DaemonRef{m.id, *m.daemon};
  }
  return std::nullopt;
}

std::optional<std::string> App::node_label_for_id(uint64_t id) const {
  const std::string text = node_id_text(id);
  if (auto it = state_.nodes.find(id); it != state_.nodes.end()) {
    const std::set<std::string> none;
    return tabs::node_label(text, it->second.report ? it->second.report->caps : none);
  }
  // Falls back to a fixture name when the state copy does not know the node.
  if (auto name = tabs::fixture_node_name(text)) return std::string(*name);
  return std::nullopt;
}

std::pair<std::optional<uint32_t>, std::vector<mesh::SubnetRow>> App::subnet_rows() const {
  // `filled` is set before querying, so a missing source still counts as filled for the rest of
  // the tick.
  if (!subnet_cache_.filled) {
    subnet_cache_.filled = true;
    subnet_cache_.local.reset();
    subnet_cache_.rows.clear();
    if (parts_.subnets) {
      ++subnet_queries_;
      subnet_cache_.rows = parts_.subnets();
      for (const auto& row : subnet_cache_.rows) {
        // If several rows are flagged local, the last one wins.
        if (row.local) subnet_cache_.local = row.subnet.value();
      }
    }
  }
  return {subnet_cache_.local, subnet_cache_.rows};
}

std::set<subnet::SubnetId> App::aggregator_subnets() const {
  if (!subnet_cache_.aggregated) {
    // Emplacing first marks the cache filled, so a missing aggregator caches an empty set.
    subnet_cache_.aggregated.emplace();
    if (auto view = aggregator_view()) subnet_cache_.aggregated->insert(view->source_subnet);
  }
  return *subnet_cache_.aggregated;
}

std::optional<std::vector<subnet::GatewayExportRule>> App::gateway_rules() const {
  return mesh::gateway_export_rules(parts_.node.get());
}

std::optional<fold::AggregatorSnapshot> App::aggregator_view() const {
  return fold::AggregatorDaemon::snapshot(parts_.aggregator.get());
}

std::vector<uint64_t> App::subnet_members_in_snapshot(const SubnetPage& page) const {
  std::vector<uint64_t> out;
  for (uint64_t id : page.members) {
    // Keeps the local node and the members the current state copy knows.
    if (id == local_node_id || state_.nodes.contains(id)) out.push_back(id);
  }
  return out;
}

std::vector<uint64_t> App::pick_node_candidates(PickMode mode, uint64_t chain) const {
  std::vector<uint64_t> out;
  if (mode == PickMode::Evict) {
    // Evict candidates are the chain's holders; an unknown chain gives an empty list.
    if (auto it = state_.chains.find(chain); it != state_.chains.end()) out = it->second.holders;
    return out;
  }
  for (const auto& [id, node] : state_.nodes) {
    if (id != local_node_id) out.push_back(id);
  }
  return out;
}

std::vector<BlobRow> App::blob_rows_matching() const {
  const std::string needle = ascii_lower(blobs_search);
  std::vector<BlobRow> rows = parts_.rings.blobs->copy();
  if (needle.empty()) return rows;
  // Only the needle is lowered, so the hash is matched as stored.
  std::erase_if(rows, [&](const BlobRow& r) { return r.hash.find(needle) == std::string::npos; });
  return rows;
}

std::vector<FailureRow> App::failure_rows_matching() const {
  const std::string needle = ascii_lower(failures_search);
  std::vector<FailureRow> rows = parts_.rings.failures->copy();
  if (needle.empty()) return rows;
  std::erase_if(rows, [&](const FailureRow& r) {
    // A row stays when either its source or its reason contains the needle.
    return !contains_ignoring_case(r.source, needle) && !contains_ignoring_case(r.reason, needle);
  });
  return rows;
}

std::optional<DaemonRef> App::migration_daemon(uint64_t index) const {
  if (index >= state_.migrations.size()) return std::nullopt;
  const grivix::MigrationRow& m = state_.migrations[index];
  for (const auto& [key, daemon] : state_.daemons) {
    if (key.id == m.daemon_origin) return DaemonRef{key.id, daemon};
  }
  // A daemon still in flight and absent from the state is shown as running on the source node,
  // with the migration's elapsed time.
  grivix::DaemonView placeholder;
  placeholder.name = fmt::format("(migrating) 0x{:x}", m.daemon_origin);
  placeholder.host = m.source_node;
  placeholder.since_ms = m.elapsed_ms;
  placeholder.status = grivix::kDaemonRunning;
  return DaemonRef{m.daemon_origin, std::move(placeholder)};
}

void App::clamp_group_cursors() {
  const auto view = groups();
  if (view.empty()) {
    group_cursor = 0;
    member_cursor = 0;
    return;
  }
  // Clamps the group first, then the member within that group; a group with no members sets
  // `member_cursor` to 0.
  group_cursor = std::min<uint64_t>(group_cursor, view.size() - 1);
  const size_t members = view[group_cursor].members.size();
  member_cursor = members == 0 ? 0 : std::min<uint64_t>(member_cursor, members - 1);
}

}  // namespace qel::drox
