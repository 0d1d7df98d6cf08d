// The console's early exits: the command-line table and the terminal refusal, checked through the
// console's main body with pipes and files for its descriptors, so no terminal is involved.

#include "drox/src/command_line.hpp"
#include "drox/src/process.hpp"
#include "drox/src/terminal_check.hpp"
#include "src/runtime/runtime.hpp"
#include "wire/src/unique_fd.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <csignal>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::drox {
inline namespace QEL_TEST_LOCAL {

// A close-on-exec pipe whose failure is reported through EXPECT rather than ending the test.
struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_end = UniqueFd(fds[0]);
    write_end = UniqueFd(fds[1]);
  }
  // Everything written so far (the write end is closed first).
  std::string drain() {
    // Without this the read below would block once the buffer is empty, because this object still
    // holds a writer.
    write_end = UniqueFd();
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(read_end.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
};

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the main body with `args`, standard input from /dev/null, and pipes for the two outputs.
Outcome run_main(std::vector<std::string_view> args, int in_fd = -1, int out_fd = -1, const char* allow = nullptr) {
  // A static local: one single-worker runtime is built on the first call and shared by every later
  // call in the process.
  static runtime::Runtime rt(runtime::RuntimeOptions{.workers = 1});
  UniqueFd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  Pipe out;
  Pipe err;
  ProcessIo io;
  io.args = args;
  io.allow_non_tty = allow;
  // A negative in_fd or out_fd means the default: /dev/null for input, the out pipe for output.
  io.in_fd = in_fd >= 0 ? in_fd : null_in.get();
  io.out_fd = out_fd >= 0 ? out_fd : out.write_end.get();
  io.err_fd = err.write_end.get();
  Outcome o;
  // console_main has finished writing when it returns, so draining afterwards collects everything;
  // the pipes must hold that much in the meantime.
  o.status = console_main(rt, io);
  o.out = out.drain();
  o.err = err.drain();
  return o;
}

const std::string kUsageTail = "\n\nqel-drox takes no operational flags. Run `qel-drox --help` for what it does accept.\n";

TEST(CommandLine, OnlyTheFirstArgumentDecidesWhatIsWrittenWhereAndTheExitStatus) {
  struct Case {
    std::vector<std::string_view> args;
    bool to_stdout;
    std::string text;
    int status;
  };
  // Only args[0] is examined: after -V the extra argument is ignored, and after -x the later
  // --help is never seen; matching is case-sensitive and an empty argument is unknown. A byte that
  // is not UTF-8 shows as U+FFFD in the message.
  const std::vector<Case> cases = {
      {{"-h"}, true, help_text(), 0},
      {{"--help"}, true, help_text(), 0},
      {{"-V"}, true, "qel-drox 0.37.0\n", 0},
      {{"--version"}, true, "qel-drox 0.37.0\n", 0},
      {{"-V", "extra"}, true, "qel-drox 0.37.0\n", 0},
      {{"--help", "-x"}, true, help_text(), 0},
      {{"--HELP"}, false, "qel-drox: unrecognized argument `--HELP`" + kUsageTail, 2},
      {{"-v"}, false, "qel-drox: unrecognized argument `-v`" + kUsageTail, 2},
      {{""}, false, "qel-drox: unrecognized argument ``" + kUsageTail, 2},
      {{"-x", "--help"}, false, "qel-drox: unrecognized argument `-x`" + kUsageTail, 2},
      {{"a\xff" "b"}, false, "qel-drox: unrecognized argument `a\uFFFDb`" + kUsageTail, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "" : std::string(c.args[0]));
    // Standard input and output are not terminals: the arguments are decided before that test.
    const Outcome o = run_main(c.args);
    EXPECT_EQ(o.status, c.status);
    // Whichever stream a case does not use has to stay empty.
    EXPECT_EQ(c.to_stdout ? o.out : o.err, c.text);
    EXPECT_EQ(c.to_stdout ? o.err : o.out, "");
  }
}

TEST(CommandLine, HelpTextLinesAreTheConsoleOwn) {
  const std::string help = help_text();
  EXPECT_TRUE(help.starts_with("qel-drox 0.37.0 \u2014 "));
  for (const char* line : {"\n\nUsage: qel-drox [OPTIONS]\n\nOptions:\n",
                           "\n  -h, --help       Print this help and exit\n",
                           "\n  -V, --version    Print the version and exit\n\nInside the interface:\n",
                           "\n  ?                Keybindings and per-tab help\n  q                Quit\n\n",
                           "set QEL_DROX_ALLOW_NON_TTY=1 to override.\n\nDocs: "}) {
    EXPECT_NE(help.find(line), std::string::npos) << line;
  }
  // The description column starts at column 20 (index 19).
  EXPECT_EQ(std::string("  -h, --help       Print").find("Print"), 19u);
}

TEST(CommandLine, ANonUtf8ArgumentShowsReplacementCharacters) {
  // A lone lead byte becomes one replacement character, and each stray continuation byte gets its
  // own.
  EXPECT_EQ(decode_lossy("ok"), "ok");
  EXPECT_EQ(decode_lossy("\xc3\xa9"), "\xc3\xa9");
  EXPECT_EQ(decode_lossy("\xc3"), "\uFFFD");
  EXPECT_EQ(decode_lossy("\x80\x80z"), "\uFFFD\uFFFDz");
}

struct PtySlave {
  UniqueFd master;
  UniqueFd slave;
  PtySlave() {
    int m = -1;
    int s = -1;
    // openpty yields a real terminal pair, so the slave side passes a terminal test where a pipe
    // or /dev/null does not.
    EXPECT_EQ(::openpty(&m, &s, nullptr, nullptr, nullptr), 0);
    master = UniqueFd(m);
    slave = UniqueFd(s);
  }
};

// Builds the expected refusal text from the name of the failing descriptor and the consequence
// sentence that goes with it.
std::string refusal(std::string_view which, std::string_view consequence) {
  return fmt::format(
      "qel-drox: {} is not a terminal, refusing to start.\n\nDrox is an interactive TUI. Started like this, {} "
      "\u2014 an unattended hang, not an error.\n\nRun it in a terminal, or set QEL_DROX_ALLOW_NON_TTY=1 if you "
      "really do mean it (a recording harness, say).\n",
      which, consequence);
}

TEST(TerminalTest, EachRedirectedDescriptorIsRefusedWithItsOwnText) {
  PtySlave pty;
  UniqueFd file(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  Pipe pipe_out;

  // stdin a file, stdout a terminal.
  Outcome o = run_main({}, file.get(), pty.slave.get());
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, refusal("stdin",
                           "the interface would draw correctly and then wait for keystrokes that cannot arrive, "
                           "because stdin is not a keyboard"));

  // stdin a terminal, stdout a pipe.
  o = run_main({}, pty.slave.get(), pipe_out.write_end.get());
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, refusal("stdout",
                           "it would emit terminal control sequences into a pipe and then wait for keystrokes "
                           "nobody is there to send"));
  // Refusal happens before anything is drawn, so the stdout pipe gets nothing.
  EXPECT_EQ(pipe_out.drain(), "");

  // Both redirected; an empty override still refuses.
  for (const char* allow : {static_cast<const char*>(nullptr), ""}) {
    o = run_main({}, file.get(), -1, allow);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, refusal("stdin and stdout",
                             "it would emit terminal control sequences into a pipe and wait for keystrokes that "
                             "cannot arrive"));
    EXPECT_EQ(o.out, "");
  }
}

TEST(TerminalTest, AnyNonEmptyOverrideValueLetsTheConsoleStart) {
  EXPECT_FALSE(allow_non_tty(nullptr));
  EXPECT_FALSE(allow_non_tty(""));
  // Any non-empty value allows the start, even "0"; check_terminal returns nothing when starting
  // is allowed and a refusal with status 1 otherwise.
  EXPECT_TRUE(allow_non_tty("0"));
  EXPECT_TRUE(allow_non_tty("1"));
  EXPECT_EQ(check_terminal(false, false, "0"), std::nullopt);
  EXPECT_EQ(check_terminal(true, true, nullptr), std::nullopt);
  ASSERT_TRUE(check_terminal(false, true, "").has_value());
  EXPECT_EQ(check_terminal(false, true, "")->status, 1);
}

TEST(CommandLine, WritingToAClosedStreamIsIgnored) {
  Pipe p;
  // With no reader left, writing to the pipe raises SIGPIPE and fails with EPIPE.
  p.read_end = UniqueFd();
  // With SIGPIPE ignored (as the process entry does) the write fails quietly.
  auto previous = std::signal(SIGPIPE, SIG_IGN);
  write_ignoring_errors(p.write_end.get(), "lost");
  // The previous disposition is restored so tests that run afterwards see it unchanged.
  std::signal(SIGPIPE, previous);
  // An invalid descriptor is also written to without complaint; the test passes by not crashing.
  write_ignoring_errors(-1, "lost");
  SUCCEED();
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::drox
