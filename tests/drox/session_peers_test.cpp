// Three peers in session with the console's own node, seen the way the operator sees them: their
// heartbeats land in a mesh peer table on the runtime's clock and their reports in a report feed;
// the runtime's sources read both at each tick of the console's real runtime, the published state
// reaches the App's tick and the frames are read back from the cell buffer. The subnets come from
// the node's own peer subnet table. A peer that falls silent turns Degraded after two liveness
// intervals and Unreachable after three, its report dropped, and every view follows; heard again,
// it is back.

#include "drox/src/app.hpp"
#include "drox/src/runtime.hpp"
#include "src/adapter/qel/grivix/runtime.hpp"
#include "src/adapter/qel/grivix/sources.hpp"
#include "src/adapter/qel/mesh/core/peer_table.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "src/adapter/qel/mesh/org/origin_binding.hpp"
#include "src/adapter/qel/subnet/subnet_id.hpp"
#include "tests/support/console_run.hpp"
#include "tests/support/runtime_support.hpp"
#include "wire/src/peer_addr.hpp"
#include "wire/src/socket_addr.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace qel::drox {
inline namespace QEL_TEST_LOCAL {

using term::Key;
using term::KeyCode;

constexpr uint64_t kAlpha = 0x1a2b3c4d5e6f7081;
constexpr uint64_t kBravo = 0x2b3c4d5e6f708192;
constexpr uint64_t kCharlie = 0x3c4d5e6f708192a3;

// The node health bytes the runtime's state carries.
constexpr uint8_t kHealthy = 0, kDegraded = 1, kUnreachable = 2;

// What the peers have sent: heartbeats into a mesh peer table (its default liveness settings:
// 30 s intervals, Suspect after 2 missed, Dead after 3), each peer's latest report and measured
// round trip. The runtime's sources read it at every tick under one lock: the liveness sweep runs
// first, as the node's upkeep would; health follows the peer's state (Alive, Suspect, Dead →
// healthy, degraded, unreachable); reports and round trips come only from peers not held dead.
class PeerFeed {
 public:
  explicit PeerFeed(const Clock& clock) : table_(mesh::PeerTableSettings{}, clock) {}

  void heard(uint64_t node, const grivix::NodeReport& report, wire::Duration rtt) {
    std::lock_guard lock(mu_);
    table_.touch(node, wire::PeerAddr::direct(wire::SocketAddr::v4({127, 0, 0, 1}, 7000)), 0);
    reports_[node] = report;
    rtts_[node] = rtt;
  }
  // A heartbeat and the same report again.
  void heard_again(uint64_t node) {
    std::lock_guard lock(mu_);
    table_.touch(node, wire::PeerAddr::direct(wire::SocketAddr::v4({127, 0, 0, 1}, 7000)), 0);
  }
  uint64_t polls() const {
    std::lock_guard lock(mu_);
    return polls_;
  }

  std::vector<std::pair<uint64_t, uint8_t>> health() {
    std::lock_guard lock(mu_);
    ++polls_;
    table_.sweep_liveness();
    std::vector<std::pair<uint64_t, uint8_t>> out;
    for (const auto& [node, report] : reports_) {
      const auto entry = table_.get(node);
      if (!entry) continue;
      out.emplace_back(node, entry->state == mesh::PeerState::Alive     ? kHealthy
                             : entry->state == mesh::PeerState::Suspect ? kDegraded
                                                                        : kUnreachable);
    }
    return out;
  }
  std::vector<grivix::NodeReport> reports() const {
    std::lock_guard lock(mu_);
    std::vector<grivix::NodeReport> out;
    for (const auto& [node, report] : reports_) {
      if (live(node)) out.push_back(report);
    }
    return out;
  }
  std::vector<std::pair<uint64_t, wire::Duration>> rtts() const {
    std::lock_guard lock(mu_);
    std::vector<std::pair<uint64_t, wire::Duration>> out;
    for (const auto& [node, rtt] : rtts_) {
      if (live(node)) out.emplace_back(node, rtt);
    }
    return out;
  }

 private:
  bool live(uint64_t node) const {
    const auto entry = table_.get(node);
    return entry && entry->state != mesh::PeerState::Dead;
  }

  mutable std::mutex mu_;
  mesh::PeerTable table_;                            // guarded by mu_
  std::map<uint64_t, grivix::NodeReport> reports_;   // guarded by mu_
  std::map<uint64_t, wire::Duration> rtts_;          // guarded by mu_
  uint64_t polls_ = 0;                               // guarded by mu_
};

struct FeedHealth final : grivix::HealthSource {
  explicit FeedHealth(std::shared_ptr<PeerFeed> f) : feed(std::move(f)) {}
  Result<std::vector<std::pair<uint64_t, uint8_t>>, std::string> poll() override { return feed->health(); }
  std::shared_ptr<PeerFeed> feed;
};
struct FeedReports final : grivix::ReportSource {
  explicit FeedReports(std::shared_ptr<PeerFeed> f) : feed(std::move(f)) {}
  Result<std::vector<grivix::NodeReport>, std::string> poll() override { return feed->reports(); }
  std::shared_ptr<PeerFeed> feed;
};
struct FeedRtt final : grivix::RttSource {
  explicit FeedRtt(std::shared_ptr<PeerFeed> f) : feed(std::move(f)) {}
  Result<std::vector<std::pair<uint64_t, wire::Duration>>, std::string> poll() override { return feed->rtts(); }
  std::shared_ptr<PeerFeed> feed;
};

grivix::NodeReport report_of(uint64_t node, double cpu, std::string version, std::set<std::string> caps) {
  grivix::NodeReport r;
  r.node = node;
  r.cpu_1m = cpu;
  r.memory = {.used = 512ull << 20, .total = 2048ull << 20};
  r.disk = {.used = 10ull << 30, .total = 100ull << 30};
  r.version = std::move(version);
  r.caps = std::move(caps);
  return r;
}

struct SessionFixture : test::ConsoleRun {
  std::shared_ptr<PeerFeed> feed = std::make_shared<PeerFeed>(m.clock);

  SessionFixture() {
    // The console's assembly keeps its runtime in `held`; its source registry is where a node's
    // liveness and reports reach the loop.
    auto rt = std::static_pointer_cast<const grivix::GrivixRuntime>(console.grivix.held);
    rt->handles.sources->add_rtt(std::make_shared<FeedRtt>(feed));
    rt->handles.sources->add_health(std::make_shared<FeedHealth>(feed));
    rt->handles.sources->add_reports(std::make_shared<FeedReports>(feed));
  }

  // Moves the clock `by`, then waits for the tick that follows to be published: a second tick is
  // asked for a loop period later, and its poll comes after the first tick's snapshot went out.
  void pass(Nanos by) {
    const Nanos tick = grivix_settings(console.local_node_id).tick_interval.to_nanos();
    const uint64_t before = feed->polls();
    m.clock.advance(by);
    ASSERT_TRUE(test::wait_until([&] { return feed->polls() > before; }));
    m.clock.advance(tick);
    ASSERT_TRUE(test::wait_until([&] { return feed->polls() > before + 1; }));
  }

  // Heartbeats from `live` every 5 s for `silence` (the others stay silent).
  void heartbeats_for(Nanos silence, const std::vector<uint64_t>& live) {
    for (Nanos t{0}; t < silence; t += std::chrono::seconds(5)) {
      for (uint64_t id : live) feed->heard_again(id);
      pass(std::chrono::seconds(5));
    }
  }
};

using test::frame_text;

// The frame's line holding `text`, or empty.
std::string line_with(const std::string& frame, const std::string& text) {
  const size_t at = frame.find(text);
  if (at == std::string::npos) return {};
  const size_t start = frame.rfind('\n', at) + 1;
  return frame.substr(start, frame.find('\n', at) - start);
}

size_t count_of(const std::string& frame, std::string_view text) {
  size_t n = 0;
  for (size_t at = frame.find(text); at != std::string::npos; at = frame.find(text, at + text.size())) ++n;
  return n;
}

// Whether `texts` appear on `line` in this order.
bool in_order(const std::string& line, const std::vector<std::string>& texts) {
  size_t from = 0;
  for (const std::string& t : texts) {
    const size_t at = line.find(t, from);
    if (at == std::string::npos) return false;
    from = at + t.size();
  }
  return true;
}

TEST(SessionPeers, ThreePeersShowOnEveryNodeViewThenASilentOneTurnsUnreachableAndComesBackWhenHeard) {
  SessionFixture f;
  // Alpha and Bravo share the console's own subnet; Charlie, a storage node, sits in 10.
  f.feed->heard(kAlpha, report_of(kAlpha, 0.42, "0.37.0", {"host:alpha", "compute.daemon"}),
                wire::Duration::from_millis(12));
  f.feed->heard(kBravo, report_of(kBravo, 1.50, "0.37.0", {"host:bravo"}), wire::Duration::from_millis(30));
  f.feed->heard(kCharlie, report_of(kCharlie, 0.05, "0.36.2", {"host:charlie", "dataforts.blob.storage"}),
                wire::Duration::from_millis(80));
  const auto tables = f.console.node->tables();
  mesh::record_peer_subnet(*tables->subnets.peer_subnets, kAlpha, subnet::SubnetId::global());
  mesh::record_peer_subnet(*tables->subnets.peer_subnets, kBravo, subnet::SubnetId::global());
  mesh::record_peer_subnet(*tables->subnets.peer_subnets, kCharlie, subnet::SubnetId(0x0A000000));
  f.pass(std::chrono::seconds(1));

  App app = f.app();
  app.tick(f.m.clock.now());
  const std::string alpha = fmt::format("0x{:x}", kAlpha);
  const std::string bravo = fmt::format("0x{:x}", kBravo);
  const std::string charlie = fmt::format("0x{:x}", kCharlie);

  app.on_key(Key::character('2'));
  std::string nodes = frame_text(app);
  EXPECT_NE(nodes.find("NODES    4 live · 4 healthy · 0 degraded    1/4"), std::string::npos) << nodes;
  EXPECT_TRUE(in_order(line_with(nodes, alpha), {alpha, "Healthy", "12ms", "0.42", "25%", "10%"})) << nodes;
  EXPECT_TRUE(in_order(line_with(nodes, bravo), {bravo, "Healthy", "30ms", "1.50"})) << nodes;
  EXPECT_TRUE(in_order(line_with(nodes, charlie), {charlie, "Healthy", "80ms", "0.05"})) << nodes;
  // The own node stays first.
  EXPECT_LT(nodes.find("self"), nodes.find(alpha)) << nodes;

  // The node page of the second row: Alpha, with its report.
  app.on_key(Key::named(KeyCode::Down));
  app.on_key(Key::named(KeyCode::Enter));
  std::string page = frame_text(app);
  EXPECT_NE(page.find("▶ NODE    " + alpha + ".alpha"), std::string::npos) << page;
  for (const char* text : {"  health    Healthy", "  rtt       12 ms", "  version   0.37.0", "  cpu_1m    0.42",
                           "      compute.daemon"}) {
    EXPECT_NE(page.find(text), std::string::npos) << text << "\n" << page;
  }
  app.on_key(Key::named(KeyCode::Esc));

  app.on_key(Key::character('1'));
  std::string map = frame_text(app);
  // Four nodes, two of them dataforts (the own node and Charlie), each drawn with its id.
  EXPECT_NE(map.find("MESH.PROXIMITY    4 nodes · "), std::string::npos) << map;
  EXPECT_NE(map.find(" · 2 dataforts    1/4"), std::string::npos) << map;
  for (const std::string& id : {alpha, bravo, charlie}) EXPECT_NE(map.find(id), std::string::npos) << id << "\n" << map;
  EXPECT_EQ(count_of(map, "◇"), 1u) << map;  // the legend's only

  app.on_key(Key::character('H'));
  std::string subnets = frame_text(app);
  EXPECT_NE(subnets.find("SUBNETS    local: global · 2 known · 3 peers    1/2"), std::string::npos) << subnets;
  EXPECT_TRUE(in_order(line_with(subnets, "global      —"), {"global", "—", "0", "2", "2/2", "—", "yes"}))
      << subnets;
  EXPECT_TRUE(in_order(line_with(subnets, "10          global"), {"10", "global", "1", "1", "1/1", "—", "—"}))
      << subnets;
  // The own subnet's page lists its two peers as NODES rows.
  app.on_key(Key::named(KeyCode::Enter));
  std::string members = frame_text(app);
  EXPECT_NE(members.find("MEMBERS    2 of 2 in snapshot    1/2"), std::string::npos) << members;
  EXPECT_TRUE(in_order(line_with(members, alpha), {alpha, "Healthy", "12ms"})) << members;
  EXPECT_TRUE(in_order(line_with(members, bravo), {bravo, "Healthy", "30ms"})) << members;
  EXPECT_EQ(members.find(charlie), std::string::npos) << members;
  app.on_key(Key::named(KeyCode::Esc));

  // Charlie falls silent; Alpha and Bravo keep their heartbeats every 5 s. One interval of
  // silence changes nothing.
  f.heartbeats_for(std::chrono::seconds(45), {kAlpha, kBravo});
  app.tick(f.m.clock.now());
  app.on_key(Key::character('2'));
  nodes = frame_text(app);
  EXPECT_NE(nodes.find("NODES    4 live · 4 healthy · 0 degraded"), std::string::npos) << nodes;

  // Two missed intervals: degraded, its last report still shown.
  f.heartbeats_for(std::chrono::seconds(20), {kAlpha, kBravo});
  app.tick(f.m.clock.now());
  nodes = frame_text(app);
  EXPECT_NE(nodes.find("NODES    4 live · 3 healthy · 1 degraded"), std::string::npos) << nodes;
  EXPECT_TRUE(in_order(line_with(nodes, charlie), {charlie, "Degraded", "80ms", "0.05"})) << nodes;

  // Three: unreachable, its report gone; the others untouched.
  f.heartbeats_for(std::chrono::seconds(30), {kAlpha, kBravo});
  app.tick(f.m.clock.now());
  nodes = frame_text(app);
  EXPECT_NE(nodes.find("NODES    4 live · 3 healthy · 0 degraded"), std::string::npos) << nodes;
  const std::string gone = line_with(nodes, charlie);
  EXPECT_TRUE(in_order(gone, {charlie, "Unreachable"})) << nodes;
  EXPECT_EQ(gone.find("0.05"), std::string::npos) << gone;
  EXPECT_TRUE(in_order(line_with(nodes, alpha), {alpha, "Healthy", "12ms", "0.42"})) << nodes;

  app.on_key(Key::character('1'));
  map = frame_text(app);
  EXPECT_EQ(count_of(map, "◇"), 2u) << map;  // Charlie's glyph besides the legend's
  // Without its report Charlie is no longer known as a datafort.
  EXPECT_NE(map.find(" · 1 dataforts    1/4"), std::string::npos) << map;

  app.on_key(Key::character('H'));
  subnets = frame_text(app);
  EXPECT_TRUE(in_order(line_with(subnets, "10          global"), {"10", "global", "1", "1", "0/1"})) << subnets;

  // Its page says so too.
  app.on_key(Key::character('2'));
  for (int i = 0; i < 3; ++i) app.on_key(Key::named(KeyCode::Down));
  app.on_key(Key::named(KeyCode::Enter));
  page = frame_text(app);
  EXPECT_NE(page.find("▶ NODE    " + charlie), std::string::npos) << page;
  EXPECT_NE(page.find("  health    Unreachable"), std::string::npos) << page;
  EXPECT_NE(page.find("  version   —"), std::string::npos) << page;
  app.on_key(Key::named(KeyCode::Esc));

  // Heard again, it is back with its next report.
  f.feed->heard(kCharlie, report_of(kCharlie, 0.07, "0.37.0", {"host:charlie", "dataforts.blob.storage"}),
                wire::Duration::from_millis(75));
  f.pass(std::chrono::seconds(1));
  app.tick(f.m.clock.now());
  nodes = frame_text(app);
  EXPECT_NE(nodes.find("NODES    4 live · 4 healthy · 0 degraded"), std::string::npos) << nodes;
  EXPECT_TRUE(in_order(line_with(nodes, charlie), {charlie, "Healthy", "75ms", "0.07"})) << nodes;
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::drox
