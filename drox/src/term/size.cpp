/*
 * Reads the terminal's size in cells, picks a fallback size for output that is not a terminal, and
 * turns SIGWINCH into a readable pipe. install makes a non-blocking pipe, publishes its write end
 * in g_resize_pipe, then points SIGWINCH at on_sigwinch, which writes one byte per signal. The
 * caller waits on fd() and calls take() to drain the pipe. The global slot holds one write end at
 * a time, and the destructor puts the previous handler back before clearing it.
 */
#include "drox/src/term/size.hpp"

#include "wire/src/bug.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

namespace qel::drox::term {
namespace {

// The write end of the installed watcher's pipe, or -1.
std::atomic<int> g_resize_pipe{-1};

extern "C" void on_sigwinch(int) {
  // errno is saved and put back because write may overwrite it while the interrupted code is
  // between a failing call and reading errno.
  const int saved_errno = errno;
  const int fd = g_resize_pipe.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const char byte = 1;
    (void)!::write(fd, &byte, 1);  // a full pipe already says "resized"
  }
  errno = saved_errno;
}

}  // namespace

Result<Size, TermError> terminal_size(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return Err{TermError::from_errno("terminal size")};
  return Size{ws.ws_col, ws.ws_row};
}

Size non_terminal_size(const char* columns, const char* lines) {
  const auto cells = [](const char* text) -> uint16_t {
    if (text == nullptr || *text == '\0') return 0;
    uint32_t value = 0;
    for (const char* c = text; *c != '\0'; ++c) {
      if (*c < '0' || *c > '9') return 0;
      // The value is checked after each digit, so a long string cannot overflow: "120" gives 120,
      // while "12a", "0" and "70000" all give 0.
      value = value * 10 + static_cast<uint32_t>(*c - '0');
      if (value > 65535) return 0;
    }
    return static_cast<uint16_t>(value);
  };
  const uint16_t cols = cells(columns);
  const uint16_t rows = cells(lines);
  // One side missing or invalid drops both: COLUMNS "120" with LINES unset gives 80 x 24, not 120
  // x 24.
  if (cols == 0 || rows == 0) return Size{80, 24};
  return Size{cols, rows};
}

Result<ResizeWatcher, TermError> ResizeWatcher::install() {
  int fds[2];
  // Non-blocking, so the handler never blocks on a full pipe and take's draining read ends with
  // EAGAIN instead of waiting.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return Err{TermError::from_errno("pipe")};
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  int expected = -1;
  // The write end is published before the handler is installed, so the first signal already finds
  // a descriptor.
  if (!g_resize_pipe.compare_exchange_strong(expected, write_end.get())) {
    bug("a second resize watcher was installed");
  }
  struct sigaction action {};
  action.sa_handler = on_sigwinch;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  struct sigaction previous {};
  if (::sigaction(SIGWINCH, &action, &previous) != 0) {
    g_resize_pipe.store(-1);
    return Err{TermError::from_errno("sigaction SIGWINCH")};
  }
  return ResizeWatcher(std::move(read_end), std::move(write_end), previous);
}

ResizeWatcher::ResizeWatcher(UniqueFd read_end, UniqueFd write_end, const struct sigaction& previous)
    : read_end_(std::move(read_end)), write_end_(std::move(write_end)), previous_(previous), installed_(true) {}

ResizeWatcher::ResizeWatcher(ResizeWatcher&& other) noexcept
    : read_end_(std::move(other.read_end_)),
      write_end_(std::move(other.write_end_)),
      previous_(other.previous_),
      installed_(std::exchange(other.installed_, false)) {}

ResizeWatcher::~ResizeWatcher() {
  if (!installed_) return;
  ::sigaction(SIGWINCH, &previous_, nullptr);
  // The previous disposition goes back first, so the handler cannot run after the slot is cleared;
  // the pipe ends close after this body, with the members.
  g_resize_pipe.store(-1);
}

bool ResizeWatcher::take() {
  bool any = false;
  char drain[64];
  for (;;) {
    const ssize_t n = ::read(read_end_.get(), drain, sizeof drain);
    if (n > 0) {
      any = true;
      continue;
    }
    // Reading goes on until the pipe is empty (EAGAIN) or closed; only EINTR retries.
    if (n < 0 && errno == EINTR) continue;
    return any;
  }
}

}  // namespace qel::drox::term
