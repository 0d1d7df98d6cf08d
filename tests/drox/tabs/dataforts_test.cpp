// The DATAFORTS tab and its detail panels read back from the cell buffer: the local row without
// adapters, remote and greedy rows, the table's window, the DATAFORT line at its thresholds, the
// GREEDY panel, the ADAPTERS lines, saturating totals, the remote notes, Enter, and the local row
// of an App holding a real blob adapter.

#include "drox/src/app.hpp"
#include "drox/src/tabs/dataforts.hpp"
#include "drox/src/widgets/palette.hpp"
#include "tests/support/cell_text.hpp"
#include "tests/support/runtime_support.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace qel::drox::tabs {
inline namespace QEL_TEST_LOCAL {

namespace palette = widgets::palette;
using qel::test::cells_text;
using qel::test::find_anywhere;
using qel::test::find_in_row;

// The local node id; the local row renders it as "0x77.local".
constexpr uint64_t kLocal = 0x77;

// With default HostFigures the local row has 0 of 0 disk, shown as 0 % and Healthy.
DatafortRow local_row() { return local_datafort_row(kLocal, HostFigures{}); }

// A remote row reports Degraded and 50 of 100 disk units, which fills half of a ten-cell bar. Its
// caps decide the overflow column.
DatafortRow remote_row(uint64_t id, std::vector<std::string> caps = {"dataforts.blob.storage"}) {
  DatafortRow r;
  r.node_id = id;
  r.caps = std::move(caps);
  r.health = "Degraded";
  r.disk_used = 50;
  r.disk_total = 100;
  return r;
}


// Renders a 200×50 buffer with the table on top and the selected row's panels below, with no
// adapters unless given.
widgets::Buffer draw(const std::vector<DatafortRow>& rows, uint64_t cursor,
                     const std::vector<AdapterStatusRow>& adapters = {}, uint16_t h = 50) {
  widgets::Buffer buf(widgets::Rect{0, 0, 200, h});
  render_dataforts_tab(buf, buf.area(), rows, adapters, cursor);
  return buf;
}

// Columns 2, 20, 7, 11, 16, 5, rest; two blanks apart, from x = 1.
constexpr uint16_t kNode = 5, kRole = 27, kHealth = 36, kDisk = 49, kAdapt = 67, kOverflow = 74;

TEST(DatafortsTab, LocalRowWithoutAdapters) {
  const widgets::Buffer buf = draw({local_row()}, 0);
  EXPECT_TRUE(find_in_row(buf, 0, "DATAFORTS    1 reachable    1/1"));
  EXPECT_EQ(cells_text(buf, kNode, 2, 10), "0x77.local");
  EXPECT_EQ(cells_text(buf, kRole, 2, 5), "local");
  EXPECT_EQ(buf.at(kRole, 2).fg, palette::kInfo);
  EXPECT_EQ(cells_text(buf, kHealth, 2, 7), "Healthy");
  // The table's disk bar is ten cells, so zero use shows ten dots before the percentage.
  EXPECT_EQ(cells_text(buf, kDisk, 2, 15), "··········   0%");
  EXPECT_EQ(cells_text(buf, kAdapt, 2, 3), "  0");
  EXPECT_EQ(cells_text(buf, kOverflow, 2, 3), "off");
  // The panels under it.
  EXPECT_TRUE(find_in_row(buf, 4, "DATAFORT    0x77.local"));
  // Builds the DATAFORT line's 28-cell bar of empty dots for a disk at 0 %.
  EXPECT_TRUE(find_in_row(buf, 5, "disk " + [] {
                std::string bar;
                for (int i = 0; i < 28; ++i) bar += "·";
                return bar;
              }() + "  0% (0 B / 0 B)    gate healthy    thresholds emit≥95% clear≤85%    STEADY"));
  EXPECT_TRUE(find_anywhere(buf, "ADAPTERS    0 on this datafort"));
  EXPECT_TRUE(find_anywhere(buf, "  no adapters"));
  EXPECT_TRUE(find_anywhere(buf, "NODE    0x77.local    local"));
  EXPECT_TRUE(find_anywhere(buf, "OVERFLOW    idle"));
  const auto stored = find_anywhere(buf, "  blobs_stored_total");
  ASSERT_TRUE(stored);
  // 34 cells past the label is the counter's value, which is muted while it is zero.
  EXPECT_EQ(buf.at(stored->first + 34, stored->second).fg, palette::kMuted);
  EXPECT_TRUE(find_anywhere(buf, "  rejected_insufficient_disk"));
  EXPECT_TRUE(find_anywhere(buf, "  low_water_cleared"));
}

TEST(DatafortsTab, RemoteRowsOverflowAndTheirNotes) {
  const widgets::Buffer buf =
      draw({local_row(), remote_row(0x99, {"greedy.cache"}), remote_row(0x98, {"greedy.cache", "dataforts.blob.overflow"})}, 1);
  EXPECT_EQ(cells_text(buf, kRole, 3, 6), "remote");
  EXPECT_EQ(cells_text(buf, kHealth, 3, 8), "Degraded");
  EXPECT_EQ(buf.at(kHealth, 3).fg, palette::kWarn);
  EXPECT_EQ(cells_text(buf, kDisk, 3, 15), "━━━━━·····  50%");
  // A remote row's adapter count is unknown, so the column shows "—" rather than 0.
  EXPECT_EQ(cells_text(buf, kAdapt, 3, 3), "  —");
  EXPECT_EQ(cells_text(buf, kOverflow, 3, 3), "off");
  EXPECT_EQ(cells_text(buf, kOverflow, 4, 7), "enabled");
  EXPECT_TRUE(find_anywhere(buf, "STORE / FETCH / GC    remote"));
  EXPECT_TRUE(find_anywhere(buf, "  adapter-level counters live on the host node"));
  EXPECT_TRUE(find_anywhere(buf, "OVERFLOW    remote"));
  EXPECT_TRUE(find_anywhere(buf, "  remote dataforts surface overflow only via the cap advertisement"));
  // A remote selection replaces the local adapter list with notes, so no ADAPTERS panel is drawn.
  EXPECT_FALSE(find_anywhere(buf, "ADAPTERS"));
  EXPECT_TRUE(find_anywhere(buf, "NODE    0x99    remote"));
}

TEST(DatafortsTab, TwelveRowsScrollWithMarkersInTheTitle) {
  std::vector<DatafortRow> rows{local_row()};
  for (uint64_t id = 0x100; id < 0x10b; ++id) rows.push_back(remote_row(id));
  widgets::Buffer buf = draw(rows, 0);
  // At cursor 0 the window shows rows 0–8 (nine rows) with only ▼. Three rows remain below.
  EXPECT_TRUE(find_in_row(buf, 0, "12 reachable    1/12    ▼ 3 more"));
  EXPECT_FALSE(find_in_row(buf, 0, "▲"));
  EXPECT_EQ(cells_text(buf, kNode, 10, 5), "0x107");  // nine rows: 0 .. 8
  buf = draw(rows, 6);
  // At cursor 6 both markers are up and the window shrinks to eight rows, 2–9. That leaves two
  // hidden on each side, and the cursor sits at y = 2 + (6 − 2) = 6.
  EXPECT_TRUE(find_in_row(buf, 0, "12 reachable    7/12    ▲ 2 more    ▼ 2 more"));
  EXPECT_EQ(cells_text(buf, kNode, 2, 5), "0x101");  // rows 2 .. 9
  EXPECT_EQ(cells_text(buf, kNode, 9, 5), "0x108");
  EXPECT_EQ(buf.at(1, 6).symbol(), "▶");
}

TEST(DatafortLine, GateAndStateAtTheThresholds) {
  struct Case {
    uint64_t used, total;
    std::string_view percent, gate, state;
    widgets::Color color;
  };
  // 84 % is STEADY, from 85 % the line is WATCH, and from 95 % the gate is UNHEALTHY with state
  // EMIT. Use above capacity prints 100 %, and a zero total prints 0 %.
  const Case cases[] = {
      {84, 100, "  84% ", "healthy", "STEADY", palette::kMuted},
      {85, 100, "  85% ", "healthy", "WATCH", palette::kWarn},
      {95, 100, "  95% ", "UNHEALTHY", "EMIT", palette::kAlert},
      {150, 100, "  100% ", "UNHEALTHY", "EMIT", palette::kAlert},
      {5, 0, "  0% ", "healthy", "STEADY", palette::kMuted},
  };
  for (const Case& c : cases) {
    DatafortTotals t;
    t.disk_used = c.used;
    t.disk_total = c.total;
    const widgets::Line line = datafort_disk_line(t);
    // The line always has eight spans: the percentage is span 2, the gate span 5, and the state
    // span 7.
    ASSERT_EQ(line.spans.size(), 8u);
    EXPECT_EQ(line.spans[2].text, c.percent) << c.used;
    EXPECT_EQ(line.spans[5].text, c.gate) << c.used;
    EXPECT_EQ(line.spans[7].text, c.state) << c.used;
    EXPECT_EQ(line.spans[7].style.fg, c.color) << c.used;
    // The bar (span 1) takes the state colour, except in the muted STEADY state where it uses the
    // title colour.
    EXPECT_EQ(line.spans[1].style.fg, c.color == palette::kMuted ? palette::kTitle : c.color) << c.used;
  }
}

TEST(DatafortsTab, GreedyPanel) {
  // A label joins the id as "0xbdda.gpu-rig", and a profile built with a label lists scopes. The
  // unlabelled profile shows "—" and admits any scope.
  DatafortRow rig = remote_row(0xbdda, {"greedy.cache"});
  rig.label = "gpu-rig";
  rig.greedy = greedy_profile(0xbdda, "gpu-rig");
  DatafortRow plain = remote_row(0x55, {"greedy.cache"});
  plain.greedy = greedy_profile(0x55, std::nullopt);
  widgets::Buffer buf = draw({local_row(), rig, plain}, 1);
  EXPECT_TRUE(find_anywhere(buf, "GREEDY    0xbdda.gpu-rig"));
  EXPECT_TRUE(find_anywhere(buf, "  scopes              intent:compute · region:any"));
  EXPECT_TRUE(find_anywhere(buf, "  proximity_max_rtt   "));
  EXPECT_TRUE(find_anywhere(buf, "  observer_inflight_cap"));
  buf = draw({local_row(), rig, plain}, 2);
  EXPECT_TRUE(find_anywhere(buf, "  scopes              —  (admits any scope)"));
  // No profile, no panel.
  EXPECT_FALSE(find_anywhere(draw({local_row()}, 0), "GREEDY"));
}

TEST(DatafortsTab, AdapterLinesAndSaturatingTotals) {
  AdapterStatusRow a{.name = "mesh-a"};
  a.counters[kDiskUsedCounter] = 90;
  a.counters[kDiskCapacityCounter] = 100;
  // One less than the maximum, so adding b's 5 to it would overflow the sum.
  a.counters[0] = std::numeric_limits<uint64_t>::max() - 1;
  a.overflow_enabled = true;
  AdapterStatusRow b{.name = "mesh-b"};
  b.counters[0] = 5;
  b.counters[kDiskUsedCounter] = 10;
  b.counters[kDiskCapacityCounter] = 0;
  b.overflow_active = true;
  const std::vector<AdapterStatusRow> adapters{a, b};

  const widgets::Line la = adapter_line(a);
  EXPECT_EQ(la.spans[0].text, "  mesh-a        ");
  // 90 of 100 fills nine of ten cells, and at or above 85 % the bar turns to the warning colour.
  EXPECT_EQ(la.spans[1].text, "━━━━━━━━━·");
  EXPECT_EQ(la.spans[1].style.fg, palette::kWarn);
  EXPECT_EQ(la.spans[2].text, "  90%  ");
  EXPECT_EQ(la.spans.back().text, "  enabled");
  const widgets::Line lb = adapter_line(b);
  // A zero capacity yields 0 % instead of dividing by zero, and an active overflow prints ACTIVE.
  EXPECT_EQ(lb.spans[2].text, "   0%  ");
  EXPECT_EQ(lb.spans.back().text, "  ACTIVE");

  // The local totals sum over the adapters. Counter 0 saturates at the maximum instead of
  // wrapping, disk becomes 90+10 of 100+0, and any active adapter makes the node overflowing.
  const DatafortTotals t = datafort_totals(local_row(), adapters);
  EXPECT_EQ(t.counters[0], std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(t.disk_used, 100u);
  EXPECT_EQ(t.disk_total, 100u);
  EXPECT_TRUE(t.overflowing);
  // A remote row takes only its advertised disk figures.
  const DatafortTotals r = datafort_totals(remote_row(0x99), adapters);
  EXPECT_EQ(r.counters[0], 0u);
  EXPECT_EQ(r.disk_used, 50u);
  EXPECT_FALSE(r.overflowing);

  // With both adapters the local row counts 2, and ACTIVE is shown over b's enabled. The summed
  // 100 % drives the DATAFORT line to EMIT.
  const widgets::Buffer buf = draw({local_row()}, 0, adapters);
  EXPECT_EQ(cells_text(buf, kAdapt, 2, 3), "  2");
  EXPECT_EQ(cells_text(buf, kOverflow, 2, 6), "ACTIVE");
  EXPECT_TRUE(find_anywhere(buf, "ADAPTERS    2 on this datafort"));
  EXPECT_TRUE(find_anywhere(buf, "  mesh-b        "));
  EXPECT_TRUE(find_anywhere(buf, "OVERFLOW    ACTIVE"));
  EXPECT_TRUE(find_anywhere(buf, "EMIT"));
}

TEST(DatafortsTab, CpuColours) {
  // cpu_1m below 1.0 is accent, 1.0 up to 2.0 warns, and 2.0 alerts. The value cell is 12 cells
  // after the label.
  for (const auto& [cpu, color] : {std::pair{0.99, palette::kAccent}, std::pair{1.0, palette::kWarn},
                                   std::pair{2.0, palette::kAlert}}) {
    DatafortRow row = remote_row(0x99);
    row.cpu_1m = cpu;
    widgets::Buffer buf(widgets::Rect{0, 0, 60, 12});
    render_datafort_node_panel(buf, buf.area(), row);
    const auto at = find_anywhere(buf, "cpu_1m");
    ASSERT_TRUE(at);
    EXPECT_EQ(buf.at(at->first + 12, at->second).fg, color) << cpu;
  }
}

TEST(DatafortsEnter, OpensTheRowsNodePageAndNothingForAVanishedNode) {
  // The snapshot holds one remote node 0x99 with the storage cap, which becomes row 1 after the
  // local row 0.
  auto published = std::make_shared<grivix::PublishedSnapshot>();
  grivix::GrivixStateSnapshot s;
  grivix::NodeView node;
  node.report = grivix::NodeReport{};
  node.report->caps = {"dataforts.blob.storage"};
  s.nodes[0x99] = node;
  published->publish(s);
  AppParts parts;
  parts.state = published;
  parts.local_node_id = kLocal;
  parts.proc_root = "/nonexistent-proc";
  App app(parts, MonoTime{});

  // Row 0 opens the local node's page, labelled "local".
  open_datafort_node_page(app, 0);
  ASSERT_TRUE(app.node_page);
  EXPECT_EQ(app.node_page->id, kLocal);
  EXPECT_EQ(app.node_page->label, "local");
  open_datafort_node_page(app, 1);
  ASSERT_TRUE(app.node_page);
  EXPECT_EQ(app.node_page->id, 0x99u);

  app.node_page.reset();
  app.open_daemon_page(1, grivix::DaemonView{});
  // Publishing an empty snapshot and ticking once lets the App pick up that node 0x99 has gone.
  published->publish(grivix::GrivixStateSnapshot{});
  app.tick(MonoTime{} + kTick);
  // Row 1 no longer exists, so no node page opens and the daemon page opened earlier stays.
  open_datafort_node_page(app, 1);
  EXPECT_FALSE(app.node_page);
  EXPECT_TRUE(app.daemon_page);

  app.dataforts_cursor = 5;
  // Only the local row is left, so cursor 5 is clamped to row 0.
  clamp_datafort_cursor(app);
  EXPECT_EQ(app.dataforts_cursor, 0u);
}

// A blob adapter with two blobs stored and one read back, held by the App: its counters reach the
// local row, the ADAPTERS line and the STORE panel.
TEST(DatafortsTab, TheLocalRowReadsARealBlobAdapter) {
  test::ManualRuntime rt;
  auto redex = std::make_shared<redex::Redex>(1, nullptr, redex::StorageEnv::system(), rt.clock);
  // The settings give the adapter a capacity of 1000 bytes and enable overflow; these are the
  // figures the assertions read back.
  auto adapter = std::make_shared<dataforts::MeshBlobAdapter>(
      dataforts::MeshBlobSettings{"blobs-a", uint64_t{1000}, std::nullopt, false, 4, true}, redex, rt.clock);
  std::vector<dataforts::BlobHash> hashes;
  for (std::string_view text : {"first blob", "second blob"}) {
    const std::vector<uint8_t> bytes(text.begin(), text.end());
    const auto put = rt.rt.block_on([&]() -> asio::awaitable<Result<dataforts::BlobHash, dataforts::BlobError>> {
      co_return adapter->put_blob(bytes);
    }());
    ASSERT_TRUE(put.ok());
    hashes.push_back(*put);
  }
  // Storing the same bytes again stores nothing new.
  const std::string_view again = "first blob";
  // Re-storing "first blob" must still succeed, while the stored counter checked below stays at 2.
  ASSERT_TRUE(rt.rt.block_on([&]() -> asio::awaitable<bool> {
    co_return adapter->put_blob(std::vector<uint8_t>(again.begin(), again.end())).ok();
  }()));
  // Reading the second blob back is the single fetch counted below.
  ASSERT_TRUE(rt.rt.block_on([&]() -> asio::awaitable<bool> { co_return adapter->read_local_blob(hashes[1]).ok(); }()));

  AppParts parts;
  parts.state = std::make_shared<grivix::PublishedSnapshot>();
  parts.local_node_id = kLocal;
  parts.proc_root = "/nonexistent-proc";
  parts.blob_adapters = {adapter};
  App app(parts, MonoTime{});
  app.tab = Tab::Dataforts;
  widgets::Buffer buf(widgets::Rect{0, 0, 200, 50});
  // Selects the DATAFORTS tab and renders the whole App, so the figures pass through the App's own
  // adapter path.
  app.render(buf);
  // The table: one adapter, overflow enabled by its settings, 21 of 1000 bytes (2 %).
  const auto local = find_anywhere(buf, "0x77.local");
  ASSERT_TRUE(local);
  std::string row;
  // Gathers all 200 cells of the local row so that texts can be found without fixing their
  // columns. The 21 bytes come from 10 + 11 bytes of text, and 21 of 1000 is 2.1 %, printed as 2
  // %.
  for (uint16_t x = 0; x < 200; ++x) row += buf.at(x, local->second).symbol();
  EXPECT_NE(row.find("  2%  "), std::string::npos) << row;
  EXPECT_NE(row.find("  1  "), std::string::npos) << row;
  EXPECT_NE(row.find("enabled"), std::string::npos) << row;
  for (std::string_view text : {"ADAPTERS    1 on this datafort", "blobs-a", "21 B / 1000 B  enabled"}) {
    EXPECT_TRUE(find_anywhere(buf, text)) << text;
  }
  const auto stored = find_anywhere(buf, "blobs_stored_total");
  ASSERT_TRUE(stored);
  // 32 cells past the label is the value of the stored counter.
  EXPECT_EQ(cells_text(buf, stored->first + 32, stored->second, 1), "2");
  const auto fetched = find_anywhere(buf, "blobs_fetched_total");
  ASSERT_TRUE(fetched);
  EXPECT_EQ(cells_text(buf, fetched->first + 32, fetched->second, 1), "1");
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::drox::tabs
