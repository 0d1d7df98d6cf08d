// What the UI tick reads: this host's figures at most once a second (not on every frame, which
// opened two files eight times a second), and a state copy only when a new snapshot was published.
#include "drox/src/app.hpp"
#include "drox/src/tabs/nodes.hpp"

#include "tests/support/console_app.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace qel::drox {
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;

void write_loadavg(const qel::test::TempDir& proc, const char* first) {
  std::ofstream(proc / "loadavg") << first << " 0.80 0.50 2/345 6789\n";
}

TEST(ConsoleTick, HostFiguresAreReadAtStartThenAgainOnlyOnceTheirPeriodHasPassed) {
  qel::test::TempDir proc;
  write_loadavg(proc, "1.25");
  std::ofstream(proc / "meminfo") << "MemTotal:       1000 kB\nMemAvailable:    100 kB\n";
  qel::test::ConsoleApp fixture;
  fixture.parts.proc_root = proc.path();
  App app = fixture.app();
  EXPECT_EQ(app.host_figures().cpu_1m, 1.25);
  EXPECT_EQ(app.local_record().report->cpu_1m, 1.25);

  write_loadavg(proc, "2.50");
  widgets::Buffer buf(widgets::Rect{0, 0, 160, 10});
  for (Nanos at = kTick; at < kHostFiguresPeriod; at += kTick) {
    app.tick(MonoTime{} + at);
    tabs::render_nodes(app, buf, buf.area());
    EXPECT_EQ(app.local_record().report->cpu_1m, 1.25) << "read again before its period, at " << at.count();
  }
  app.tick(MonoTime{} + kHostFiguresPeriod);
  EXPECT_EQ(app.host_figures().cpu_1m, 2.50);
  EXPECT_EQ(app.local_record().report->cpu_1m, 2.50);
}

TEST(ConsoleTick, ANewlyPublishedSnapshotIsTakenAtTheNextTick) {
  qel::test::ConsoleApp fixture;
  App app = fixture.app();
  const size_t nodes = app.state().nodes.size();
  ASSERT_GT(nodes, 0u);

  app.tick(MonoTime{} + kTick);
  EXPECT_EQ(app.state().nodes.size(), nodes);

  grivix::GrivixStateSnapshot next = fixture.state->clone();
  next.nodes.erase(next.nodes.begin());
  fixture.state->publish(std::move(next));
  EXPECT_EQ(app.state().nodes.size(), nodes) << "taken at the tick, not before";
  app.tick(MonoTime{} + 2 * kTick);
  EXPECT_EQ(app.state().nodes.size(), nodes - 1);
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::drox
