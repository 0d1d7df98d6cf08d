#include "drox/src/terminal_hooks.hpp"

#include "drox/src/command_line.hpp"
#include "drox/src/term/output.hpp"
#include "drox/src/term/sequences.hpp"
#include "drox/src/term/terminal_guard.hpp"
#include "wire/src/bug.hpp"
#include "wire/src/mutex.hpp"

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <typeinfo>

namespace qel::drox {
namespace {

struct OwnedTerminal {
  std::mutex mu;
  std::optional<term::TerminalGuard> guard;  // guarded by mu
  int out_fd = -1;                           // guarded by mu
};

OwnedTerminal& owned() {
  // Never destroyed: a panic during exit may still reach it.
  static auto* slot = new OwnedTerminal;
  return *slot;
}

// The slot's lock, or none after about 100 ms of trying. Taken by polling try_lock rather than
// by a timed lock: libstdc++ takes a timed lock with pthread_mutex_clocklock, which
// ThreadSanitizer does not see, so it would report the matching unlock as one of an unlocked
// mutex. A thread that panics while it holds the slot finds it taken and gives up.
std::unique_lock<std::mutex> lock_briefly(OwnedTerminal& slot) {
  constexpr int kTries = 100;
  std::unique_lock lock(slot.mu, std::try_to_lock);
  for (int i = 1; i < kTries && !lock.owns_lock(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    (void)lock.try_lock();
  }
  return lock;
}

[[noreturn]] void on_terminate() {
  std::string what = "an exception escaped";
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what = fmt::format("uncaught exception: {}", ex.what());
    } catch (...) {
      what = "uncaught exception of an unknown type";
    }
  }
  panic(what);
}

}  // namespace

Status<term::TermError> take_terminal(int in_fd, int out_fd) {
  auto& slot = owned();
  wire::MutexLock lock(slot.mu);
  if (slot.guard) bug("the terminal was taken twice");
  auto guard = term::TerminalGuard::take(in_fd, out_fd);
  if (!guard) return Err{guard.error()};
  slot.guard.emplace(std::move(*guard));
  slot.out_fd = out_fd;
  return Unit{};
}

bool terminal_owned() {
  auto& slot = owned();
  const auto lock = lock_briefly(slot);
  return lock.owns_lock() && slot.guard.has_value();
}

void restore_terminal() {
  auto& slot = owned();
  // A panic raised on the thread that is restoring (or while another thread restores) must not
  // wait on itself: after a short wait it leaves the restore to whoever holds the slot.
  const auto lock = lock_briefly(slot);
  if (!lock.owns_lock() || !slot.guard) return;
  auto restored = slot.guard->restore();
  const int out_fd = slot.out_fd;
  slot.guard.reset();
  if (!restored) {
    write_ignoring_errors(2, fmt::format("Failed to restore terminal: {}\n", restored.error().text()));
    return;
  }
  (void)term::write_all(out_fd, term::kShowCursor);
}

std::string panic_report(std::string_view message) { return fmt::format("qel-drox panicked: {}\n", message); }

void install_error_report() {
  set_panic_hook([](std::string_view message) { write_ignoring_errors(2, panic_report(message)); });
  std::set_terminate(on_terminate);
}

void install_panic_hook() {
  auto replaced = std::make_shared<PanicHook>();
  *replaced = set_panic_hook([replaced](std::string_view message) {
    restore_terminal();
    if (*replaced) (*replaced)(message);
  });
}

}  // namespace qel::drox
