// The modal layer: the duration box's editing and its checks on Enter, confirming and cancelling
// a staged verb, the pickers, and the information boxes.

#include "drox/src/app.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace qel::drox {
inline namespace QEL_TEST_LOCAL {

using term::Key;
using term::KeyCode;

// Passed to the App as its own node id; the blob detail test below expects the node page it opens
// to carry this id.
constexpr uint64_t kModalOwn = 0x40951007a62c43a5;

// Builds one published snapshot with nodes 0x10 and 0x20 and chain 5, plus an actions callback, so
// every App the fixture makes sees the same state and reports to the same place.
struct ModalFixture {
  std::shared_ptr<grivix::PublishedSnapshot> state = std::make_shared<grivix::PublishedSnapshot>();
  AppParts parts;
  std::vector<ActionRecord> confirmed;
  ModalFixture() {
    grivix::GrivixStateSnapshot s;
    s.nodes[0x10] = grivix::NodeView{};
    s.nodes[0x20] = grivix::NodeView{};
    s.chains[5] = grivix::ChainView{std::nullopt, {0x20}, std::nullopt};
    state->publish(s);
    parts.state = state;
    parts.local_node_id = kModalOwn;
    parts.proc_root = "/nonexistent-proc";
    // The lambda captures the fixture's `this`, so every confirmed action from an App built on
    // these parts lands in this fixture's `confirmed`, and the fixture must outlive those Apps.
    parts.actions = [this](ActionRecord a) { confirmed.push_back(std::move(a)); };
  }
  // Each call builds a fresh App from the same parts and a zero start time, so cases in a loop do
  // not share modal state.
  App app() { return App(parts, MonoTime{}); }
};

void type(App& app, std::string_view text) {
  // The cast to unsigned char keeps bytes above 0x7F from sign-extending when they become key
  // characters.
  for (char c : text) app.on_key(Key::character(static_cast<unsigned char>(c)));
}

// The duration box for `target` holding `text`, after Enter.
App entered(ModalFixture& f, std::optional<ParamTarget> target, std::string text) {
  App app = f.app();
  // A duration box holding `text` for `target`, with no error, so any error seen after Enter comes
  // from the Enter check itself.
  app.modal = ParamInputModal{std::move(text), std::move(target), std::nullopt};
  app.on_key(Key::named(KeyCode::Enter));
  return app;
}

TEST(ModalKeys, TheDurationBoxEditsItsText) {
  ModalFixture f;
  App app = f.app();
  // The box starts with an error so the next step can show that Backspace clears it.
  app.modal = ParamInputModal{"", std::nullopt, std::string("bad")};
  app.on_key(Key::named(KeyCode::Backspace));
  EXPECT_EQ(std::get<ParamInputModal>(*app.modal).text, "");
  EXPECT_FALSE(std::get<ParamInputModal>(*app.modal).error);  // cleared even with nothing to remove
  type(app, "q?");
  EXPECT_EQ(std::get<ParamInputModal>(*app.modal).text, "q?");
  // The 2 characters already typed plus 31 nines make 32, and all 32 are kept.
  type(app, std::string(31, '9'));
  EXPECT_EQ(std::get<ParamInputModal>(*app.modal).text.size(), 32u);
  // Cursor, Delete, Tab and a function key do nothing here: the text keeps its 32 characters and
  // none of them quits the App.
  for (Key k : {Key::named(KeyCode::Left), Key::named(KeyCode::Delete), Key::named(KeyCode::Tab), Key::function(5)}) {
    app.on_key(k);
  }
  EXPECT_EQ(std::get<ParamInputModal>(*app.modal).text.size(), 32u);
  EXPECT_FALSE(app.quit);
  // Esc closes the box without staging or running anything, as the empty `confirmed` shows.
  app.on_key(Key::named(KeyCode::Esc));
  EXPECT_FALSE(app.modal);
  EXPECT_TRUE(f.confirmed.empty());
}

TEST(ModalKeys, EnterChecksTheDurationAgainstTheTargetsBounds) {
  ModalFixture f;
  const ParamTarget node{"0x10", 0x10};
  struct Case {
    std::optional<ParamTarget> target;
    std::string text;
    std::optional<std::string> error;  // none: accepted
  };
  // The bounds are inclusive and printed in the duration text form: with no target 5s and 30m pass
  // while 4s and 30m1s (1801 s) fail; for a node target 1s and 24h pass while 0s and 24h1s (86401
  // s) fail.
  const std::string ttl = "out of range (5s..=30m 0s)";
  const std::string window = "out of range (1s..=24h 0m 0s)";
  for (const Case& c : {Case{std::nullopt, "4s", ttl}, Case{std::nullopt, "5s", std::nullopt},
                        Case{std::nullopt, "30m", std::nullopt}, Case{std::nullopt, "30m1s", ttl},
                        Case{node, "0s", window}, Case{node, "1s", std::nullopt}, Case{node, "24h", std::nullopt},
                        Case{node, "24h1s", window}, Case{node, "", std::string("empty input")}}) {
    // Each case gets a fresh App and its box is checked after one Enter.
    App app = entered(f, c.target, c.text);
    ASSERT_TRUE(app.modal) << c.text;
    // A refusal leaves the box open with the text and target untouched, so the operator can
    // correct the entry.
    if (c.error) {
      const auto& box = std::get<ParamInputModal>(*app.modal);
      EXPECT_EQ(box.error, c.error) << c.text;
      EXPECT_EQ(box.text, c.text);
      EXPECT_EQ(box.target, c.target);
    } else {
      // An accepted entry replaces the box with a staged ActionRecord; nothing runs until that
      // record is confirmed.
      EXPECT_TRUE(std::holds_alternative<ActionRecord>(*app.modal)) << c.text;
    }
  }
}

TEST(ModalKeys, AnAcceptedDurationStagesTheFreezeOrTheDrain) {
  ModalFixture f;
  // With no target, Enter stages FreezeCluster, and the entered 60 s becomes both the ttl and the
  // blast delay.
  App freeze = entered(f, std::nullopt, "60s");
  const auto& a = std::get<ActionRecord>(*freeze.modal);
  EXPECT_EQ(a.verb, OperatorVerb::FreezeCluster);
  EXPECT_EQ(a.ttl, wire::Duration::from_secs(60));
  ASSERT_TRUE(a.blast);
  EXPECT_EQ(a.blast->delay, wire::Duration::from_secs(60));
  // With a node target, Enter stages Drain for that node and label, with the 5m entry as a 300 s
  // window.
  App drain = entered(f, ParamTarget{"0x10", 0x10}, "5m");
  const auto& d = std::get<ActionRecord>(*drain.modal);
  EXPECT_EQ(d.verb, OperatorVerb::Drain);
  EXPECT_EQ(d.node, 0x10u);
  EXPECT_EQ(d.label, "0x10");
  EXPECT_EQ(d.window, wire::Duration::from_secs(300));
  // Staging alone never calls the actions callback.
  EXPECT_TRUE(f.confirmed.empty());
}

TEST(ModalKeys, AConfirmationRunsOnEnterOrSpaceAndIsDroppedOnEscOrQ) {
  ModalFixture f;
  ActionRecord cordon;
  cordon.verb = OperatorVerb::Cordon;
  cordon.node = 0x10;
  // Keys outside the confirm and cancel sets leave the staged action open.
  for (Key k : {Key::character('?'), Key::character('x'), Key::named(KeyCode::Down)}) {
    App app = f.app();
    app.modal = cordon;
    app.on_key(k);
    EXPECT_TRUE(app.modal) << k.text();
  }
  // Esc, q and Ctrl+q drop the staged action, and none of them quits the App while a confirmation
  // is open.
  for (Key k : {Key::named(KeyCode::Esc), Key::character('q'), Key::character('q', term::mods::kCtrl)}) {
    App app = f.app();
    app.modal = cordon;
    app.on_key(k);
    EXPECT_FALSE(app.modal) << k.text();
    EXPECT_FALSE(app.quit);
  }
  EXPECT_TRUE(f.confirmed.empty());
  // Enter and Space each run the action through the callback, so after the two runs `confirmed`
  // holds two copies of the record.
  for (Key k : {Key::named(KeyCode::Enter), Key::character(' ')}) {
    App app = f.app();
    app.modal = cordon;
    app.on_key(k);
    EXPECT_FALSE(app.modal);
  }
  EXPECT_EQ(f.confirmed, (std::vector<ActionRecord>{cordon, cordon}));
}

TEST(ModalKeys, ThePickNodeBoxStagesTheChosenNodeOrNothing) {
  ModalFixture f;
  App app = f.app();
  app.modal = PickNodeModal{PickMode::Cutover, 5, 0};  // candidates 0x10, 0x20
  // Two moves down from 0 stop at 1: the cursor stays on the last of the two candidates.
  app.on_key(Key::character('j'));
  app.on_key(Key::character('j'));
  EXPECT_EQ(std::get<PickNodeModal>(*app.modal).cursor, 1u);
  // Enter stages ForceCutover on chain 5 for the node under the cursor, with that node's id as its
  // label.
  app.on_key(Key::named(KeyCode::Enter));
  const auto& a = std::get<ActionRecord>(*app.modal);
  EXPECT_EQ(a.verb, OperatorVerb::ForceCutover);
  EXPECT_EQ(a.chain, 5u);
  EXPECT_EQ(a.node, 0x20u);
  EXPECT_EQ(a.label, "0x20");
  ASSERT_TRUE(a.blast);
  // A chain that is gone has no candidates: Enter closes without staging.
  App gone = f.app();
  // Chain 99 is not in the snapshot, so the list is empty and Down keeps the cursor at 0.
  gone.modal = PickNodeModal{PickMode::Evict, 99, 0};
  gone.on_key(Key::named(KeyCode::Down));
  EXPECT_EQ(std::get<PickNodeModal>(*gone.modal).cursor, 0u);
  gone.on_key(Key::named(KeyCode::Enter));
  EXPECT_FALSE(gone.modal);
}

TEST(ModalKeys, TheClusterPicker) {
  ModalFixture f;
  App app = f.app();
  // With no bookmarks, Down keeps the cursor at 0 and Enter on that row selects the local cluster
  // with no status line.
  app.modal = ClusterPickerModal{{}, 0};
  app.on_key(Key::named(KeyCode::Down));
  EXPECT_EQ(std::get<ClusterPickerModal>(*app.modal).cursor, 0u);
  app.on_key(Key::named(KeyCode::Enter));
  EXPECT_FALSE(app.modal);
  EXPECT_FALSE(app.status);
  EXPECT_EQ(app.active_cluster, "local");
  // With one bookmark the list has two rows, local and the bookmark, so two 's' presses stop at
  // cursor 1.
  app.modal = ClusterPickerModal{{Bookmark{"prod-eu", "10.0.0.1:7000", std::nullopt, true}}, 0};
  app.on_key(Key::character('s'));
  app.on_key(Key::character('s'));
  EXPECT_EQ(std::get<ClusterPickerModal>(*app.modal).cursor, 1u);
  // Choosing the remote bookmark closes the picker, sets a status text and leaves the active
  // cluster on local.
  app.on_key(Key::character(' '));
  EXPECT_FALSE(app.modal);
  ASSERT_TRUE(app.status);
  EXPECT_EQ(app.status->first, "remote cluster 'prod-eu' — substrate RPC slice required");
  EXPECT_EQ(app.active_cluster, "local");
}

TEST(ModalKeys, InformationBoxesClose) {
  ModalFixture f;
  App app = f.app();
  // An export result closes on Enter; an export error ignores '?' and closes on Esc.
  app.modal = ExportResultModal{"LOGS", "drox-logs.txt", 2, std::nullopt};
  app.on_key(Key::named(KeyCode::Enter));
  EXPECT_FALSE(app.modal);
  app.modal = ExportResultModal{"LOGS", "", 0, std::string("create x: denied")};
  app.on_key(Key::character('?'));
  EXPECT_TRUE(app.modal);
  app.on_key(Key::named(KeyCode::Esc));
  EXPECT_FALSE(app.modal);
  // Space on a blob detail opens the node page for the modal's node id and label.
  app.modal = BlobDetailModal{BlobRow{}, "local", kModalOwn};
  app.on_key(Key::character(' '));
  ASSERT_TRUE(app.node_page);
  EXPECT_EQ(app.node_page->id, kModalOwn);
  EXPECT_EQ(app.node_page->label, "local");
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::drox
