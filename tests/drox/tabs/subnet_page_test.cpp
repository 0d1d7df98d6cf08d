// The subnet page read back from the cell buffer: the summary's lines and its LOCAL value, the
// two empty states of the MEMBERS list, and the members in the state copy drawn as NODES rows with
// the console's own node standing for itself.

#include "drox/src/app.hpp"
#include "drox/src/tabs/subnet_page.hpp"
#include "drox/src/widgets/palette.hpp"
#include "tests/support/cell_text.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace qel::drox::tabs {
inline namespace QEL_TEST_LOCAL {

namespace palette = widgets::palette;
using qel::test::find_anywhere;
using qel::test::find_in_row;
using subnet::SubnetId;

// A full 64-bit id, so the NODES row must show all 18 characters of its hex form.
constexpr uint64_t kSelf = 0x40951007a62c43a5;

// Only health is set, so a member's row shows a state driven by this value alone (1 draws as
// Degraded, 0 as Healthy below).
grivix::NodeView with_health(uint8_t health) {
  grivix::NodeView v;
  v.health = health;
  return v;
}

// The snapshot is published once into the shared holder the App reads, and kSelf is the console's
// own id, so a member with that id is drawn as self.
struct PageFixture {
  std::shared_ptr<grivix::PublishedSnapshot> state = std::make_shared<grivix::PublishedSnapshot>();
  AppParts parts;
  explicit PageFixture(const grivix::GrivixStateSnapshot& s = {}) {
    state->publish(s);
    parts.state = state;
    parts.local_node_id = kSelf;
    parts.proc_root = "/nonexistent-proc";
  }
  // A fresh App per draw keeps no state between calls; open_subnet_page must run before the cursor
  // is set because the cursor lives on the page it opens.
  widgets::Buffer draw(const mesh::SubnetRow& row, uint64_t cursor = 0) {
    App app(parts, MonoTime{});
    app.open_subnet_page(row);
    app.subnet_page->cursor = cursor;
    widgets::Buffer buf(widgets::Rect{0, 0, 140, 20});
    render_subnet_page(app, buf, buf.area());
    return buf;
  }
};

TEST(SubnetPage, SummaryLines) {
  grivix::GrivixStateSnapshot s;
  s.nodes[0x10] = with_health(0);
  s.nodes[0x20] = grivix::NodeView{};
  PageFixture f(s);
  // Three members are tagged but only 0x10 and 0x20 are in the snapshot, so health counts out of
  // 2, and 1/2 is drawn in warn.
  const widgets::Buffer buf = f.draw({{0x10, 0x20, 0x30}, SubnetId::from_levels(10, 0, 0, 5), false});
  EXPECT_TRUE(find_in_row(buf, 0, "▶ SUBNET    10.0.0.5"));
  EXPECT_TRUE(find_in_row(buf, 1, "  depth:   4    parent:   10"));
  EXPECT_TRUE(find_in_row(buf, 2, "  members: 3    local:    no"));
  const auto no = find_in_row(buf, 2, "no");
  ASSERT_TRUE(no);
  EXPECT_EQ(buf.at(*no, 2).fg, palette::kMuted);
  EXPECT_TRUE(find_in_row(buf, 3, "  health:  1/2"));
  EXPECT_EQ(buf.at(*find_in_row(buf, 3, "1/2"), 3).fg, palette::kWarn);

  PageFixture g;
  // The global subnet has depth 0 and no parent (shown as a dash); with no members its health is
  // also a dash, and the local "yes" takes accent.
  const widgets::Buffer global = g.draw({{}, SubnetId::global(), true});
  EXPECT_TRUE(find_in_row(global, 1, "  depth:   0    parent:   —"));
  EXPECT_TRUE(find_in_row(global, 2, "  members: 0    local:    yes"));
  EXPECT_EQ(global.at(*find_in_row(global, 2, "yes"), 2).fg, palette::kAccent);
  EXPECT_TRUE(find_in_row(global, 3, "  health:  —"));
}

TEST(SubnetPage, EmptyMemberStates) {
  PageFixture f;
  // No tagged ids gives "0 nodes"; tagged ids none of which are found give "2 not in snapshot" and
  // a dashed health line, since nothing was found to count.
  const widgets::Buffer none = f.draw({{}, SubnetId::from_levels(7), false});
  EXPECT_TRUE(find_in_row(none, 7, "MEMBERS    0 nodes"));
  EXPECT_TRUE(find_anywhere(none, "no peers in this subnet"));
  EXPECT_TRUE(find_anywhere(none, "the subnet appears in the snapshot but no node id was tagged with it"));

  const widgets::Buffer absent = f.draw({{0x99, 0x98}, SubnetId::from_levels(7), false});
  EXPECT_TRUE(find_in_row(absent, 7, "MEMBERS    2 not in snapshot"));
  EXPECT_TRUE(find_anywhere(absent, "subnet members are tagged but absent from the snapshot"));
  EXPECT_TRUE(find_anywhere(absent, "common under demo fixtures or when the snapshot hasn't seen those peers yet"));
  EXPECT_TRUE(find_in_row(absent, 3, "  health:  —"));
}

TEST(SubnetPage, MembersInTheStateCopyWithTheLocalNodesOwnRecord) {
  grivix::GrivixStateSnapshot s;
  s.nodes[0x10] = with_health(1);
  s.maintenance.body = grivix::MaintenanceView::DrainFailed{"stuck", 5};
  const SubnetPage page{{0x99, 0x10, kSelf}, 7, 7, true};
  const grivix::NodeView local = with_health(0);
  // 0x99 is in neither the snapshot nor the local record, so it is dropped; 0x10 takes its
  // snapshot view, and kSelf takes the local record rather than a snapshot entry.
  const SubnetMembers m = subnet_members(page, {0x10, kSelf}, s, local, kSelf);
  ASSERT_EQ(m.rows.size(), 2u);
  EXPECT_EQ(m.rows[0], (std::pair<uint64_t, grivix::NodeView>{0x10, s.nodes[0x10]}));
  EXPECT_EQ(m.rows[1], (std::pair<uint64_t, grivix::NodeView>{kSelf, local}));
  // The page's cursor of 7 is past the two found rows, so it is clamped to index 1.
  EXPECT_EQ(m.cursor, 1u);  // clamped to the last found member
  EXPECT_EQ(m.self_id, kSelf);
  EXPECT_EQ(m.self_maint, 4);  // a failed drain
  std::string title;
  for (const auto& span : m.title.spans) title += span.text;
  // "2 of 3" is found members against tagged ones, and "2/2" is the cursor's 1-based place among
  // the found rows.
  EXPECT_EQ(title, "▶ MEMBERS    2 of 3 in snapshot    2/2");

  PageFixture f(s);
  const widgets::Buffer buf = f.draw({{0x99, 0x10, kSelf}, SubnetId::from_levels(7), true}, 7);
  EXPECT_TRUE(find_in_row(buf, 7, "▶ MEMBERS    2 of 3 in snapshot    2/2"));
  // Drawn as NODES rows: the other member with its own health, the console's node as self with
  // the state's failed drain, the cursor on the last found member.
  EXPECT_TRUE(find_in_row(buf, 8, "NODE"));
  EXPECT_TRUE(find_in_row(buf, 9, "0x10"));
  EXPECT_TRUE(find_in_row(buf, 9, "Degraded"));
  EXPECT_FALSE(find_in_row(buf, 9, "self"));
  // The cursor marker sits on row 10, the second member row, which is the console's own node.
  EXPECT_EQ(buf.at(1, 10).symbol(), "▶");
  EXPECT_TRUE(find_in_row(buf, 10, "0x40951007a62c43a5"));
  EXPECT_TRUE(find_in_row(buf, 10, "Healthy"));
  EXPECT_TRUE(find_in_row(buf, 10, "self"));
  EXPECT_TRUE(find_in_row(buf, 10, "failed"));
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::drox::tabs
