/*
 * Runs a program inside a private tmux server and lets tests drive it as a terminal user would.
 * The constructor starts a detached session whose shell runs the program, then prints its exit
 * status and the terminal's line modes, then sleeps so the pane stays readable. Every other method
 * reaches that server by its socket name: it sends keys, pastes or raw bytes, and reads the pane
 * back with capture-pane. The waits poll a capture every 50 ms until their condition holds or the
 * limit passes. The destructor kills the whole server.
 */
#include "tests/drox/acceptance/console_session.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

namespace qel::drox::acceptance {
inline namespace QEL_TEST_LOCAL {

// `text` inside single quotes for the shell.
std::string shell_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // A quote ends the quoted run, adds an escaped quote and reopens the run, so it's becomes
      // 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string run_capture(const std::string& command) {
  std::string out;
  // pclose as the deleter closes the pipe and reaps the shell on every return; a failed popen
  // gives an empty string.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe.get())) > 0) out.append(buf.data(), n);
  return out;
}

// The pipeline that prints the line modes of the terminal at `tty` (a shell word), as
// "icanon echo ".
std::string line_modes_command(std::string_view tty) {
  // stty -a separates modes by spaces and semicolons; putting each on its own line lets grep -x
  // keep only the exact words icanon and echo, with or without their minus, and each is rejoined
  // with a trailing space.
  return fmt::format("stty -a <{} | tr ' ;' '\\n\\n' | grep -xE -- '-?(icanon|echo)' | tr '\\n' ' '", tty);
}

}  // namespace QEL_TEST_LOCAL

std::string console_binary() {
  // The test executable sits one directory below the build root, so the grandparent of
  // /proc/self/exe (a Linux path) plus drox/qel-drox names the console.
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  return (self.parent_path().parent_path() / "drox" / "qel-drox").string();
}

std::string panic_probe_binary() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "drox_panic_probe").string();
}

ConsoleSession::ConsoleSession(int cols, int rows, std::string_view env, std::string_view args,
                               std::string_view program) {
  static std::atomic<int> counter{0};
  // The process id plus a counter shared by every session gives each session its own server
  // socket, within one process and across parallel test processes.
  server_ = fmt::format("qel-drox-acceptance-{}-{}", ::getpid(), counter.fetch_add(1));
  // The sleep keeps the shell, and so the pane, alive after the program exits, so the exit and tty
  // lines stay capturable; /dev/tty there is the pane's terminal as the program left it.
  const std::string command = fmt::format(
      "{} {} {}; echo \"qel-drox exited $?\"; "
      "echo \"tty: $({})\"; sleep 600",
      env, shell_quoted(program.empty() ? console_binary() : std::string(program)), args,
      line_modes_command("/dev/tty"));
  tmux(fmt::format("new-session -d -x {} -y {} -s drox {}", cols, rows, shell_quoted(command)));
}

ConsoleSession::~ConsoleSession() { tmux("kill-server"); }

int ConsoleSession::tmux(const std::string& args) const {
  // -L picks this session's socket and -f /dev/null skips any user config, so tmux runs with its
  // defaults; output is discarded and only the shell status returns.
  return std::system(fmt::format("tmux -L {} -f /dev/null {} >/dev/null 2>&1", server_, args).c_str());
}

std::string ConsoleSession::capture() const {
  return run_capture(fmt::format("tmux -L {} capture-pane -p -t drox 2>/dev/null", server_));
}

void ConsoleSession::send_keys(std::string_view keys, bool literal) const {
  tmux(fmt::format("send-keys -t drox {}{}", literal ? "-l " : "", shell_quoted(keys)));
}

void ConsoleSession::paste(std::string_view text) const {
  tmux(fmt::format("set-buffer -b drox-paste -- {}", shell_quoted(text)));
  // -p brackets the paste only when the program asked for it, and -d deletes the buffer
  // afterwards.
  tmux("paste-buffer -p -d -b drox-paste -t drox");
}

void ConsoleSession::send_bytes(std::string_view bytes) const {
  std::string hex;
  // Each byte becomes two hex digits for -H, so ESC [ A sends " 1b 5b 41"; the cast keeps bytes
  // above 0x7f from sign-extending.
  for (const char c : bytes) hex += fmt::format(" {:02x}", static_cast<unsigned char>(c));
  tmux(fmt::format("send-keys -t drox -H{}", hex));
}

std::string ConsoleSession::tty_modes() const {
  std::string tty =
      run_capture(fmt::format("tmux -L {} display-message -p -t drox '#{{pane_tty}}' 2>/dev/null", server_));
  while (!tty.empty() && tty.back() == '\n') tty.pop_back();
  // An empty path means the server answered nothing, so no stty runs.
  if (tty.empty()) return {};
  std::string modes = run_capture(line_modes_command(shell_quoted(tty)));
  while (!modes.empty() && modes.back() == ' ') modes.pop_back();
  return modes;
}

std::optional<std::string> ConsoleSession::wait_for(std::string_view text, std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::string pane = capture();
    if (pane.find(text) != std::string::npos) return pane;
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::optional<std::string> ConsoleSession::wait_for_gone(std::string_view text,
                                                          std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::string pane = capture();
    if (pane.find(text) == std::string::npos) return pane;
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::string ConsoleSession::selected_tab() const {
  // The bar is the pane's second line; the selected label follows a bold switch, as "DROX" does.
  const std::string pane = run_capture(fmt::format("tmux -L {} capture-pane -e -p -t drox 2>/dev/null", server_));
  const size_t first_end = pane.find('\n');
  if (first_end == std::string::npos) return {};
  const size_t end = pane.find('\n', first_end + 1);
  const std::string bar = pane.substr(first_end + 1, end == std::string::npos ? std::string::npos : end - first_end - 1);
  constexpr std::string_view kBold = "\x1b[1m";
  // Each later search starts one past the last bold switch; the brand DROX is bold too, so it is
  // skipped.
  for (size_t at = bar.find(kBold); at != std::string::npos; at = bar.find(kBold, at + 1)) {
    size_t i = at + kBold.size();
    // Skip the colour switches that follow, then read up to the next one.
    while (i < bar.size() && bar[i] == '\x1b') {
      const size_t m = bar.find('m', i);
      if (m == std::string::npos) return {};
      i = m + 1;
    }
    // With no further ESC, find gives npos and substr takes the rest of the line;
    // "\x1b[1m\x1b[36mNODES  \x1b[0m" gives "NODES".
    std::string label = bar.substr(i, bar.find('\x1b', i) - i);
    while (!label.empty() && label.back() == ' ') label.pop_back();
    if (!label.empty() && label != "DROX") return label;
  }
  return {};
}

bool ConsoleSession::wait_for_tab(std::string_view label, std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (selected_tab() == label) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::optional<int> ConsoleSession::wait_exit(std::chrono::milliseconds limit) const {
  auto pane = wait_for("qel-drox exited ", limit);
  if (!pane) return std::nullopt;
  const size_t at = pane->find("qel-drox exited ") + std::string_view("qel-drox exited ").size();
  // atoi reads the digits after the marker and stops at the newline, so "qel-drox exited 134"
  // gives 134.
  return std::atoi(pane->c_str() + at);
}

}  // namespace qel::drox::acceptance
