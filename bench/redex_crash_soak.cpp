// Crash soak: at least 1,000 SIGKILLs of a child appending to a persistent channel with fsync
// policy EveryN 1 (and a share of them while it compacts, and a share while it sets events aside),
// each followed by a reopen that checks every event the child reported durable is there with its
// bytes (in the log, or after a set-aside in a side file). Reports `kills`, `lost_events` (must be
// 0) and `failed_checks` (must be 0).
//
// QEL_CRASH_SOAK_KILLS overrides the number of kills (default 1000, of which one in four in the
// compaction mode and one in eight in the set-aside mode). The program runs itself as the child.

#include "bench/scratch_dir.hpp"
#include "tests/redex/crash_harness.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

namespace {

using namespace qel::redex;

void BM_CrashSoak(benchmark::State& state) {
  const char* env = std::getenv("QEL_CRASH_SOAK_KILLS");
  const long kills = env ? std::max(1L, std::strtol(env, nullptr, 10)) : 1000;
  const std::vector<std::string> argv = {"crash-child"};
  uint64_t lost = 0, failed = 0, events = 0;
  long done = 0;
  for (auto _ : state) {
    qel::bench::ScratchDir scratch;
    std::mt19937_64 rng(0xC0FFEE);
    for (const std::string mode : {"append", "compact", "aside"}) {
      const std::string dir = scratch.path() + "/" + mode;
      const long rounds = mode == "append"    ? kills - kills / 4 - kills / 8
                          : mode == "compact" ? kills / 4
                                              : kills / 8;
      std::vector<crash::Batch> reported;
      for (long i = 0; i < rounds; ++i) {
        const auto pause = std::chrono::milliseconds(mode == "aside" ? 80 : 10);
        const auto round = crash::kill_round(argv, mode, dir, rng, pause);
        ++done;
        lost += round.verdict.lost;
        reported.insert(reported.end(), round.batches.begin(), round.batches.end());
        if (!round.verdict.ok) {
          ++failed;
          std::fprintf(stderr, "%s round %ld: %s\n", mode.c_str(), i, round.verdict.why.c_str());
        }
        if (mode == "append") events = round.verdict.next_seq;
      }
      // Every batch of every round, once the last set-aside is done: none may have been set over.
      if (mode == "aside") lost += crash::missing_events(dir, reported);
    }
  }
  state.counters["kills"] = static_cast<double>(done);
  state.counters["lost_events"] = static_cast<double>(lost);
  state.counters["failed_checks"] = static_cast<double>(failed);
  state.counters["events_appended"] = static_cast<double>(events);
}
BENCHMARK(BM_CrashSoak)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (const char* spec = std::getenv(crash::kChildEnv)) return crash::run_child(spec);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
