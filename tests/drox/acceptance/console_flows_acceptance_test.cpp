// The console's flows as an operator meets them in a terminal: the command line and its refusals,
// the first screen at two widths, quitting, every tab by its key and by cycling, every modal the
// fresh console can open, the node and cluster commands down to their AUDIT rows, the cluster
// picker over a bookmark file, and the exports.

#include "tests/drox/acceptance/console_session.hpp"
#include "tests/support/fs_helpers.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace qel::drox::acceptance {
inline namespace QEL_TEST_LOCAL {

constexpr std::string_view kFirstFrame = "v0.37.0   ? help";

class ConsoleFlows : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(std::system("tmux -V >/dev/null 2>&1"), 0) << "tmux is needed (scripts/setup.sh installs it)";
    ASSERT_TRUE(std::filesystem::exists(console_binary())) << console_binary();
  }
};

// The files of `dir` whose names start with `prefix`.
std::vector<std::filesystem::path> files_named(const std::string& dir, std::string_view prefix) {
  std::vector<std::filesystem::path> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with(prefix)) out.push_back(entry.path());
  }
  return out;
}

TEST_F(ConsoleFlows, TheCommandLineAnswersBeforeAnyTerminalIsTouched) {
  struct Case {
    const char* args;
    int status;
    std::vector<std::string> texts;
  };
  const std::vector<Case> cases = {
      {"-V", 0, {"qel-drox 0.37.0"}},
      {"-V --anything", 0, {"qel-drox 0.37.0"}},
      {"--Help",
       2,
       {"qel-drox: unrecognized argument `--Help`",
        "qel-drox takes no operational flags. Run `qel-drox --help` for what it does accept."}},
      {"''", 2, {"qel-drox: unrecognized argument ``"}},
      // Standard error stays on the pane; standard output (and input) go elsewhere.
      {"2>&1 >/dev/null",
       1,
       {"qel-drox: stdout is not a terminal, refusing to start.",
        "Started like this, it would emit terminal control sequences into a pipe and then wait for keystrokes "
        "nobody is there to send"}},
      {"2>&1 >/dev/null </dev/null",
       1,
       {"qel-drox: stdin and stdout is not a terminal, refusing to start.",
        "Run it in a terminal, or set QEL_DROX_ALLOW_NON_TTY=1 if you really do mean it"}},
  };
  for (const Case& c : cases) {
    // Wide enough that no text of interest wraps.
    ConsoleSession console(250, 30, "", c.args);
    EXPECT_EQ(console.wait_exit(), c.status) << c.args << "\n" << console.capture();
    for (const std::string& text : c.texts) EXPECT_TRUE(console.wait_for(text)) << c.args << "\n" << console.capture();
    EXPECT_EQ(console.capture().find("v0.37.0   ? help"), std::string::npos) << c.args;
  }

  // Help with standard output in a file: the whole text, and no terminal check.
  qel::test::TempDir dir;
  const std::string out = dir.path() + "/help.txt";
  ConsoleSession console(120, 30, "", "--help >" + out);
  EXPECT_EQ(console.wait_exit(), 0) << console.capture();
  const std::string help = qel::test::read_file(out);
  EXPECT_TRUE(help.starts_with("qel-drox 0.37.0 — ")) << help;
  for (const char* line : {"\n\nUsage: qel-drox [OPTIONS]\n\nOptions:\n", "\n  -h, --help       Print this help and exit\n",
                           "\n  -V, --version    Print the version and exit\n", "\n  q                Quit\n",
                           "set QEL_DROX_ALLOW_NON_TTY=1 to override.\n", "\nDocs: "}) {
    EXPECT_NE(help.find(line), std::string::npos) << line << "\n" << help;
  }
}

TEST_F(ConsoleFlows, TheFirstScreenAtEightyColumnsKeepsTheChromeAndShowsTheHiddenTabs) {
  ConsoleSession console(80, 24);
  const auto first = console.wait_for(kFirstFrame);
  ASSERT_TRUE(first) << console.capture();
  EXPECT_NE(first->find("● LIVE · "), std::string::npos) << *first;
  // The bar shows what fits and counts the rest; the selected tab is drawn bold.
  EXPECT_NE(first->find("DROX   [1] QEL.MAP [2] NODES [3] DAEMONS [4] GROUPS [5] DATAFORTS [6] QRPC +8"),
            std::string::npos)
      << *first;
  EXPECT_TRUE(console.wait_for_tab("QEL.MAP")) << console.capture();
  EXPECT_NE(first->find("◂▸ tab   0-9 jump   ↑↓ cursor   Enter detail   ? help   q quit"), std::string::npos)
      << *first;
  // A tab past the right edge scrolls the bar to it.
  console.send_keys("U");
  EXPECT_TRUE(console.wait_for("DROX   <9 [0] LOGS [H] SUBNETS [V] GATEWAYS [B] AGGREGATORS [U] AUDIT"))
      << console.capture();
  EXPECT_TRUE(console.wait_for_tab("AUDIT")) << console.capture();
  console.send_keys("q");
  EXPECT_EQ(console.wait_exit(), 0) << console.capture();
}

TEST_F(ConsoleFlows, QAndCtrlCQuitWithStatusZeroAndGiveTheTerminalBack) {
  for (const char* key : {"q", "C-c"}) {
    ConsoleSession console(120, 30);
    ASSERT_TRUE(console.wait_for(kFirstFrame)) << console.capture();
    console.send_keys(key);
    EXPECT_EQ(console.wait_exit(), 0) << key << "\n" << console.capture();
    // Raw mode left (line editing and echo back on), the main screen shown without the frame.
    EXPECT_TRUE(console.wait_for("tty: icanon echo")) << key << "\n" << console.capture();
    EXPECT_EQ(console.capture().find("v0.37.0"), std::string::npos) << key << "\n" << console.capture();
  }
}

// A panic on any thread while the terminal is owned gives it back before the report: the probe
// takes the terminal through the console's own hooks, then panics on request.
TEST_F(ConsoleFlows, APanicGivesTheTerminalBackAndLeavesTheReportBelow) {
  ASSERT_TRUE(std::filesystem::exists(panic_probe_binary())) << panic_probe_binary();
  ConsoleSession probe(120, 30, "", "", panic_probe_binary());
  ASSERT_TRUE(probe.wait_for("panic probe: terminal taken")) << probe.capture();
  EXPECT_EQ(probe.tty_modes(), "-icanon -echo");
  probe.send_keys("p");
  // abort(): the shell reports 128 + SIGABRT.
  EXPECT_EQ(probe.wait_exit(), 128 + SIGABRT) << probe.capture();
  const auto after = probe.wait_for("tty: icanon echo");
  ASSERT_TRUE(after) << probe.capture();
  EXPECT_NE(after->find("qel-drox panicked: the probe panicked on request"), std::string::npos) << *after;
  // The main screen is back: the probe's own line was drawn on the alternate one.
  EXPECT_EQ(after->find("panic probe: terminal taken"), std::string::npos) << *after;
}

// Each tab by its key: the bar selects it and the body shows its empty state (the map and the
// node table the console's own node alone, the subnet table its own subnet alone).
TEST_F(ConsoleFlows, EveryTabByItsKeyAndByCyclingWithItsEmptyState) {
  struct TabCase {
    const char* key;
    const char* label;  // FAILURES is not in the bar: QEL.MAP is marked in its place
    std::vector<std::string> texts;
  };
  const std::vector<TabCase> tabs = {
      {"1", "QEL.MAP", {"MESH.PROXIMITY    1 nodes · 0 edges · 1 dataforts    1/1", "▶ MESH.EVENTS    "}},
      {"2", "NODES", {"NODES    1 live · 1 healthy · 0 degraded    1/1", "Healthy      self"}},
      {"3", "DAEMONS", {"no daemons registered yet"}},
      {"4", "GROUPS", {"no daemon selected"}},
      {"5", "DATAFORTS", {"DATAFORTS    1 reachable"}},
      {"6", "QRPC", {"no qRPC traffic observed yet"}},
      {"7", "BLOBS", {"no blob chunks indexed"}},
      {"8", "MIGRATIONS", {"no daemon migrations in flight"}},
      {"9", "CHAINS", {"no replicas reported yet"}},
      {"0", "LOGS", {"LOG.MATRIX"}},
      {"H", "SUBNETS", {"SUBNETS    local: global · 1 known · 0 peers    1/1"}},
      {"V", "GATEWAYS", {"no gateway installed", "no SubnetGateway installed on the local mesh"}},
      {"B", "AGGREGATORS", {"no aggregator wired", "no AggregatorDaemon installed on the drox"}},
      {"U", "AUDIT", {"no admin commits yet"}},
      {"X", "QEL.MAP", {"no failures recorded"}},
  };
  ConsoleSession console(200, 50);
  ASSERT_TRUE(console.wait_for(kFirstFrame)) << console.capture();
  for (const TabCase& t : tabs) {
    console.send_keys(t.key);
    for (const std::string& text : t.texts) {
      EXPECT_TRUE(console.wait_for(text)) << t.key << "\n" << console.capture();
    }
    EXPECT_TRUE(console.wait_for_tab(t.label)) << t.key << " selected " << console.selected_tab();
  }
  // Out of FAILURES, Right starts the cycle again at QEL.MAP; Right and Tab walk the bar in order,
  // wrapping after AUDIT; Left and Shift+Tab walk it back.
  console.send_keys("Right");
  ASSERT_TRUE(console.wait_for_tab("QEL.MAP")) << console.selected_tab();
  for (size_t i = 1; i <= 14; ++i) {
    console.send_keys(i % 2 == 0 ? "Tab" : "Right");
    const char* want = tabs[i % 14].label;
    EXPECT_TRUE(console.wait_for_tab(want)) << "step " << i << ": " << console.selected_tab();
  }
  for (size_t i = 1; i <= 3; ++i) {
    console.send_keys(i % 2 == 0 ? "BTab" : "Left");
    EXPECT_TRUE(console.wait_for_tab(tabs[14 - i].label)) << "back " << i << ": " << console.selected_tab();
  }
  console.send_keys("q");
  EXPECT_EQ(console.wait_exit(), 0) << console.capture();
}

// Every box a fresh console can open (NODES's verbs on the own node, the ICE verbs, the cluster
// picker, help) opens and closes with Esc, and nothing reaches the runtime: AUDIT stays empty.
// The node picker wants a chain and the blob detail a blob; a fresh console has neither.
TEST_F(ConsoleFlows, EveryModalOpensAndCancelsWithoutACommand) {
  struct ModalCase {
    const char* key;
    const char* text;
  };
  const std::vector<ModalCase> modals = {
      {"c", "cordon node 0x"},
      {"C", "uncordon node 0x"},
      {"d", "window for the placement controller to relocate workload"},
      {"m", "enter maintenance on 0x"},
      {"M", "exit maintenance on 0x"},
      {"a", "clear avoid list on 0x"},
      {"i", "invalidate placement on 0x"},
      {"D", "replica(s) on 0x"},
      {"A", "ICE  flush avoid lists"},
      {"F", "ICE  freeze cluster"},
      {"T", "ICE  thaw cluster"},
      {":", "pick a cluster context"},
      {"?", "DROX KEYBINDINGS"},
  };
  ConsoleSession console(200, 50);
  ASSERT_TRUE(console.wait_for(kFirstFrame)) << console.capture();
  console.send_keys("2");
  ASSERT_TRUE(console.wait_for_tab("NODES")) << console.capture();
  for (const ModalCase& m : modals) {
    console.send_keys(m.key);
    EXPECT_TRUE(console.wait_for(m.text)) << m.key << "\n" << console.capture();
    console.send_keys("Escape");
    EXPECT_TRUE(console.wait_for_gone(m.text)) << m.key << "\n" << console.capture();
  }
  console.send_keys("U");
  EXPECT_TRUE(console.wait_for("AUDIT    0 commits")) << console.capture();
  EXPECT_TRUE(console.wait_for("no admin commits yet")) << console.capture();
  console.send_keys("q");
  EXPECT_EQ(console.wait_exit(), 0) << console.capture();
}

// Confirmed node verbs go unsigned; the ICE verbs go signed with the console's operator key. Each
// reaches AUDIT with its target.
TEST_F(ConsoleFlows, UncordonDrainFreezeAndThawReachAuditWithTheirTargets) {
  ConsoleSession console(200, 50);
  ASSERT_TRUE(console.wait_for(kFirstFrame)) << console.capture();
  console.send_keys("2");
  ASSERT_TRUE(console.wait_for_tab("NODES")) << console.capture();
  struct Step {
    const char* key;
    const char* box;  // the box the key opens, left with Enter
  };
  for (const Step& s : {Step{"C", "uncordon node 0x"}, Step{"d", "window for the placement controller"},
                        Step{"F", "> 60s_"}, Step{"T", "ICE  thaw cluster"}}) {
    console.send_keys(s.key);
    ASSERT_TRUE(console.wait_for(s.box)) << s.key << "\n" << console.capture();
    console.send_keys("Enter");
    // A duration box leads to its confirmation, which Enter confirms.
    if (std::string_view(s.key) == "d" || std::string_view(s.key) == "F") {
      ASSERT_TRUE(console.wait_for("[Enter] confirm    [Esc] cancel")) << s.key << "\n" << console.capture();
      console.send_keys("Enter");
    }
    ASSERT_TRUE(console.wait_for_gone("[Esc] cancel")) << s.key << "\n" << console.capture();
  }
  console.send_keys("U");
  ASSERT_TRUE(console.wait_for("AUDIT    4 commits · 2 accepted · 2 unverified · 0 rejected")) << console.capture();
  const std::string audit = console.capture();
  // The own node's id is read from the uncordon row and must be the drain's target too.
  const std::string_view kUncordon = "uncordon              ";
  const size_t un = audit.find(std::string(kUncordon) + "0x");
  ASSERT_NE(un, std::string::npos) << audit;
  const size_t from = un + kUncordon.size();
  const std::string node = audit.substr(from, audit.find(' ', from) - from);
  for (const std::string& row : {"Unverified   —            uncordon              " + node,
                                 "Unverified   —            drain                 " + node,
                                 std::string("Accepted     0x"), std::string("freeze_cluster        ttl 60s"),
                                 std::string("thaw_cluster          cluster")}) {
    EXPECT_NE(audit.find(row), std::string::npos) << row << "\n" << audit;
  }
  // Newest first: thaw above freeze above drain above uncordon.
  EXPECT_LT(audit.find("thaw_cluster"), audit.find("freeze_cluster")) << audit;
  EXPECT_LT(audit.find("freeze_cluster"), audit.find("drain                 ")) << audit;
  EXPECT_LT(audit.find("drain                 "), audit.find("uncordon")) << audit;
  console.send_keys("q");
  EXPECT_EQ(console.wait_exit(), 0) << console.capture();
}

TEST_F(ConsoleFlows, TheClusterPickerListsTheBookmarksAndARemoteClusterIsOnlyReported) {
  qel::test::TempDir config;
  const std::filesystem::path folder = std::filesystem::path(config.path()) / "qel-drox";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "bookmarks.toml") << "version = 1\n\n"
                                              "[[cluster]]\nname = \"staging\"\nendpoint = \"192.0.2.10:7400\"\n"
                                              "pinned = true\n\n"
                                              "[[cluster]]\nname = \"lab\"\nendpoint = \"192.0.2.11:7400\"\n"
                                              "default_identity = \"ops\"\n";
  ConsoleSession console(200, 50, "XDG_CONFIG_HOME=" + config.path());
  ASSERT_TRUE(console.wait_for(kFirstFrame)) << console.capture();
  console.send_keys(":");
  const auto picker = console.wait_for("pick a cluster context");
  ASSERT_TRUE(picker) << console.capture();
  for (const char* text : {"▶ local    in-process Grivix runtime    ◀ active", "staging", "    192.0.2.10:7400",
                           "  lab    192.0.2.11:7400"}) {
    EXPECT_TRUE(console.wait_for(text)) << text << "\n" << console.capture();
  }
  // The third row is "lab"; Down stops there.
  console.send_keys("Down");
  console.send_keys("Down");
  console.send_keys("Down");
  EXPECT_TRUE(console.wait_for("▶ lab")) << console.capture();
  console.send_keys("Enter");
  EXPECT_TRUE(console.wait_for("remote cluster 'lab' — substrate RPC slice required")) << console.capture();
  EXPECT_TRUE(console.wait_for_gone("pick a cluster context")) << console.capture();
  // Nothing switched: the picker still marks the in-process runtime active.
  console.send_keys(":");
  EXPECT_TRUE(console.wait_for("▶ local    in-process Grivix runtime    ◀ active")) << console.capture();
  console.send_keys("Escape");
  EXPECT_TRUE(console.wait_for_gone("pick a cluster context")) << console.capture();
  console.send_keys("q");
  EXPECT_EQ(console.wait_exit(), 0) << console.capture();
}

// AUDIT, FAILURES and BLOBS exports land in the current directory beside nothing else; the AUDIT
// file holds the cordon confirmed before it, the others are empty.
TEST_F(ConsoleFlows, ExportsOfAuditFailuresAndBlobsWriteTheirFilesInTheCurrentDirectory) {
  qel::test::TempDir work;
  ConsoleSession console(200, 50, "cd " + work.path() + " &&");
  ASSERT_TRUE(console.wait_for(kFirstFrame)) << console.capture();
  console.send_keys("2");
  ASSERT_TRUE(console.wait_for_tab("NODES")) << console.capture();
  console.send_keys("c");
  ASSERT_TRUE(console.wait_for("cordon node 0x")) << console.capture();
  console.send_keys("Enter");
  console.send_keys("U");
  ASSERT_TRUE(console.wait_for("AUDIT    1 commits")) << console.capture();

  struct ExportCase {
    const char* key;
    const char* label;
    const char* prefix;
    const char* rows;
  };
  for (const ExportCase& e : {ExportCase{"U", "AUDIT", "drox-audit-", "  rows  1"},
                              ExportCase{"X", "FAILURES", "drox-failures-", "  rows  0"},
                              ExportCase{"7", "BLOBS", "drox-blobs-", "  rows  0"}}) {
    console.send_keys(e.key);
    console.send_keys("e");
    const std::string wrote = std::string("wrote ") + e.label + " export";
    ASSERT_TRUE(console.wait_for(wrote)) << e.key << "\n" << console.capture();
    EXPECT_TRUE(console.wait_for(e.rows)) << e.key << "\n" << console.capture();
    const auto files = files_named(work.path(), e.prefix);
    ASSERT_EQ(files.size(), 1u) << e.prefix;
    EXPECT_TRUE(files[0].filename().string().ends_with("Z.txt")) << files[0];
    EXPECT_NE(console.capture().find(files[0].filename().string()), std::string::npos) << console.capture();
    console.send_keys("Enter");
    EXPECT_TRUE(console.wait_for_gone(wrote)) << console.capture();
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(work.path()), std::filesystem::directory_iterator()), 3);

  const std::string audit = qel::test::read_file(files_named(work.path(), "drox-audit-")[0].string());
  EXPECT_TRUE(audit.starts_with("seq=    1  ts_ms=")) << audit;
  EXPECT_NE(audit.find("  Unverified  op=—  cmd=cordon  target=0x"), std::string::npos) << audit;
  EXPECT_EQ(std::count(audit.begin(), audit.end(), '\n'), 1) << audit;
  EXPECT_EQ(qel::test::read_file(files_named(work.path(), "drox-failures-")[0].string()), "");
  EXPECT_EQ(qel::test::read_file(files_named(work.path(), "drox-blobs-")[0].string()), "");
  console.send_keys("q");
  EXPECT_EQ(console.wait_exit(), 0) << console.capture();
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::drox::acceptance
