#pragma once
// The process entry and the console's main body.
//
// `run_process` builds the asynchronous runtime (workers: the CPUs available to the process unless
// QEL_RUNTIME_WORKERS says otherwise; a malformed value panics "Failed building the Runtime") and
// runs `console_main` on the main thread; the runtime ends with the process.
//
// `console_main` is the body, in this order: the first argument (help, version or the usage
// error: an early exit that needs no terminal); the terminal test; the error-report hook and the
// terminal-restoring panic hook; the mesh pre-shared key and the bind address; the node and the
// runtime (runtime.hpp); the stream tasks and the bookmarks (bookmarks.hpp); then the terminal is
// taken over (a second panic hook first; a failure panics "failed to initialize terminal: {}"),
// the BLOBS poll is spawned when the App holds a blob adapter, the App is built and its loop runs
// on this thread.
// When the loop returns, whatever its result: the terminal is given back, the command tasks still
// running are waited for (in_flight.hpp), and the loop's result becomes the exit status. Its
// asynchronous steps run as tasks of `rt`, which this thread blocks on. Standard error is written
// only before the terminal is taken and after it is given back; write errors there are ignored.
// Returns the exit status: 0 after help, version or a quit; 1 for the terminal refusal or an
// error (printed as "Error: {}"); 2 for an unrecognized argument.

#include "src/runtime/runtime.hpp"
#include "src/runtime/task.hpp"

#include <optional>
#include <span>
#include <string_view>

namespace qel::drox {

struct AppParts;
struct ConsoleRuntime;

// The App's parts that come from the started node and runtime: the published state, the client
// and its aggregator, the local node id, and the node's subnets and tables.
AppParts console_app_parts(const ConsoleRuntime& console);

// The BLOBS poll over the App's blob adapters (blobs_poll.hpp), spawned on `rt`; none when the
// App holds no adapter.
std::optional<runtime::JoinHandle<void>> spawn_blobs_poll(runtime::Runtime& rt, const AppParts& parts);

struct ProcessIo {
  std::span<const std::string_view> args;  // after the program's name
  const char* allow_non_tty = nullptr;     // QEL_DROX_ALLOW_NON_TTY, null when unset
  const char* columns = nullptr;           // COLUMNS and LINES: the frame size on an output that
  const char* lines = nullptr;             // is not a terminal (null when unset)
  int in_fd = 0;
  int out_fd = 1;
  int err_fd = 2;
};

int console_main(runtime::Runtime& rt, const ProcessIo& io);

int run_process(int argc, char** argv);

}  // namespace qel::drox
