// The DATAFORTS rows, the local node record with this host's measured figures, and the greedy
// profile.

#include "drox/src/dataforts.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace qel::drox {
inline namespace QEL_TEST_LOCAL {

// Writes through a temporary stream that is destroyed at the end of the statement, so the text is
// flushed and closed before read_host_figures opens the file.
void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// read_host_figures takes the proc root as a directory and reads loadavg and meminfo under it. The
// first loadavg field becomes cpu_1m. MemTotal is multiplied by 1024 to give bytes. Used memory is
// MemTotal minus MemAvailable: (16384000 - 4096000) * 1024. MemFree plays no part in that result.
TEST(HostFigures, LoadAndMemoryFromProcOrAbsentWhenUnreadable) {
  qel::test::TempDir proc;
  write(proc.path() + "/loadavg", "0.73 0.50 0.41 2/345 6789\n");
  write(proc.path() + "/meminfo",
        "MemTotal:       16384000 kB\nMemFree:         1000 kB\nMemAvailable:    4096000 kB\n");
  const HostFigures f = read_host_figures(proc.path());
  ASSERT_TRUE(f.cpu_1m);
  EXPECT_DOUBLE_EQ(*f.cpu_1m, 0.73);
  EXPECT_EQ(f.memory_total, 16384000ull * 1024);
  EXPECT_EQ(f.memory_used, (16384000ull - 4096000ull) * 1024);

  qel::test::TempDir empty;
  // With neither file present, every figure stays absent, so the result equals a default
  // HostFigures.
  EXPECT_EQ(read_host_figures(empty.path()), HostFigures{});

  qel::test::TempDir broken;
  write(broken.path() + "/loadavg", "load?\n");
  // A readable MemAvailable alone does not help: with MemTotal unparsable, memory_used stays
  // absent as well as memory_total.
  write(broken.path() + "/meminfo", "MemTotal: lots kB\nMemAvailable: 5 kB\n");
  EXPECT_EQ(read_host_figures(broken.path()), HostFigures{});

  qel::test::TempDir no_available;
  // MemTotal alone still gives a total (100 kB becomes 102400 bytes), but used needs MemAvailable,
  // so it stays absent.
  write(no_available.path() + "/meminfo", "MemTotal: 100 kB\n");
  const HostFigures partial = read_host_figures(no_available.path());
  EXPECT_EQ(partial.memory_total, 102400u);
  EXPECT_FALSE(partial.memory_used);
}

// With no argument the real proc root is read, so this test needs a host that exposes loadavg and
// meminfo there.
TEST(HostFigures, TheRealProcIsReadable) {
  const HostFigures f = read_host_figures();
  EXPECT_TRUE(f.cpu_1m);
  EXPECT_TRUE(f.memory_total);
}

TEST(LocalRecords, TheLocalRowAndRecordCarryTheMeasuredFiguresAndFixedTags) {
  // The second value is the one that reappears as memory.used in the record below.
  const HostFigures host{1.5, 100, 400};
  const DatafortRow row = local_datafort_row(0xabc, host);
  EXPECT_TRUE(row.is_local);
  EXPECT_EQ(row.label, "local");
  // id_text joins the hex node id and the label with a dot.
  EXPECT_EQ(row.id_text(), "0xabc.local");
  EXPECT_EQ(row.health, "Healthy");
  EXPECT_EQ(row.disk_used, 0u);
  EXPECT_EQ(row.disk_total, 0u);
  EXPECT_EQ(row.caps, (std::vector<std::string>{"compute.daemon", "grivix.health", "dataforts.blob.storage"}));
  EXPECT_EQ(row.cpu_1m, 1.5);

  // The record form of the same host: health byte 0 matches the row's "Healthy", and maintenance
  // holds kNoNodeByte. No RTT is set, since the node is measured locally.
  const grivix::NodeView rec = local_node_record(0xabc, host);
  ASSERT_TRUE(rec.report);
  EXPECT_EQ(rec.report->version, "0.37.0");
  EXPECT_EQ(rec.health, 0);
  EXPECT_EQ(rec.maintenance, grivix::kNoNodeByte);
  EXPECT_FALSE(rec.rtt_ms);
  EXPECT_FALSE(rec.report->sat);
  EXPECT_FALSE(rec.report->fork_of);
  EXPECT_EQ(rec.report->memory.used, 100u);
  EXPECT_EQ(rec.report->caps.size(), 3u);
  // Unmeasured figures stay absent.
  EXPECT_FALSE(local_node_record(1, HostFigures{}).report->cpu_1m);
}

// An empty cap set leaves report unset, so the node has no report at all. Otherwise disk is {10,
// 20}, and the row below shows 20 as disk_total.
grivix::NodeView node_with(std::set<std::string> caps, uint8_t health = 0) {
  grivix::NodeView v;
  v.health = health;
  if (!caps.empty()) {
    grivix::NodeReport r;
    r.caps = std::move(caps);
    r.disk = {10, 20};
    v.report = r;
  }
  return v;
}

// Of the five nodes, only 0x30 (storage cap) and 0x10 (greedy cap) produce rows. The gpu-only
// node, the node without a report, and the default node are skipped. The local row comes first,
// then ids ascend, whatever the insertion order.
TEST(CollectDataforts, TheLocalRowThenStorageAndGreedyNodesInIdOrder) {
  grivix::GrivixStateSnapshot state;
  state.nodes[0x30] = node_with({"dataforts.blob.storage", "host:alpha"}, 1);
  state.nodes[0x10] = node_with({"greedy.cache"}, 9);
  state.nodes[0x20] = node_with({"gpu"});
  state.nodes[0x05] = node_with({});
  state.nodes[0x40] = grivix::NodeView{};
  const auto rows = collect_dataforts(state, 0x1, HostFigures{});
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_TRUE(rows[0].is_local);
  EXPECT_EQ(rows[1].node_id, 0x10u);
  EXPECT_TRUE(rows[1].greedy);
  EXPECT_EQ(rows[1].health, std::nullopt);
  // A greedy row is labelled by its cap text. Node 0x10 has health byte 9 and ends up with no
  // health text.
  EXPECT_EQ(rows[1].label, "greedy.cache");
  EXPECT_EQ(rows[2].node_id, 0x30u);
  EXPECT_FALSE(rows[2].greedy);
  // The "host:" cap supplies the label "alpha", and health byte 1 reads as "Degraded".
  EXPECT_EQ(rows[2].label, "alpha");
  EXPECT_EQ(rows[2].health, "Degraded");
  EXPECT_EQ(rows[2].disk_total, 20u);
  EXPECT_EQ(rows[2].id_text(), "0x30.alpha");
}

TEST(GreedyProfile, DerivedFromTheIdAndTheFixtureName) {
  // h = id ^ (id >> 17); id 0 gives h 0.
  GreedyProfile p = greedy_profile(0, std::nullopt);
  // With h 0, the profile gives a 100 ms RTT bound, a 4 GiB total cap and AnyOfLocalCapabilities.
  EXPECT_EQ(p.proximity_max_rtt_ms, 100u);
  EXPECT_EQ(p.bandwidth_share, 0.15f);
  EXPECT_EQ(p.total_cap, 4294967296u);
  EXPECT_EQ(p.intent_match, "AnyOfLocalCapabilities");
  EXPECT_EQ(p.colocation_policy, "SoftPreference");
  EXPECT_TRUE(p.scopes.empty());
  EXPECT_EQ(p.per_channel_cap, 104857600u);
  EXPECT_EQ(p.bandwidth_budget, 125000000u);
  EXPECT_EQ(p.observer_inflight_cap, 1024u);
  // For ids this small, id >> 17 is 0, so h equals the id. For h 3, the RTT bound is 500 and
  // intent_match is Strict. Ids 1 and 2 change only total_cap, to 10 GiB and 32 GiB.
  p = greedy_profile(3, std::nullopt);  // h = 3
  EXPECT_EQ(p.proximity_max_rtt_ms, 500u);
  EXPECT_EQ(p.total_cap, 4294967296u);
  EXPECT_EQ(p.intent_match, "Strict");
  EXPECT_EQ(greedy_profile(1, std::nullopt).total_cap, 10737418240u);
  EXPECT_EQ(greedy_profile(2, std::nullopt).total_cap, 34359738368u);

  // The fixture name alone picks the scopes. A name that matches none of the known names, such as
  // main-stage, leaves scopes empty.
  EXPECT_EQ(greedy_profile(0, "gpu-rig").scopes, (std::vector<std::string>{"intent:compute", "region:any"}));
  EXPECT_EQ(greedy_profile(0, "eu-west").scopes, (std::vector<std::string>{"region:eu-west"}));
  EXPECT_EQ(greedy_profile(0, "lab-bench").scopes, (std::vector<std::string>{"intent:sensor"}));
  EXPECT_TRUE(greedy_profile(0, "main-stage").scopes.empty());
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::drox
