// The hooks that give the terminal back: a child process takes a pseudo-terminal and panics; the
// terminal's settings come back and the main screen is shown before the panic report.

#include "drox/src/term/sequences.hpp"
#include "drox/src/terminal_hooks.hpp"
#include "tests/support/pty_helpers.hpp"
#include "wire/src/bug.hpp"
#include "wire/src/unique_fd.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <string_view>

namespace qel::drox {
inline namespace QEL_TEST_LOCAL {

struct ChildRun {
  std::string output;
  int status = -1;
  bool settings_restored = false;
};

// Forks a child on a new pseudo-terminal that installs the hooks, takes the terminal and panics
// with `message`.
ChildRun panic_while_owning_the_terminal(const char* message) {
  int master = -1;
  int slave = -1;
  winsize ws{};
  ws.ws_col = 80;
  ws.ws_row = 24;
  EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, &ws), 0);
  UniqueFd m(master);
  UniqueFd s(slave);
  termios before{};
  EXPECT_EQ(::tcgetattr(slave, &before), 0);

  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    install_error_report();
    install_panic_hook();
    install_panic_hook();
    if (!take_terminal(0, 1)) ::_exit(3);
    panic(message);
  }
  ChildRun run;
  s = UniqueFd();
  // Keep a descriptor on the terminal to read its settings after the child is gone.
  UniqueFd probe(::open(::ptsname(master), O_RDWR | O_NOCTTY));
  int status = 0;
  run.output = test::read_until(master, std::string("qel-drox panicked: ") + message, std::chrono::seconds(10));
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  run.status = status;
  termios after{};
  if (probe.valid() && ::tcgetattr(probe.get(), &after) == 0) run.settings_restored = test::same_terminal_settings(before, after);
  return run;
}

TEST(PanicHooks, APanicWhileTheTerminalIsOwnedRestoresItBeforeTheReport) {
  const ChildRun run = panic_while_owning_the_terminal("boom in the UI");
  EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGABRT) << run.status;
  const size_t enter = run.output.find(term::kEnterAlternateScreen);
  const size_t leave = run.output.find(term::kLeaveAlternateScreen);
  const size_t report = run.output.find("qel-drox panicked: boom in the UI");
  ASSERT_NE(enter, std::string::npos) << run.output;
  ASSERT_NE(leave, std::string::npos) << run.output;
  ASSERT_NE(report, std::string::npos) << run.output;
  EXPECT_LT(enter, leave);
  EXPECT_LT(leave, report);
  // Given back once: the older hook finds nothing left to restore.
  EXPECT_EQ(run.output.find(term::kLeaveAlternateScreen, leave + 1), std::string::npos);
  EXPECT_NE(run.output.find(term::kShowCursor, leave), std::string::npos);
  EXPECT_TRUE(run.settings_restored);
}

TEST(PanicHooks, RestoringWhenTheTerminalIsNotOwnedDoesNothing) {
  EXPECT_FALSE(terminal_owned());
  restore_terminal();
  EXPECT_FALSE(terminal_owned());
  EXPECT_EQ(panic_report("x"), "qel-drox panicked: x\n");
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::drox
