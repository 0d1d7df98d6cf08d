#pragma once
// The application state and its UI loop.
//
// `App` holds the console's whole interactive state: the current tab, the drill-down pages (node,
// daemon, subnet) and the LOGS return point, every tab's cursor, the searches, filters and pause
// copies, the status line, the shared handles (the published state, the rings, the in-flight
// commands, the node) and the per-tick caches. It lives on the main thread only; tasks reach what
// it shares through the handles. Records copied into pages are deep copies, so replacing the state
// copy on a tick never invalidates an open page. Cursors are not kept in range as data shrinks:
// readers clamp them.
//
// The view models (`node_rows`, `daemon_rows`, ...) derive what a cursor points at the same way
// for the key layers and the tabs.
//
// `run` is the loop: a frame, a wait for input for what is left of the 120 ms tick, the key, and
// on each tick a fresh state copy, the caches emptied and the status channel drained (a status
// text is cleared once it is 3 s old). It returns when the operator quits (no frame after the
// quit key) or with the error that ended the input or the drawing.

#include "drox/src/action_record.hpp"
#include "drox/src/bookmarks.hpp"
#include "drox/src/dataforts.hpp"
#include "drox/src/error_report.hpp"
#include "drox/src/group_view.hpp"
#include "drox/src/in_flight.hpp"
#include "drox/src/modal.hpp"
#include "drox/src/rings.hpp"
#include "drox/src/status_channel.hpp"
#include "drox/src/streams.hpp"
#include "drox/src/tab.hpp"
#include "drox/src/term/input.hpp"
#include "drox/src/term/key.hpp"
#include "drox/src/widgets/buffer.hpp"
#include "drox/src/widgets/screen.hpp"
#include "src/adapter/qel/behavior/fold/aggregator_daemon.hpp"
#include "src/adapter/qel/grivix/state_snapshot.hpp"
#include "src/adapter/qel/mesh/node/node_views.hpp"
#include "wire/src/clock.hpp"
#include "wire/src/result.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace qel::mesh {
struct NodeTables;
}

namespace qel::drox::tabs {
struct TabDescriptor;
}

namespace qel::drox {

inline constexpr Nanos kTick = std::chrono::milliseconds(120);
inline constexpr Nanos kStatusLifetime = std::chrono::seconds(3);
// How often the tick reads this host's figures (load average, memory) again: every frame would
// open two files eight times a second, and the load average moves every 5 s.
inline constexpr Nanos kHostFiguresPeriod = std::chrono::seconds(1);

struct NodePage {
  grivix::NodeView record;
  std::optional<std::string> label;
  uint64_t id = 0;
  uint64_t cursor = 0;  // into the daemons hosted on the node
};

struct DaemonPage {
  grivix::DaemonView record;
  uint64_t id = 0;
  uint64_t cursor = 0;  // into the page's group rows
};

struct SubnetPage {
  std::vector<uint64_t> members;
  uint64_t cursor = 0;
  uint32_t subnet = 0;
  bool is_local = false;
};

// Where Esc on LOGS goes back to after a LOGS jump, and the LOGS settings in force before it.
struct LogsReturn {
  std::variant<NodePage, DaemonPage, Tab> place;
  std::string search;
  std::optional<std::vector<LogLine>> paused;
  uint8_t level = 2;
};

// A daemon as the key layers and tabs name it: id and a copy of its record.
struct DaemonRef {
  uint64_t id = 0;
  grivix::DaemonView record;
};

// The node's subnets as the SUBNETS tab lists them (the node is asked at most once per tick).
using SubnetSource = std::function<std::vector<mesh::SubnetRow>()>;

class DroxClient;
class App;

// Writes the current tab's export (LOGS, AUDIT, BLOBS or FAILURES) and opens its result box.
using ExportHook = std::function<void(App&, Tab)>;
// Starts the command task of a confirmed verb.
using ActionHook = std::function<void(ActionRecord)>;

// A node's NAT traversal anchor as the NODES tab shows it.
struct AnchorRecord {
  std::optional<std::string> label, stun, url;
  friend bool operator==(const AnchorRecord&, const AnchorRecord&) = default;
};

// The NAT traversal status of the console's own node. `driver`: 0 none, 2 not in this build, any
// other value a running driver (odd: active).
inline constexpr uint64_t kRtcNotInThisBuild = 2;
struct RtcStatus {
  uint64_t driver = kRtcNotInThisBuild;
  uint64_t attempts = 0, successes = 0, failures = 0, abandons = 0;
  friend bool operator==(const RtcStatus&, const RtcStatus&) = default;
};

struct AppParts {
  std::shared_ptr<grivix::PublishedSnapshot> state;
  std::shared_ptr<const DroxClient> client;  // none: no runtime (tests)
  uint64_t local_node_id = 0;
  std::string cluster = "local";
  std::shared_ptr<InFlightCommands> in_flight = std::make_shared<InFlightCommands>();
  Rings rings;
  std::shared_ptr<StreamCounters> log_counters = std::make_shared<StreamCounters>();
  std::shared_ptr<StatusChannel> status = std::make_shared<StatusChannel>();
  SubnetSource subnets;                          // none: no node
  std::shared_ptr<const mesh::NodeTables> node;  // the gateway views' node; none: no node
  std::shared_ptr<const fold::AggregatorDaemon> aggregator;  // the client's; none: no aggregator
  std::filesystem::path proc_root = "/proc";     // where this host's figures are read
  BookmarkStore bookmarks;                       // as start-up loaded it
  // The local blob-storage adapters the DATAFORTS row reads; start-up gives none.
  std::vector<std::shared_ptr<dataforts::MeshBlobAdapter>> blob_adapters;
  ExportHook exports;                            // none: e does nothing
  ActionHook actions;                            // none: confirming runs nothing
};

// What the UI loop needs of the terminal: one frame drawn by `App::render`, and the next input
// event within a timeout (nothing when it passed). Errors end the loop.
class LoopTerminal {
 public:
  virtual ~LoopTerminal() = default;
  virtual Status<ErrorReport> draw(const App& app) = 0;
  virtual Result<std::optional<term::Event>, ErrorReport> wait(Nanos timeout) = 0;
};

class App {
 public:
  App(AppParts parts, MonoTime now);

  // --- the loop ---
  void render(widgets::Buffer& buf) const;
  // One key press: to the open modal only; else, with Ctrl, Alt or Super letters dropped (Ctrl+C
  // passes), through the page, search and tab layers. A paste never comes here: the loop ignores
  // it, like every event but a key press.
  void on_key(const term::Key& key);
  // The layers under the modal, first active first: the daemon page, the node page, the subnet
  // page (each passes on only navigation keys, after closing itself), the search being typed (it
  // takes every character), then the tab.
  void handle_key(const term::Key& key);
  // The modal layer: the duration box edits its text and checks it on Enter; a confirmation runs
  // its verb on Enter or Space; the pickers move (clamped) and act; Esc or q closes any other box,
  // ? closes help. Modifiers are ignored.
  void handle_modal_key(const term::Key& key);
  // Hands a confirmed verb to its command task.
  void spawn_action(ActionRecord action);
  // The tick: a fresh state copy when a new snapshot was published, the per-tick caches emptied,
  // this host's figures read again once `kHostFiguresPeriod` has passed, the status channel
  // drained, and the status cleared once it is 3 s old.
  void tick(MonoTime now);
  Status<ErrorReport> run(widgets::Screen& screen, term::Input& input, const Clock& clock);
  Status<ErrorReport> run(LoopTerminal& terminal, const Clock& clock);

  // --- page transitions ---
  // Closes the daemon page; for the local node shows its record; for another node, when the
  // state copy has it, replaces the node page (the label, when none is given, from its tags);
  // a missing node opens nothing.
  void open_node_page(uint64_t id, std::optional<std::string> label);
  void open_daemon_page(uint64_t id, grivix::DaemonView record);
  void open_subnet_page(const mesh::SubnetRow& row);
  void close_node_page() { node_page.reset(); }
  void close_daemon_page() { daemon_page.reset(); }
  void close_subnet_page() { subnet_page.reset(); }
  // The LOGS jump: remembers where it came from and the LOGS settings, then shows LOGS searching
  // for "0x{id}" at DEBUG+, live, with the pages closed. A second jump replaces the return point.
  void jump_to_logs(uint64_t id);
  // Esc on LOGS: back to the return point, if any, with the LOGS settings it saved.
  void return_from_logs();
  // The status line, set by a handler.
  void set_status(std::string text, MonoTime now) { status = std::make_pair(std::move(text), now); }

  // --- view models ---
  // Row 0 the local node, then the state's nodes in ascending id.
  std::vector<std::pair<uint64_t, grivix::NodeView>> node_rows() const;
  std::vector<DaemonGroup> groups() const { return group_view(state_.daemons); }
  std::vector<DaemonRef> daemon_rows() const;
  std::vector<DaemonRef> hosted_daemons(uint64_t node) const;
  std::optional<DaemonRef> selected_daemon() const;
  std::optional<std::string> node_label_for_id(uint64_t id) const;
  // The local subnet and the SUBNETS rows, cached until the next tick.
  std::pair<std::optional<uint32_t>, std::vector<mesh::SubnetRow>> subnet_rows() const;
  // The subnets an aggregator serves (the client's aggregator's source subnet), cached until the
  // next tick.
  std::set<subnet::SubnetId> aggregator_subnets() const;
  // Whether the console holds a mesh node (its subnets can be asked).
  bool has_node() const { return static_cast<bool>(parts_.subnets); }
  // The node gateway's export rules (none without a gateway) and the aggregator's view (none
  // without an aggregator), taken afresh at each call.
  std::optional<std::vector<subnet::GatewayExportRule>> gateway_rules() const;
  std::optional<fold::AggregatorSnapshot> aggregator_view() const;
  std::vector<uint64_t> subnet_members_in_snapshot(const SubnetPage& page) const;
  std::vector<uint64_t> pick_node_candidates(PickMode mode, uint64_t chain) const;
  std::vector<BlobRow> blob_rows_matching() const;
  std::vector<FailureRow> failure_rows_matching() const;
  std::vector<RpcCallRow> rpc_snapshot() const { return parts_.rings.rpc_calls->copy(); }
  std::optional<DaemonRef> migration_daemon(uint64_t index) const;
  void clamp_group_cursors();
  // Log lines the console lost: pushed out of the LOGS ring at its limit, or gone from the
  // runtime's state before the log stream saw them.
  uint64_t logs_dropped() const {
    return parts_.rings.logs->evicted() + parts_.log_counters->gaps.load(std::memory_order_relaxed);
  }
  grivix::NodeView local_record() const;
  // This host's figures as the last tick (or the start) read them.
  const HostFigures& host_figures() const { return host_; }

  const grivix::GrivixStateSnapshot& state() const { return state_; }
  const AppParts& parts() const { return parts_; }
  const BookmarkStore& bookmarks() const { return parts_.bookmarks; }
  // The cluster picker's rows after "local": the bookmarks, pinned first, then by name.
  std::vector<Bookmark> cluster_picker_rows() const { return drox::cluster_picker_rows(parts_.bookmarks); }
  MonoTime last_tick() const { return last_tick_; }
  // The instants a frame is drawn at (set by the loop before each frame): the header's uptime
  // counts to the first, the blob detail's ages to the second (wall-clock ms since the epoch).
  void set_frame_time(MonoTime now, uint64_t wall_ms = 0) {
    frame_time_ = now;
    frame_wall_ms_ = wall_ms;
  }
  uint64_t frame_wall_ms() const { return frame_wall_ms_; }
  uint64_t subnet_queries() const { return subnet_queries_; }

  // --- the state of the interface (read by the tabs, changed by the key layers) ---
  Tab tab = Tab::QelMap;
  std::optional<NodePage> node_page;
  std::optional<DaemonPage> daemon_page;
  std::optional<Modal> modal;
  std::optional<SubnetPage> subnet_page;
  std::optional<LogsReturn> logs_return;
  bool quit = false;
  uint64_t map_cursor = 0, nodes_cursor = 0, daemons_cursor = 0, group_cursor = 0, member_cursor = 0,
           dataforts_cursor = 0, blobs_cursor = 0, chains_cursor = 0, migrations_cursor = 0, failures_cursor = 0,
           subnets_cursor = 0, gateways_cursor = 0, aggregators_cursor = 0;
  std::string logs_search, audit_search, failures_search, blobs_search;
  bool logs_search_editing = false, audit_search_editing = false, failures_search_editing = false,
       blobs_search_editing = false;
  uint8_t logs_level = 2;  // 1 DEBUG+, 2 INFO+, 3 WARN+, 4 ERR
  bool audit_ice_only = false;
  std::optional<uint64_t> audit_limit;  // none, 25 or 100
  std::optional<std::vector<LogLine>> logs_paused;
  std::optional<std::vector<RpcCallRow>> rpc_paused;
  std::optional<std::pair<std::string, MonoTime>> status;
  const MonoTime started_at;
  std::string active_cluster;
  const uint64_t local_node_id;
  // The row cursor of a tab that names no cursor field of its own (see tabs/tab_descriptor.hpp).
  uint64_t& row_cursor(Tab t) { return row_cursors_[static_cast<size_t>(t) % kTabCount]; }
  uint64_t row_cursor(Tab t) const { return row_cursors_[static_cast<size_t>(t) % kTabCount]; }
  // Per-tick caches, reset by every tick; nothing in this build fills them.
  std::optional<std::map<uint64_t, AnchorRecord>> node_anchors;
  RtcStatus rtc_status;

 private:
  // Copies the published snapshot into `state_` when it is not the one copied last.
  void refresh_state();
  bool daemon_page_key(const term::Key& key);
  bool node_page_key(const term::Key& key);
  bool subnet_page_key(const term::Key& key);
  bool search_key(const term::Key& key);
  void tab_key_press(const term::Key& key);
  // Runs the current tab's action for `key`; false when the tab has none.
  bool run_tab_key(const tabs::TabDescriptor& current, const term::Key& key);
  static std::optional<uint8_t> node_verb_index(char32_t ch);
  void param_key(const term::Key& key);

  AppParts parts_;
  grivix::GrivixStateSnapshot state_;
  std::shared_ptr<const grivix::GrivixStateSnapshot> state_source_;  // what `state_` was copied from
  HostFigures host_;
  MonoTime host_read_at_;
  MonoTime last_tick_;
  MonoTime frame_time_;
  uint64_t frame_wall_ms_ = 0;
  // Filled by the first reader in a tick (drawing included), emptied by the tick.
  struct SubnetCache {
    bool filled = false;
    std::optional<uint32_t> local;
    std::vector<mesh::SubnetRow> rows;
    std::optional<std::set<subnet::SubnetId>> aggregated;
  };
  mutable SubnetCache subnet_cache_;
  std::array<uint64_t, kTabCount> row_cursors_{};
  mutable uint64_t subnet_queries_ = 0;
};

// "0x" and the id in lowercase hexadecimal.
std::string node_id_text(uint64_t id);

}  // namespace qel::drox
