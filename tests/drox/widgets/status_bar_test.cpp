// The status bar read back from the cell buffer: the message, or the hints of the tab or page.

#include "drox/src/widgets/palette.hpp"
#include "drox/src/widgets/status_bar.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qel::drox::widgets {
inline namespace QEL_TEST_LOCAL {

// Renders into a one-row buffer 200 columns wide, wide enough for the longest hint line here, and
// trims trailing blanks; on an all-blank row find_last_not_of gives npos, npos + 1 wraps to 0, and
// the result is empty.
std::string bar_text(Tab tab, PageKind page, std::optional<std::string_view> status = std::nullopt) {
  Buffer buf(Rect{0, 0, 200, 1});
  render_status_bar(buf, buf.area(), tab, page, status);
  std::string row = buf.row_text(0);
  return row.substr(0, row.find_last_not_of(' ') + 1);
}

// Every case expects the shared navigation hints first, then the hints for that tab and page; only
// the Nodes/Daemon and Logs/Subnet cases use a page kind other than Tab, and both end in Esc back.
TEST(StatusBar, HintsByTabAndPageAfterTheCommonOnes) {
  const std::string common = "◂▸ tab   0-9 jump   ↑↓ cursor   ";
  struct Case {
    Tab tab;
    PageKind page;
    std::string rest;
  };
  for (const Case& c : {
           Case{Tab::QelMap, PageKind::Tab, "Enter detail   ? help   q quit"},
           Case{Tab::Qrpc, PageKind::Tab, "p pause   ? help   q quit"},
           Case{Tab::Daemons, PageKind::Tab, "Enter daemon   l logs   r restart   R ICE restart   ? help   q quit"},
           Case{Tab::Groups, PageKind::Tab, "Enter daemon   W/S group   r restart   R ICE restart   ? help   q quit"},
           Case{Tab::Chains, PageKind::Tab, "? help   q quit"},
           Case{Tab::Failures, PageKind::Tab, "/ search   e export   ? help   q quit"},
           Case{Tab::Audit, PageKind::Tab, "f filter   n limit   / search   e export   ? help   q quit"},
           Case{Tab::Nodes, PageKind::Daemon, "Enter drill   l logs   r restart   R ICE restart   Esc back   q quit"},
           Case{Tab::Logs, PageKind::Subnet, "Enter node detail   Esc back   ? help"},
       }) {
    // The tab's number is streamed so that a failing case names its tab.
    EXPECT_EQ(bar_text(c.tab, c.page), common + c.rest) << static_cast<int>(c.tab);
  }
}

TEST(StatusBar, KeysInAccentLabelsMutedAndAMessageReplacesTheHints) {
  Buffer buf(Rect{0, 0, 80, 1});
  render_status_bar(buf, buf.area(), Tab::QelMap, PageKind::Tab, std::nullopt);
  // The key "◂▸" fills columns 0 and 1, so column 2, the blank before "tab", already carries the
  // muted label style.
  EXPECT_EQ(buf.at(0, 0).fg, palette::kAccent);
  EXPECT_EQ(buf.at(2, 0).fg, palette::kMuted);
  // With a message the hints are gone entirely: the row is two blanks and then the message text.
  EXPECT_EQ(bar_text(Tab::Nodes, PageKind::Node, "cordon 0x10 failed"), "  cordon 0x10 failed");
  Buffer msg(Rect{0, 0, 40, 1});
  render_status_bar(msg, msg.area(), Tab::QelMap, PageKind::Tab, "sent");
  // Column 2 is the message's first character, drawn in the title colour and bold, unlike the
  // muted hint labels.
  EXPECT_EQ(msg.at(2, 0).fg, palette::kTitle);
  EXPECT_TRUE(msg.at(2, 0).bold);
  // A zero-height area must be accepted without writing anything; this call has no assertion and
  // only has to complete.
  Buffer none(Rect{0, 0, 10, 0});
  render_status_bar(none, none.area(), Tab::QelMap, PageKind::Tab, std::nullopt);
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::drox::widgets
