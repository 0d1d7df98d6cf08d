// The first App: its frame read back from the cell buffer, the quit keys, and the tick's copy of
// the published state.

#include "drox/src/app.hpp"
#include "drox/src/widgets/buffer.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

namespace qel::drox {
inline namespace QEL_TEST_LOCAL {

using term::Key;
using term::KeyCode;
namespace mods = term::mods;

App make_app(std::shared_ptr<grivix::PublishedSnapshot> state = std::make_shared<grivix::PublishedSnapshot>()) {
  return App(AppParts{std::move(state), 0x40951007a62c43a5, "local", std::make_shared<InFlightCommands>()},
             MonoTime{});
}

TEST(FirstApp, TheFrameShowsTheConsoleNodeAndTheStateCountsInsideABorder) {
  App app = make_app();
  widgets::Buffer buf(widgets::Rect{0, 0, 60, 8});
  app.render(buf);
  auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  auto framed = [&](std::string text) { return "│" + text + std::string(58 - text.size(), ' ') + "│"; };
  EXPECT_EQ(buf.row_text(0), "┌ QEL-DROX 0.37.0 " + repeat("─", 41) + "┐");
  EXPECT_EQ(buf.row_text(1), framed("cluster local   node 0x40951007a62c43a5 (this console)"));
  EXPECT_EQ(buf.row_text(2), framed("nodes 0   daemons 0   chains 0   migrations 0"));
  EXPECT_EQ(buf.row_text(3), framed("logs 0   audit 0   failures 0"));
  EXPECT_EQ(buf.row_text(4), framed(""));
  EXPECT_EQ(buf.row_text(5), framed("q quit"));
  EXPECT_EQ(buf.row_text(7), "└" + repeat("─", 58) + "┘");
  EXPECT_TRUE(buf.at(2, 0).bold);
}

TEST(FirstApp, ATinyTerminalIsDrawnWithoutFault) {
  App app = make_app();
  for (uint16_t w : {0, 1, 2, 5}) {
    for (uint16_t h : {0, 1, 2, 3}) {
      widgets::Buffer buf(widgets::Rect{0, 0, w, h});
      app.render(buf);
    }
  }
  SUCCEED();
}

TEST(FirstApp, QAndCtrlCQuitOtherKeysDoNot) {
  struct Case {
    Key key;
    bool quits;
  };
  App app = make_app();
  for (const Case& c : {Case{Key::character('q'), true}, Case{Key::character('c', mods::kCtrl), true},
                        Case{Key::character('Q'), false}, Case{Key::character('q', mods::kAlt), false},
                        Case{Key::character('q', mods::kCtrl), false}, Case{Key::named(KeyCode::Esc), false},
                        Case{Key::character('x'), false}}) {
    EXPECT_EQ(app.on_key(c.key), c.quits) << c.key.text();
  }
}

TEST(FirstApp, TheTickTakesAFreshCopyOfThePublishedState) {
  auto state = std::make_shared<grivix::PublishedSnapshot>();
  App app = make_app(state);
  grivix::GrivixStateSnapshot next;
  next.nodes[7] = grivix::NodeView{};
  next.instance_id = 99;
  state->publish(next);
  EXPECT_TRUE(app.state().nodes.empty());
  app.tick(MonoTime(std::chrono::milliseconds(120)));
  EXPECT_EQ(app.state().nodes.size(), 1u);
  EXPECT_EQ(app.state().instance_id, 99u);
  EXPECT_EQ(app.last_tick(), MonoTime(std::chrono::milliseconds(120)));
  EXPECT_EQ(node_id_text(0xA96F), "0xa96f");
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::drox
