// The terminal layer on a pseudo-terminal: raw mode, the screen sequences, the size and its
// change signal, and the input wait.

#include "drox/src/term/input.hpp"
#include "drox/src/term/raw_mode.hpp"
#include "drox/src/term/sequences.hpp"
#include "drox/src/term/size.hpp"
#include "drox/src/term/terminal_guard.hpp"
#include "drox/src/widgets/screen.hpp"
#include "wire/src/clock.hpp"
#include "tests/support/pty_helpers.hpp"
#include "wire/src/unique_fd.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace qel::drox::term {
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;

// Pseudo-terminal pair opened at 80 by 24. The test writes keys into `master` and reads the output
// back from it, while the code under test uses `slave` as its terminal. A failed `openpty` is
// recorded, and both descriptors are then wrapped around -1.
struct Pty {
  UniqueFd master;
  UniqueFd slave;

  Pty() {
    int m = -1;
    int s = -1;
    winsize ws{};
    ws.ws_col = 80;
    ws.ws_row = 24;
    if (::openpty(&m, &s, nullptr, nullptr, &ws) != 0) ADD_FAILURE() << "openpty: " << std::strerror(errno);
    master = UniqueFd(m);
    slave = UniqueFd(s);
  }

  // Writes the bytes as if typed, and fails the test unless the whole write went through.
  void type(std::string_view bytes) const { ASSERT_EQ(::write(master.get(), bytes.data(), bytes.size()), ssize_t(bytes.size())); }
};

using test::read_until;

bool same_settings(const termios& a, const termios& b) { return test::same_terminal_settings(a, b); }

// Returns zeroed settings, with a failed expectation, when `tcgetattr` fails.
termios settings_of(int fd) {
  termios t{};
  EXPECT_EQ(::tcgetattr(fd, &t), 0);
  return t;
}

TEST(RawMode, EnteredAndLeftLeavesTheSettingsIdentical) {
  Pty pty;
  const termios before = settings_of(pty.slave.get());
  {
    auto raw = RawMode::enter(pty.slave.get());
    ASSERT_TRUE(raw.ok()) << raw.error().text();
    const termios during = settings_of(pty.slave.get());
    // Raw mode turns off canonical input, echo, signal keys and extended processing, CR-to-NL
    // translation, flow control and output processing. VMIN 1 makes a read return after one byte.
    EXPECT_EQ(during.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(during.c_iflag & (ICRNL | IXON), 0u);
    EXPECT_EQ(during.c_oflag & OPOST, 0u);
    EXPECT_EQ(during.c_cc[VMIN], 1);
    EXPECT_TRUE(same_settings(raw->saved(), before));
    ASSERT_TRUE(raw->leave().ok());
    EXPECT_TRUE(same_settings(settings_of(pty.slave.get()), before));
    // Leaving twice changes nothing; neither does the destructor after it.
    ASSERT_TRUE(::tcsetattr(pty.slave.get(), TCSANOW, &during) == 0);
    EXPECT_TRUE(raw->leave().ok());
    EXPECT_TRUE(same_settings(settings_of(pty.slave.get()), during));
    ASSERT_TRUE(::tcsetattr(pty.slave.get(), TCSANOW, &before) == 0);
  }
  {
    auto raw = RawMode::enter(pty.slave.get());
    ASSERT_TRUE(raw.ok());
    // Moving ownership leaves exactly one object to restore when the scope ends, which the check
    // after the block confirms.
    RawMode moved = std::move(*raw);  // the destructor of the moved-to object restores
  }
  EXPECT_TRUE(same_settings(settings_of(pty.slave.get()), before));
}

TEST(RawMode, ANonTerminalIsRefusedWithTheSystemsError) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd r(fds[0]);
  UniqueFd w(fds[1]);
  auto raw = RawMode::enter(r.get());
  ASSERT_FALSE(raw.ok());
  EXPECT_EQ(raw.error().os_error, ENOTTY);
  // `rfind` from position 0 checks that the text starts with the prefix.
  EXPECT_EQ(raw.error().text().rfind("tcgetattr: ", 0), 0u) << raw.error().text();
}

TEST(TerminalGuard, TakesAndGivesBackTheTerminalInOrder) {
  Pty pty;
  const termios before = settings_of(pty.slave.get());
  auto guard = TerminalGuard::take(pty.slave.get(), pty.slave.get());
  ASSERT_TRUE(guard.ok()) << guard.error().text();
  // Taking the terminal switches to the alternate screen before enabling bracketed paste.
  // Restoring undoes them in the reverse order.
  EXPECT_EQ(read_until(pty.master.get(), kEnableBracketedPaste),
            std::string(kEnterAlternateScreen) + std::string(kEnableBracketedPaste));
  EXPECT_FALSE(same_settings(settings_of(pty.slave.get()), before));

  TerminalGuard moved = std::move(*guard);
  ASSERT_TRUE(moved.restore().ok());
  EXPECT_TRUE(same_settings(settings_of(pty.slave.get()), before));
  EXPECT_EQ(read_until(pty.master.get(), kLeaveAlternateScreen),
            std::string(kDisableBracketedPaste) + std::string(kLeaveAlternateScreen));
  // A second restore, the moved-from guard and both destructors write nothing more.
  ASSERT_TRUE(moved.restore().ok());
  ASSERT_TRUE(guard->restore().ok());
  // Reading for 100 ms finds no escape, so nothing further was written.
  EXPECT_EQ(read_until(pty.master.get(), "\x1b", 100ms), "");
}

// An input that is not a terminal (the operator's override) has no raw mode to enter: the output
// still gets the alternate screen and bracketed paste, and both are given back.
TEST(TerminalGuard, AnInputThatIsNoTerminalIsTakenWithoutRawMode) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd r(fds[0]);
  UniqueFd w(fds[1]);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  UniqueFd out_r(out[0]);
  UniqueFd out_w(out[1]);
  auto guard = TerminalGuard::take(r.get(), out_w.get());
  ASSERT_TRUE(guard.ok()) << guard.error().text();
  ASSERT_TRUE(guard->restore().ok());
  // Closing the write end lets the read return what is buffered instead of waiting for more. A
  // failed read counts as empty output.
  out_w.reset();
  char buf[64] = {};
  const ssize_t n = ::read(out_r.get(), buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0),
            std::string(kEnterAlternateScreen) + std::string(kEnableBracketedPaste) +
                std::string(kDisableBracketedPaste) + std::string(kLeaveAlternateScreen));
}

TEST(Screen, HidesTheCursorWhileDrawingAndShowsItWhenReleased) {
  Pty pty;
  {
    widgets::Screen screen(pty.slave.get());
    auto drawn = screen.draw([](widgets::Buffer& buf) { buf.put_str(2, 1, "hi", {}); });
    ASSERT_TRUE(drawn.ok()) << drawn.error().text();
    EXPECT_EQ(screen.size(), (Size{80, 24}));
    const std::string first = read_until(pty.master.get(), "hi");
    // The first frame hides the cursor, resets the style and clears the screen. Cell (2, 1) from
    // zero then becomes the one-based move to row 2, column 3.
    EXPECT_EQ(first, std::string(kHideCursor) + std::string(kResetStyle) + std::string(kClearScreen) + "\x1b[2;3Hhi");

    // The next frame of the same size writes only its changes, and the cursor stays hidden.
    ASSERT_TRUE(screen.draw([](widgets::Buffer& buf) { buf.put_str(2, 1, "ho", {}); }).ok());
    // Only the changed cell at x = 3 is written, as a move to column 4. No clear or cursor hide is
    // sent again.
    EXPECT_EQ(read_until(pty.master.get(), "o"), "\x1b[2;4Ho");

    // A new window size clears the screen and redraws all.
    winsize ws{};
    ws.ws_col = 40;
    ws.ws_row = 10;
    // The size is set on the master, and the next `draw` reads it from the slave.
    ASSERT_EQ(::ioctl(pty.master.get(), TIOCSWINSZ, &ws), 0);
    ASSERT_TRUE(screen.draw([](widgets::Buffer& buf) { buf.put_str(0, 0, "x", {}); }).ok());
    EXPECT_EQ(screen.size(), (Size{40, 10}));
    EXPECT_EQ(read_until(pty.master.get(), "x"), std::string(kResetStyle) + std::string(kClearScreen) + "\x1b[1;1Hx");
  }
  // Destroying the screen shows the cursor again.
  EXPECT_EQ(read_until(pty.master.get(), kShowCursor), kShowCursor);
}

TEST(TerminalSize, ComesFromTheTerminalAndFailsOnAPipe) {
  Pty pty;
  EXPECT_EQ(terminal_size(pty.slave.get()).value(), (Size{80, 24}));
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd r(fds[0]);
  UniqueFd w(fds[1]);
  EXPECT_FALSE(terminal_size(r.get()).ok());
}

TEST(TerminalSize, AnOutputThatIsNoTerminalTakesColumnsAndLinesOrEightyByTwentyFour) {
  struct Case {
    const char* columns;
    const char* lines;
    Size size;
  };
  // Both values must be set and must be digits from 1 to 65535. If either one fails, the result is
  // 80 by 24, even when the other is valid.
  const Case cases[] = {
      {"100", "30", {100, 30}},   {"1", "1", {1, 1}},        {"65535", "2", {65535, 2}},
      {nullptr, "30", {80, 24}},  {"100", nullptr, {80, 24}}, {"", "30", {80, 24}},
      {"0", "30", {80, 24}},      {"65536", "30", {80, 24}}, {"12x", "30", {80, 24}},
      {"-5", "30", {80, 24}},     {nullptr, nullptr, {80, 24}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(non_terminal_size(c.columns, c.lines), c.size)
        << (c.columns ? c.columns : "unset") << " x " << (c.lines ? c.lines : "unset");
  }
}

// A child on its own pseudo-terminal (its controlling terminal, so the kernel signals it) waits
// for one event and prints what it got.
TEST(ResizeWatcher, AWindowSizeChangeGivesAResizeEvent) {
  int master = -1;
  winsize ws{};
  ws.ws_col = 80;
  ws.ws_row = 24;
  // `forkpty` gives the child the pseudo-terminal as its controlling terminal and standard
  // streams, so a size change signals it.
  const pid_t child = ::forkpty(&master, nullptr, nullptr, &ws);
  ASSERT_GE(child, 0) << std::strerror(errno);
  if (child == 0) {
    auto watcher = ResizeWatcher::install();
    // `_exit` leaves without the parent's exit handlers or its copied stdio buffers. Exit code 2
    // marks a failed install.
    if (!watcher) _exit(2);
    Input input(0, Clock::system(), &*watcher);
    // The parent resizes only after reading "ready". Resizing earlier could signal the child
    // before its watcher exists.
    const char ready[] = "ready\n";
    (void)!::write(1, ready, sizeof ready - 1);
    auto event = input.wait(std::chrono::seconds(10));
    char line[64];
    int n = 0;
    if (event.ok() && *event && (*event)->kind == Event::Kind::Resize) {
      n = std::snprintf(line, sizeof line, "resize %ux%u\n", (*event)->size.cols, (*event)->size.rows);
    } else {
      n = std::snprintf(line, sizeof line, "no resize\n");
    }
    (void)!::write(1, line, static_cast<size_t>(n));
    _exit(0);
  }
  UniqueFd master_fd(master);
  ASSERT_NE(read_until(master, "ready").find("ready"), std::string::npos);
  ws.ws_col = 100;
  ws.ws_row = 30;
  ASSERT_EQ(::ioctl(master, TIOCSWINSZ, &ws), 0);
  const std::string got = read_until(master, "\n", 10000ms);
  EXPECT_NE(got.find("resize 100x30"), std::string::npos) << got;
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(Input, AWaitWithoutKeysEndsAfterItsTimeout) {
  Pty pty;
  ASSERT_TRUE(RawMode::enter(pty.slave.get()).ok());
  Input input(pty.slave.get(), Clock::system());
  const auto start = std::chrono::steady_clock::now();
  // No input gives a successful wait with no event, no sooner than the timeout.
  auto event = input.wait(50ms);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(event.ok()) << event.error().text();
  EXPECT_FALSE(event->has_value());
  EXPECT_GE(took, 50ms);
  EXPECT_LT(took, 2000ms);
}

TEST(Input, KeysArriveOneAtATimeAndALoneEscAfterTheDelay) {
  Pty pty;
  auto raw = RawMode::enter(pty.slave.get());
  ASSERT_TRUE(raw.ok());
  // With a 20 ms escape delay, a lone Esc is decided soon after it arrives.
  Input input(pty.slave.get(), Clock::system(), nullptr, 20ms);
  pty.type("q\x1b[A");
  // One read brought both keys, and each wait hands out a single event.
  auto first = input.wait(2000ms);
  auto second = input.wait(2000ms);
  ASSERT_TRUE(first.ok() && first->has_value() && second.ok() && second->has_value());
  EXPECT_EQ((*first)->key, Key::character(U'q'));
  EXPECT_EQ((*second)->key, Key::named(KeyCode::Up));

  pty.type("\x1b");
  const auto start = std::chrono::steady_clock::now();
  auto esc = input.wait(2000ms);
  ASSERT_TRUE(esc.ok() && esc->has_value());
  EXPECT_EQ((*esc)->key, Key::named(KeyCode::Esc));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
}

TEST(Input, ASequenceCutBetweenReadsIsJoined) {
  Pty pty;
  auto raw = RawMode::enter(pty.slave.get());
  ASSERT_TRUE(raw.ok());
  // An escape delay far longer than the test, so the held half is never decided alone.
  Input input(pty.slave.get(), Clock::system(), nullptr, std::chrono::seconds(60));
  pty.type("\x1b[1;");
  auto nothing = input.wait(100ms);
  ASSERT_TRUE(nothing.ok());
  EXPECT_FALSE(nothing->has_value());
  // Together with the held "\x1b[1;", these bytes complete Ctrl+Down.
  pty.type("5B");
  auto key = input.wait(2000ms);
  ASSERT_TRUE(key.ok() && key->has_value());
  EXPECT_EQ((*key)->key, Key::named(KeyCode::Down, mods::kCtrl));
}

// A bracketed paste is one Paste event, never keys. A start marker whose end never comes is cut
// off once the input has paused for the paste bound: the q and Ctrl-C it swallowed stay
// swallowed, and the q typed after the pause is a key.
TEST(Input, APasteIsOneEventAndALoneStartMarkerEndsAtThePasteBound) {
  Pty pty;
  auto raw = RawMode::enter(pty.slave.get());
  ASSERT_TRUE(raw.ok());
  constexpr auto kBound = 100ms;
  Input input(pty.slave.get(), Clock::system(), nullptr, 20ms, kBound);
  // Waits up to 5 s for the next event and fails the expectation when none comes.
  auto next = [&] {
    auto e = input.wait(5000ms);
    EXPECT_TRUE(e.ok() && e->has_value());
    return e.ok() && e->has_value() ? **e : Event::ended();
  };
  pty.type("a\x1b[200~q\x03\x1b[201~b");
  EXPECT_EQ(next(), Event::key_press(Key::character(U'a')));
  EXPECT_EQ(next(), Event::pasted());
  EXPECT_EQ(next(), Event::key_press(Key::character(U'b')));

  const auto start = std::chrono::steady_clock::now();
  // The end marker never comes. The paste event is given only after the input has been quiet for
  // `kBound`.
  pty.type("\x1b[200~q\x03");
  EXPECT_EQ(next(), Event::pasted());
  EXPECT_GE(std::chrono::steady_clock::now() - start, kBound);
  pty.type("q");
  EXPECT_EQ(next(), Event::key_press(Key::character(U'q')));
}

TEST(Input, TheEndOfTheInputIsAnError) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd r(fds[0]);
  UniqueFd w(fds[1]);
  // By default, the end of the input is reported as an error rather than as an event.
  Input input(r.get(), Clock::system());
  ASSERT_EQ(::write(w.get(), "x", 1), 1);
  w.reset();
  auto key = input.wait(1000ms);
  ASSERT_TRUE(key.ok() && key->has_value());
  EXPECT_EQ((*key)->key, Key::character(U'x'));
  auto closed = input.wait(1000ms);
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error(), TermError::input_closed());
  EXPECT_EQ(closed.error().text(), "terminal input closed");
}

// A pipe or a file under the override: its bytes are keys, and its end is an End event.
TEST(Input, TheEndOfAnInputThatIsNoTerminalIsAnEndEvent) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd r(fds[0]);
  UniqueFd w(fds[1]);
  Input input(r.get(), Clock::system());
  // With this set, the end of the input becomes an End event.
  input.end_is_event(true);
  ASSERT_EQ(::write(w.get(), "2\x1b", 2), 2);
  w.reset();
  std::vector<Event> events;
  // The loop allows four waits but stops at End. The expected events are '2', the Esc held at the
  // end, and End.
  for (int i = 0; i < 4; ++i) {
    auto next = input.wait(1000ms);
    ASSERT_TRUE(next.ok()) << next.error().text();
    ASSERT_TRUE(next->has_value());
    events.push_back(**next);
    if (events.back().kind == Event::Kind::End) break;
  }
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].key, Key::character(U'2'));
  EXPECT_EQ(events[1].key, Key::named(KeyCode::Esc)) << "what the decoder held is decided at the end";
  EXPECT_EQ(events[2], Event::ended());
  // A zero-length wait after the end gives End again at once.
  EXPECT_EQ(*input.wait(0ms), Event::ended()) << "and stays ended";
}

}  // namespace
}  // namespace qel::drox::term
