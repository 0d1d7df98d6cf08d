// What an operator trying the console found and what it now does: the own node listed once in
// maintenance, a paste that types nothing, q that quits after a paste whose end never came, the
// runtime's refusal of a verb on the status line, and the override that lets the console run with
// its output in a file and its keys from a pipe.

#include "tests/drox/acceptance/console_session.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace qel::drox::acceptance {
inline namespace QEL_TEST_LOCAL {

constexpr std::string_view kFirstScreen = "v0.37.0   ? help";

class OperatorFindings : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(std::system("tmux -V >/dev/null 2>&1"), 0) << "tmux is needed (scripts/setup.sh installs it)";
    ASSERT_TRUE(std::filesystem::exists(console_binary())) << console_binary();
  }
};

std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Entering maintenance on the own node: the header, NODES and the map keep one own node while
// it drains.
TEST_F(OperatorFindings, TheOwnNodeIsListedOnceWhileItDrains) {
  ConsoleSession console(200, 50);
  ASSERT_TRUE(console.wait_for(kFirstScreen)) << console.capture();
  console.send_keys("2");
  ASSERT_TRUE(console.wait_for("c/C cordon   d drain")) << console.capture();
  console.send_keys("m");
  ASSERT_TRUE(console.wait_for("[Enter] confirm")) << console.capture();
  console.send_keys("Enter");
  ASSERT_TRUE(console.wait_for(" · draining · ")) << console.capture();
  // Several runtime ticks later the node is still one row.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const std::string nodes = console.capture();
  EXPECT_NE(nodes.find("1 live · 1 healthy"), std::string::npos) << nodes;
  EXPECT_NE(nodes.find(" 1p "), std::string::npos) << nodes;
  EXPECT_EQ(nodes.find("2 live"), std::string::npos) << nodes;
  console.send_keys("1");
  const auto map = console.wait_for("1 nodes · 0 edges");
  EXPECT_TRUE(map) << console.capture();
  console.send_keys("q");
  EXPECT_EQ(console.wait_exit(), 0) << console.capture();
}

// Waits for the first screen and goes to NODES.
void go_to_nodes(const ConsoleSession& console) {
  ASSERT_TRUE(console.wait_for(kFirstScreen)) << console.capture();
  console.send_keys("2");
  ASSERT_TRUE(console.wait_for("c/C cordon   d drain")) << console.capture();
}

// After `settle`, the console still runs on NODES with no cordon box open: what was sent on NODES
// (a "c", a "q") was not taken as keys.
void expect_still_on_nodes(const ConsoleSession& console, std::chrono::milliseconds settle) {
  std::this_thread::sleep_for(settle);
  const std::string after = console.capture();
  EXPECT_EQ(after.find("qel-drox exited"), std::string::npos) << after;
  EXPECT_EQ(after.find("cordon node 0x"), std::string::npos) << after;
  EXPECT_NE(after.find("c/C cordon   d drain"), std::string::npos) << "still on NODES\n" << after;
}

// A paste is typed nowhere: on NODES its "c" opens no cordon and its "q" does not quit, and in
// the LOGS search it adds nothing; the keys typed after it still do.
TEST_F(OperatorFindings, APasteTypesNothing) {
  ConsoleSession console(200, 50);
  go_to_nodes(console);
  console.paste("cq3");
  expect_still_on_nodes(console, std::chrono::milliseconds(800));

  console.send_keys("0");
  ASSERT_TRUE(console.wait_for("e export")) << console.capture();
  console.send_keys("/");
  ASSERT_TRUE(console.wait_for("[Enter] commit  [Esc] cancel")) << console.capture();
  console.paste("qc");
  console.send_keys("x", true);
  EXPECT_TRUE(console.wait_for("/ x_")) << console.capture();
  console.send_keys("Enter");
  EXPECT_TRUE(console.wait_for("match [/x/]")) << console.capture();
  console.send_keys("q");
  EXPECT_EQ(console.wait_exit(), 0) << console.capture();
}

// A paste start marker whose end never comes: the q, Ctrl-C and c right behind it go with the
// paste, which ends once the input has paused for the paste bound (500 ms); q then quits.
TEST_F(OperatorFindings, QQuitsAfterACutOffPaste) {
  ConsoleSession console(200, 50);
  go_to_nodes(console);
  console.send_bytes("\x1b[200~q\x03c");
  expect_still_on_nodes(console, std::chrono::milliseconds(1500));
  console.send_keys("q");
  EXPECT_EQ(console.wait_exit(), 0) << console.capture();
}

// A second freeze within the cooldown is taken by the runtime and refused there: the status line
// says so.
TEST_F(OperatorFindings, TheRuntimesRefusalOfAVerbShowsOnTheStatusLine) {
  ConsoleSession console(200, 50);
  ASSERT_TRUE(console.wait_for(kFirstScreen)) << console.capture();
  console.send_keys("2");
  ASSERT_TRUE(console.wait_for("c/C cordon   d drain")) << console.capture();
  for (int i = 0; i < 2; ++i) {
    console.send_keys("F");
    ASSERT_TRUE(console.wait_for("> 60s_")) << console.capture();
    console.send_keys("Enter");
    ASSERT_TRUE(console.wait_for("[Enter] confirm    [Esc] cancel")) << console.capture();
    console.send_keys("Enter");
    ASSERT_TRUE(console.wait_for_gone("[Esc] cancel")) << console.capture();
  }
  const auto refused = console.wait_for("ICE freeze_cluster refused — ice_cooldown_active");
  EXPECT_TRUE(refused) << console.capture();
  console.send_keys("q");
  EXPECT_EQ(console.wait_exit(), 0) << console.capture();
}

// With the override, the console runs with its output in a file and its keys from a pipe: frames
// at COLUMNS x LINES (else 80 x 24), the keys read as they come, and the end of the input quits
// with status 0.
TEST_F(OperatorFindings, TheOverrideRunsWithOutputInAFileAndKeysFromAPipe) {
  struct Case {
    const char* name;
    std::string size_env;
    std::string feed;  // the shell commands whose output is the console's input
    int rows;
  };
  const Case cases[] = {
      {"sized, quit by q", "COLUMNS=100 LINES=30", "sleep 3; printf 2; sleep 2; printf q; sleep 5", 30},
      {"default size, end of input", "", "sleep 3; printf 2; sleep 2", 24},
  };
  for (const Case& c : cases) {
    qel::test::TempDir work;
    const std::string frames = work.path() + "/frames.txt";
    ConsoleSession console(120, 24, "(" + c.feed + ") | QEL_DROX_ALLOW_NON_TTY=1 " + c.size_env, "> " + frames);
    EXPECT_EQ(console.wait_exit(std::chrono::seconds(30)), 0) << c.name << "\n" << console.capture();
    const std::string out = file_text(frames);
    EXPECT_EQ(console.capture().find("panicked"), std::string::npos) << c.name << "\n" << console.capture();
    EXPECT_NE(out.find("\x1b[?1049h"), std::string::npos) << c.name;
    EXPECT_NE(out.find("v0.37.0"), std::string::npos) << c.name;
    // Frames are written as changes to the last one, so look for text only NODES draws.
    EXPECT_NE(out.find("live · 1"), std::string::npos) << c.name << ": the piped 2 switched to NODES";
    EXPECT_NE(out.find("\x1b[" + std::to_string(c.rows) + ";"), std::string::npos) << c.name;
    EXPECT_EQ(out.find("\x1b[" + std::to_string(c.rows + 1) + ";"), std::string::npos) << c.name;
    EXPECT_NE(out.find("\x1b[?1049l"), std::string::npos) << c.name << ": the screen is given back";
  }
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::drox::acceptance
