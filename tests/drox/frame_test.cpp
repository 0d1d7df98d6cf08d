// The whole frame read back from the cell buffer: header, tab bar, rule, body, status bar, and the
// open modal over them.

#include "drox/src/app.hpp"
#include "drox/src/widgets/buffer.hpp"
#include "drox/src/widgets/palette.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace qel::drox {
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;

// Both the App and the test share the published snapshot. The proc root points at a missing
// directory, so the host figures are absent and the header stays fixed.
struct FrameFixture {
  std::shared_ptr<grivix::PublishedSnapshot> state = std::make_shared<grivix::PublishedSnapshot>();
  AppParts parts;
  FrameFixture() {
    parts.state = state;
    parts.local_node_id = 0x40951007a62c43a5;
    parts.proc_root = "/nonexistent-proc";
  }
};

// Trims trailing spaces. For an all-space row, find_last_not_of returns npos, and npos + 1 wraps
// to 0, giving an empty string.
std::string frame_row(std::string row) { return row.substr(0, row.find_last_not_of(' ') + 1); }

// Each call renders into a fresh w × h buffer at the origin, 200 × 50 by default.
widgets::Buffer draw(const App& app, uint16_t w = 200, uint16_t h = 50) {
  widgets::Buffer buf(widgets::Rect{0, 0, w, h});
  app.render(buf);
  return buf;
}

// Row 0 is the header, row 1 the tab bar, and row 2 a rule of 200 "─" in the border colour. Rows 3
// to 48 are the body, and row 49 is the status bar.
TEST(Frame, FiveRowsHeaderTabBarRuleBodyAndStatusBar) {
  FrameFixture f;
  App app(f.parts, MonoTime{});
  app.tick(MonoTime{} + 61s);  // the uptime counts from the App's start
  const widgets::Buffer buf = draw(app);
  EXPECT_TRUE(buf.row_text(0).starts_with("● LIVE · 1p 1H/0D/0U · 0d 0R/0B/0X · 0 recent · active · 61s  "))
      << buf.row_text(0);
  EXPECT_TRUE(frame_row(buf.row_text(0)).ends_with("v0.37.0   ? help"));
  EXPECT_TRUE(buf.row_text(1).starts_with("DROX   [1] QEL.MAP [2] NODES")) << buf.row_text(1);
  EXPECT_TRUE(frame_row(buf.row_text(1)).ends_with("[U] AUDIT"));
  std::string rule;
  for (int i = 0; i < 200; ++i) rule += "─";
  EXPECT_EQ(buf.row_text(2), rule);
  EXPECT_EQ(buf.at(0, 2).fg, widgets::palette::kBorder);
  // The body: the tab's own drawing (here the map of QEL.MAP).
  bool titled = false;
  for (uint16_t y = 3; y < 49; ++y) titled = titled || buf.row_text(y).find("MESH.PROXIMITY") != std::string::npos;
  EXPECT_TRUE(titled);
  EXPECT_TRUE(buf.row_text(49).starts_with("◂▸ tab   0-9 jump   ↑↓ cursor   Enter detail")) << buf.row_text(49);
}

TEST(Frame, PagesTakeTheBodyAndTheStatusBarHints) {
  FrameFixture f;
  App app(f.parts, MonoTime{});
  app.open_node_page(app.local_node_id, "local");
  widgets::Buffer buf = draw(app);
  // The node page's hints end in "q quit", while the subnet page's hints end in "? help".
  EXPECT_TRUE(buf.row_text(49).find("Esc back   q quit") != std::string::npos) << buf.row_text(49);
  app.close_node_page();
  app.open_subnet_page(mesh::SubnetRow{{}, subnet::SubnetId(7), false});
  buf = draw(app);
  EXPECT_TRUE(frame_row(buf.row_text(49)).ends_with("Esc back   ? help")) << buf.row_text(49);
  // A status message replaces the hints; FAILURES keeps QEL.MAP active in the bar.
  app.close_subnet_page();
  app.tab = Tab::Failures;
  buf = draw(app);
  EXPECT_TRUE(buf.row_text(49).find("/ search   e export") != std::string::npos);
  // Cell (7, 1) lies in the QEL.MAP label of the tab bar, drawn in the accent colour while
  // FAILURES is open.
  EXPECT_EQ(buf.at(7, 1).fg, widgets::palette::kAccent);
  app.set_status("cordon failed", MonoTime{});
  buf = draw(app);
  // The message is indented two spaces and replaces the hints.
  EXPECT_EQ(frame_row(buf.row_text(49)), "  cordon failed");
}

TEST(Frame, EveryModalKindCoversItsBoxOverTheFrame) {
  FrameFixture f;
  std::vector<Modal> modals = {HelpModal{},
                               PickNodeModal{PickMode::Evict, 5, 0},
                               ParamInputModal{"60s", std::nullopt, std::nullopt},
                               BlobDetailModal{},
                               ActionRecord{},
                               ClusterPickerModal{},
                               ExportResultModal{"LOGS", "drox-logs.txt", 3, std::nullopt}};
  for (const Modal& m : modals) {
    // A fresh App for each modal, so nothing from one modal carries into the next.
    App app(f.parts, MonoTime{});
    const widgets::Buffer under = draw(app);
    app.modal = m;
    const widgets::Buffer over = draw(app);
    // The centre of the frame changed; the header and status bar did not.
    bool changed = false;
    // Rows 20 to 29 span the centre of the 50-row frame, where each box is expected to appear.
    for (uint16_t y = 20; y < 30; ++y) changed = changed || over.row_text(y) != under.row_text(y);
    EXPECT_TRUE(changed) << modal_kind(m);
    EXPECT_EQ(over.row_text(49), under.row_text(49)) << modal_kind(m);
  }
}

TEST(Frame, ATinyTerminalIsDrawnWithoutFault) {
  FrameFixture f;
  App app(f.parts, MonoTime{});
  for (const Modal& m : std::vector<Modal>{HelpModal{}, ActionRecord{}, ClusterPickerModal{}}) {
    app.modal = m;
    // The sizes include zero-width and zero-height buffers. The test passes as long as every draw
    // returns.
    for (uint16_t w : {0, 1, 2, 5, 13}) {
      for (uint16_t h : {0, 1, 2, 3, 5}) draw(app, w, h);
    }
  }
  SUCCEED();
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::drox
