// The page, search and tab key layers: key sequences from a given App to the fields they change.

#include "drox/src/app.hpp"
#include "tests/support/console_app.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qel::drox {
inline namespace QEL_TEST_LOCAL {

using term::Key;
using term::KeyCode;
namespace mods = term::mods;

constexpr uint64_t kOwn = test::kConsoleNode;

grivix::DaemonView keys_daemon(std::string name, uint64_t host) { return test::console_daemon(std::move(name), host); }

// The console's fixed state; every export is noted.
struct KeysFixture {
  test::ConsoleApp console;
  AppParts& parts = console.parts;
  std::vector<Tab> exported;
  KeysFixture() {
    parts.exports = [this](App&, Tab t) { exported.push_back(t); };
  }
  App app() { return App(parts, MonoTime{}); }
};

Key ch(char32_t c, uint8_t m = mods::kNone) { return Key::character(c, m); }
Key named(KeyCode c) { return Key::named(c); }

void press(App& app, const std::vector<Key>& keys) {
  for (const Key& k : keys) app.on_key(k);
}

TEST(KeyLayers, TheModifierFilterAtEachLayer) {
  KeysFixture f;
  {  // tab layer: Alt+q and Ctrl+Q are dropped, Ctrl+C quits
    App app = f.app();
    press(app, {ch('q', mods::kAlt), ch('Q', mods::kCtrl), ch('3', mods::kAlt)});
    EXPECT_FALSE(app.quit);
    EXPECT_EQ(app.tab, Tab::Daemons);  // a digit with a modifier still selects
    press(app, {ch('c', mods::kCtrl | mods::kAlt)});
    EXPECT_FALSE(app.quit);
    press(app, {ch('c', mods::kCtrl)});
    EXPECT_TRUE(app.quit);
  }
  {  // NODES: Ctrl+C quits before c means cordon
    App app = f.app();
    app.tab = Tab::Nodes;
    press(app, {ch('c', mods::kCtrl)});
    EXPECT_TRUE(app.quit);
    EXPECT_FALSE(app.modal);
  }
  {  // node page: Ctrl+C stages a cordon of the page's node; q does nothing
    App app = f.app();
    app.open_node_page(0x10, std::nullopt);
    press(app, {ch('q'), ch('c', mods::kCtrl)});
    EXPECT_FALSE(app.quit);
    ASSERT_TRUE(app.modal);
    const auto& action = std::get<ActionRecord>(*app.modal);
    EXPECT_EQ(action.verb, OperatorVerb::Cordon);
    EXPECT_EQ(action.node, 0x10u);
  }
  {  // a search: Ctrl+C types c; Alt+x is dropped before it
    App app = f.app();
    app.tab = Tab::Logs;
    press(app, {ch('/'), ch('x', mods::kAlt), ch('c', mods::kCtrl)});
    EXPECT_EQ(app.logs_search, "c");
    EXPECT_FALSE(app.quit);
  }
}

TEST(KeyLayers, PagesPassOnlyNavigationKeysAfterClosing) {
  KeysFixture f;
  App app = f.app();
  app.tab = Tab::Groups;
  app.open_daemon_page(9, keys_daemon("solo", 0x20));
  press(app, {ch('x'), ch('q'), ch('U')});
  EXPECT_TRUE(app.daemon_page);
  EXPECT_EQ(app.tab, Tab::Groups);
  EXPECT_FALSE(app.quit);
  press(app, {ch('3')});
  EXPECT_FALSE(app.daemon_page);
  EXPECT_EQ(app.tab, Tab::Daemons);
  // Esc closes a page; a second Esc does nothing off LOGS.
  app.open_node_page(0x10, std::nullopt);
  press(app, {named(KeyCode::Esc)});
  EXPECT_FALSE(app.node_page);
  press(app, {named(KeyCode::Esc)});
  EXPECT_EQ(app.tab, Tab::Daemons);
  // Right on the subnet page closes it and moves on.
  app.open_subnet_page(mesh::SubnetRow{{0x10}, subnet::SubnetId(7), false});
  press(app, {named(KeyCode::Right)});
  EXPECT_FALSE(app.subnet_page);
  EXPECT_EQ(app.tab, Tab::Groups);
}

TEST(KeyLayers, PageCursorsDrillDownsAndTheirLogsJump) {
  KeysFixture f;
  App app = f.app();
  // The node page of 0x20 hosts 7 and 9; its cursor stays within them.
  app.open_node_page(0x20, std::nullopt);
  press(app, {ch('j'), ch('j'), ch('j')});
  EXPECT_EQ(app.node_page->cursor, 1u);
  press(app, {ch('g')});
  EXPECT_EQ(app.node_page->cursor, 0u);
  press(app, {ch('G'), named(KeyCode::Enter)});
  ASSERT_TRUE(app.daemon_page);
  EXPECT_EQ(app.daemon_page->id, 9u);
  EXPECT_FALSE(app.node_page);
  // The daemon page of 9: rows are its host and the one member of "solo".
  press(app, {ch('s'), ch('s')});
  EXPECT_EQ(app.daemon_page->cursor, 1u);
  press(app, {ch('w'), ch('w'), named(KeyCode::Enter)});
  ASSERT_TRUE(app.node_page);
  EXPECT_EQ(app.node_page->id, 0x20u);
  EXPECT_EQ(app.node_page->label, "alpha");
  press(app, {ch('l')});
  EXPECT_EQ(app.tab, Tab::Logs);
  EXPECT_EQ(app.logs_search, "0x20");
  // The subnet page: Enter opens the member under the cursor among those in the state.
  app.open_subnet_page(mesh::SubnetRow{{0x99, 0x10, kOwn}, subnet::SubnetId(7), false});
  press(app, {ch('j'), ch('j'), ch('j'), named(KeyCode::Enter)});
  EXPECT_FALSE(app.subnet_page);
  ASSERT_TRUE(app.node_page);
  EXPECT_EQ(app.node_page->id, kOwn);
}

TEST(KeyLayers, TheSearchEditorTakesEveryCharacter) {
  KeysFixture f;
  App app = f.app();
  app.tab = Tab::Logs;
  press(app, {ch('/'), ch('0'), ch('q'), ch('?'), ch('/'), ch('X'), named(KeyCode::Right)});
  EXPECT_EQ(app.logs_search, "0q?/X");
  EXPECT_EQ(app.tab, Tab::Logs);
  EXPECT_FALSE(app.quit);
  EXPECT_FALSE(app.modal);
  press(app, {named(KeyCode::Backspace), named(KeyCode::Enter)});
  EXPECT_EQ(app.logs_search, "0q?/");
  EXPECT_FALSE(app.logs_search_editing);
  press(app, {ch('/'), ch('z'), named(KeyCode::Esc)});
  EXPECT_EQ(app.logs_search, "");
  EXPECT_FALSE(app.logs_search_editing);
  // Each searching tab starts its own editor; the text is kept.
  for (auto [tab, field] : {std::pair{Tab::Audit, &App::audit_search}, std::pair{Tab::Failures, &App::failures_search},
                            std::pair{Tab::Blobs, &App::blobs_search}}) {
    app.tab = tab;
    press(app, {ch('/'), ch('a'), named(KeyCode::Enter), ch('/'), ch('b'), named(KeyCode::Enter)});
    EXPECT_EQ(app.*field, "ab") << tab_title(tab);
  }
}

TEST(KeyLayers, CursorClampsByTab) {
  KeysFixture f;
  App app = f.app();
  // QEL.MAP: rows are the own node and two more, so Down stops at 2 (the node count).
  for (int i = 0; i < 5; ++i) press(app, {named(KeyCode::Down)});
  EXPECT_EQ(app.map_cursor, 2u);
  // Up from a cursor left beyond the rows only steps back one.
  app.map_cursor = 10;
  press(app, {ch('k')});
  EXPECT_EQ(app.map_cursor, 9u);
  press(app, {ch('G')});
  EXPECT_EQ(app.map_cursor, 2u);
  struct Case {
    Tab tab;
    uint64_t App::*cursor;
    uint64_t greatest;
  };
  for (const Case& c : {Case{Tab::Nodes, &App::nodes_cursor, 2}, Case{Tab::Daemons, &App::daemons_cursor, 2},
                        Case{Tab::Dataforts, &App::dataforts_cursor, 1}, Case{Tab::Chains, &App::chains_cursor, 1},
                        Case{Tab::Migrations, &App::migrations_cursor, 0}, Case{Tab::Blobs, &App::blobs_cursor, 0},
                        Case{Tab::Failures, &App::failures_cursor, 0}, Case{Tab::Subnets, &App::subnets_cursor, 0},
                        Case{Tab::Gateways, &App::gateways_cursor, 0}}) {
    app.tab = c.tab;
    press(app, {ch('s'), ch('s'), ch('s'), ch('s')});
    EXPECT_EQ(app.*c.cursor, c.greatest) << tab_title(c.tab);
    press(app, {ch('g')});
    EXPECT_EQ(app.*c.cursor, 0u) << tab_title(c.tab);
  }
  // No cursor on LOGS: nothing moves.
  app.tab = Tab::Logs;
  press(app, {ch('j'), ch('G')});
  EXPECT_EQ(app.map_cursor, 2u);
}

TEST(KeyLayers, TheGroupsAxes) {
  KeysFixture f;
  App app = f.app();
  app.tab = Tab::Groups;  // group 0 "solo" (9), group 1 "web" (3, 7)
  press(app, {named(KeyCode::Down)});
  EXPECT_EQ(app.group_cursor, 1u);
  EXPECT_EQ(app.member_cursor, 0u);
  press(app, {ch('j'), ch('j')});
  EXPECT_EQ(app.member_cursor, 1u);
  press(app, {ch('K')});
  EXPECT_EQ(app.group_cursor, 0u);
  EXPECT_EQ(app.member_cursor, 0u);
  press(app, {ch('G')});
  EXPECT_EQ(app.group_cursor, 1u);
  EXPECT_EQ(app.member_cursor, 1u);
  press(app, {named(KeyCode::Enter)});
  ASSERT_TRUE(app.daemon_page);
  EXPECT_EQ(app.daemon_page->id, 7u);
  app.close_daemon_page();
  press(app, {ch('g')});
  EXPECT_EQ(app.group_cursor, 0u);
  EXPECT_EQ(app.member_cursor, 0u);
  press(app, {ch('S'), ch('S'), ch('W')});
  EXPECT_EQ(app.group_cursor, 0u);
}

TEST(KeyLayers, FiltersPausesAndTabSwitches) {
  KeysFixture f;
  f.parts.rings.logs->push(LogLine{.seq = 1});
  App app = f.app();
  app.tab = Tab::Logs;
  app.logs_level = 4;
  press(app, {ch('f')});
  EXPECT_EQ(app.logs_level, 1);
  press(app, {ch('f'), ch('f')});
  EXPECT_EQ(app.logs_level, 3);
  press(app, {ch('p')});
  ASSERT_TRUE(app.logs_paused);
  f.parts.rings.logs->push(LogLine{.seq = 2});
  EXPECT_EQ(app.logs_paused->size(), 1u);
  press(app, {ch('p')});
  EXPECT_FALSE(app.logs_paused);
  app.tab = Tab::Qrpc;
  press(app, {ch('p')});
  EXPECT_TRUE(app.rpc_paused);
  press(app, {ch('p')});
  EXPECT_FALSE(app.rpc_paused);
  app.tab = Tab::Audit;
  std::vector<std::optional<uint64_t>> limits;
  for (int i = 0; i < 3; ++i) {
    press(app, {ch('n')});
    limits.push_back(app.audit_limit);
  }
  EXPECT_EQ(limits, (std::vector<std::optional<uint64_t>>{25, 100, std::nullopt}));
  press(app, {ch('f')});
  EXPECT_TRUE(app.audit_ice_only);
  // b selects BLOBS only from DATAFORTS.
  press(app, {ch('b')});
  EXPECT_EQ(app.tab, Tab::Audit);
  app.tab = Tab::Dataforts;
  press(app, {ch('b')});
  EXPECT_EQ(app.tab, Tab::Blobs);
  // Exports go through the hook, on the four exporting tabs only.
  for (Tab t : {Tab::Logs, Tab::Audit, Tab::Blobs, Tab::Failures, Tab::Nodes}) {
    app.tab = t;
    press(app, {ch('e')});
  }
  EXPECT_EQ(f.exported, (std::vector<Tab>{Tab::Logs, Tab::Audit, Tab::Blobs, Tab::Failures}));
  // Letter keys of the bar; ':' opens the cluster picker, '?' help.
  app.tab = Tab::QelMap;
  press(app, {ch('H')});
  EXPECT_EQ(app.tab, Tab::Subnets);
  press(app, {named(KeyCode::BackTab)});
  EXPECT_EQ(app.tab, Tab::Logs);
  press(app, {ch(':')});
  ASSERT_TRUE(app.modal);
  EXPECT_EQ(modal_kind(*app.modal), 19u);
}

TEST(KeyLayers, EnterDrillsDownPerTab) {
  KeysFixture f;
  BlobRow blob;
  blob.hash = "00ab";
  f.parts.rings.blobs->replace({blob});
  struct Case {
    Tab tab;
    std::function<void(App&)> set;
    std::function<void(const App&)> check;
  };
  const std::vector<Case> cases = {
      {Tab::QelMap, [](App&) {},
       [](const App& a) {
         ASSERT_TRUE(a.node_page);
         EXPECT_EQ(a.node_page->id, kOwn);
       }},
      {Tab::Nodes, [](App& a) { a.nodes_cursor = 2; },
       [](const App& a) {
         ASSERT_TRUE(a.node_page);
         EXPECT_EQ(a.node_page->id, 0x20u);
       }},
      {Tab::Nodes, [](App& a) { a.nodes_cursor = 3; }, [](const App& a) { EXPECT_FALSE(a.node_page); }},
      {Tab::Daemons, [](App& a) { a.daemons_cursor = 1; },
       [](const App& a) {
         ASSERT_TRUE(a.daemon_page);
         EXPECT_EQ(a.daemon_page->id, 3u);
       }},
      {Tab::Dataforts, [](App& a) { a.dataforts_cursor = 1; },
       [](const App& a) {
         ASSERT_TRUE(a.node_page);
         EXPECT_EQ(a.node_page->id, 0x20u);
       }},
      {Tab::Dataforts, [](App&) {},
       [](const App& a) {
         ASSERT_TRUE(a.node_page);
         EXPECT_EQ(a.node_page->label, "local");
       }},
      {Tab::Blobs, [](App& a) { a.blobs_cursor = 7; },
       [](const App& a) {
         ASSERT_TRUE(a.modal);
         EXPECT_EQ(std::get<BlobDetailModal>(*a.modal).row.hash, "00ab");
       }},
      {Tab::Blobs, [](App& a) { a.blobs_search = "ff"; }, [](const App& a) { EXPECT_FALSE(a.modal); }},
      {Tab::Migrations, [](App&) {},
       [](const App& a) {
         ASSERT_TRUE(a.daemon_page);
         EXPECT_EQ(a.daemon_page->id, 7u);
       }},
      {Tab::Migrations, [](App& a) { a.migrations_cursor = 1; }, [](const App& a) { EXPECT_FALSE(a.daemon_page); }},
      {Tab::Subnets, [](App&) {}, [](const App& a) { EXPECT_FALSE(a.subnet_page); }},
      {Tab::Chains, [](App&) {}, [](const App& a) { EXPECT_FALSE(a.node_page || a.daemon_page || a.modal); }},
  };
  for (const Case& c : cases) {
    App app = f.app();
    app.tab = c.tab;
    c.set(app);
    press(app, {named(KeyCode::Enter)});
    SCOPED_TRACE(tab_title(c.tab));
    c.check(app);
  }
}

TEST(KeyLayers, EscOnLogsReturnsFromAJump) {
  KeysFixture f;
  App app = f.app();
  app.tab = Tab::Daemons;
  press(app, {ch('l')});  // the daemon under the cursor: 9 ("solo" comes first)
  EXPECT_EQ(app.tab, Tab::Logs);
  EXPECT_EQ(app.logs_search, "0x9");
  press(app, {named(KeyCode::Esc)});
  EXPECT_EQ(app.tab, Tab::Daemons);
  EXPECT_EQ(app.logs_search, "");
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::drox
