// What an idle node costs while nothing happens: started nodes on loopback, each on a runtime of
// its own (the console's worker count), every pair with a session, left alone for 10 s of real
// time after 3 s to settle. Counted over the whole process: thread wake-ups (the voluntary and
// involuntary context switches of every thread, from /proc/self/task) and CPU time (getrusage).
// The raw figure beside it is the process with no node at all (the benchmark's own thread and
// whatever the library keeps), so a node's share is the difference divided by the node count.
//
// BM_IdleConsole does the same for the console binary built beside this benchmark
// (`drox/qel-drox`): started on a pseudo-terminal of 200 x 50 (its output drained), left 3 s to
// draw and settle, then its own threads' switches and CPU (from /proc/<pid>) over 10 s.
//
// Counters: wakeups_per_s and cpu_pct (of one core), per node for BM_IdleNodes (the baseline
// subtracted), for the process in BM_IdleBaseline and BM_IdleConsole. Goals: under 100 wake-ups
// per second per idle node, the idle console under 1 % of a core.

#include "src/adapter/qel/identity/entity_keypair.hpp"
#include "src/adapter/qel/mesh/core/config.hpp"
#include "src/adapter/qel/mesh/node/mesh_node.hpp"
#include "src/runtime/runtime.hpp"
#include "wire/src/bug.hpp"

#include <benchmark/benchmark.h>

#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace qel;
using namespace qel::mesh;
using Seconds = std::chrono::duration<double>;

constexpr auto kSettle = std::chrono::seconds(3);
constexpr auto kMeasured = std::chrono::seconds(10);

// Context switches of every thread of process `pid` ("self" for this one).
uint64_t thread_switches(const std::string& pid) {
  uint64_t total = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + pid + "/task", ec)) {
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
        if (line.rfind(key, 0) == 0) total += std::stoull(line.substr(std::char_traits<char>::length(key)));
      }
    }
  }
  return total;
}

double own_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  const auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

// utime + stime of process `pid`, from /proc/<pid>/stat.
double process_cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::string field;
  for (size_t i = close + 2; i <= all.size(); ++i) {
    if (i == all.size() || all[i] == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += all[i];
    }
  }
  // Fields after the name start at the state (field 3): utime and stime are fields 14 and 15.
  if (fields.size() < 13) return 0;
  return static_cast<double>(std::stoull(fields[11]) + std::stoull(fields[12])) /
         static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Figures {
  double wakeups_per_s = 0;
  double cpu_pct = 0;
};

// This process over `kMeasured`.
Figures measure_self() {
  const uint64_t switches = thread_switches("self");
  const double cpu = own_cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(kMeasured);
  const double wall = Seconds(std::chrono::steady_clock::now() - start).count();
  return Figures{static_cast<double>(thread_switches("self") - switches) / wall,
                 100.0 * (own_cpu_seconds() - cpu) / wall};
}

std::array<uint8_t, 32> bench_psk() {
  std::array<uint8_t, 32> psk{};
  for (size_t i = 0; i < psk.size(); ++i) psk[i] = static_cast<uint8_t>(0x5A + i);
  return psk;
}

asio::awaitable<MeshNode::CreateResult> create_node() {
  MeshNodeConfig config = console_config(bench_psk());
  config.bind_addr = wire::SocketAddr::v4({127, 0, 0, 1}, 0);
  co_return co_await MeshNode::create(identity::EntityKeypair::generate(), std::move(config));
}

asio::awaitable<void> start_node(std::shared_ptr<MeshNode> node) {
  node->start();
  co_return;
}

asio::awaitable<bool> dial(std::shared_ptr<MeshNode> from, std::shared_ptr<MeshNode> to) {
  auto r = co_await from->connect(to->noise_static().public_key, to->node_id(),
                                  wire::PeerAddr::direct(to->local_addr()));
  co_return r && r->installed;
}

// A started node on a runtime of its own, with the console's worker count.
struct Side {
  runtime::Runtime rt{runtime::RuntimeOptions{}};
  std::shared_ptr<MeshNode> node;

  Side() {
    auto made = rt.block_on(create_node());
    if (!made) bug("node failed to build: {}", made.error().text());
    node = std::move(*made);
    rt.block_on(start_node(node));
  }
  ~Side() {
    node->shutdown();
    node.reset();
    rt.shutdown();
  }
};

void report(benchmark::State& state, const Figures& f) {
  state.counters["wakeups_per_s"] = f.wakeups_per_s;
  state.counters["cpu_pct"] = f.cpu_pct;
}

void BM_IdleBaseline(benchmark::State& state) {
  Figures f;
  for (auto _ : state) f = measure_self();
  report(state, f);
}
BENCHMARK(BM_IdleBaseline)->Iterations(1)->Unit(benchmark::kSecond);

// Arg: the number of nodes; each pair has a session.
void BM_IdleNodes(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  Figures baseline;
  Figures f;
  for (auto _ : state) {
    state.PauseTiming();
    baseline = measure_self();
    std::vector<std::unique_ptr<Side>> sides;
    for (size_t i = 0; i < n; ++i) sides.push_back(std::make_unique<Side>());
    for (size_t a = 0; a < n; ++a) {
      for (size_t b = a + 1; b < n; ++b) {
        if (!sides[a]->rt.block_on(dial(sides[a]->node, sides[b]->node))) {
          state.SkipWithError("handshake failed");
          return;
        }
      }
    }
    std::this_thread::sleep_for(kSettle);
    state.ResumeTiming();
    f = measure_self();
    state.PauseTiming();
    sides.clear();
    state.ResumeTiming();
  }
  report(state, Figures{(f.wakeups_per_s - baseline.wakeups_per_s) / static_cast<double>(n),
                        (f.cpu_pct - baseline.cpu_pct) / static_cast<double>(n)});
}
BENCHMARK(BM_IdleNodes)->Arg(1)->Arg(3)->Iterations(1)->Unit(benchmark::kSecond);

std::string console_binary() {
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  return (self.parent_path().parent_path() / "drox" / "qel-drox").string();
}

// Reads whatever the console wrote for `wait`, so it never blocks on a full terminal.
void drain_for(int master, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  char buf[16384];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    if (::read(master, buf, sizeof buf) <= 0) return;
  }
}

void BM_IdleConsole(benchmark::State& state) {
  const std::string path = console_binary();
  Figures f;
  for (auto _ : state) {
    winsize ws{};
    ws.ws_col = 200;
    ws.ws_row = 50;
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
    if (pid == 0) {
      ::execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    drain_for(master, kSettle);
    const std::string id = std::to_string(pid);
    const uint64_t switches = thread_switches(id);
    const double cpu = process_cpu_seconds(pid);
    const auto start = std::chrono::steady_clock::now();
    drain_for(master, kMeasured);
    const double wall = Seconds(std::chrono::steady_clock::now() - start).count();
    f = Figures{static_cast<double>(thread_switches(id) - switches) / wall,
                100.0 * (process_cpu_seconds(pid) - cpu) / wall};
    (void)::write(master, "q", 1);
    drain_for(master, std::chrono::milliseconds(500));
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    ::close(master);
  }
  report(state, f);
}
BENCHMARK(BM_IdleConsole)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
