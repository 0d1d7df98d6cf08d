// A stand-in for the console that owns its terminal the way the console does — the error-report
// hook, the terminal-restoring panic hooks, raw mode and the alternate screen, through the same
// library calls — and then panics on another thread when it reads "p" (any other key: a clean
// exit). The acceptance harness runs it under tmux and checks the shell gets its terminal back,
// with the panic report below. Built with the tests only: the console itself has no such key.

#include "drox/src/command_line.hpp"
#include "drox/src/terminal_hooks.hpp"
#include "wire/src/bug.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <thread>

int main() {
  using namespace qel::drox;
  install_error_report();
  install_panic_hook();
  install_panic_hook();
  if (auto taken = take_terminal(0, 1); !taken) {
    qel::panic(fmt::format("failed to initialize terminal: {}", taken.error().text()));
  }
  write_ignoring_errors(1, "panic probe: terminal taken, p panics\r\n");
  char c = 0;
  if (::read(0, &c, 1) == 1 && c == 'p') {
    std::thread([] { qel::panic("the probe panicked on request"); }).join();
  }
  restore_terminal();
  return 0;
}
