#include "drox/src/process.hpp"

#include "drox/src/app.hpp"
#include "drox/src/blobs_poll.hpp"
#include "drox/src/command_task.hpp"
#include "drox/src/exports.hpp"
#include "drox/src/command_line.hpp"
#include "drox/src/in_flight.hpp"
#include "drox/src/rings.hpp"
#include "drox/src/runtime.hpp"
#include "drox/src/streams.hpp"
#include "drox/src/term/input.hpp"
#include "drox/src/term/size.hpp"
#include "drox/src/terminal_check.hpp"
#include "drox/src/terminal_hooks.hpp"
#include "drox/src/widgets/screen.hpp"
#include "wire/src/bug.hpp"

#include <fmt/format.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace qel::drox {
namespace {

int early_exit(const EarlyExit& exit, const ProcessIo& io) {
  write_ignoring_errors(exit.stream == EarlyExit::Stream::Out ? io.out_fd : io.err_fd, exit.text);
  return exit.status;
}

int report(const ErrorReport& error, const ProcessIo& io) {
  write_ignoring_errors(io.err_fd, error.text());
  return 1;
}

// The terminal owned, the App's loop, and the terminal given back.
// Under the operator's override either stream may be a pipe or a file (the terminal test let
// them through): an output that is not a terminal gets frames of the size non_terminal_size
// gives, an input that is not one is read as plain bytes and its end quits.
Status<ErrorReport> run_ui(runtime::Runtime& rt, const ProcessIo& io, App& app) {
  auto watcher = term::ResizeWatcher::install();
  if (!watcher) panic(fmt::format("failed to initialize terminal: {}", watcher.error().text()));
  const bool out_is_terminal = ::isatty(io.out_fd) == 1;
  const bool in_is_terminal = ::isatty(io.in_fd) == 1;
  std::optional<widgets::Screen> screen;
  if (out_is_terminal) {
    if (auto size = term::terminal_size(io.out_fd); !size) {
      panic(fmt::format("failed to initialize terminal: {}", size.error().text()));
    }
    screen.emplace(io.out_fd);
  } else {
    const term::Size fixed = term::non_terminal_size(io.columns, io.lines);
    screen.emplace(io.out_fd, [fixed]() -> Result<term::Size, term::TermError> { return fixed; });
  }
  term::Input input(io.in_fd, rt.clock(), in_is_terminal ? &*watcher : nullptr);
  input.end_is_event(!in_is_terminal);
  return app.run(*screen, input, rt.clock());
}

}  // namespace

AppParts console_app_parts(const ConsoleRuntime& console) {
  AppParts parts;
  parts.state = console.grivix.state;
  parts.client = console.grivix.client;
  parts.local_node_id = console.local_node_id;
  parts.subnets = [node = console.node] { return mesh::MeshNode::subnets_snapshot(node.get()); };
  parts.node = console.node->tables();
  parts.aggregator = console.grivix.client->aggregator;
  return parts;
}

std::optional<runtime::JoinHandle<void>> spawn_blobs_poll(runtime::Runtime& rt, const AppParts& parts) {
  if (parts.blob_adapters.empty()) return std::nullopt;
  std::vector<std::shared_ptr<BlobLister>> listers;
  listers.reserve(parts.blob_adapters.size());
  for (const auto& adapter : parts.blob_adapters) listers.push_back(std::make_shared<MeshBlobLister>(adapter));
  auto poll = std::make_shared<BlobsPoll>(parts.status, std::move(listers), parts.rings.blobs);
  return rt.spawn(blobs_poll(std::move(poll)));
}

int console_main(runtime::Runtime& rt, const ProcessIo& io) {
  if (auto exit = check_arguments(io.args)) return early_exit(*exit, io);
  if (auto exit = check_terminal(::isatty(io.in_fd) == 1, ::isatty(io.out_fd) == 1, io.allow_non_tty)) {
    return early_exit(*exit, io);
  }

  install_error_report();
  install_panic_hook();

  auto psk = draw_mesh_psk();
  if (!psk) return report(psk.error(), io);
  auto bind = parse_bind_address(kBindAddress);
  if (!bind) return report(bind_rejected(bind.error()), io);

  auto started = rt.block_on(start_console_runtime(*psk, *bind));
  psk->fill(0);
  if (!started) return report(started.error(), io);
  ConsoleRuntime console = std::move(*started);

  // The rings, and the stream tasks that fill three of them (the qRPC ring has no writer). The
  // tasks end with the runtime.
  AppParts parts = console_app_parts(console);
  const auto period = console.grivix.stream_period;
  rt.spawn(console_streams(console.grivix.state, period,
                           ConsoleStreamRings{parts.rings.logs, parts.log_counters, parts.rings.audit,
                                              std::make_shared<StreamCounters>(), parts.rings.failures,
                                              std::make_shared<StreamCounters>()}))
      .detach();
  auto in_flight = parts.in_flight;
  parts.bookmarks = load_bookmarks(system_bookmark_env(), io.err_fd);
  // Confirmed verbs run one at a time, in the order they were confirmed.
  auto commands = std::make_shared<CommandQueue>(
      parts.client, parts.status, parts.in_flight,
      [&rt](asio::awaitable<void> body) { return rt.spawn(std::move(body)); });
  parts.actions = [commands](ActionRecord action) { commands->submit(std::move(action)); };
  parts.exports = export_tab;

  install_panic_hook();
  if (auto taken = take_terminal(io.in_fd, io.out_fd); !taken) {
    panic(fmt::format("failed to initialize terminal: {}", taken.error().text()));
  }
  // The BLOBS poll, when the App holds a blob adapter; released (not cancelled) at the end.
  std::optional<runtime::JoinHandle<void>> blobs = spawn_blobs_poll(rt, parts);
  App app(std::move(parts), rt.clock().now());
  Status<ErrorReport> outcome = run_ui(rt, io, app);

  restore_terminal();
  rt.block_on(wait_in_flight(in_flight->take()));
  console.node->shutdown();
  if (blobs) blobs->detach();

  if (!outcome) return report(outcome.error(), io);
  return 0;
}

int run_process(int argc, char** argv) {
  // A closed standard stream must show as a failed write, never end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // A file-size limit must fail an export's write, never end the process.
  std::signal(SIGXFSZ, SIG_IGN);
  keep_ring_copies_in_heap();
  auto workers = runtime::worker_count(std::getenv(runtime::kWorkersEnv), runtime::available_cpus());
  if (!workers) panic(fmt::format("Failed building the Runtime: {}", workers.error().text()));
  runtime::Runtime rt(runtime::RuntimeOptions{.workers = *workers});

  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  ProcessIo io;
  io.args = args;
  io.allow_non_tty = std::getenv(std::string(kAllowNonTtyEnv).c_str());
  io.columns = std::getenv("COLUMNS");
  io.lines = std::getenv("LINES");
  return console_main(rt, io);
}

}  // namespace qel::drox
