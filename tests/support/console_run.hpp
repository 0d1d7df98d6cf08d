#pragma once
// The console's own node and Grivix runtime started the way start-up starts them, on a runtime
// under a manual clock, and Apps built over them the way start-up builds its App (with this
// host's figures unreadable). The node is shut down at the end.

#include "drox/src/app.hpp"
#include "drox/src/runtime.hpp"
#include "tests/support/runtime_support.hpp"

#include <cstdint>
#include <string>

namespace qel::test {

struct ConsoleRun {
  // Starting is expected to succeed (a failure is a test failure).
  ConsoleRun();
  ~ConsoleRun();
  ConsoleRun(const ConsoleRun&) = delete;
  ConsoleRun& operator=(const ConsoleRun&) = delete;

  drox::App app() const;

  ManualRuntime m;
  drox::ConsoleRuntime console;
};

// The App's frame at `width` x `height`, one line per row.
std::string frame_text(const drox::App& app, uint16_t width = 200, uint16_t height = 50);

}  // namespace qel::test
