#pragma once
// The console's acceptance harness: the built `qel-drox` under tmux, driven as an operator drives
// it (`send-keys`) and read back from the pane (`capture-pane`). Each session runs on a tmux
// server of its own, which the session kills when it ends. Waits are bounded real-time polls of
// the pane: the console is another process.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace qel::drox::acceptance {

// The console binary beside this test's build (`<build>/drox/qel-drox`).
std::string console_binary();
// The terminal-owning probe that panics on "p", beside this test's executable.
std::string panic_probe_binary();

class ConsoleSession {
 public:
  // Starts the console in a `cols` x `rows` pane; `env` is put before the command
  // ("NAME=value ..."), `args` after it (arguments and redirections, as the shell reads them).
  // After the console exits the pane prints "qel-drox exited <status>", then the terminal's line
  // modes as "tty: icanon echo" (both off: "tty: -icanon -echo"), and stays.
  ConsoleSession(int cols, int rows, std::string_view env = "", std::string_view args = "",
                 std::string_view program = "");
  ~ConsoleSession();
  ConsoleSession(const ConsoleSession&) = delete;
  ConsoleSession& operator=(const ConsoleSession&) = delete;

  // The pane's text now, one line per row.
  std::string capture() const;
  // Sends tmux key names ("q", "Escape", "C-c") or literal text with `literal`.
  void send_keys(std::string_view keys, bool literal = false) const;
  // Pastes `text` into the pane from a tmux paste buffer, bracketed when the console asked for
  // bracketed paste (as a terminal does).
  void paste(std::string_view text) const;
  // Sends `bytes` to the console's terminal as they are, in one piece (escape sequences included).
  void send_bytes(std::string_view bytes) const;
  // Polls the pane until it shows `text`; the last capture either way.
  std::optional<std::string> wait_for(std::string_view text,
                                      std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // Polls the pane until `text` is gone from it; the last capture when it went.
  std::optional<std::string> wait_for_gone(std::string_view text,
                                           std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // The label the tab bar draws bold (the selected tab), or empty when none is.
  std::string selected_tab() const;
  // Polls until the tab bar selects `label`.
  bool wait_for_tab(std::string_view label, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // The pane terminal's line modes now, as "icanon echo" (or "-icanon -echo").
  std::string tty_modes() const;
  // The console's exit status once the pane reports it.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  int tmux(const std::string& args) const;

  std::string server_;
};

}  // namespace qel::drox::acceptance
