// The console as an operator runs it: the built binary in a tmux pane. Later screens add their
// checks here.

#include "tests/drox/acceptance/console_session.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace qel::drox::acceptance {
inline namespace QEL_TEST_LOCAL {

class ConsoleAcceptance : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(std::system("tmux -V >/dev/null 2>&1"), 0) << "tmux is needed (scripts/setup.sh installs it)";
    ASSERT_TRUE(std::filesystem::exists(console_binary())) << console_binary();
  }
};

TEST_F(ConsoleAcceptance, StartsDrawsItsFrameSwitchesTabsAndQuitsOnQWithTheTerminalRestored) {
  ConsoleSession console(200, 50);
  auto first = console.wait_for("v0.37.0   ? help");
  ASSERT_TRUE(first) << console.capture();
  // Header: the live badge, the own node counted healthy, no cluster name for "local".
  EXPECT_NE(first->find("● LIVE · "), std::string::npos) << *first;
  EXPECT_NE(first->find("H/0D/0U · "), std::string::npos) << *first;
  EXPECT_NE(first->find(" recent · active · "), std::string::npos) << *first;
  EXPECT_EQ(first->find("local ·"), std::string::npos) << *first;
  // The tab bar shows all fourteen entries at this width.
  EXPECT_NE(first->find("DROX   [1] QEL.MAP [2] NODES [3] DAEMONS [4] GROUPS [5] DATAFORTS [6] QRPC [7] BLOBS "
                        "[8] MIGRATIONS [9] CHAINS [0] LOGS [H] SUBNETS [V] GATEWAYS [B] AGGREGATORS [U] AUDIT"),
            std::string::npos)
      << *first;
  EXPECT_NE(first->find("────────────────────"), std::string::npos) << *first;
  EXPECT_NE(first->find("◂▸ tab   0-9 jump   ↑↓ cursor   Enter detail   ? help   q quit"), std::string::npos) << *first;

  // Tab keys switch the body and the hints.
  console.send_keys("3");
  EXPECT_TRUE(console.wait_for("Enter daemon   l logs   r restart")) << console.capture();
  console.send_keys("X");
  EXPECT_TRUE(console.wait_for("◂▸ tab   0-9 jump   ↑↓ cursor   / search   e export   ? help   q quit"))
      << console.capture();
  console.send_keys("Right");
  EXPECT_TRUE(console.wait_for("◂▸ tab   0-9 jump   ↑↓ cursor   Enter detail   ? help   q quit")) << console.capture();

  // ? opens the key table over the frame; q closes it without quitting; ? again, then ? closes.
  console.send_keys("?");
  EXPECT_TRUE(console.wait_for("DROX KEYBINDINGS")) << console.capture();
  console.send_keys("q");
  EXPECT_TRUE(console.wait_for_gone("DROX KEYBINDINGS")) << console.capture();
  console.send_keys("?");
  EXPECT_TRUE(console.wait_for("ICE  (break-glass, red modal)")) << console.capture();
  console.send_keys("?");
  EXPECT_TRUE(console.wait_for_gone("DROX KEYBINDINGS")) << console.capture();

  console.send_keys("x");
  console.send_keys("Escape");
  // An ESC read together with the q after it is Alt+q, which the console drops, as a terminal
  // would: the arrow after the ESC (a sequence of its own) shows when both have been read.
  console.send_keys("Right");
  EXPECT_TRUE(console.wait_for("c/C cordon   d drain")) << console.capture();
  console.send_keys("q");
  EXPECT_EQ(console.wait_exit(), 0) << console.capture();
  // The main screen is back: the frame is gone and the shell's own lines show.
  const std::string after = console.capture();
  EXPECT_EQ(after.find("v0.37.0"), std::string::npos) << after;
}

TEST_F(ConsoleAcceptance, ACordonConfirmedOnNodesShowsInAudit) {
  ConsoleSession console(200, 50);
  ASSERT_TRUE(console.wait_for("v0.37.0   ? help")) << console.capture();
  console.send_keys("2");
  EXPECT_TRUE(console.wait_for("c/C cordon   d drain")) << console.capture();
  console.send_keys("c");
  EXPECT_TRUE(console.wait_for("cordon node 0x")) << console.capture();
  console.send_keys("Enter");
  EXPECT_TRUE(console.wait_for_gone("cordon node 0x")) << console.capture();
  console.send_keys("U");
  EXPECT_TRUE(console.wait_for("f filter   n limit")) << console.capture();
  // The audit stream brings the runtime's row for it (the NODES hints are gone from the screen).
  const auto audit = console.wait_for(" cordon ");
  ASSERT_TRUE(audit) << console.capture();
  EXPECT_EQ(audit->find("c/C cordon"), std::string::npos) << *audit;
  console.send_keys("q");
  EXPECT_EQ(console.wait_exit(), 0) << console.capture();
}

// No daemon, chain, migration, qRPC call or blob exists in a fresh console (nothing outside the
// process can register a daemon), so each of these tabs draws its own panel and empty state.
TEST_F(ConsoleAcceptance, TheDaemonChainAndStorageTabsDrawTheirPanelsAndEmptyStates) {
  struct TabCase {
    const char* key;
    std::vector<std::string> texts;
  };
  const std::vector<TabCase> cases = {
      {"3", {"DAEMONS    0 registered", "no daemons registered yet", "register via the GrivixDaemonSdk"}},
      {"4", {"no daemons registered yet", "no daemon selected", "details appear here once a daemon registers"}},
      // The own node is the one datafort: no adapter in the console, nothing stored, no overflow.
      {"5", {"DATAFORTS    1 reachable", " local    Healthy ", "ADAPTERS    0 on this datafort", "no adapters",
             "STEADY"}},
      {"6", {"QRPC    0 calls observed", "no qRPC traffic observed yet"}},
      {"7", {"BLOBS    0 chunks", "no blob chunks indexed"}},
      {"8", {"MIGRATIONS    0 in flight", "no daemon migrations in flight"}},
      {"9", {"CHAINS    0 chains", "no replicas reported yet"}},
  };
  ConsoleSession console(200, 50);
  ASSERT_TRUE(console.wait_for("v0.37.0   ? help")) << console.capture();
  for (const TabCase& c : cases) {
    console.send_keys(c.key);
    for (const std::string& text : c.texts) EXPECT_TRUE(console.wait_for(text)) << c.key << ": " << console.capture();
  }
  console.send_keys("q");
  EXPECT_EQ(console.wait_exit(), 0);
}

TEST_F(ConsoleAcceptance, ExportingLogsWritesATextFileInTheCurrentDirectory) {
  qel::test::TempDir work;
  ConsoleSession console(200, 50, "cd " + work.path() + " &&");
  ASSERT_TRUE(console.wait_for("v0.37.0   ? help")) << console.capture();
  console.send_keys("0");
  ASSERT_TRUE(console.wait_for("e export")) << console.capture();
  console.send_keys("e");
  ASSERT_TRUE(console.wait_for("wrote LOGS export")) << console.capture();

  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(work.path())) files.push_back(entry.path());
  ASSERT_EQ(files.size(), 1u);
  const std::string name = files[0].filename().string();
  // "drox-logs-YYYY-MM-DDTHH-MM-SSZ.txt": the stamp is the wall clock's, so only the shape is checked.
  EXPECT_TRUE(name.starts_with("drox-logs-") && name.ends_with(".txt")) << name;
  EXPECT_NE(console.capture().find(name), std::string::npos) << console.capture();
  std::ifstream in(files[0]);
  std::string first;
  if (std::getline(in, first)) {
    // "HH:MM:SS  LEVEL  source  message"
    ASSERT_GE(first.size(), 10u) << first;
    EXPECT_EQ(first[2], ':') << first;
    EXPECT_EQ(first[5], ':') << first;
    EXPECT_EQ(first.substr(8, 2), "  ") << first;
  }
  console.send_keys("Enter");
  EXPECT_TRUE(console.wait_for_gone("wrote LOGS export")) << console.capture();
  console.send_keys("q");
  EXPECT_EQ(console.wait_exit(), 0) << console.capture();
}

TEST_F(ConsoleAcceptance, CtrlCQuitsAndAnyNonEmptyOverrideStillStartsOnATerminal) {
  ConsoleSession console(80, 24, "QEL_DROX_ALLOW_NON_TTY=0");
  ASSERT_TRUE(console.wait_for("v0.37.0")) << console.capture();
  console.send_keys("C-c");
  EXPECT_EQ(console.wait_exit(), 0) << console.capture();
}

TEST_F(ConsoleAcceptance, ARedirectedStandardInputIsRefused) {
  ConsoleSession console(120, 24, "exec </dev/null;");
  EXPECT_EQ(console.wait_exit(), 1) << console.capture();
  EXPECT_TRUE(console.wait_for("qel-drox: stdin is not a terminal, refusing to start."));
}

TEST_F(ConsoleAcceptance, BookmarksOfAnUnsupportedVersionAreReportedBeforeTheScreenAndADamagedFileIsMovedAside) {
  qel::test::TempDir config;
  const std::filesystem::path folder = std::filesystem::path(config.path()) / "qel-drox";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "bookmarks.toml") << "version = 2\n";
  {
    ConsoleSession console(160, 24, "XDG_CONFIG_HOME=" + config.path());
    ASSERT_TRUE(console.wait_for("v0.37.0")) << console.capture();
    console.send_keys("q");
    EXPECT_EQ(console.wait_exit(), 0) << console.capture();
    EXPECT_TRUE(console.wait_for(
        "[drox] bookmark store: bookmark file version 2 unsupported (expected 1) — using empty store"))
        << console.capture();
  }
  EXPECT_TRUE(std::filesystem::exists(folder / "bookmarks.toml")) << "an unsupported version stays in place";

  std::ofstream(folder / "bookmarks.toml") << "[[cluster]]\nname = \"no endpoint\"\n";
  ConsoleSession console(160, 24, "XDG_CONFIG_HOME=" + config.path());
  ASSERT_TRUE(console.wait_for("v0.37.0")) << console.capture();
  console.send_keys("q");
  EXPECT_EQ(console.wait_exit(), 0) << console.capture();
  EXPECT_EQ(console.capture().find("[drox] bookmark store"), std::string::npos) << console.capture();
  EXPECT_FALSE(std::filesystem::exists(folder / "bookmarks.toml"));
  size_t moved = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    moved += entry.path().filename().string().starts_with("bookmarks.toml.corrupt-");
  }
  EXPECT_EQ(moved, 1u);
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::drox::acceptance
