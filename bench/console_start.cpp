// Process start to first frame: the console (`qel-drox` beside this benchmark's build) started
// on a fresh pseudo-terminal of 200 x 50, timed from the fork until its first frame's header (the
// version) has reached the terminal; then q, and the exit is awaited outside the timing. The raw primitive
// beside it: starting /bin/true on a pseudo-terminal and waiting for its exit.
//
// Reports the 50th and 99th percentile of the iterations in ms (p50_ms, p99_ms).

#include <benchmark/benchmark.h>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

std::string console_binary() {
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  return (self.parent_path().parent_path() / "drox" / "qel-drox").string();
}

// Forks `path` on a new 200 x 50 pseudo-terminal; the child's pid, the master in `master`.
pid_t start_on_pty(const std::string& path, int& master) {
  winsize ws{};
  ws.ws_col = 200;
  ws.ws_row = 50;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  if (pid == 0) {
    ::execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// Reads the master until `want` shows up (or the child closes the terminal).
bool read_until(int master, const std::string& want) {
  std::string got;
  char buf[16384];
  while (got.find(want) == std::string::npos) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 10'000) <= 0) return false;
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return true;
}

void drain_and_reap(int master, pid_t pid) {
  char buf[16384];
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 5'000) <= 0) break;
    if (::read(master, buf, sizeof buf) <= 0) break;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(master);
}

void report(benchmark::State& state, std::vector<double>& ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

void BM_ConsoleStartToFirstFrame(benchmark::State& state) {
  const std::string path = console_binary();
  std::vector<double> ms;
  for (auto _ : state) {
    int master = -1;
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = start_on_pty(path, master);
    if (!read_until(master, "v0.37.0")) {
      state.SkipWithError("the console drew no frame");
      drain_and_reap(master, pid);
      break;
    }
    const auto drawn = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(drawn - start).count());
    ms.push_back(std::chrono::duration<double, std::milli>(drawn - start).count());
    (void)::write(master, "q", 1);
    drain_and_reap(master, pid);
  }
  report(state, ms);
}
BENCHMARK(BM_ConsoleStartToFirstFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_RawProcessStartOnPty(benchmark::State& state) {
  std::vector<double> ms;
  for (auto _ : state) {
    int master = -1;
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = start_on_pty("/bin/true", master);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const auto ended = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(ended - start).count());
    ms.push_back(std::chrono::duration<double, std::milli>(ended - start).count());
    ::close(master);
  }
  report(state, ms);
}
BENCHMARK(BM_RawProcessStartOnPty)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
