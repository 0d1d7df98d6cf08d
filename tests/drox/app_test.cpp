// The App: its frame read back from the cell buffer, the quit and tab keys, the tick, the page
// transitions with the LOGS jump, and the view models.

#include "drox/src/app.hpp"
#include "drox/src/widgets/buffer.hpp"
#include "tests/support/console_app.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

namespace qel::drox {
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;
using term::Key;
using term::KeyCode;
namespace mods = term::mods;

// The console's own node id, handed to the App as parts.local_node_id; the tests below find it in
// node_rows even with an empty snapshot, and open its node page although sample_state holds no
// such node.
constexpr uint64_t kLocal = 0x40951007a62c43a5;

// Each app() builds a new App from the same parts, so a snapshot published before app() is seen at
// once, while one published after it reaches the App only on its next tick (see AppTick).
struct Fixture {
  std::shared_ptr<grivix::PublishedSnapshot> state = std::make_shared<grivix::PublishedSnapshot>();
  AppParts parts;
  Fixture() {
    parts.state = state;
    parts.local_node_id = kLocal;
    // A root with nothing under it, so the App reads no host figures and must show them as absent.
    parts.proc_root = "/nonexistent-proc";
  }
  App app() { return App(parts, MonoTime{}); }
};

grivix::DaemonView daemon(std::string name, uint64_t host = 0) { return test::console_daemon(std::move(name), host); }

// Two nodes, 0x20 carrying the cap "host:alpha" (its label becomes "alpha") and 0x10 with none;
// three daemons, ids 7 and 3 in "web#replica" and 9 alone as "solo"; chain 5 held by 0x20 then
// 0x10. The ordering and picker tests below rely on these exact ids.
grivix::GrivixStateSnapshot sample_state() {
  grivix::GrivixStateSnapshot s;
  grivix::NodeView tagged;
  tagged.report = grivix::NodeReport{};
  tagged.report->caps = {"host:alpha"};
  s.nodes[0x20] = tagged;
  s.nodes[0x10] = grivix::NodeView{};
  s.daemons.emplace(grivix::DaemonKey{"web#replica", 7}, daemon("web#replica", 0x20));
  s.daemons.emplace(grivix::DaemonKey{"web#replica", 3}, daemon("web#replica", 0x10));
  s.daemons.emplace(grivix::DaemonKey{"solo", 9}, daemon("solo", 0x20));
  s.chains[5] = grivix::ChainView{std::nullopt, {0x20, 0x10}, std::nullopt};
  return s;
}

// Widths 0 to 5 by heights 0 to 3, zero included: the test passes only if render completes on
// every one of these sizes.
TEST(AppFrame, ATinyTerminalIsDrawnWithoutFault) {
  Fixture f;
  App app = f.app();
  for (uint16_t w : {0, 1, 2, 5}) {
    for (uint16_t h : {0, 1, 2, 3}) {
      widgets::Buffer buf(widgets::Rect{0, 0, w, h});
      app.render(buf);
    }
  }
  SUCCEED();
}

// Only a plain q and Ctrl-C quit; Q, Alt-q, Ctrl-q and Esc do nothing. Right from QelMap goes to
// Nodes and Left wraps round to Audit.
TEST(AppKeys, QAndCtrlCQuitTabKeysSelectOtherKeysDoNothing) {
  struct Case {
    Key key;
    bool quits;
    Tab tab;
  };
  Fixture f;
  for (const Case& c : {Case{Key::character('q'), true, Tab::QelMap},
                        Case{Key::character('c', mods::kCtrl), true, Tab::QelMap},
                        Case{Key::character('Q'), false, Tab::QelMap},
                        Case{Key::character('q', mods::kAlt), false, Tab::QelMap},
                        Case{Key::character('q', mods::kCtrl), false, Tab::QelMap},
                        Case{Key::named(KeyCode::Esc), false, Tab::QelMap},
                        Case{Key::character('3'), false, Tab::Daemons},
                        Case{Key::character('X'), false, Tab::Failures},
                        Case{Key::named(KeyCode::Right), false, Tab::Nodes},
                        Case{Key::named(KeyCode::Left), false, Tab::Audit}}) {
    // A fresh App per case, so each key is judged from the start tab QelMap.
    App app = f.app();
    app.on_key(c.key);
    EXPECT_EQ(app.quit, c.quits) << c.key.text();
    EXPECT_EQ(app.tab, c.tab) << c.key.text();
  }
}

TEST(AppState, StartsOnQelMapWithNothingOpen) {
  Fixture f;
  App app = f.app();
  EXPECT_EQ(app.tab, Tab::QelMap);
  EXPECT_FALSE(app.node_page || app.daemon_page || app.subnet_page || app.logs_return);
  EXPECT_EQ(app.logs_level, 2);
  EXPECT_FALSE(app.audit_limit);
  EXPECT_EQ(app.active_cluster, "local");
  EXPECT_FALSE(app.quit);
}

// Two sends before one tick: only the newest, "second", is kept. With t0 at 120 ms, the status is
// still there at t0 + 2900 ms and gone at t0 + 3000 ms, so it lasts under three seconds and is
// dropped once exactly three seconds have passed.
TEST(AppTick, AFreshStateCopyAndTheNewestStatusKeptUntilThreeSecondsOld) {
  Fixture f;
  App app = f.app();
  grivix::GrivixStateSnapshot next;
  next.nodes[7] = grivix::NodeView{};
  f.state->publish(next);
  // Published after the App was built, so the App's copy is still empty until tick.
  EXPECT_TRUE(app.state().nodes.empty());
  f.parts.status->send("first");
  f.parts.status->send("second");
  const MonoTime t0 = MonoTime{} + 120ms;
  app.tick(t0);
  EXPECT_EQ(app.state().nodes.size(), 1u);
  ASSERT_TRUE(app.status);
  EXPECT_EQ(app.status->first, "second");
  app.tick(t0 + 2900ms);
  EXPECT_TRUE(app.status);
  app.tick(t0 + 3000ms);
  EXPECT_FALSE(app.status);
  EXPECT_EQ(app.last_tick(), t0 + 3000ms);
}

// Opening a node that is not in the snapshot (0x99) still closes the open daemon page. The node
// and daemon pages are never open together: opening the daemon page at the end closes the node
// page.
TEST(AppPages, ANodeMissingFromTheStateOpensNothingAndClosesTheDaemonPage) {
  Fixture f;
  f.state->publish(sample_state());
  App app = f.app();
  app.open_daemon_page(9, daemon("solo"));
  app.open_node_page(0x99, std::nullopt);
  EXPECT_FALSE(app.daemon_page);
  EXPECT_FALSE(app.node_page);
  app.open_node_page(0x20, std::nullopt);
  ASSERT_TRUE(app.node_page);
  EXPECT_EQ(app.node_page->label, "alpha");
  // The own node opens even though sample_state lacks it; its record carries the version 0.37.0
  // asserted here.
  app.open_node_page(kLocal, "local");
  ASSERT_TRUE(app.node_page);
  EXPECT_EQ(app.node_page->id, kLocal);
  EXPECT_EQ(app.node_page->record.report->version, "0.37.0");
  // No figure readable under the fixture's proc root: shown as "—", never made up.
  EXPECT_FALSE(app.node_page->record.report->cpu_1m);
  app.open_daemon_page(9, daemon("solo"));
  EXPECT_FALSE(app.node_page);
}

// jump_to_logs saves the tab or page, the search and the level, then sets the search to the id in
// hex and the level to 1, and clears any pause. return_from_logs restores all three and clears the
// return point.
TEST(AppLogsJump, ReturnsToTheTabOrPageOfTheLatestJump) {
  Fixture f;
  f.state->publish(sample_state());

  // From a tab.
  App app = f.app();
  app.tab = Tab::Nodes;
  app.logs_search = "old";
  app.logs_level = 3;
  app.jump_to_logs(0xa96f);
  EXPECT_EQ(app.tab, Tab::Logs);
  EXPECT_EQ(app.logs_search, "0xa96f");
  EXPECT_EQ(app.logs_level, 1);
  EXPECT_FALSE(app.logs_paused);
  app.return_from_logs();
  EXPECT_EQ(app.tab, Tab::Nodes);
  EXPECT_EQ(app.logs_search, "old");
  EXPECT_EQ(app.logs_level, 3);
  EXPECT_FALSE(app.logs_return);
  // Esc without a return point changes nothing.
  app.tab = Tab::Logs;
  app.return_from_logs();
  EXPECT_EQ(app.tab, Tab::Logs);
  EXPECT_EQ(app.logs_search, "old");

  // From a daemon page: it comes back with its cursor over LOGS.
  app.open_daemon_page(9, daemon("solo"));
  app.daemon_page->cursor = 4;
  app.logs_paused = std::vector<LogLine>{};
  app.jump_to_logs(9);
  EXPECT_FALSE(app.daemon_page);
  EXPECT_FALSE(app.logs_paused);
  // A second jump, from the node page, replaces the return point.
  app.open_node_page(0x20, std::nullopt);
  app.jump_to_logs(0x20);
  EXPECT_EQ(app.logs_search, "0x20");
  app.return_from_logs();
  ASSERT_TRUE(app.node_page);
  EXPECT_EQ(app.node_page->id, 0x20u);
  EXPECT_FALSE(app.daemon_page);
  EXPECT_EQ(app.tab, Tab::Logs);
  EXPECT_EQ(app.logs_search, "0x9");
  // And the first jump's return point is gone.
  app.close_node_page();
  app.return_from_logs();
  EXPECT_FALSE(app.daemon_page);
}

// With an empty snapshot the own node is the only row. With sample_state the own node comes first,
// then the others by ascending id: 0x10, then 0x20.
TEST(AppViews, NodeAndDaemonRows) {
  Fixture f;
  App empty = f.app();
  ASSERT_EQ(empty.node_rows().size(), 1u);
  EXPECT_EQ(empty.node_rows()[0].first, kLocal);

  f.state->publish(sample_state());
  App app = f.app();
  const auto nodes = app.node_rows();
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[1].first, 0x10u);
  EXPECT_EQ(nodes[2].first, 0x20u);
  // Groups: "solo" (standalone) before "web" (replica); members by id.
  const auto rows = app.daemon_rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].id, 9u);
  EXPECT_EQ(rows[1].id, 3u);
  EXPECT_EQ(rows[2].id, 7u);
  const auto hosted = app.hosted_daemons(0x20);
  ASSERT_EQ(hosted.size(), 2u);
  EXPECT_EQ(hosted[0].id, 7u);
  EXPECT_EQ(hosted[1].id, 9u);

  // selected_daemon depends on what is open: on Daemons it indexes daemon_rows (cursor 3 is one
  // past the end, so none); on Groups it uses group_cursor then member_cursor (group 1 is web,
  // member 1 is id 7). An open daemon page wins over both, and on Chains with no page nothing is
  // selected.
  app.tab = Tab::Daemons;
  app.daemons_cursor = 1;
  EXPECT_EQ(app.selected_daemon()->id, 3u);
  app.daemons_cursor = 3;
  EXPECT_FALSE(app.selected_daemon());
  app.tab = Tab::Groups;
  app.group_cursor = 1;
  app.member_cursor = 1;
  EXPECT_EQ(app.selected_daemon()->id, 7u);
  app.open_daemon_page(9, daemon("solo"));
  EXPECT_EQ(app.selected_daemon()->id, 9u);
  app.tab = Tab::Chains;
  app.close_daemon_page();
  EXPECT_FALSE(app.selected_daemon());

  // There are two groups and web has two members, so both cursors clamp from 10 down to index 1.
  app.group_cursor = 10;
  app.member_cursor = 10;
  app.clamp_group_cursors();
  EXPECT_EQ(app.group_cursor, 1u);
  EXPECT_EQ(app.member_cursor, 1u);
  EXPECT_EQ(empty.groups().size(), 0u);

  EXPECT_EQ(app.node_label_for_id(0x20), "alpha");
  EXPECT_EQ(app.node_label_for_id(0x10), std::nullopt);
  // 0xa96f is in no snapshot here, yet it still gets a label.
  EXPECT_EQ(app.node_label_for_id(0xa96f), "main-stage");
}

TEST(AppViews, PickCandidatesAndTheMigrationPlaceholder) {
  Fixture f;
  grivix::GrivixStateSnapshot s = sample_state();
  s.nodes[kLocal] = grivix::NodeView{};
  grivix::MigrationRow gone;
  gone.daemon_origin = 0xdead;
  gone.source_node = 0x10;
  gone.elapsed_ms = 1500;
  grivix::MigrationRow known;
  known.daemon_origin = 7;
  s.migrations = grivix::SharedRows<grivix::MigrationRow>({gone, known});
  f.state->publish(s);
  App app = f.app();
  // Evict lists chain 5's holders as 0x20, 0x10, and a chain that does not exist (6) gives none;
  // Cutover returns the same two nodes in the other order.
  EXPECT_EQ(app.pick_node_candidates(PickMode::Evict, 5), (std::vector<uint64_t>{0x20, 0x10}));
  EXPECT_TRUE(app.pick_node_candidates(PickMode::Evict, 6).empty());
  EXPECT_EQ(app.pick_node_candidates(PickMode::Cutover, 5), (std::vector<uint64_t>{0x10, 0x20}));

  // Row 0's origin 0xdead matches no daemon, so a placeholder is built: its name is prefixed
  // "(migrating)", its host is the row's source node, since_ms comes from elapsed_ms, its status
  // is running and its lifecycle idle. Row 1's origin 7 resolves to the real daemon; index 2 is
  // past the two rows.
  const auto placeholder = app.migration_daemon(0);
  ASSERT_TRUE(placeholder);
  EXPECT_EQ(placeholder->id, 0xdeadu);
  EXPECT_EQ(placeholder->record.name, "(migrating) 0xdead");
  EXPECT_EQ(placeholder->record.host, 0x10u);
  EXPECT_EQ(placeholder->record.since_ms, 1500u);
  EXPECT_EQ(placeholder->record.status, grivix::kDaemonRunning);
  EXPECT_TRUE(placeholder->record.lifecycle.is_idle());
  EXPECT_EQ(app.migration_daemon(1)->record.name, "web#replica");
  EXPECT_FALSE(app.migration_daemon(2));
}

// Blob search matches part of the hash and failure search matches the reason or the source, in
// either case regardless of letter case. With no search set, every row matches.
TEST(AppViews, SearchesMatchIgnoringCase) {
  Fixture f;
  BlobRow a;
  a.hash = "00abc1";
  BlobRow b;
  b.hash = "ffff";
  f.parts.rings.blobs->replace({a, b});
  FailureRow disk;
  disk.reason = "disk full";
  FailureRow other;
  other.source = "net";
  f.parts.rings.failures->push(disk);
  f.parts.rings.failures->push(other);
  App app = f.app();
  EXPECT_EQ(app.blob_rows_matching().size(), 2u);
  app.blobs_search = "ABC";
  ASSERT_EQ(app.blob_rows_matching().size(), 1u);
  EXPECT_EQ(app.blob_rows_matching()[0].hash, "00abc1");
  app.failures_search = "Disk";
  ASSERT_EQ(app.failure_rows_matching().size(), 1u);
  EXPECT_EQ(app.failure_rows_matching()[0].reason, "disk full");
  app.failures_search = "NET";
  EXPECT_EQ(app.failure_rows_matching().size(), 1u);
  EXPECT_TRUE(app.rpc_snapshot().empty());
}

// A ring of 2 given 5 lines evicts 3; adding the 4 stream gaps gives 7.
TEST(AppViews, TheLogsDroppedCountIsRingEvictionsPlusStreamGaps) {
  Fixture f;
  f.parts.rings.logs = std::make_shared<LogRing>(2);
  App app = f.app();
  EXPECT_EQ(app.logs_dropped(), 0u);
  for (uint64_t s = 1; s <= 5; ++s) f.parts.rings.logs->push(LogLine{.seq = s});
  f.parts.log_counters->gaps += 4;
  EXPECT_EQ(app.logs_dropped(), 3u + 4u);
}

// The subnet answer is cached for the tick: clearing the answer changes nothing and the callback
// is not asked again until tick, after which the new empty answer shows. The local subnet is the
// id of the row whose flag is true.
TEST(AppViews, SubnetRowsAskTheNodeOncePerTick) {
  Fixture f;
  int asked = 0;
  std::vector<mesh::SubnetRow> answer = {mesh::SubnetRow{{kLocal, 0x10}, subnet::SubnetId(0x0a000000), true}};
  f.parts.subnets = [&] {
    ++asked;
    return answer;
  };
  grivix::GrivixStateSnapshot s;
  s.nodes[0x10] = grivix::NodeView{};
  f.state->publish(s);
  App app = f.app();
  auto [local, rows] = app.subnet_rows();
  EXPECT_EQ(local, 0x0a000000u);
  ASSERT_EQ(rows.size(), 1u);
  answer.clear();
  EXPECT_EQ(app.subnet_rows().second.size(), 1u);
  EXPECT_EQ(asked, 1);
  app.tick(MonoTime{} + 120ms);
  EXPECT_TRUE(app.subnet_rows().second.empty());
  EXPECT_EQ(asked, 2);

  // Of the members 0x99, 0x10 and kLocal, 0x99 is dropped because it is not in the snapshot;
  // kLocal is kept though the snapshot lacks it, and the input order is kept.
  app.open_subnet_page(mesh::SubnetRow{{0x99, 0x10, kLocal}, subnet::SubnetId(7), false});
  ASSERT_TRUE(app.subnet_page);
  EXPECT_EQ(app.subnet_members_in_snapshot(*app.subnet_page), (std::vector<uint64_t>{0x10, kLocal}));

  // Without a node there are no rows.
  Fixture none;
  App bare = none.app();
  EXPECT_TRUE(bare.subnet_rows().second.empty());
  EXPECT_FALSE(bare.subnet_rows().first);
}


// While a modal is open it takes every key: neither Ctrl-C nor a tab key reaches the App, so
// nothing quits and the tab stays QelMap. Help closes on ?, q, Ctrl-q, Esc, Enter and space; the
// picker ignores ? but closes on q and Enter.
TEST(AppModal, AnOpenModalTakesEveryKeyAndClosesByItsOwnKeys) {
  struct Case {
    Modal modal;
    Key key;
    bool stays_open;
  };
  const Modal help = HelpModal{};
  const Modal pick = PickNodeModal{PickMode::Evict, 5, 0};
  for (const Case& c : {Case{help, Key::character('?'), false}, Case{help, Key::character('q'), false},
                        Case{help, Key::character('q', mods::kCtrl), false}, Case{help, Key::named(KeyCode::Esc), false},
                        Case{help, Key::named(KeyCode::Enter), false}, Case{help, Key::character(' '), false},
                        Case{help, Key::character('3'), true}, Case{help, Key::character('c', mods::kCtrl), true},
                        Case{help, Key::named(KeyCode::Right), true}, Case{pick, Key::character('?'), true},
                        Case{pick, Key::character('q'), false}, Case{pick, Key::named(KeyCode::Enter), false}}) {
    Fixture f;
    App app = f.app();
    app.modal = c.modal;
    app.on_key(c.key);
    EXPECT_EQ(app.modal.has_value(), c.stays_open) << c.key.text();
    EXPECT_FALSE(app.quit) << c.key.text();
    EXPECT_EQ(app.tab, Tab::QelMap) << c.key.text();
  }
}

TEST(AppModal, QuestionMarkOpensHelpAndTheKindsAreNumbered) {
  Fixture f;
  App app = f.app();
  app.on_key(Key::character('?'));
  ASSERT_TRUE(app.modal);
  // These numbers are pinned exactly, so reordering or adding kinds must keep them.
  EXPECT_EQ(modal_kind(*app.modal), 16u);
  EXPECT_EQ(modal_kind(PickNodeModal{}), 17u);
  EXPECT_EQ(modal_kind(ParamInputModal{}), 18u);
  EXPECT_EQ(modal_kind(BlobDetailModal{}), 20u);
}

TEST(AppModal, TheHelpBoxIsDrawnOverTheFrameUntilClosed) {
  Fixture f;
  App app = f.app();
  widgets::Buffer buf(widgets::Rect{0, 0, 200, 50});
  app.on_key(Key::character('?'));
  app.render(buf);
  // The help box sits at row 3 while row 0 still draws the header, so the box overlays the frame
  // instead of replacing it.
  EXPECT_NE(buf.row_text(3).find("DROX KEYBINDINGS"), std::string::npos) << buf.row_text(3);
  EXPECT_NE(buf.row_text(0).find("v0.37.0"), std::string::npos);
  app.on_key(Key::named(KeyCode::Esc));
  widgets::Buffer after(widgets::Rect{0, 0, 200, 50});
  app.render(after);
  EXPECT_EQ(after.row_text(3).find("DROX KEYBINDINGS"), std::string::npos);
}

TEST(AppModal, ThePickerCursorStopsAtBothEnds) {
  Fixture f;
  f.state->publish(sample_state());  // chain 5 held by 0x20 and 0x10
  App app = f.app();
  app.modal = PickNodeModal{PickMode::Evict, 5, 0};
  const auto rows = app.pick_node_candidates(PickMode::Evict, 5).size();
  ASSERT_GE(rows, 1u);
  // Up at 0 stays at 0; j pressed past the end stops at the last row, and w moves back up by one.
  app.on_key(Key::named(KeyCode::Up));
  EXPECT_EQ(std::get<PickNodeModal>(*app.modal).cursor, 0u);
  for (size_t i = 0; i < rows + 3; ++i) app.on_key(Key::character('j'));
  EXPECT_EQ(std::get<PickNodeModal>(*app.modal).cursor, rows - 1);
  app.on_key(Key::character('w'));
  EXPECT_EQ(std::get<PickNodeModal>(*app.modal).cursor, rows > 1 ? rows - 2 : 0u);
}

TEST(AppModal, TheDurationBoxTakesTextUpToItsLimitAndOnlyEscClosesIt) {
  Fixture f;
  App app = f.app();
  app.modal = ParamInputModal{};
  // q is typed as text here instead of closing the box, and a non-ASCII é is accepted.
  for (char ch : std::string_view("5mq")) app.on_key(Key::character(static_cast<char32_t>(ch)));
  app.on_key(Key::character(U'\u00e9'));
  EXPECT_EQ(std::get<ParamInputModal>(*app.modal).text, "5mq\u00e9");
  // é is two bytes in UTF-8, yet two Backspaces leave "5m": each Backspace removes a whole
  // character, not a byte.
  app.on_key(Key::named(KeyCode::Backspace));
  app.on_key(Key::named(KeyCode::Backspace));
  EXPECT_EQ(std::get<ParamInputModal>(*app.modal).text, "5m");
  // Forty 9s stop at kMaxChars, and forty Backspaces on a shorter text stop at empty.
  for (int i = 0; i < 40; ++i) app.on_key(Key::character('9'));
  EXPECT_EQ(std::get<ParamInputModal>(*app.modal).text.size(), ParamInputModal::kMaxChars);
  for (int i = 0; i < 40; ++i) app.on_key(Key::named(KeyCode::Backspace));
  EXPECT_EQ(std::get<ParamInputModal>(*app.modal).text, "");
  app.on_key(Key::named(KeyCode::Esc));
  EXPECT_FALSE(app.modal);
}

TEST(AppModal, EnterOnBlobDetailOpensTheHostsNodePage) {
  Fixture f;
  App app = f.app();
  // The third field is the host's node id, which Enter opens as a node page after closing the
  // modal.
  app.modal = BlobDetailModal{BlobRow{}, "local", kLocal};
  app.on_key(Key::named(KeyCode::Enter));
  EXPECT_FALSE(app.modal);
  ASSERT_TRUE(app.node_page);
  EXPECT_EQ(app.node_page->id, kLocal);
}

// node_anchors and rtc_status are caches cleared on every tick; the reset status equals a default
// RtcStatus, whose driver is 2.
TEST(AppTick, ThePerTickCachesAreReset) {
  Fixture f;
  App app = f.app();
  EXPECT_FALSE(app.node_anchors);
  EXPECT_EQ(app.rtc_status, RtcStatus{});
  EXPECT_EQ(app.rtc_status.driver, 2u);
  app.node_anchors.emplace();
  (*app.node_anchors)[1] = AnchorRecord{"a", std::nullopt, std::nullopt};
  app.rtc_status.driver = 1;
  app.rtc_status.attempts = 8;
  app.tick(MonoTime{} + 120ms);
  EXPECT_FALSE(app.node_anchors);
  EXPECT_EQ(app.rtc_status.driver, 2u);
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::drox
