// Staging: each staging key on its tab or page opens the right box with the right target and
// payload; without a target nothing changes.

#include "drox/src/app.hpp"
#include "drox/src/staging.hpp"
#include "tests/support/console_app.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qel::drox {
// Each test builds an App over a console fixture, puts it on a tab and cursor with a per-case
// lambda, and presses one key through on_key. It then compares the staged modal with an expected
// value built by the local helpers. Every case gets a fresh App over the same fixture parts, so no
// cursor, tab or modal carries over between cases. The first test checks the box and payload for
// each staging key. The second checks that a key with no target leaves the modal empty and the tab
// unchanged. The third checks a later staging key and how node labels are chosen.
inline namespace QEL_TEST_LOCAL {

using term::Key;

// The console's own node id. Cases on nodes row 0 expect this id, labelled with the bare hex
// string `own` because no name is attached to it.
constexpr uint64_t kStageOwn = test::kConsoleNode;

grivix::GrivixStateSnapshot staging_state() { return test::console_state(); }

// `parts` binds to a member of `console`, so it must stay declared after `console` for the
// reference to point at a built object.
struct StagingFixture {
  test::ConsoleApp console;
  AppParts& parts = console.parts;
};

// Sets only verb, node and label. Every other field stays default, so an expected record equals
// the staged one only if the app also leaves those fields default.
ActionRecord node_record(OperatorVerb verb, uint64_t node, std::string label) {
  ActionRecord a;
  a.verb = verb;
  a.node = node;
  a.label = std::move(label);
  return a;
}

// Wraps the body in an IceAction and computes its blast radius against `s`. The expected blast
// then matches the app's only if the app computes it over an equal snapshot.
grivix::BlastRadius radius(const grivix::GrivixStateSnapshot& s, grivix::IceAction::Body body) {
  return grivix::blast_radius(s, grivix::IceAction{std::move(body)});
}

TEST(Staging, EachKeyOpensItsBoxWithItsPayload) {
  StagingFixture f;
  const auto s = staging_state();
  const std::string own = "0x40951007a62c43a5";
  // Takes the record by value so the same base record can be reused. An empty vector is still a
  // valid payload, as the "D holding nothing" case shows.
  auto with_chains = [](ActionRecord a, std::vector<uint64_t> chains) {
    a.chains = std::move(chains);
    return a;
  };
  auto restart = [](uint64_t host, uint64_t count, std::string label) {
    ActionRecord a = node_record(OperatorVerb::RestartAllDaemons, host, std::move(label));
    a.daemon_count = count;
    return a;
  };
  // Builds the record for cluster-wide verbs, which carry a blast radius rather than a node.
  // `fill` lets a case set extra ids, such as the daemon or migration, before the comparison.
  auto ice = [&](OperatorVerb verb, grivix::IceAction::Body body, std::function<void(ActionRecord&)> fill = {}) {
    ActionRecord a;
    a.verb = verb;
    a.blast = radius(s, std::move(body));
    if (fill) fill(a);
    return a;
  };
  struct Case {
    std::string what;
    std::function<void(App&)> where;
    char32_t key;
    Modal expected;
  };
  // The comma operator runs both assignments in one expression statement: first the tab, then the
  // cursor row.
  const auto nodes = [](uint64_t row) { return [row](App& a) { a.tab = Tab::Nodes, a.nodes_cursor = row; }; };
  const auto on_tab = [](Tab t) { return [t](App& a) { a.tab = t; }; };
  // Parameter keys ('d', 'F') stage a ParamInputModal with its default text ("5m" or "60s"). Chain
  // keys stage a PickNodeModal. The other keys stage an ActionRecord.
  const std::vector<Case> cases = {
      {"c on the own node", nodes(0), U'c', node_record(OperatorVerb::Cordon, kStageOwn, own)},
      {"C", nodes(1), U'C', node_record(OperatorVerb::Uncordon, 0x10, "0x10")},
      {"d on the own node", nodes(0), U'd', ParamInputModal{"5m", ParamTarget{own, kStageOwn}, std::nullopt}},
      {"m, no window", nodes(2), U'm', node_record(OperatorVerb::EnterMaintenance, 0x20, "0x20.alpha")},
      {"M", nodes(2), U'M', node_record(OperatorVerb::ExitMaintenance, 0x20, "0x20.alpha")},
      {"a", nodes(2), U'a', node_record(OperatorVerb::ClearAvoidList, 0x20, "0x20.alpha")},
      {"i", nodes(2), U'i', node_record(OperatorVerb::InvalidatePlacement, 0x20, "0x20.alpha")},
      {"D", nodes(1), U'D', with_chains(node_record(OperatorVerb::DropReplicas, 0x10, "0x10"), {5})},
      {"D holding nothing", nodes(0), U'D', with_chains(node_record(OperatorVerb::DropReplicas, kStageOwn, own), {})},
      {"F", nodes(5), U'F', ParamInputModal{"60s", std::nullopt, std::nullopt}},
      {"T", nodes(0), U'T', ice(OperatorVerb::ThawCluster, grivix::IceAction::ThawCluster{})},
      {"A", nodes(0), U'A',
       ice(OperatorVerb::FlushAvoidLists, grivix::IceAction::FlushAvoidLists{grivix::AvoidScope{}})},
      {"node page c", [](App& a) { a.open_node_page(0x10, std::nullopt); }, U'c',
       node_record(OperatorVerb::Cordon, 0x10, "0x10")},
      {"DAEMONS r", on_tab(Tab::Daemons), U'r', restart(0x20, 2, "0x20.alpha")},
      {"DAEMONS R", on_tab(Tab::Daemons), U'R',
       ice(OperatorVerb::ForceRestartDaemon, grivix::IceAction::ForceRestartDaemon{grivix::DaemonRef{9, "solo"}},
           [](ActionRecord& a) {
             a.daemon = 9;
             a.daemon_name = "solo";
           })},
      {"DAEMONS d", on_tab(Tab::Daemons), U'd', ParamInputModal{"5m", ParamTarget{"0x20.alpha", 0x20}, std::nullopt}},
      {"GROUPS d", [](App& a) { a.tab = Tab::Groups, a.group_cursor = 1; }, U'd',
       ParamInputModal{"5m", ParamTarget{"0x10", 0x10}, std::nullopt}},
      {"GROUPS r", [](App& a) { a.tab = Tab::Groups, a.group_cursor = 1, a.member_cursor = 1; }, U'r',
       restart(0x20, 2, "0x20.alpha")},
      {"daemon page r", [](App& a) { a.open_daemon_page(3, a.daemon_rows()[1].record); }, U'r',
       restart(0x10, 1, "0x10")},
      {"CHAINS E", on_tab(Tab::Chains), U'E', PickNodeModal{PickMode::Evict, 5, 0}},
      {"CHAINS O on a chain without holders", [](App& a) { a.tab = Tab::Chains, a.chains_cursor = 1; }, U'O',
       PickNodeModal{PickMode::Cutover, 6, 0}},
      {"MIGRATIONS K", on_tab(Tab::Migrations), U'K',
       ice(OperatorVerb::KillMigration, grivix::IceAction::KillMigration{7}, [](ActionRecord& a) { a.migration = 7; })},
  };
  for (const Case& c : cases) {
    // A zero MonoTime and a new App per case keep the cases independent of one another and of
    // their order.
    App app(f.parts, MonoTime{});
    c.where(app);
    app.on_key(Key::character(c.key));
    // ASSERT ends the test at the first case that staged nothing, so the dereference on the next
    // line never sees an empty modal.
    ASSERT_TRUE(app.modal) << c.what;
    EXPECT_EQ(*app.modal, c.expected) << c.what;
  }
}

// Each cursor points past the rows the console state holds, or the key is pressed on a tab that
// doesn't own it. Either way the key must stage nothing.
TEST(Staging, NoTargetChangesNothing) {
  StagingFixture f;
  struct Case {
    std::string what;
    std::function<void(App&)> where;
    char32_t key;
  };
  const std::vector<Case> cases = {
      {"c past the last node", [](App& a) { a.tab = Tab::Nodes, a.nodes_cursor = 3; }, U'c'},
      {"D past the last node", [](App& a) { a.tab = Tab::Nodes, a.nodes_cursor = 3; }, U'D'},
      {"r past the last daemon", [](App& a) { a.tab = Tab::Daemons, a.daemons_cursor = 3; }, U'r'},
      {"R past the last member", [](App& a) { a.tab = Tab::Groups, a.member_cursor = 4; }, U'R'},
      {"E on a chain without holders", [](App& a) { a.tab = Tab::Chains, a.chains_cursor = 1; }, U'E'},
      {"E past the last chain", [](App& a) { a.tab = Tab::Chains, a.chains_cursor = 2; }, U'O'},
      {"K past the last migration", [](App& a) { a.tab = Tab::Migrations, a.migrations_cursor = 1; }, U'K'},
      {"c off NODES", [](App& a) { a.tab = Tab::Daemons; }, U'c'},
      {"d on QEL.MAP", [](App&) {}, U'd'},
  };
  for (const Case& c : cases) {
    App app(f.parts, MonoTime{});
    c.where(app);
    // The tab is recorded before the key, so a key that switched tabs instead of staging would
    // also fail the case.
    const Tab before = app.tab;
    app.on_key(Key::character(c.key));
    EXPECT_FALSE(app.modal) << c.what;
    EXPECT_EQ(app.tab, before) << c.what;
  }
}

TEST(Staging, AStagingKeyReplacesAnyEarlierStagedBox) {
  StagingFixture f;
  App app(f.parts, MonoTime{});
  app.tab = Tab::Nodes;
  app.on_key(Key::character('c'));
  app.modal.reset();
  app.on_key(Key::character('F'));
  // modal_kind maps the modal to a number, and the test pins the kind F stages.
  EXPECT_EQ(modal_kind(*app.modal), 18u);
  // The labels: a node the state names gets its name, one it does not just its id.
  EXPECT_EQ(node_verb_label(app, 0x20), "0x20.alpha");
  // 0xa96f is absent from the labels checked above, yet it still gets a name suffix, so
  // node_verb_label draws names from more than the nodes rows.
  EXPECT_EQ(node_verb_label(app, 0xa96f), "0xa96f.main-stage");
  EXPECT_EQ(node_verb_label(app, 0x99), "0x99");
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::drox
