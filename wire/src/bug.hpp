#pragma once
// The fatal path for violated invariants.
//
// `panic` runs the process's panic hook with the message and then aborts; nothing catches it, on
// any thread. `bug` is the same with the "BUG: " prefix that marks a broken invariant. The hook is
// process-wide: the console installs one that restores the terminal before reporting, and chains
// to the hook it replaced.

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace qel {

using PanicHook = std::function<void(std::string_view message)>;

// Installs `hook` and returns the one it replaces (the default hook writes the message and a
// newline to standard error). Thread-safe.
PanicHook set_panic_hook(PanicHook hook);

// Runs the panic hook with `message`, then aborts. A panic raised while a hook runs aborts at once.
[[noreturn]] void panic(std::string_view message);

// Writes `line` and a newline straight to standard error and aborts, without the panic hook. Used
// for the "FATAL:" lines after the operating system's random source failed.
[[noreturn]] void fatal(std::string_view line);

// "BUG: " followed by the formatted message, through `panic`.
template <typename... Args>
[[noreturn]] void bug(fmt::format_string<Args...> format, Args&&... args) {
  panic("BUG: " + fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace qel
