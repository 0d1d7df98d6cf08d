// The UI loop's tick cadence under typing: the App's loop reading keys from a pseudo-terminal
// (raw mode, the real input wait and screen) while a writer types at 20, 100 and 500 keys per
// second for 3 s. Each frame records the tick it saw; the intervals between ticks should stay
// within 120 ms plus about one frame. The raw primitive beside it: a bare poll-and-read loop on the
// same terminal with the same shortened timeout, which shows the cadence of the waiting alone.
//
// Counters: ticks, mean_ms, p99_ms and max_ms of the tick intervals, keys read.

#include "drox/src/app.hpp"
#include "drox/src/term/input.hpp"
#include "drox/src/term/raw_mode.hpp"
#include "drox/src/widgets/screen.hpp"

#include <benchmark/benchmark.h>

#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using qel::drox::App;
using qel::drox::AppParts;
using qel::drox::ErrorReport;

constexpr auto kRun = 3s;

struct Pty {
  int master = -1;
  int slave = -1;
  Pty() {
    winsize ws{};
    ws.ws_col = 120;
    ws.ws_row = 40;
    ::openpty(&master, &slave, nullptr, nullptr, &ws);
    termios t{};
    ::tcgetattr(slave, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave, TCSANOW, &t);
  }
  ~Pty() {
    ::close(master);
    ::close(slave);
  }
};

// Types 'j' at `rate` keys per second and drains what the screen writes, until `stop`.
struct Typist {
  std::atomic<bool> stop{false};
  std::thread writer, reader;
  Typist(int master, int rate) {
    writer = std::thread([this, master, rate] {
      const auto gap = std::chrono::nanoseconds(1'000'000'000 / rate);
      auto next = std::chrono::steady_clock::now();
      while (!stop) {
        (void)::write(master, "j", 1);
        next += gap;
        std::this_thread::sleep_until(next);
      }
    });
    reader = std::thread([this, master] {
      char buf[65536];
      while (!stop) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0 && ::read(master, buf, sizeof buf) <= 0) break;
      }
    });
  }
  ~Typist() {
    stop = true;
    writer.join();
    reader.join();
  }
};

void report(benchmark::State& state, std::vector<double> ms, uint64_t keys) {
  if (ms.empty()) return;
  double sum = 0;
  for (double v : ms) sum += v;
  std::sort(ms.begin(), ms.end());
  state.counters["ticks"] = static_cast<double>(ms.size());
  state.counters["mean_ms"] = sum / static_cast<double>(ms.size());
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  state.counters["max_ms"] = ms.back();
  state.counters["keys"] = static_cast<double>(keys);
}

// The loop's own terminal, watched: every frame notes the tick it saw; after kRun it ends the loop.
class Watched final : public qel::drox::LoopTerminal {
 public:
  Watched(qel::drox::widgets::Screen& screen, qel::drox::term::Input& input, const qel::Clock& clock)
      : screen_(screen), input_(input), clock_(clock), end_(clock.now() + kRun) {}
  qel::Status<ErrorReport> draw(const App& app) override {
    if (ticks.empty() || ticks.back() != app.last_tick()) ticks.push_back(app.last_tick());
    auto drawn = screen_.draw([&](qel::drox::widgets::Buffer& buf) { app.render(buf); });
    if (!drawn) return qel::Err{ErrorReport{drawn.error().text()}};
    if (clock_.now() >= end_) return qel::Err{ErrorReport{"done"}};
    return qel::Unit{};
  }
  qel::Result<std::optional<qel::drox::term::Event>, ErrorReport> wait(qel::Nanos timeout) override {
    auto e = input_.wait(timeout);
    if (!e) return qel::Err{ErrorReport{e.error().text()}};
    if (*e) ++keys;
    return std::move(*e);
  }
  std::vector<qel::MonoTime> ticks;
  uint64_t keys = 0;

 private:
  qel::drox::widgets::Screen& screen_;
  qel::drox::term::Input& input_;
  const qel::Clock& clock_;
  qel::MonoTime end_;
};

void BM_TickCadenceUnderTyping(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  qel::Clock& clock = qel::Clock::system();
  std::vector<double> ms;
  uint64_t keys = 0;
  for (auto _ : state) {
    Pty pty;
    qel::drox::widgets::Screen screen(pty.slave);
    qel::drox::term::Input input(pty.slave, clock);
    AppParts parts;
    parts.state = std::make_shared<qel::grivix::PublishedSnapshot>();
    parts.proc_root = "/nonexistent-proc";
    App app(parts, clock.now());
    Watched watched(screen, input, clock);
    {
      Typist typist(pty.master, rate);
      (void)app.run(watched, clock);
    }
    for (size_t i = 2; i < watched.ticks.size(); ++i) {
      ms.push_back(std::chrono::duration<double, std::milli>(watched.ticks[i] - watched.ticks[i - 1]).count());
    }
    keys += watched.keys;
  }
  report(state, std::move(ms), keys);
}
BENCHMARK(BM_TickCadenceUnderTyping)->Arg(20)->Arg(100)->Arg(500)->Iterations(1)->Unit(benchmark::kMillisecond);

// The waiting alone: poll with 120 ms less the time since the last period began, read what came.
void BM_RawPollCadenceUnderTyping(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  std::vector<double> ms;
  uint64_t keys = 0;
  for (auto _ : state) {
    Pty pty;
    Typist typist(pty.master, rate);
    const auto end = std::chrono::steady_clock::now() + kRun;
    auto last = std::chrono::steady_clock::now();
    char buf[4096];
    while (std::chrono::steady_clock::now() < end) {
      const auto since = std::chrono::steady_clock::now() - last;
      const auto left = std::max<std::chrono::nanoseconds>(0ns, 120ms - since);
      pollfd p{pty.slave, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count())) > 0) {
        keys += static_cast<uint64_t>(std::max<ssize_t>(0, ::read(pty.slave, buf, sizeof buf)));
      }
      const auto now = std::chrono::steady_clock::now();
      if (now - last >= 120ms) {
        ms.push_back(std::chrono::duration<double, std::milli>(now - last).count());
        last = now;
      }
    }
  }
  report(state, std::move(ms), keys);
}
BENCHMARK(BM_RawPollCadenceUnderTyping)->Arg(20)->Arg(100)->Arg(500)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
